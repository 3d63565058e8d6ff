#include "app/KestrowApplication.h"

#include "ui/Desktop.h"

#include <exception>

namespace kestrow {

TKestrowApplication::TKestrowApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TKestrowApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        Desktop().ShowMessage(nullptr, TMessageKind::mkError, QString::fromUtf8(error.what()));
    } catch (...) {
        Desktop().ShowMessage(nullptr, TMessageKind::mkError, QStringLiteral("Unexpected error"));
    }
    return false;
}

} // namespace kestrow
