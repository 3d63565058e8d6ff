/*
 * Runs the sharing commands against each test server and checks from outside the links they give.
 * It uses curl, which saves a download under the name the server's Content-Disposition gives. Each
 * test starts from an empty bucket and undoes any server behaviour it set. Share sends a request
 * through ShareFiles and Write puts local files under the sandbox. The tests cover plain files and
 * zips, tampered and expired links, stopping, the expiry sweep by the server's clock, the link
 * check, and sealed shares whose key rides in the link's fragment.
 */
#include "share/Sharing.h"
#include "common/TempFolder.h"
#include "pages/ChunkStream.h"
#include "share/ShareObjects.h"
#include "storage/StorageClient.h"
#include "support/TestSupport.h"
#include "support/TransferTestSupport.h"

#include <array>
#include <cstdio>
#include <gtest/gtest.h>

using namespace kestrow;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// What curl, a client that knows nothing of the keys, got for a link.
struct TFetched {
    // Status code curl printed; strtol leaves 0 if the output did not start with digits.
    long Status = 0;
    std::string SavedAs; // the file curl saved, under the name the answer gave
    // Contents of the saved file; empty when curl saved nothing.
    std::string Bytes;
};

// What the command printed, whatever its exit code.
std::string RunForOutput(const std::string& command) {
    // The exit code is dropped, so a failing command still gives back whatever it printed.
    std::string output;
    (void)test::RunCommand(command, output);
    return output;
}

// A link is percent-encoded: it holds no quote that could end the shell's.
TFetched FetchWithCurl(const std::string& url, const fs::path& folder) {
    // The URL is pasted between single quotes in the shell command, so a quote inside it would end
    // the quoting.
    EXPECT_EQ(url.find('\''), std::string::npos) << url;
    // Emptying the folder first means the loop below sees only what this fetch saved.
    fs::remove_all(folder);
    fs::create_directories(folder);
    TFetched fetched;
    const std::string status =
        RunForOutput("cd '" + folder.string() + "' && curl -s -g -O -J -w '%{http_code}' '" + url + "' 2>&1");
    fetched.Status = std::strtol(status.c_str(), nullptr, 10);
    // After emptying there is at most the one saved file; if several were listed, the last would
    // win.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        fetched.SavedAs = entry.path().filename().string();
        fetched.Bytes = test::ReadFileBytes(entry.path());
    }
    return fetched;
}

class Sharing : public test::TOnEachServer, public ::testing::Test {
protected:
    void SetUp() override { test::EmptyTestBucket(); }
    // Behaviour set with SetServerBehaviour, such as a clock offset, is cleared after each test so
    // it cannot leak into the next.
    void TearDown() override { test::ClearServerBehaviour(); }

    // Fails the test, but still returns, if ShareFiles refuses.
    TShare Share(const std::vector<std::string>& paths, seconds lifetime = hours(1)) {
        TShareRequest request;
        request.Paths = paths;
        request.Lifetime = lifetime;
        TShare share;
        std::string error;
        EXPECT_TRUE(ShareFiles(FConfig, request, share, error)) << error;
        return share;
    }
    // Writes to files/<name> under the sandbox, making any subfolders, and gives back the path.
    fs::path Write(const std::string& name, const std::string& bytes) {
        const fs::path path = FSandbox.Root() / "files" / name;
        fs::create_directories(path.parent_path());
        test::WriteFileBytes(path, bytes);
        return path;
    }

    test::TSandbox FSandbox;
    TStorageConfig FConfig = test::TestS3Config();
};

} // namespace

// Every test here runs once for each server in test::EachServer.
INSTANTIATE_TEST_SUITE_P(Servers, Sharing, test::EachServer, test::ServerName);

TEST_P(Sharing, ALinkDownloadsTheExactBytesUnderTheNameItGives) {
    const std::string bytes = test::RandomBytes(300 * 1024 + 7, 3);
    const fs::path plain = Write("report 2026.bin", bytes);
    const fs::path hostile = Write("a\"b\r\nX-Evil: 1.txt", "hostile");
    const struct {
        fs::path File;
        std::string SavedAs;
        std::string Bytes;
    } cases[] = {
        {plain, "report 2026.bin", bytes},
        {hostile, "a_b__X-Evil: 1.txt", "hostile"},
    };
    for (const auto& c : cases) {
        const TShare share = Share({c.File.string()});
        // The object key holds the cleaned name under the share's id.
        EXPECT_EQ(share.Key, ShareKey(share.Id, c.SavedAs));
        EXPECT_EQ(share.Size, c.Bytes.size());
        const TFetched fetched = FetchWithCurl(share.Url, FSandbox.Root() / "browser");
        EXPECT_EQ(fetched.Status, 200) << share.Url;
        EXPECT_EQ(fetched.SavedAs, c.SavedAs);
        EXPECT_TRUE(fetched.Bytes == c.Bytes) << c.SavedAs;
    }
}

// A single folder is zipped under its own name. With more items the zip's name adds the count of
// the others, as in "holiday (+1).zip".
TEST_P(Sharing, AFolderOrSeveralFilesGoAsOneZip) {
    Write("holiday/a.txt", "first");
    Write("holiday/sub/b.txt", "second");
    const fs::path c = Write("c.txt", "third");
    const struct {
        std::vector<std::string> Paths;
        std::string SavedAs;
        std::string Entries;
    } cases[] = {
        {{(FSandbox.Root() / "files/holiday").string()}, "holiday.zip", "holiday/a.txt\nholiday/sub/b.txt\n"},
        {{(FSandbox.Root() / "files/holiday").string(), c.string()},
         "holiday (+1).zip",
         "c.txt\nholiday/a.txt\nholiday/sub/b.txt\n"},
    };
    for (const auto& one : cases) {
        const TShare share = Share(one.Paths);
        const TFetched fetched = FetchWithCurl(share.Url, FSandbox.Root() / "browser");
        ASSERT_EQ(fetched.Status, 200);
        EXPECT_EQ(fetched.SavedAs, one.SavedAs);
        const fs::path zip = FSandbox.Root() / "browser" / fetched.SavedAs;
        // unzip -Z1 lists entry names; sorting makes the check independent of the order they were
        // written in.
        EXPECT_EQ(RunForOutput("unzip -Z1 '" + zip.string() + "' | sort"), one.Entries);
        EXPECT_EQ(RunForOutput("unzip -p '" + zip.string() + "' holiday/sub/b.txt"), "second");
    }
    // The zips made on the way are gone.
    EXPECT_TRUE(fs::is_empty(UserTempFolder()));
}

TEST_P(Sharing, ATamperedLinkIsRefused) {
    const TShare share = Share({Write("plan.txt", "the plan").string()});
    ASSERT_EQ(FetchWithCurl(share.Url, FSandbox.Root() / "browser").Status, 200);
    // Gives the link with the first match replaced, or the unchanged link, with a failure
    // recorded, when there is no match.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string url = share.Url;
        const size_t at = url.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? url : url.replace(at, from.size(), to);
    };
    // The link ends in a 64-character signature; changing its first character gives one that
    // cannot match.
    const std::string signature = share.Url.substr(share.Url.size() - 64);
    const std::string otherSignature = (signature[0] == '0' ? "1" : "0") + signature.substr(1);
    // s3rver checks no signature of a link, only its key and expiry: there,
    // the cases that change the signed text alone are the gateway's.
    const bool checksSignatures = test::CurrentBackend() == test::TBackend::rgw;
    // The first three cases change only signed text. For example, "lifetime" turns 3600 into
    // 13600. The last two point at a key that does not exist, so the status is 403 where
    // signatures are checked and 404 otherwise.
    const struct {
        const char* What;
        std::string Url;
        bool SignatureOnly;
    } cases[] = {
        {"signature", replaced(signature, otherSignature), true},
        {"lifetime", replaced("X-Amz-Expires=", "X-Amz-Expires=1"), true},
        {"saved name", replaced("filename%3D%22plan.txt", "filename%3D%22plan.exe"), true},
        {"object", replaced("/plan.txt?", "/plan.txx?"), false},
        {"share id", replaced(share.Id, NewShareId()), false},
    };
    for (const auto& c : cases) {
        // Where no signature is checked, the signature-only cases have nothing that would refuse
        // them, so they are skipped.
        if (c.SignatureOnly && !checksSignatures) {
            continue;
        }
        const TFetched fetched = FetchWithCurl(c.Url, FSandbox.Root() / "browser");
        EXPECT_EQ(fetched.Status, checksSignatures ? 403 : 404) << c.What;
        EXPECT_NE(fetched.Bytes, "the plan") << c.What;
    }
}

TEST_P(Sharing, AnExpiredLinkIsRefused) {
    const TShare alive = Share({Write("old.txt", "old news").string()});
    TShare share = alive;
    // Signed two hours ago for one hour: dead for an hour.
    const TUtcTime twoHoursAgo = UtcNow() - hours(2);
    // The expiry falls one hour after the signing second, hence X-Amz-Expires=3600 below. It lies
    // an hour in the past.
    share.ExpiresAt = floor<seconds>(twoHoursAgo) + hours(1);
    // ShareLink signs as of the time it is given, not the clock's now.
    const std::string expired = ShareLink(FConfig, share, twoHoursAgo);
    ASSERT_FALSE(expired.empty());
    EXPECT_NE(expired.find("X-Amz-Expires=3600&"), std::string::npos) << expired;
    const TFetched fetched = FetchWithCurl(expired, FSandbox.Root() / "browser");
    EXPECT_EQ(fetched.Status, 403);
    EXPECT_NE(fetched.Bytes, "old news");
    // The same object, signed now: the refusal was the expiry's.
    EXPECT_EQ(FetchWithCurl(ShareLink(FConfig, alive, UtcNow()), FSandbox.Root() / "browser").Bytes, "old news");
    // A share past its expiry gives no link at all.
    EXPECT_EQ(ShareLink(FConfig, share, UtcNow()), "");
}

TEST_P(Sharing, StoppingAShareMakesItsLinkFail) {
    const TShare kept = Share({Write("kept.txt", "kept").string()});
    const TShare stopped = Share({Write("stopped.txt", "stopped").string()});
    std::vector<TShare> shares;
    TUtcTime serverNow{};
    std::string error;
    // ListShares also reports the server's time in serverNow; both shares are listed.
    ASSERT_TRUE(ListShares(FConfig, shares, serverNow, error)) << error;
    ASSERT_EQ(shares.size(), 2u);

    // Stopping deletes the object, so its link answers 404 while the other link still downloads.
    ASSERT_TRUE(StopSharing(FConfig, stopped.Id, error)) << error;
    const TFetched fetched = FetchWithCurl(stopped.Url, FSandbox.Root() / "browser");
    EXPECT_EQ(fetched.Status, 404);
    EXPECT_NE(fetched.Bytes, "stopped");
    EXPECT_EQ(FetchWithCurl(kept.Url, FSandbox.Root() / "browser").Status, 200);
    ASSERT_TRUE(ListShares(FConfig, shares, serverNow, error)) << error;
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].Id, kept.Id);
    EXPECT_EQ(shares[0].Name, "kept.txt");
    EXPECT_EQ(shares[0].ExpiresAt, kept.ExpiresAt);

    // Stopping what is not a share, or no longer one, says so and deletes nothing.
    for (const std::string& id : {stopped.Id, std::string("../devices.json"), std::string()}) {
        // An id already stopped, a path outside the share prefix and an empty id each fail with an
        // error. The key listing after the loop shows only the kept share remains.
        EXPECT_FALSE(StopSharing(FConfig, id, error)) << id;
        EXPECT_NE(error, "") << id;
    }
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{kept.Key});
}

TEST_P(Sharing, TheSweepRemovesExpiredSharesByTheServersClockAndNothingElse) {
    const TShare hour = Share({Write("hour.txt", "an hour").string()}, hours(1));
    const TShare week = Share({Write("week.txt", "a week").string()}, hours(24 * 7));
    std::string error;
    // What is not a share, under the prefix or beside it.
    const std::string others[] = {"devices.json", "share/notashare.txt", "share/" + NewShareId() + "/a/b.txt"};
    // Objects that are not shares must outlive every sweep, whether beside share/ or under it in
    // the wrong form.
    for (const std::string& key : others) {
        ASSERT_TRUE(StoragePutText(FConfig, key, "other", error)) << error;
    }
    std::vector<std::string> before = test::BucketKeys();

    int removed = -1;
    // Just after sharing nothing has expired, so the first sweep removes nothing and the keys are
    // unchanged.
    ASSERT_TRUE(SweepExpiredShares(FConfig, removed, error)) << error;
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(test::BucketKeys(), before);

    // Two hours later by the server's clock, whatever this computer's says.
    test::SetServerBehaviour("{\"clockOffsetMs\":7200000}");
    // 7200000 ms is two hours, past the one-hour share's expiry but not the week's.
    ASSERT_TRUE(SweepExpiredShares(FConfig, removed, error)) << error;
    EXPECT_EQ(removed, 1);
    // Only the hour share's key leaves the listing, and the week's link still downloads.
    before.erase(std::find(before.begin(), before.end(), hour.Key));
    EXPECT_EQ(test::BucketKeys(), before);
    EXPECT_EQ(FetchWithCurl(week.Url, FSandbox.Root() / "browser").Bytes, "a week");
}

TEST_P(Sharing, TheLinkCheckFindsThatLinksWorkAndLeavesNothing) {
    // CheckSharedLinks tries a presigned link on the bucket and removes what it made, leaving the
    // bucket empty.
    const TPresignedCheck check = CheckSharedLinks(FConfig);
    EXPECT_TRUE(check.Works) << check.Words;
    EXPECT_EQ(check.Status, 200);
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{});

    std::string error;
    // A link that the server refuses: signed with a key it does not know, or
    // (where the signature is checked) with another secret.
    ASSERT_TRUE(StoragePutText(FConfig, "share/probe.txt", "probe", error)) << error;
    // Both servers refuse an access key they do not know; a wrong secret is refused only where the
    // signature is checked.
    TStorageConfig unknownKey = FConfig;
    unknownKey.S3AccessKey = "NOBODY";
    TStorageConfig wrongSecret = FConfig;
    wrongSecret.S3SecretKey = TSecret("not the secret");
    std::vector<TStorageConfig> refusing = {unknownKey};
    if (test::CurrentBackend() == test::TBackend::rgw) {
        refusing.push_back(wrongSecret);
    }
    for (const TStorageConfig& config : refusing) {
        const TPresignedCheck refused = CheckPresignedHead(config, "share/probe.txt");
        EXPECT_FALSE(refused.Works);
        EXPECT_EQ(refused.Status, 403);
        // The words begin with the status, e.g. "HTTP 403".
        EXPECT_EQ(refused.Words.rfind("HTTP 403", 0), 0u) << refused.Words;
    }
    // The same probe with the right config works, so the refusals came from the credentials.
    EXPECT_TRUE(CheckPresignedHead(FConfig, "share/probe.txt").Works);
}

TEST_P(Sharing, ASealedLinkOpensWithItsKeyAloneAndShowsTheProviderNoName) {
    const TStorageConfig config = test::SealedWithTestKey(FConfig);
    const std::string bytes = test::RandomBytes(200 * 1024 + 3, 9);
    TShareRequest request;
    request.Paths = {Write("rapport été.pdf", bytes).string()};
    request.Lifetime = hours(1);
    request.Sealed = true;
    TShare share;
    std::string error;
    ASSERT_TRUE(ShareFiles(config, request, share, error)) << error;
    EXPECT_TRUE(share.Sealed);
    // The key follows "#k=" in the fragment; hash + 3 skips those three characters.
    const size_t hash = share.Url.find("#k=");
    ASSERT_NE(hash, std::string::npos) << share.Url;
    const std::optional<TSecret> key = ParsePageKeyText(share.Url.substr(hash + 3));
    ASSERT_TRUE(key);
    // Two objects, neither named for the file, neither holding its bytes.
    EXPECT_EQ(test::BucketKeys(),
              (std::vector<std::string>{test::KeyFile, ShareKey(share.Id, "index.html"), share.Key}));
    // The stored object is read back, and the first 64 plain bytes must not appear in it.
    std::string sealed;
    ASSERT_TRUE(StorageGetFile(config, share.Key, FSandbox.Root() / "sealed", error)) << error;
    sealed = test::ReadFileBytes(FSandbox.Root() / "sealed");
    EXPECT_EQ(sealed.find(bytes.substr(0, 64)), std::string::npos);
    // The link's key opens it, name and bytes; another does not.
    std::string opened;
    // TStreamOpener takes the key and the sealed length and hands each opened span to the
    // callback. After Finish, Name gives the file name carried inside the stream.
    TStreamOpener opener(*key, sealed.size(), [&](std::string_view plain) { opened.append(plain); });
    opener.Add(sealed);
    opener.Finish();
    EXPECT_EQ(opener.Name(), std::optional<std::string>("rapport été.pdf"));
    EXPECT_TRUE(opened == bytes);
    // Opening with a fresh key throws TStreamRefused on the first Add.
    TStreamOpener other(NewPageKey(), sealed.size(), [](std::string_view) {});
    EXPECT_THROW(other.Add(sealed), TStreamRefused);
    // The link renders the page, which fetches nothing from any other host.
    const std::string page = RunForOutput("curl -s -g -D - '" + share.Url.substr(0, hash) + "'");
    // The page is fetched without the fragment. Its headers must say HTML and carry a connect-src
    // 'self' policy.
    EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos) << page.substr(0, 400);
    EXPECT_NE(page.find("connect-src 'self'"), std::string::npos);
    // Listed once, sealed, without a name or a link to give again; swept whole.
    std::vector<TShare> shares;
    TUtcTime serverNow{};
    // The listing shows one sealed share with a placeholder name, and ShareLink gives it no link
    // again.
    ASSERT_TRUE(ListShares(config, shares, serverNow, error)) << error;
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_TRUE(shares[0].Sealed);
    EXPECT_EQ(shares[0].Name, "(sealed file)");
    EXPECT_EQ(ShareLink(config, shares[0], UtcNow()), "");
    // Two hours on by the server's clock, the sweep counts the share as one removal and deletes
    // both its objects, leaving only the key file.
    test::SetServerBehaviour("{\"clockOffsetMs\":7200000}");
    int removed = 0;
    ASSERT_TRUE(SweepExpiredShares(config, removed, error)) << error;
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{test::KeyFile});
}

TEST_P(Sharing, ASealedLinkNeedsHttpsAndAPageThatIsServed) {
    TStorageConfig lan = test::SealedWithTestKey(FConfig);
    lan.S3Endpoint = "http://192.0.2.7:9000";
    // A plain-HTTP endpoint is refused with a message naming HTTPS.
    EXPECT_NE(SealedShareProblem(lan).find("HTTPS"), std::string::npos);
    test::SetServerBehaviour("{\"forceDownload\":true}");
    // A server forced to serve downloads is refused because it does not serve the page.
    const std::string problem = SealedShareProblem(test::SealedWithTestKey(FConfig));
    EXPECT_NE(problem.find("does not serve a page"), std::string::npos) << problem;
    TShareRequest request;
    request.Paths = {Write("a.txt", "a").string()};
    request.Sealed = true;
    TShare share;
    std::string error;
    // ShareFiles refuses the sealed share for the same reason and uploads nothing, so only the key
    // file stays.
    EXPECT_FALSE(ShareFiles(test::SealedWithTestKey(FConfig), request, share, error));
    EXPECT_NE(error.find("does not serve a page"), std::string::npos) << error;
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{test::KeyFile}) << "nothing went";
}
