// A computer renamed while its bundle waits: the bundle under the old name is
// withdrawn and said to be, and nothing of the old name stays in the bucket.
#include "support/TransferTestSupport.h"

#include "bundle/Manifest.h"
#include "bundle/RefusalNote.h"
#include "bundle/RenamedComputer.h"
#include "bundle/Tending.h"
#include "engine/FileSender.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"

#include <gtest/gtest.h>

using namespace kestrow;

namespace {

class RenamedComputer : public test::TTransferFixture {};

std::vector<std::string> RegisteredNames(const TStorageConfig& config) {
    TDeviceList devices;
    std::string error;
    EXPECT_TRUE(ReadRegisteredDevices(config, devices, error)) << error;
    std::vector<std::string> names;
    for (const TDeviceInfo& device : devices) {
        names.push_back(device.ComputerName);
    }
    return names;
}

} // namespace

TEST_F(RenamedComputer, TheOldNamesBundleIsWithdrawnAndItsObjectsAndEntryRemoved) {
    struct TCase {
        const char* Name;
        bool Sealed;
        bool Waits;     // ALPHA's bundle still waits (BRAVO is off)
        bool Leftovers; // a refusal note and an archive that no manifest names
        const char* NewName;
        std::vector<std::string> Registered; // after the rename's clean-up
    };
    const std::vector<TCase> cases = {
        {"a plain bundle waits", false, true, false, "CHARLIE", {"BRAVO"}},
        {"a sealed bundle waits", true, true, false, "CHARLIE", {"BRAVO"}},
        {"a refused bundle waits, with leftovers", false, true, true, "CHARLIE", {"BRAVO"}},
        {"nothing waits", false, false, false, "CHARLIE", {"BRAVO"}},
        // The entry of ALPHA stands for "alpha" too: only the objects go.
        {"letter case alone", false, true, false, "alpha", {"ALPHA", "BRAVO"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::EmptyTestBucket();
        PairAlphaAndBravo();
        const TStorageConfig config = c.Sealed ? test::SealedWithTestKey(FConfig) : FConfig;
        std::string error;
        ASSERT_TRUE(SendFiles(config, {Write("a.txt", "a").string()}, error)) << error;
        if (!c.Waits) {
            ASSERT_TRUE(StorageDeleteObject(config, test::ArchiveKeyOf("ALPHA"), error)) << error;
            ASSERT_TRUE(StorageDeleteObject(config, ManifestObjectKey("ALPHA"), error)) << error;
        }
        if (c.Leftovers) {
            PutObject(RefusalNoteKey("ALPHA"), "{\"Bundle\":\"0\",\"Reason\":\"digest\"}");
            PutObject(NewArchiveObjectKey("ALPHA"), "an archive of an earlier send");
            PutObject(UploadObjectKey("ALPHA"), "the fixed key of earlier versions");
        }

        FSandbox.SetEnv("COMPUTERNAME", c.NewName);
        const TOldNameCleanup cleanup = LeaveOldComputerName(config, "ALPHA");
        EXPECT_TRUE(cleanup.Done) << cleanup.ErrorText;
        EXPECT_EQ(cleanup.BundleWithdrawn, c.Waits);
        for (const std::string& key : test::BucketKeys()) {
            EXPECT_NE(key.rfind("ALPHA_", 0), 0u) << key << " stays under the old name";
        }
        EXPECT_EQ(RegisteredNames(config), c.Registered);
        const std::string text = OldNameCleanupText(cleanup, "ALPHA");
        EXPECT_EQ(text.find("was withdrawn from the bucket: it was not delivered") != std::string::npos, c.Waits)
            << text;

        // Under its new name the computer has nothing waiting, and says so.
        const TOwnBundleState state = TendOwnBundle(config);
        EXPECT_EQ(state.Found, TOwnBundleState::TFound::fnGone);
        // A second clean-up finds nothing left to do.
        const TOldNameCleanup again = LeaveOldComputerName(config, "ALPHA");
        EXPECT_TRUE(again.Done) << again.ErrorText;
        EXPECT_FALSE(again.BundleWithdrawn);
        EXPECT_EQ(again.RegistryEntriesRemoved, 0);
        EXPECT_TRUE(OldNameCleanupText(again, "ALPHA").empty());
    }
}

// Nothing is done for the name in use: its bundle waits on.
TEST_F(RenamedComputer, TheCurrentNameIsLeftAlone) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(SendFiles(FConfig, {Write("a.txt", "a").string()}, error)) << error;
    const std::vector<std::string> before = test::BucketKeys();
    const TOldNameCleanup cleanup = LeaveOldComputerName(FConfig, "ALPHA");
    EXPECT_TRUE(cleanup.Done);
    EXPECT_FALSE(cleanup.BundleWithdrawn);
    EXPECT_EQ(test::BucketKeys(), before);
    EXPECT_EQ(RegisteredNames(FConfig), (std::vector<std::string>{"ALPHA", "BRAVO"}));
}
