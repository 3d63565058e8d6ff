#include "app/EngineBridge.h"

#include <QCoreApplication>
#include <QThread>
#include <chrono>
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

TEngineBridge::~TEngineBridge() {
    // The engine's thread must stop before the object its events are posted to.
    FEngine.reset();
}

TChooseDeviceToRemove TEngineBridge::OnWindowThread(std::function<int(const TDeviceList&)> choose) {
    return [this, choose = std::move(choose)](const TDeviceList& devices) {
        int answer = -1;
        if (QThread::currentThread() == thread()) {
            return choose(devices);
        }
        QMetaObject::invokeMethod(
            this, [&] { answer = choose(devices); }, Qt::BlockingQueuedConnection);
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
