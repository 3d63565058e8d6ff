#include "ui/Mnemonics.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSet>
#include <QWidget>

namespace kestrow {

namespace {

// A character that no text holds, standing for "&&" while the markers go.
const QChar Escaped(0xE000);

QString WithoutMarkers(const QString& text) {
    QString plain = text;
    plain.replace(QStringLiteral("&&"), Escaped);
    plain.remove('&');
    return plain;
}

// Where the marker goes in the plain text, or -1: word starts first, letters
// before digits.
qsizetype MnemonicPosition(const QString& plain, QSet<QChar>& taken) {
    const auto free = [&](qsizetype i) {
        const QChar c = plain[i];
        return c != Escaped && c.isLetterOrNumber() && !taken.contains(c.toLower());
    };
    for (const bool wordStartsOnly : {true, false}) {
        for (qsizetype i = 0; i < plain.size(); ++i) {
            const bool wordStart = i == 0 || !plain[i - 1].isLetterOrNumber();
            if ((!wordStartsOnly || wordStart) && free(i)) {
                taken.insert(plain[i].toLower());
                return i;
            }
        }
    }
    return -1;
}

QString WithMarker(const QString& plain, qsizetype position) {
    QString marked = position < 0 ? plain : plain.left(position) + '&' + plain.mid(position);
    marked.replace(Escaped, QStringLiteral("&&"));
    return marked;
}

} // namespace

QString ShownText(const QString& text) {
    return WithMarker(WithoutMarkers(text), -1).replace(QStringLiteral("&&"), QStringLiteral("&"));
}

void AssignMnemonics(QWidget* window) {
    QSet<QChar> taken;
    // The buttons that close a dialog, and its help, keep their first letter:
    // "&OK", "&Cancel", "&Help" (whose few letters the fields above would
    // take); so does the settings' connection test, beneath many fields.
    QList<QWidget*> controls;
    for (const char* name : {"bbtOk", "bbtCancel", "bbtClose", "bbtHelp", "bbtTestConnection"}) {
        if (auto* button = window->findChild<QAbstractButton*>(name)) {
            controls << button;
        }
    }
    for (QWidget* control : window->findChildren<QWidget*>()) {
        if (!controls.contains(control)) {
            controls << control;
        }
    }
    for (QWidget* control : controls) {
        if (control->window() != window) {
            continue; // a window of its own has mnemonics of its own
        }
        if (auto* button = qobject_cast<QAbstractButton*>(control); button && !button->text().isEmpty()) {
            const QString plain = WithoutMarkers(button->text());
            button->setText(WithMarker(plain, MnemonicPosition(plain, taken)));
        } else if (auto* label = qobject_cast<QLabel*>(control);
                   label && label->buddy() && label->textFormat() != Qt::RichText) {
            const QString plain = WithoutMarkers(label->text());
            label->setText(WithMarker(plain, MnemonicPosition(plain, taken)));
        }
    }
}

} // namespace kestrow
