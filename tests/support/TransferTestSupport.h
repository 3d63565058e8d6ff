#pragma once

#include "bundle/Send.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kestrow::test {

// The objects of a bundle sent by ALPHA, and the registry. AlphaUpload is the
// fixed archive key that earlier versions and other programs write; Kestrow
// writes a fresh key for each bundle, which BucketShape shows as AlphaArchive.
inline const std::string Devices = "devices.json";
inline const std::string AlphaUpload = "ALPHA_upload.zip";
inline const std::string AlphaArchive = "ALPHA_upload-*.zip";
inline const std::string AlphaManifest = "ALPHA_manifest.json";
inline const std::string KeyFile = "sealing.json";
// What BRAVO keeps in the bucket once it placed a sealed bundle.
inline const std::string BravoPlaced = "BRAVO_placed.json";

// The passphrase of the tests' sealed bundles, and the bucket key that its
// key file wraps: made once per process (one key derivation), then the same.
inline const char* const TestPassphrase = "quiet lantern orchard seventeen";
const TSecret& TestBucketKey();
// Puts the tests' key file into the bucket (of the current server) and
// gives the settings with sealing on, as a set-up with TestPassphrase does.
TStorageConfig SealedWithTestKey(TStorageConfig config);

// The bucket's keys, sorted, with each fresh archive key of a computer shown
// as "<KEY>_upload-*.zip".
std::vector<std::string> BucketShape();

// The archive key that the computer's manifest in the bucket names; throws
// when there is none.
std::string ArchiveKeyOf(const std::string& keyName);

// One entry of an archive as python3's zipfile sees it.
struct TZipEntryView {
    std::string Name;
    int Method = -1;
    int Flags = 0;
    int System = -1;
    unsigned Mode = 0;
    std::vector<int> DateTime; // year, month, day, hour, minute, second (local)
    int64_t Size = 0;
    int64_t CompressedSize = 0;
    std::string Md5;
};

// Runs a shell command; returns its exit status and puts its standard output
// into output.
int RunCommand(const std::string& command, std::string& output);
std::string ShellQuote(const std::string& text);

// Reads the archive with python3's zipfile (which also checks every CRC).
std::vector<TZipEntryView> ReadArchiveWithPython(const std::filesystem::path& archive);
// The same through Go's archive/zip.
std::vector<TZipEntryView> ReadArchiveWithGo(const std::filesystem::path& archive);

// Writes an archive with python3's zipfile from a JSON list of entries:
// {"name", "data", "mode" (st_mode, default 0100644), "system" (default 3)}.
void MakeArchiveWithPython(const std::filesystem::path& archive, const std::string& entriesJson);

// A send that replaces what of the sender's still waits for the peer: the
// tests of the commit over a waiting bundle send so.
inline const TSendTarget Replacing{std::string(), true};
// SendFiles with Replacing.
[[nodiscard]] bool SendFilesReplacing(const TStorageConfig& config, const std::vector<std::string>& paths,
                                      std::string& errorText, int64_t maxBundleSize = MaxBundleSize);
// Acts as the computer of that name: COMPUTERNAME, USERNAME, and a temporary
// folder and a state folder of its own.
void BeComputer(TSandbox& sandbox, const std::string& computerName);

// Files below a folder, as relative paths with "/", sorted.
std::vector<std::string> FilesBelow(const std::filesystem::path& folder);

// Names in the user's temporary folder that end with the suffix.
std::vector<std::string> TempFilesEndingWith(const std::string& suffix);

// Two computers, ALPHA and BRAVO, sharing the process's bucket from one
// sandbox; the test switches between them with BeComputer.
class TTransferFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void Register(const std::string& computer);
    // Both computers registered; the test goes on as ALPHA, the sender.
    void PairAlphaAndBravo();
    // A file under the sandbox's src folder.
    std::filesystem::path Write(const std::string& relative, const std::string& bytes);
    std::string ObjectBytes(const std::string& key);
    void PutManifest(const std::string& keyName, const std::string& text);
    void PutObject(const std::string& key, const std::string& text);
    // A bundle of ALPHA put directly: the archive as python writes it and a
    // manifest with the given digest text (the archive's own when empty).
    // uploadedAt makes a manifest differ from an earlier one.
    void PutAlphaBundle(const std::string& entriesJson, const std::string& md5 = std::string(),
                        const std::string& uploadedAt = "2026-03-01T09:15:02.123Z");

    TSandbox FSandbox;
    TStorageConfig FConfig = TestS3Config();
    std::filesystem::path FInbox = FSandbox.Root() / "Downloads" / "Kestrow";
};

// Unpacks an archive into the target as a receive places it (all or
// nothing, replaced files to the Trash), without a bundle to record.
[[nodiscard]] bool ExtractAsReceived(const std::filesystem::path& archive, const std::filesystem::path& target,
                                     std::string& error);

} // namespace kestrow::test
