#include "common/UrlDownload.h"

#include "services/HttpsTestServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace kestrow {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

class UrlDownload : public ::testing::Test {
protected:
    // Writes a file into the server's files/ folder.
    void Publish(const std::string& name, const std::string& bytes) {
        WriteFileBytes(server.Root() / "files" / name, bytes);
    }
    test::TSandbox sandbox;
    test::THttpsTestServer server{sandbox.Root()};
};

TEST_F(UrlDownload, DownloadUrlToFile_EmptyOrMissingLeavesNoFile) {
    TDownloadSettings settings;
    settings.CaFile = server.CaFile();
    const fs::path target = sandbox.Root() / "download";
    Publish("empty", "");
    Publish("full", "content");
    WriteFileBytes(target, "stale");
    EXPECT_FALSE(DownloadUrlToFile(server.BaseUrl() + "files/empty", target, settings));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(FetchUrlToFile(server.BaseUrl() + "files/empty", target, settings));
    EXPECT_EQ(LocalFileSize(target), 0);
    EXPECT_FALSE(DownloadUrlToFile(server.BaseUrl() + "files/missing", target, settings));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(LocalFileSize(target), -1);
    EXPECT_TRUE(DownloadUrlToFile(server.BaseUrl() + "files/full", target, settings));
    EXPECT_EQ(ReadFileBytes(target), "content");
    EXPECT_EQ(LocalFileSize(target), 7);
}

TEST_F(UrlDownload, FetchUrlToFile_FailureKeepsTheFileThatWasThere) {
    TDownloadSettings settings;
    settings.CaFile = server.CaFile();
    const fs::path folder = sandbox.Root() / "Downloads";
    const fs::path target = folder / "kestrow.CAB";
    WriteFileBytes(target, "the copy the user kept");
    Publish("kestrow.CAB", "new cabinet");
    EXPECT_FALSE(FetchUrlToFile(server.BaseUrl() + "files/missing.CAB", target, settings));
    EXPECT_EQ(ReadFileBytes(target), "the copy the user kept");
    settings.CaFile.clear(); // an untrusted server: no transfer at all
    EXPECT_FALSE(FetchUrlToFile(server.BaseUrl() + "files/kestrow.CAB", target, settings));
    EXPECT_EQ(ReadFileBytes(target), "the copy the user kept");
    settings.CaFile = server.CaFile();
    EXPECT_TRUE(FetchUrlToFile(server.BaseUrl() + "files/kestrow.CAB", target, settings));
    EXPECT_EQ(ReadFileBytes(target), "new cabinet");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// The authorities' file is read once for all requests, and again when it
// changes: an authority taken out of it is no longer trusted, one put back
// is trusted again.
TEST_F(UrlDownload, TheTrustedAuthoritiesAreReadAgainWhenTheirFileChanges) {
    const std::string serverAuthority = ReadFileBytes(server.CaFile());
    const fs::path authorities = sandbox.Root() / "authorities.pem";
    const fs::path target = sandbox.Root() / "download";
    Publish("file", "content");
    TDownloadSettings settings;
    settings.CaFile = authorities.string();
    const struct {
        const char* What;
        std::string Authorities;
        bool Trusted;
    } steps[] = {
        {"the server's authority", serverAuthority, true},
        {"the same again", serverAuthority, true},
        {"the system's authorities only", ReadFileBytes("/etc/ssl/certs/ca-certificates.crt"), false},
        {"the server's authority back", serverAuthority, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.What);
        WriteFileBytes(authorities, step.Authorities);
        EXPECT_EQ(FetchUrlToFile(server.BaseUrl() + "files/file", target, settings), step.Trusted);
    }
}

TEST_F(UrlDownload, BodyBeyondTheLimit_FailsAndKeepsTheFileThatWasThere) {
    TDownloadSettings settings;
    settings.CaFile = server.CaFile();
    const fs::path target = sandbox.Root() / "download";
    WriteFileBytes(target, "kept");
    Publish("big", std::string(100000, 'b'));
    settings.MaxBytes = 99999;
    EXPECT_FALSE(FetchUrlToFile(server.BaseUrl() + "files/big", target, settings));
    EXPECT_EQ(ReadFileBytes(target), "kept");
    settings.MaxBytes = 100000;
    EXPECT_TRUE(FetchUrlToFile(server.BaseUrl() + "files/big", target, settings));
    EXPECT_EQ(LocalFileSize(target), 100000);
}

} // namespace
} // namespace kestrow
