#include "support/TransferTestSupport.h"

#include "bundle/BundleObjects.h"
#include "bundle/StaleFiles.h"
#include "common/TempFolder.h"
#include "zip/PartFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

void MakeFile(const fs::path& path, int ageInMinutes) {
    test::WriteFileBytes(path, "left behind");
    const time_t when = time(nullptr) - ageInMinutes * 60;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

} // namespace

// What a killed transfer left goes at the next start, whatever its age: the
// parts and staging folders of an unpacking whose journal nobody holds, the
// archive of a send when no send runs. A live receive's files, the user's
// own, and a download kept to be taken up (until it is an hour old) stay.
TEST(StaleTransferFiles, WhatADeadTransferLeftGoesAtOnceAndALiveOnesStays) {
    test::TSandbox sandbox;
    const fs::path temp = UserTempFolder();
    const fs::path downloads = sandbox.Root() / "Downloads";
    const fs::path sentFolder = downloads / "Photos" / "2024";
    const fs::path liveFolder = downloads / "Music";
    // Just left behind: their last change is now.
    MakeFile(temp / "6F9619FF-8B86-D011-B42D-00C04FC964FF.kestrowbundle", 0);
    MakeFile(temp / "7F9619FF-8B86-D011-B42D-00C04FC964FF.sealed.kestrowbundle", 0);
    MakeFile(temp / "ALPHA_upload.zip", 0);
    MakeFile(temp / "incoming-0123456789abcdef0123456789abcdef.kestrowdownload", 0);
    MakeFile(temp / "vntkestrow_update.sh", 120); // not a transfer's
    MakeFile(sentFolder / ".kestrow-1B4E28BA-2FA1-11D2-883F-0016D3CCA427.part", 0);
    MakeFile(sentFolder / "holiday.part", 0); // the user's own
    MakeFile(downloads / ".kestrow-3B4E28BA-2FA1-11D2-883F-0016D3CCA427.part", 0);
    MakeFile(downloads / ".kestrow-5B4E28BA-2FA1-11D2-883F-0016D3CCA427.staging" / "Album" / "song.ogg", 0);
    // A receive that a kill ended: its journal names the folders it wrote to.
    test::WriteFileBytes(temp / "dead.kestrowjournal", sentFolder.string() + "\n" + downloads.string() + "\n");
    // A receive that runs, in another program: its journal is held.
    TPartFileJournal live({liveFolder});
    MakeFile(liveFolder / ".kestrow-4B4E28BA-2FA1-11D2-883F-0016D3CCA427.part", 0);

    // A send that runs keeps its archive.
    {
        const auto sending = TakeSendLockWithin(std::chrono::seconds(1));
        ASSERT_TRUE(sending);
        SweepStaleTransferFiles(downloads);
        EXPECT_TRUE(fs::exists(temp / "6F9619FF-8B86-D011-B42D-00C04FC964FF.kestrowbundle"));
    }
    SweepStaleTransferFiles(downloads);
    // The live receive's own journal, a GUID's name, and the rest.
    const auto withoutJournals = [&] {
        std::vector<std::string> names;
        size_t journals = 0;
        for (const std::string& name : test::FilesBelow(temp)) {
            if (name.find(".kestrowjournal") != std::string::npos) {
                ++journals;
            } else {
                names.push_back(name);
            }
        }
        EXPECT_EQ(journals, 1u) << "the live receive's own";
        return names;
    };
    EXPECT_EQ(withoutJournals(),
              (std::vector<std::string>{"ALPHA_upload.zip", "incoming-0123456789abcdef0123456789abcdef.kestrowdownload",
                                        "vntkestrow_update.sh"}));
    EXPECT_EQ(test::FilesBelow(downloads),
              (std::vector<std::string>{"Music/.kestrow-4B4E28BA-2FA1-11D2-883F-0016D3CCA427.part",
                                        "Photos/2024/holiday.part"}));

    // An hour on, the download and the older leftovers go too.
    SweepStaleTransferFiles(downloads, std::chrono::hours(1), std::chrono::system_clock::now() + std::chrono::hours(2));
    EXPECT_EQ(withoutJournals(), std::vector<std::string>{"vntkestrow_update.sh"});
    EXPECT_EQ(test::FilesBelow(downloads),
              (std::vector<std::string>{"Music/.kestrow-4B4E28BA-2FA1-11D2-883F-0016D3CCA427.part",
                                        "Photos/2024/holiday.part"}));
}

TEST(StaleTransferFiles, PartFileNamesAreRecognised) {
    EXPECT_TRUE(IsPartFileName(NewPartFileName()));
    EXPECT_NE(NewPartFileName(), NewPartFileName());
    for (const char* name : {".kestrow-x.part", ".kestrow-.part"}) {
        EXPECT_TRUE(IsPartFileName(name)) << name;
    }
    for (const char* name : {"kestrow-x.part", ".kestrow-x.parts", "x.part", ".kestrow-x"}) {
        EXPECT_FALSE(IsPartFileName(name)) << name;
    }
}
