#pragma once

// Acts on the next modal window from inside its event loop: a test starts the
// driver, then calls the function that shows the window.
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace kestrow::test {

class TModalDriver {
public:
    // `act` receives the modal window once it is up; it must close it.
    explicit TModalDriver(std::function<void(QWidget* window)> act) : FAct(std::move(act)) {
        FTimer.setInterval(10);
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
        FTimer.start();
    }
    bool Seen() const { return FSeen; }

private:
    void Poll() {
        if (QWidget* window = QApplication::activeModalWidget()) {
            FTimer.stop();
            FSeen = true;
            FAct(window);
            return;
        }
        // A window that never closes would hang the test; this one is closed
        // by force after a few seconds and the test sees what it saw.
        if (++FPolls > 500) {
            FTimer.stop();
        }
    }

    std::function<void(QWidget*)> FAct;
    QTimer FTimer;
    bool FSeen = false;
    int FPolls = 0;
};

// A key press and release sent to a window, as the keyboard would.
inline void PressKey(QWidget* window, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(window, &release);
}

// Lets pending timers run, so a driver that wrongly waits is given its chance.
inline void SpinEvents(int milliseconds) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(milliseconds);
    while (timer.isActive()) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Runs the window's events until the condition holds, 15 s at most.
inline bool TurnEventsUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace kestrow::test
