#pragma once

#include "i18n/Translations.h"

namespace kestrow {

// The interface language of the desktop program across its starts.

// The locale's language: French when LC_ALL, LC_MESSAGES or LANG (the first
// that is set) begins with "fr", English otherwise.
TLanguage LocaleLanguage();

// The language a start of the desktop program speaks: the one the user chose
// last in the settings (kept in the per-user store), else the locale's.
TLanguage StartLanguage();

// Keeps the user's choice for the next starts; false when the per-user
// store cannot be written.
[[nodiscard]] bool RememberLanguage(TLanguage language);

} // namespace kestrow
