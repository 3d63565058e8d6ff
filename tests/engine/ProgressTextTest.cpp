#include "engine/ProgressText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <gtest/gtest.h>

using namespace kestrow;
using namespace std::chrono;

namespace {

TJobProgress Progress(TJobPhase phase, int64_t done, int64_t total) {
    TJobProgress progress;
    progress.Phase = phase;
    progress.BytesDone = done;
    progress.BytesTotal = total;
    return progress;
}

} // namespace

TEST(ProgressText, ReadsAsATooltipLineInEitherLanguage) {
    struct TCase {
        TLanguage Language;
        TJobProgress Progress;
        double Rate;
        std::string Expected;
    };
    const TCase cases[] = {
        {TLanguage::lgEnglish, Progress(TJobPhase::jpUploading, 42, 100), 0, "Sending 42%"},
        {TLanguage::lgEnglish, Progress(TJobPhase::jpUploading, 420000000, 1000000000), 12.3e6,
         "Sending 42% \xC2\xB7 12.3 MB/s \xC2\xB7 0:48 left"},
        {TLanguage::lgFrench, Progress(TJobPhase::jpUploading, 420000000, 1000000000), 12.3e6,
         "Envoi 42 % \xC2\xB7 12,3 Mo/s \xC2\xB7 reste 0:48"},
        {TLanguage::lgEnglish, Progress(TJobPhase::jpDownloading, 5, 0), 0, "Receiving"},
        {TLanguage::lgEnglish, Progress(TJobPhase::jpUnpacking, 10, 10), 2500,
         "Unpacking 100% \xC2\xB7 2.5 kB/s \xC2\xB7 0:00 left"},
        {TLanguage::lgEnglish, Progress(TJobPhase::jpPacking, 1, 7200 * 1000 + 1), 1000,
         "Packing 0% \xC2\xB7 1.0 kB/s \xC2\xB7 2:00:00 left"},
        {TLanguage::lgFrench, Progress(TJobPhase::jpQueued, 0, 0), 0, "En attente du transfert en cours"},
    };
    for (const TCase& c : cases) {
        SetCurrentLanguage(c.Language);
        EXPECT_EQ(ProgressLine(c.Progress, c.Rate), c.Expected);
    }
    SetCurrentLanguage(TLanguage::lgEnglish);
}

TEST(ProgressText, SizesAndDurationsAreWrittenForPeople) {
    EXPECT_EQ(FormatByteSize(812), "812 bytes");
    EXPECT_EQ(FormatByteSize(12400000), "12.4 MB");
    EXPECT_EQ(FormatByteSize(524288000), "524.3 MB");
    EXPECT_EQ(FormatDuration(35), "0:35");
    EXPECT_EQ(FormatDuration(3729), "1:02:09");
    SetCurrentLanguage(TLanguage::lgFrench);
    EXPECT_EQ(FormatByteSize(812), "812 octets");
    EXPECT_EQ(FormatByteSize(1300000000), "1,3 Go");
    SetCurrentLanguage(TLanguage::lgEnglish);
    EXPECT_EQ(FillText("%2 then %1, %3 stays", {"one", "%1"}), "%1 then one, %3 stays");
}

TEST(RateMeter, MeasuresOverTheLastSecondsAndStartsAgainWithAPhase) {
    TRateMeter meter;
    const auto start = TRateMeter::TClock::now();
    meter.Add(start, 0);
    EXPECT_EQ(meter.BytesPerSecond(), 0);
    meter.Add(start + milliseconds(200), 1000);
    EXPECT_EQ(meter.BytesPerSecond(), 0) << "too short a time to tell";
    meter.Add(start + seconds(1), 5000);
    EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 5000);
    for (int s = 2; s <= 20; ++s) {
        meter.Add(start + seconds(s), 5000 + (s - 1) * 1000);
    }
    EXPECT_NEAR(meter.BytesPerSecond(), 1000, 1) << "the early burst has left the window";
    meter.Add(start + seconds(21), 10);
    EXPECT_EQ(meter.BytesPerSecond(), 0) << "fewer bytes than before: a new phase";
    EXPECT_EQ(SecondsLeft(Progress(TJobPhase::jpUploading, 50, 150), 10), 10);
    EXPECT_EQ(SecondsLeft(Progress(TJobPhase::jpUploading, 50, 0), 10), -1);
}

// The ring's rate line, the tooltip and the terminal's bar read one meter:
// its rate starts afresh with each phase and with each job.
TEST(ProgressMeter, GivesOneLineAndItsRatePartFromTheSameNumbers) {
    TProgressMeter meter;
    const auto start = TRateMeter::TClock::now();
    meter.Add(Progress(TJobPhase::jpPacking, 0, 4000000), start);
    meter.Add(Progress(TJobPhase::jpPacking, 3000000, 4000000), start + seconds(1));
    EXPECT_EQ(meter.Line(), "Packing 75% \xC2\xB7 3.0 MB/s \xC2\xB7 0:01 left");
    EXPECT_EQ(meter.RateLine(), "3.0 MB/s \xC2\xB7 0:01 left");
    // A new phase: too early to tell its rate, even with bytes already done.
    meter.Add(Progress(TJobPhase::jpUploading, 3500000, 4000000), start + seconds(1) + milliseconds(100));
    EXPECT_EQ(meter.Line(), "Sending 87%");
    EXPECT_EQ(meter.RateLine(), "");
    meter.Add(Progress(TJobPhase::jpUploading, 3600000, 4000000), start + seconds(2) + milliseconds(100));
    EXPECT_EQ(meter.RateLine(), "100.0 kB/s \xC2\xB7 0:04 left");
    meter.Reset();
    meter.Add(Progress(TJobPhase::jpUploading, 3700000, 4000000), start + seconds(3));
    EXPECT_EQ(meter.Line(), "Sending 92%");
    SetCurrentLanguage(TLanguage::lgFrench);
    meter.Add(Progress(TJobPhase::jpUploading, 3800000, 4000000), start + seconds(4));
    EXPECT_EQ(meter.RateLine(), "100,0 ko/s \xC2\xB7 reste 0:02");
    SetCurrentLanguage(TLanguage::lgEnglish);
}
