#pragma once

#include "common/Secret.h"

#include <QDialog>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;

namespace kestrow {

class TLabeledEdit;

// The change of the encryption passphrase: the current one, the new one
// typed twice (or generated), its strength. OK only checks what can be
// checked here (both typed, alike, strong enough); the settings dialog then
// changes the bucket's key file with them.
class TfrmChangePassphrase : public QDialog {
    Q_OBJECT
public:
    // words: what a guesser tries first for these settings.
    TfrmChangePassphrase(QWidget* parent, std::vector<std::string> words);

    TSecret OldPassphrase() const;
    TSecret NewPassphrase() const;

    void bbtOkClick();
    void bbtGeneratePassphraseClick();
    void cbShowPassphrasesClick(bool shown);

private:
    std::vector<std::string> FWords;
    TLabeledEdit* ledtOldPassphrase;
    TLabeledEdit* ledtNewPassphrase;
    TLabeledEdit* ledtNewPassphraseConfirm;
    QCheckBox* cbShowPassphrases;
    QPushButton* bbtGeneratePassphrase;
    QLabel* lblNewPassphraseStrength;
    QLabel* lblChangeHelp;
    QPushButton* bbtOk;
    QPushButton* bbtCancel;
};

} // namespace kestrow
