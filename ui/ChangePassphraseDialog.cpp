/*
 * Lays out a fixed-size passphrase change dialog from pixel constants: three masked fields in tab
 * order, a show toggle, a generator and a strength label that follows the new field as it is
 * typed. bbtOkClick checks in order that the old passphrase is typed, that new and confirmation
 * are equal and that the new one is not weak; only then does the dialog accept, and the caller
 * reads both secrets through SecretOfField.
 */
#include "ui/ChangePassphraseDialog.h"

#include "i18n/Translations.h"
#include "seal/PassphraseStrength.h"
#include "ui/Desktop.h"
#include "ui/FormTranslation.h"
#include "ui/LabeledEdit.h"
#include "ui/Mnemonics.h"
#include "ui/PassphraseFields.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

namespace kestrow {

namespace {

constexpr int Left = 18;
constexpr int FieldWidth = 303;
constexpr int Width = 480;

// Each field is masked on creation, its label named "<name>Label", and its height taken from its
// own size hint.
TLabeledEdit* MakeField(QWidget* parent, const char* name, int top) {
    auto* edit = new TLabeledEdit(parent);
    edit->setObjectName(name);
    edit->EditLabel()->setObjectName(QString(name) + "Label");
    edit->setGeometry(Left, top, FieldWidth, edit->sizeHint().height());
    MaskWithStars(edit);
    return edit;
}

} // namespace

TfrmChangePassphrase::TfrmChangePassphrase(QWidget* parent, std::vector<std::string> words)
    : QDialog(parent), FWords(std::move(words)) {
    setObjectName("frmChangePassphrase");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // Created in tab order.
    ledtOldPassphrase = MakeField(this, "ledtOldPassphrase", 36);
    // Every row below is placed from this height, taken from the first field.
    const int fieldHeight = ledtOldPassphrase->height();
    ledtNewPassphrase = MakeField(this, "ledtNewPassphrase", 92);
    ledtNewPassphraseConfirm = MakeField(this, "ledtNewPassphraseConfirm", 148);
    cbShowPassphrases = new QCheckBox(this);
    cbShowPassphrases->setObjectName("cbShowPassphrases");
    cbShowPassphrases->setGeometry(Left + FieldWidth + 10, 92, 130, fieldHeight);
    connect(cbShowPassphrases, &QCheckBox::toggled, this, &TfrmChangePassphrase::cbShowPassphrasesClick);
    bbtGeneratePassphrase = new QPushButton(this);
    bbtGeneratePassphrase->setObjectName("bbtGeneratePassphrase");
    bbtGeneratePassphrase->setAutoDefault(true);
    // Centered vertically on the confirmation row: a 28-pixel button beside a 24-pixel field
    // starts at 148 + (24 - 28) / 2 = 146.
    bbtGeneratePassphrase->setGeometry(Left + FieldWidth + 10, 148 + (fieldHeight - 28) / 2, 130, 28);
    connect(bbtGeneratePassphrase, &QPushButton::clicked, this, &TfrmChangePassphrase::bbtGeneratePassphraseClick);
    lblNewPassphraseStrength = new QLabel(this);
    lblNewPassphraseStrength->setObjectName("lblNewPassphraseStrength");
    lblNewPassphraseStrength->setWordWrap(true);
    // Room for two wrapped lines of strength text under the confirmation field.
    const int strengthTop = 148 + fieldHeight + 6;
    lblNewPassphraseStrength->setGeometry(Left, strengthTop, Width - 2 * Left,
                                          2 * lblNewPassphraseStrength->fontMetrics().height());
    lblChangeHelp = new QLabel(this);
    lblChangeHelp->setObjectName("lblChangeHelp");
    lblChangeHelp->setWordWrap(true);
    int helpHeight = 0;
    // The help height is the larger of its English and French heights at the inner width 480 - 2 *
    // 18 = 444, so either text fits.
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        lblChangeHelp->setText(
            QString::fromStdString(TranslateKeyIn("frmChangePassphrase.lblChangeHelp.Caption", language)));
        helpHeight = std::max(helpHeight, lblChangeHelp->heightForWidth(Width - 2 * Left));
    }
    const int helpTop = lblNewPassphraseStrength->geometry().bottom() + 8;
    lblChangeHelp->setGeometry(Left, helpTop, Width - 2 * Left, helpHeight);
    const int buttonsTop = helpTop + helpHeight + 14;
    bbtOk = new QPushButton(this);
    bbtOk->setObjectName("bbtOk");
    bbtOk->setDefault(true);
    // OK and Cancel are 101 wide with 12 between them, ending 18 from the right edge: OK at 480 -
    // 18 - 202 - 12 = 248, Cancel at 361.
    bbtOk->setGeometry(Width - Left - 2 * 101 - 12, buttonsTop, 101, 33);
    connect(bbtOk, &QPushButton::clicked, this, &TfrmChangePassphrase::bbtOkClick);
    bbtCancel = new QPushButton(this);
    bbtCancel->setObjectName("bbtCancel");
    bbtCancel->setAutoDefault(true);
    bbtCancel->setGeometry(Width - Left - 101, buttonsTop, 101, 33);
    connect(bbtCancel, &QPushButton::clicked, this, &QDialog::reject);
    setFixedSize(Width, buttonsTop + 33 + 14);
    // The strength is judged again against FWords on every change of the new field.
    connect(ledtNewPassphrase, &QLineEdit::textChanged, this,
            [this] { ShowStrength(ledtNewPassphrase, lblNewPassphraseStrength, FWords); });

    setWindowTitle(QString::fromStdString(TranslateKey("frmChangePassphrase.Caption")));
    TranslateForm(this, objectName());
    AssignMnemonics(this);
    ledtOldPassphrase->setFocus();
}

TSecret TfrmChangePassphrase::OldPassphrase() const {
    return SecretOfField(ledtOldPassphrase);
}

TSecret TfrmChangePassphrase::NewPassphrase() const {
    return SecretOfField(ledtNewPassphrase);
}

void TfrmChangePassphrase::bbtOkClick() {
    const auto refuse = [this](QLineEdit* field, const std::string& text) {
        field->setFocus();
        field->selectAll();
        Desktop().ShowMessage(this, TMessageKind::mkError, QString::fromStdString(text));
    };
    // An empty old passphrase gets no message, only the focus.
    if (ledtOldPassphrase->text().isEmpty()) {
        ledtOldPassphrase->setFocus();
        return;
    }
    // Checked before the strength, so a mismatch is reported even for a weak passphrase.
    if (ledtNewPassphrase->text() != ledtNewPassphraseConfirm->text()) {
        refuse(ledtNewPassphraseConfirm, TranslateKey("MsgPhrasesDifferentes"));
        return;
    }
    // Told here at once; the bucket's own check says it again.
    const std::string weak = WeakPassphraseText(EstimatePassphraseStrength(NewPassphrase(), FWords));
    // An empty text from WeakPassphraseText means strong enough.
    if (!weak.empty()) {
        refuse(ledtNewPassphrase, weak);
        return;
    }
    accept();
}

void TfrmChangePassphrase::bbtGeneratePassphraseClick() {
    PutGeneratedPassphrase(ledtNewPassphrase, ledtNewPassphraseConfirm, lblNewPassphraseStrength);
    // Checking shows all three fields in clear through the toggled signal, so the generated text
    // can be read; if the box is already checked nothing changes.
    cbShowPassphrases->setChecked(true);
}

void TfrmChangePassphrase::cbShowPassphrasesClick(bool shown) {
    // The old passphrase is shown or hidden along with the new ones.
    for (QLineEdit* field : {ledtOldPassphrase, ledtNewPassphrase, ledtNewPassphraseConfirm}) {
        field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    }
}

} // namespace kestrow
