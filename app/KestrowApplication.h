#pragma once

#include <QApplication>

namespace kestrow {

// The application object. An error that escapes an event handler is shown in
// a message box with its text, and the program carries on.
class TKestrowApplication : public QApplication {
public:
    TKestrowApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace kestrow
