/*
 * Checks the sweep of what interrupted transfers leave behind. Old bundle and archive files in the
 * user's temporary folder go, and so do old part files in the folder given to the sweep and in
 * folders that a stale journal names, along with the journals themselves. Fresh files, and names
 * that are not a transfer's, stay. It also checks the part-file name rule that the sweep relies
 * on.
 */
#include "TransferTestSupport.h"

#include "common/TempFolder.h"
#include "transfer/StaleFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

// Writes a file and backdates both its access and modification times by the given minutes: 120
// gives now minus 7200 seconds.
void MakeFile(const fs::path& path, int ageInMinutes) {
    test::WriteFileBytes(path, "left behind");
    const time_t when = time(nullptr) - ageInMinutes * 60;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

} // namespace

TEST(StaleTransferFiles, OnlyWhatATransferLeftOverAnHourAgoIsRemoved) {
    test::TSandbox sandbox;
    const fs::path temp = UserTempFolder();
    const fs::path downloads = sandbox.Root() / "Downloads";
    const fs::path sentFolder = downloads / "Photos" / "2024";
    MakeFile(temp / "6F9619FF-8B86-D011-B42D-00C04FC964FF.kestrowbundle", 120);
    MakeFile(temp / "ALPHA_upload.zip", 120);
    MakeFile(temp / "0A0A0A0A-8B86-D011-B42D-00C04FC964FF.kestrowbundle", 5); // a send under way
    MakeFile(temp / "vntkestrow_update.sh", 120);                             // not a transfer's
    // The 1B part file is two hours old in a folder that only the journal leads to, so it goes;
    // the 2B one, five minutes old, stays.
    MakeFile(sentFolder / ".kestrow-1B4E28BA-2FA1-11D2-883F-0016D3CCA427.part", 120);
    MakeFile(sentFolder / ".kestrow-2B4E28BA-2FA1-11D2-883F-0016D3CCA427.part", 5);
    MakeFile(sentFolder / "holiday.part", 120); // the user's own
    // A part file two hours old directly in downloads, the folder handed to the sweep, goes as
    // well.
    MakeFile(downloads / ".kestrow-3B4E28BA-2FA1-11D2-883F-0016D3CCA427.part", 120);
    // A receive killed two hours ago: its journal names the folders it wrote to.
    TPartFileJournal journal({sentFolder});
    // The journal's file is found in the temporary folder by its extension and aged two hours, so
    // the sweep treats its receive as dead.
    for (const auto& entry : fs::directory_iterator(temp)) {
        if (entry.path().extension() == ".kestrowjournal") {
            const time_t old = time(nullptr) - 7200;
            const struct timespec times[2] = {{old, 0}, {old, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
        }
    }
    // A journal-named file only five minutes old is kept.
    MakeFile(temp / "fresh.kestrowjournal", 5);

    SweepStaleTransferFiles(downloads);

    EXPECT_EQ(test::FilesBelow(temp), (std::vector<std::string>{"0A0A0A0A-8B86-D011-B42D-00C04FC964FF.kestrowbundle",
                                                                "fresh.kestrowjournal", "vntkestrow_update.sh"}));
    EXPECT_EQ(test::FilesBelow(downloads),
              (std::vector<std::string>{"Photos/2024/.kestrow-2B4E28BA-2FA1-11D2-883F-0016D3CCA427.part",
                                        "Photos/2024/holiday.part"}));
}

TEST(StaleTransferFiles, PartFileNamesAreRecognised) {
    EXPECT_TRUE(IsPartFileName(NewPartFileName()));
    EXPECT_NE(NewPartFileName(), NewPartFileName());
    // A name counts as a part file when it starts with ".kestrow-" and ends with ".part", even
    // with nothing between.
    for (const char* name : {".kestrow-x.part", ".kestrow-.part"}) {
        EXPECT_TRUE(IsPartFileName(name)) << name;
    }
    // Each name here lacks the leading dot, the exact ".part" ending, or the prefix.
    for (const char* name : {"kestrow-x.part", ".kestrow-x.parts", "x.part", ".kestrow-x"}) {
        EXPECT_FALSE(IsPartFileName(name)) << name;
    }
}
