#pragma once

#include "common/Secret.h"
#include "storage/StorageConfig.h"

#include <QString>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;

namespace kestrow {

// What the passphrase fields of the settings and of the change of passphrase
// share: how a typed passphrase leaves its field, how it is masked, and how
// its strength is shown.

// The field's text as UTF-8 in guarded memory; the ordinary copy it passed
// through is wiped. (The field's own text is Qt's, and is cleared once used.)
TSecret SecretOfField(const QLineEdit* field);

// Masks the field with "*", whatever the desktop's own password character.
void MaskWithStars(QLineEdit* field);

// Shows the strength of what the field holds in the label ("Strength: good
// (67 bits)"), or nothing for an empty field; words are what a guesser tries
// first for these settings.
void ShowStrength(const QLineEdit* field, QLabel* label, const std::vector<std::string>& words);

// Puts a generated passphrase into the fields, and says in the label what
// the generator gives and to write it down (the caller shows the fields).
void PutGeneratedPassphrase(QLineEdit* field, QLineEdit* confirm, QLabel* label);

} // namespace kestrow
