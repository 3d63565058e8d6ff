#include "common/StepHook.h"

#include <atomic>

namespace kestrow {

namespace {

std::atomic<TStepHook> Hook{nullptr};

} // namespace

void SetStepHook(TStepHook hook) {
    Hook = hook;
}

TStepVerdict PassStep(const char* kind, const std::string& subject, TStepMoment moment) {
    const TStepHook hook = Hook.load(std::memory_order_relaxed);
    return hook ? hook(kind, subject, moment) : TStepVerdict::svGoOn;
}

} // namespace kestrow
