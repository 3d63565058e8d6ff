#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace kestrow {

// SIGTERM (a session that ends, systemd, kill), SIGINT and SIGHUP, taken on
// the windows' thread: `quit` runs there, so that the program ends as by its
// Exit command instead of dying in the middle of what it was doing. One watch
// per process.
class TTerminationSignal : public QObject {
    Q_OBJECT
public:
    TTerminationSignal(std::function<void()> quit, QObject* parent = nullptr);
    ~TTerminationSignal() override;

private:
    std::function<void()> FQuit;
    QSocketNotifier* FNotifier = nullptr;
};

} // namespace kestrow
