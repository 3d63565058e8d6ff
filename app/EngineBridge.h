#pragma once

#include "engine/TransferEngine.h"
#include "pairing/DevicePairing.h"

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace kestrow {

// Owns the transfer engine for the windows: its events, which come on the
// engine's thread, reach the window's thread as the EngineEvent signal, in
// order. A job that needs the user (the registration's choice of a device to
// give up) asks on the window's thread and waits for the answer.
class TEngineBridge : public QObject {
    Q_OBJECT
public:
    explicit TEngineBridge(TEngineOptions options = TEngineOptions(), QObject* parent = nullptr);
    ~TEngineBridge() override;

    TTransferEngine& Engine() { return *FEngine; }

    // A chooser that the engine's thread may call: it runs `choose` on the
    // window's thread and returns its answer, or -1 (no choice) once the
    // bridge goes: a program that quits while a job waits for the user never
    // hangs on it.
    TChooseDeviceToRemove OnWindowThread(std::function<int(const TDeviceList&)> choose);

    // Runs the window's events until every job has ended and every event has
    // been delivered.
    void WaitUntilIdle();

signals:
    void EngineEvent(const kestrow::TEngineEvent& event);

private:
    struct TPendingAnswer;
    std::atomic<int> FUndelivered{0};
    std::mutex FAnswersMutex;
    std::set<std::shared_ptr<TPendingAnswer>> FPendingAnswers;
    bool FClosing = false;
    std::unique_ptr<TTransferEngine> FEngine;
};

} // namespace kestrow
