#include "cli/ProgressView.h"

#include "cli/Console.h"
#include "i18n/TextFormat.h"

#include <unistd.h>

namespace kestrow::cli {

namespace {

const char* const Separator = " \xC2\xB7 "; // a middle dot, as in the tray's tooltip
constexpr int BarCells = 24;

std::string Bar(int percent) {
    const int filled = percent < 0 ? 0 : percent * BarCells / 100;
    return "[" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(BarCells - filled), '-') + "] ";
}

} // namespace

std::string TProgressView::Text() const {
    const TJobProgress& progress = FMeter.Progress();
    std::string text = FMeter.Line();
    if (progress.BytesTotal > 0) {
        text += Separator + FormatByteSize(progress.BytesDone) + " / " + FormatByteSize(progress.BytesTotal);
    }
    return text;
}

void TProgressView::OnEvent(const TEngineEvent& event) {
    if (event.Kind != TJobKind::jkSend && event.Kind != TJobKind::jkReceive) {
        return;
    }
    std::lock_guard lock(FMutex);
    switch (event.Type) {
    case TEngineEvent::TType::etQueued:
        return;
    case TEngineEvent::TType::etStarted:
        FMeter.Reset();
        FQuarter = -1;
        FLast.clear();
        return;
    case TEngineEvent::TType::etFinished:
        if (FTerminal) {
            ClearBar();
        }
        return;
    case TEngineEvent::TType::etProgress:
        break;
    }
    const TJobProgress& progress = event.Progress;
    if (progress.Phase == TJobPhase::jpQueued) {
        return;
    }
    FLast[progress.Phase] = progress;
    const bool newPhase = progress.Phase != FMeter.Progress().Phase;
    if (newPhase) {
        FQuarter = -1;
    }
    FMeter.Add(progress);
    const int percent = ProgressPercent(progress);
    if (FTerminal) {
        const int columns = TerminalColumns(STDOUT_FILENO);
        ShowBar(CutToWidth(Bar(percent) + Text(), static_cast<size_t>(std::max(columns - 1, 10))));
        return;
    }
    const int quarter = percent < 0 ? 0 : percent / 25;
    if (newPhase || quarter > FQuarter) {
        FQuarter = quarter;
        Out(Text());
    }
}

TJobProgress TProgressView::LastOf(TJobPhase phase) const {
    std::lock_guard lock(FMutex);
    const auto it = FLast.find(phase);
    return it == FLast.end() ? TJobProgress() : it->second;
}

} // namespace kestrow::cli
