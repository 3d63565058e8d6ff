#pragma once

#include <QString>

class QWidget;

namespace kestrow {

// Gives every button and every label that names a field of the window a
// mnemonic, Alt and an underlined character, unique within the window: the
// first character of a word that no other control has taken, else any other
// of its characters. The words stay as the translation table has them; an
// "&" already in a text is taken away first ("&&", a shown "&", stays). Run
// again after the texts change (a switch of language).
void AssignMnemonics(QWidget* window);

// The text as the control shows it: the mnemonic's marker removed, "&&" as "&".
QString ShownText(const QString& text);

} // namespace kestrow
