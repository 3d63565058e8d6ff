// What the receive journal remembers, and where it is kept.
#include "support/TestSupport.h"

#include "bundle/ReceiveJournal.h"
#include "common/TempFolder.h"

#include <gtest/gtest.h>

using namespace kestrow;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

TReceivedBundle Placed(const std::string& id, TUtcTime at) {
    TReceivedBundle bundle;
    bundle.PeerKeyName = "ALPHA";
    bundle.ManifestId = id;
    bundle.ObjectKey = "ALPHA_upload-0123456789ab.zip";
    bundle.ArchiveETag = "etag-" + id;
    bundle.PlacedAt = at;
    return bundle;
}

} // namespace

// A bundle is forgotten only once it left the bucket and some days passed:
// one whose clean-up never finished would otherwise be placed again, over
// what the user did with its files since.
TEST(ReceiveJournal, ForgetsOnlyBundlesThatLeftTheBucket) {
    test::TSandbox sandbox;
    const TUtcTime now = UtcNow();
    {
        TReceiveJournal journal = TReceiveJournal::Load(now);
        journal.RecordPlaced(Placed("old-cleaned", now - hours(24 * 8)));
        journal.RecordCleanedUp("ALPHA", "old-cleaned");
        journal.RecordPlaced(Placed("old-left", now - hours(24 * 8)));
        journal.RecordPlaced(Placed("young-cleaned", now - hours(1)));
        journal.RecordCleanedUp("ALPHA", "young-cleaned");
    }
    const TReceiveJournal later = TReceiveJournal::Load(now);
    EXPECT_EQ(later.Find("ALPHA", "old-cleaned"), nullptr);
    ASSERT_NE(later.Find("ALPHA", "old-left"), nullptr) << "a bundle still in the bucket is never forgotten";
    EXPECT_EQ(later.Find("ALPHA", "old-left")->ArchiveETag, "etag-old-left");
    EXPECT_NE(later.Find("ALPHA", "young-cleaned"), nullptr);

    // Past its size, the journal forgets the oldest bundles that left the
    // bucket, never one that did not.
    {
        TReceiveJournal journal = TReceiveJournal::Load(now);
        for (int i = 0; i < 1005; ++i) {
            const std::string id = "cleaned-" + std::to_string(i);
            journal.RecordPlaced(Placed(id, now - minutes(2000 - i)));
            journal.RecordCleanedUp("ALPHA", id);
        }
    }
    const TReceiveJournal full = TReceiveJournal::Load(now);
    EXPECT_NE(full.Find("ALPHA", "old-left"), nullptr);
    EXPECT_EQ(full.Find("ALPHA", "cleaned-0"), nullptr);
    EXPECT_NE(full.Find("ALPHA", "cleaned-1004"), nullptr);
    EXPECT_EQ(full.Entries().size(), 1001u);
}

// One journal per user and home, whatever XDG_STATE_HOME the program was
// started with (a shell, the graphical session and a user service may each
// set it apart); a journal an earlier version kept under XDG_STATE_HOME is
// still read.
TEST(ReceiveJournal, IsOneForTheHomeWhateverXdgStateHomeSays) {
    test::TSandbox sandbox;
    const TUtcTime now = UtcNow();
    sandbox.SetEnv("XDG_STATE_HOME", (sandbox.Root() / "session-state").string());
    TReceiveJournal::Load(now).RecordPlaced(Placed("from-the-session", now));
    sandbox.SetEnv("XDG_STATE_HOME", (sandbox.Root() / "service-state").string());
    EXPECT_NE(TReceiveJournal::Load(now).Find("ALPHA", "from-the-session"), nullptr);
    EXPECT_EQ(TReceiveJournal::Path(), sandbox.Root() / "home" / ".local" / "state" / "kestrow" / "received.json");

    // What an earlier version wrote under XDG_STATE_HOME.
    const fs::path earlier = sandbox.Root() / "service-state" / "kestrow" / "received.json";
    test::WriteFileBytes(earlier, R"([{"Peer":"ALPHA","ManifestId":"earlier","ObjectKey":"ALPHA_upload.zip",)"
                                  R"("ArchiveETag":"e","PlacedAt":")" +
                                      FormatIso8601Utc(now) + R"(","CleanedUp":"no"}])");
    const TReceiveJournal merged = TReceiveJournal::Load(now);
    EXPECT_NE(merged.Find("ALPHA", "earlier"), nullptr);
    EXPECT_NE(merged.Find("ALPHA", "from-the-session"), nullptr);
}
