/*
 * Helpers for the settings dialog: translated text by key, a labeled edit placed at a given
 * height, and trimming of typed fields.
 */
#include "ui/ConfigDialogParts.h"

#include "i18n/Translations.h"
#include "ui/LabeledEdit.h"

#include <QLabel>

namespace kestrow::config_dialog {

namespace {

// Trims codes up to 0x20, any Unicode space and other control characters.
bool IsTrimmed(QChar c) {
    return c.unicode() <= 0x20 || c.isSpace() || c.category() == QChar::Other_Control;
}

} // namespace

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

TLabeledEdit* MakeEdit(QWidget* parent, const char* name, int top) {
    auto* edit = new TLabeledEdit(parent);
    edit->setObjectName(name);
    edit->EditLabel()->setObjectName(QString(name) + "Label");
    // Only the top varies; left and width are fixed.
    edit->setGeometry(18, top, 513, edit->sizeHint().height());
    return edit;
}

} // namespace kestrow::config_dialog

namespace kestrow {

QString TrimmedField(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    // For " ab\t", first stops at 1 and last at 3, giving "ab"; a text trimmed entirely gives an
    // empty string.
    while (first < last && config_dialog::IsTrimmed(text[first])) {
        ++first;
    }
    while (last > first && config_dialog::IsTrimmed(text[last - 1])) {
        --last;
    }
    return text.mid(first, last - first);
}

} // namespace kestrow
