#pragma once

#include "i18n/Translations.h"

#include <QString>

class QWidget;

namespace kestrow {

// Puts the texts of the controls inside a window in place from the
// translation table, by the controls' object names: the key of a control is
// prefix + "." + name + ".Caption" (".EditLabel.Caption" for a labelled edit,
// ".Hint" for the tooltip of a button that has one). The prefix is the
// window's name and does not grow with nesting.
void TranslateForm(QWidget* control, const QString& prefix);

// Sets the language of the windows: Kestrow's table (CurrentLanguage), and
// Qt's own texts (the file chooser, the standard buttons) from Qt's
// translations for French, English being Qt's own. Where Qt's translations
// are not installed, Qt's texts stay English.
void SetWindowsLanguage(TLanguage language);

} // namespace kestrow
