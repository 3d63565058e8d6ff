#include "app/EngineBridge.h"

#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace kestrow {

TEngineBridge::TEngineBridge(TEngineOptions options, QObject* parent) : QObject(parent) {
    FEngine = std::make_unique<TTransferEngine>(
        [this](const TEngineEvent& event) {
            ++FUndelivered;
            QMetaObject::invokeMethod(
                this,
                [this, event] {
                    --FUndelivered;
                    emit EngineEvent(event);
                },
                Qt::QueuedConnection);
        },
        std::move(options));
}

// An answer that the engine's thread waits for.
struct TEngineBridge::TPendingAnswer {
    std::mutex Mutex;
    std::condition_variable Given;
    bool Done = false;
    int Answer = -1;

    void Give(int answer) {
        std::lock_guard lock(Mutex);
        if (!Done) {
            Done = true;
            Answer = answer;
        }
        Given.notify_all();
    }
};

TEngineBridge::~TEngineBridge() {
    // A job waiting for the user gets no answer, so that it ends; the
    // engine's thread must stop before the object its events are posted to.
    {
        std::lock_guard lock(FAnswersMutex);
        FClosing = true;
        for (const auto& pending : FPendingAnswers) {
            pending->Give(-1);
        }
    }
    FEngine.reset();
}

TChooseDeviceToRemove TEngineBridge::OnWindowThread(std::function<int(const TDeviceList&)> choose) {
    return [this, choose = std::move(choose)](const TDeviceList& devices) {
        if (QThread::currentThread() == thread()) {
            return choose(devices);
        }
        auto pending = std::make_shared<TPendingAnswer>();
        {
            std::lock_guard lock(FAnswersMutex);
            if (FClosing) {
                return -1;
            }
            FPendingAnswers.insert(pending);
        }
        // Queued, not blocking: the window's thread may never turn its events
        // again (it quits), and the bridge's end then answers instead.
        QMetaObject::invokeMethod(
            this, [pending, choose, devices] { pending->Give(choose(devices)); }, Qt::QueuedConnection);
        int answer = -1;
        {
            std::unique_lock lock(pending->Mutex);
            pending->Given.wait(lock, [&] { return pending->Done; });
            answer = pending->Answer;
        }
        std::lock_guard lock(FAnswersMutex);
        FPendingAnswers.erase(pending);
        return answer;
    };
}

void TEngineBridge::WaitUntilIdle() {
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (FEngine->IsIdle() && FUndelivered == 0) {
            // One more turn: what the last events started (a box, a send).
            QCoreApplication::processEvents();
            if (FEngine->IsIdle() && FUndelivered == 0) {
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace kestrow
