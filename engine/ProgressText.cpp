#include "engine/ProgressText.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <algorithm>
#include <cmath>

namespace kestrow {

namespace {

constexpr auto RateWindow = std::chrono::seconds(5);
constexpr auto MinimumSpan = std::chrono::milliseconds(500);
const char* const Separator = " \xC2\xB7 "; // a middle dot

} // namespace

void TRateMeter::Add(TClock::time_point at, int64_t bytesDone) {
    if (!FSamples.empty() && bytesDone < FSamples.back().second) {
        FSamples.clear(); // a new phase
    }
    FSamples.emplace_back(at, bytesDone);
    while (FSamples.size() > 2 && at - FSamples.front().first > RateWindow) {
        FSamples.pop_front();
    }
}

double TRateMeter::BytesPerSecond() const {
    if (FSamples.size() < 2) {
        return 0;
    }
    const auto span = FSamples.back().first - FSamples.front().first;
    if (span < MinimumSpan) {
        return 0;
    }
    const double seconds = std::chrono::duration<double>(span).count();
    return static_cast<double>(FSamples.back().second - FSamples.front().second) / seconds;
}

int ProgressPercent(const TJobProgress& progress) {
    if (progress.BytesTotal <= 0) {
        return -1;
    }
    const int64_t done = std::min(progress.BytesDone, progress.BytesTotal);
    return static_cast<int>(done * 100 / progress.BytesTotal);
}

int64_t SecondsLeft(const TJobProgress& progress, double bytesPerSecond) {
    if (progress.BytesTotal <= 0 || bytesPerSecond <= 0) {
        return -1;
    }
    const int64_t left = std::max<int64_t>(0, progress.BytesTotal - progress.BytesDone);
    return static_cast<int64_t>(std::ceil(static_cast<double>(left) / bytesPerSecond));
}

std::string PhaseName(TJobPhase phase) {
    switch (phase) {
    case TJobPhase::jpQueued:
        return TranslateKey("MsgPhaseEnAttente");
    case TJobPhase::jpPacking:
        return TranslateKey("MsgPhaseCompression");
    case TJobPhase::jpUploading:
        return TranslateKey("MsgPhaseEnvoi");
    case TJobPhase::jpDownloading:
        return TranslateKey("MsgPhaseReception");
    case TJobPhase::jpChecking:
        return TranslateKey("MsgPhaseVerification");
    case TJobPhase::jpUnpacking:
        return TranslateKey("MsgPhaseDecompression");
    case TJobPhase::jpCleaningUp:
        return TranslateKey("MsgPhaseNettoyage");
    }
    return std::string();
}

std::string RateAndTimeLeft(const TJobProgress& progress, double bytesPerSecond) {
    std::string line;
    if (bytesPerSecond > 0) {
        line = FormatByteRate(bytesPerSecond);
    }
    const int64_t left = SecondsLeft(progress, bytesPerSecond);
    if (left >= 0) {
        line += (line.empty() ? "" : Separator) + FillText(TranslateKey("MsgTempsRestant"), {FormatDuration(left)});
    }
    return line;
}

std::string ProgressLine(const TJobProgress& progress, double bytesPerSecond) {
    std::string line = PhaseName(progress.Phase);
    const int percent = ProgressPercent(progress);
    if (percent >= 0) {
        line += " " + FillText(TranslateKey("MsgPourcentage"), {std::to_string(percent)});
    }
    if (const std::string rate = RateAndTimeLeft(progress, bytesPerSecond); !rate.empty()) {
        line += Separator + rate;
    }
    return line;
}

void TProgressMeter::Reset() {
    FProgress = TJobProgress();
    FRate.Reset();
}

void TProgressMeter::Add(const TJobProgress& progress, TRateMeter::TClock::time_point at) {
    if (progress.Phase != FProgress.Phase) {
        FRate.Reset();
    }
    FProgress = progress;
    FRate.Add(at, progress.BytesDone);
}

std::string TProgressMeter::Line() const {
    return ProgressLine(FProgress, FRate.BytesPerSecond());
}

std::string TProgressMeter::RateLine() const {
    return RateAndTimeLeft(FProgress, FRate.BytesPerSecond());
}

} // namespace kestrow
