#include "ui/MessageBox.h"

#include <QApplication>
#include <QMessageBox>

namespace kestrow {

namespace {
TMessageBoxHook& Hook() {
    static TMessageBoxHook hook;
    return hook;
}
} // namespace

void SetMessageBoxHook(TMessageBoxHook hook) {
    Hook() = std::move(hook);
}

void ShowMessageBox(QWidget* parent, TMessageKind kind, const QString& text) {
    if (Hook()) {
        Hook()(kind, text);
        return;
    }
    QMessageBox box(parent);
    box.setWindowTitle(QApplication::applicationDisplayName());
    // The text may carry a server's words or a name from the bucket: markup in
    // it is shown as written, never as a link.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    switch (kind) {
    case TMessageKind::mkPlain:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case TMessageKind::mkInformation:
        box.setIcon(QMessageBox::Information);
        break;
    case TMessageKind::mkWarning:
        box.setIcon(QMessageBox::Warning);
        break;
    case TMessageKind::mkError:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    box.exec();
}

} // namespace kestrow
