#include "ui/PassphraseFields.h"

#include "i18n/Translations.h"
#include "seal/PassphraseStrength.h"

#include <QByteArray>
#include <QLabel>
#include <QLineEdit>
#include <QProxyStyle>
#include <sodium.h>

namespace kestrow {

namespace {

class TStarStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter) {
            return '*';
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

TSecret SecretOfField(const QLineEdit* field) {
    QByteArray utf8 = field->text().toUtf8();
    TSecret secret(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
    if (!utf8.isEmpty()) {
        sodium_memzero(utf8.data(), static_cast<size_t>(utf8.size()));
    }
    return secret;
}

void MaskWithStars(QLineEdit* field) {
    field->setEchoMode(QLineEdit::Password);
    auto* style = new TStarStyle;
    style->setParent(field);
    field->setStyle(style);
}

void ShowStrength(const QLineEdit* field, QLabel* label, const std::vector<std::string>& words) {
    if (field->text().isEmpty()) {
        label->clear();
        return;
    }
    const TPassphraseStrength strength = EstimatePassphraseStrength(SecretOfField(field), words);
    label->setText(QString::fromStdString(StrengthText(strength)));
}

void PutGeneratedPassphrase(QLineEdit* field, QLineEdit* confirm, QLabel* label) {
    const TSecret generated = GeneratePassphrase();
    const QString text = QString::fromUtf8(generated.data(), static_cast<qsizetype>(generated.size()));
    field->setText(text);
    confirm->setText(text);
    // What the generator gives, not zxcvbn's guess at this one draw.
    label->setText(
        QString::fromStdString(StrengthText(GeneratedPassphraseStrength()) + " " + TranslateKey("MsgPhraseGeneree")));
}

} // namespace kestrow
