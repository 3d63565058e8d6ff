#pragma once

#include <string>

namespace kestrow {

enum class TLanguage { lgEnglish, lgFrench };

// The interface language of this run: English at every start, changed only by
// the settings dialog's language buttons, never stored.
TLanguage CurrentLanguage();
void SetCurrentLanguage(TLanguage language);

// The text of a key in the current language, or "[key]" when the table has
// no such key.
std::string TranslateKey(const std::string& key);
// The same in a given language (a window that makes room for either).
std::string TranslateKeyIn(const std::string& key, TLanguage language);

} // namespace kestrow
