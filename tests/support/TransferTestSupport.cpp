/*
 * Helpers for the transfer tests, which run shell commands and read or build zip archives through
 * outside readers that print one JSON object per line and end with a summary line. Other helpers
 * make the sandbox act as a named computer and list local files or temporary files. The fixture
 * resets the server's state before each test and puts manifests, objects and crafted bundles. A
 * sealing key file is made once per process and shared by every test that seals with it.
 */
#include "support/TransferTestSupport.h"

#include "engine/FileSender.h"

#include "bundle/Manifest.h"
#include "bundle/Placing.h"
#include "common/FileDigest.h"
#include "common/HttpTransport.h"
#include "common/TempFolder.h"
#include "pairing/DevicePairing.h"
#include "seal/KeyFile.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealingKey.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <rapidjson/document.h>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>

namespace kestrow::test {

namespace fs = std::filesystem;

// Each single quote becomes '\'' (close the quote, put an escaped quote, reopen it), so the shell
// sees the text as one word: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Only the command's standard output is read. The result is the exit code, or -1 when the command
// did not exit normally; it throws only when popen itself fails.
int RunCommand(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        throw std::runtime_error("Cannot run " + command);
    }
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static std::string ZipTool() {
    return std::string(KESTROW_TEST_SOURCE_DIR) + "/support/zip_tool.py";
}

namespace {

// The entries that a reader printing zip_tool.py's listing gives.
std::vector<TZipEntryView> ReadArchiveListing(const std::string& command, const std::string& reader,
                                              const fs::path& archive) {
    // A failing reader's message is kept in the exception, provided the command sends it to
    // standard output.
    std::string output;
    if (RunCommand(command + " " + ShellQuote(archive.string()), output) != 0) {
        throw std::runtime_error(reader + " cannot read " + archive.string() + ": " + output);
    }
    std::vector<TZipEntryView> entries;
    size_t start = 0;
    bool summarySeen = false;
    // A final newline sets start to the output's size and ends the loop. An empty line anywhere
    // else fails to parse and throws.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        rapidjson::Document line;
        line.Parse(output.data() + start, end - start);
        start = end + 1;
        if (line.HasParseError() || !line.IsObject()) {
            throw std::runtime_error("Unexpected output of " + reader + ": " + output);
        }
        // On the summary line, "bad" is null unless it names an entry whose CRC did not match.
        if (line.HasMember("summary")) {
            if (!line["bad"].IsNull()) {
                throw std::runtime_error(reader + ": CRC error in entry " + line["bad"].GetString());
            }
            summarySeen = true;
            continue;
        }
        TZipEntryView entry;
        entry.Name = line["name"].GetString();
        entry.Method = line["method"].GetInt();
        entry.Flags = line["flags"].GetInt();
        entry.System = line["system"].GetInt();
        entry.Mode = line["mode"].GetUint();
        for (const auto& v : line["date_time"].GetArray()) {
            entry.DateTime.push_back(v.GetInt());
        }
        entry.Size = line["size"].GetInt64();
        entry.CompressedSize = line["csize"].GetInt64();
        entry.Md5 = line["md5"].GetString();
        entries.push_back(std::move(entry));
    }
    // A missing summary line means the reader stopped part way through, even if every entry it
    // printed was read.
    if (!summarySeen) {
        throw std::runtime_error(reader + " did not finish: " + output);
    }
    return entries;
}

} // namespace

std::vector<TZipEntryView> ReadArchiveWithPython(const fs::path& archive) {
    return ReadArchiveListing("python3 " + ShellQuote(ZipTool()) + " list", "python3's zipfile", archive);
}

std::vector<TZipEntryView> ReadArchiveWithGo(const fs::path& archive) {
    return ReadArchiveListing(ShellQuote(KESTROW_TEST_GO_ZIP_READ), "Go's archive/zip", archive);
}

void MakeArchiveWithPython(const fs::path& archive, const std::string& entriesJson) {
    // The entries are passed through a file beside the archive, named by adding .json to the
    // archive's name.
    const fs::path entriesFile = archive.string() + ".json";
    WriteFileBytes(entriesFile, entriesJson);
    std::string output;
    const int status = RunCommand("python3 " + ShellQuote(ZipTool()) + " make " + ShellQuote(archive.string()) + " " +
                                      ShellQuote(entriesFile.string()),
                                  output);
    // The entries file is removed before the status is checked, so it is gone when the make step
    // fails; it stays only when RunCommand throws.
    fs::remove(entriesFile);
    if (status != 0) {
        throw std::runtime_error("zip_tool.py make failed: " + output);
    }
}

bool SendFilesReplacing(const TStorageConfig& config, const std::vector<std::string>& paths, std::string& errorText,
                        int64_t maxBundleSize) {
    return SendFiles(config, paths, errorText, maxBundleSize, Replacing);
}

// Every computer shares the user name "ann" but has its own cache, state and home folders under
// the sandbox root. The sandbox puts the variables back when it ends.
void BeComputer(TSandbox& sandbox, const std::string& computerName) {
    sandbox.SetEnv("COMPUTERNAME", computerName);
    sandbox.SetEnv("USERNAME", "ann");
    sandbox.SetEnv("XDG_CACHE_HOME", (sandbox.Root() / (computerName + "-cache")).string());
    sandbox.SetEnv("XDG_STATE_HOME", (sandbox.Root() / (computerName + "-state")).string());
    // Each computer has a home of its own: its locks and records live there.
    const fs::path home = sandbox.Root() / (computerName + "-home");
    fs::create_directories(home);
    sandbox.SetEnv("HOME", home.string());
}

// A missing folder gives an empty list. Paths are relative to the folder, use forward slashes and
// are sorted, so results compare equal on every platform.
std::vector<std::string> FilesBelow(const fs::path& folder) {
    std::vector<std::string> files;
    if (!fs::exists(folder)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) {
            files.push_back(entry.path().lexically_relative(folder).generic_string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Names come in the directory's own order, unsorted.
std::vector<std::string> TempFilesEndingWith(const std::string& suffix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(UserTempFolder())) {
        const std::string name = entry.path().filename().string();
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            names.push_back(name);
        }
    }
    return names;
}

// The request log is cleared last, so the deletes made by emptying the bucket do not show up in
// what the test reads.
void TTransferFixture::SetUp() {
    EmptyTestBucket();
    ClearServerFaults();
    ClearServerBehaviour();
    ClearServerRequestLog();
}

// Faults left over are dropped here, so they cannot hit later requests made outside the next
// test's SetUp.
void TTransferFixture::TearDown() {
    ClearServerFaults();
}

void TTransferFixture::Register(const std::string& computer) {
    BeComputer(FSandbox, computer);
    std::string message;
    // The chooser passed in always answers -1 for whatever device list it is given. ASSERT_TRUE
    // returns from this method only, so callers carry on after a failed registration.
    ASSERT_TRUE(RegisterThisComputer(FConfig, message, [](const TDeviceList&) { return -1; })) << message;
}

void TTransferFixture::PairAlphaAndBravo() {
    Register("ALPHA");
    Register("BRAVO");
    // Both computers are registered, then the environment is switched back so the test runs as
    // ALPHA.
    BeComputer(FSandbox, "ALPHA");
}

fs::path TTransferFixture::Write(const std::string& relative, const std::string& bytes) {
    const fs::path path = FSandbox.Root() / "src" / relative;
    WriteFileBytes(path, bytes);
    return path;
}

std::string TTransferFixture::ObjectBytes(const std::string& key) {
    const fs::path local = FSandbox.Root() / "object.bin";
    std::string error;
    // EXPECT rather than ASSERT, so the file is still read and removed after a failed download.
    EXPECT_TRUE(StorageGetFile(FConfig, key, local, error)) << error;
    std::string bytes = ReadFileBytes(local);
    fs::remove(local);
    return bytes;
}

void TTransferFixture::PutManifest(const std::string& keyName, const std::string& text) {
    std::string error;
    ASSERT_TRUE(StoragePutText(FConfig, ManifestObjectKey(keyName), text, error)) << error;
}

void TTransferFixture::PutObject(const std::string& key, const std::string& text) {
    std::string error;
    ASSERT_TRUE(StoragePutText(FConfig, key, text, error)) << error;
}

void TTransferFixture::PutAlphaBundle(const std::string& entriesJson, const std::string& md5,
                                      const std::string& uploadedAt) {
    const fs::path archive = FSandbox.Root() / "crafted.zip";
    MakeArchiveWithPython(archive, entriesJson);
    std::string error;
    ASSERT_TRUE(StoragePutFile(FConfig, "ALPHA_upload.zip", archive, error)) << error;
    // An empty md5 means the archive's real digest; passing another value lets a test give a
    // manifest whose digest does not match.
    const std::string digest = md5.empty() ? Md5Hex(ReadFileBytes(archive)) : md5;
    PutManifest("ALPHA", "{\"ObjectKey\":\"ALPHA_upload.zip\",\"Md5\":\"" + digest + "\",\"UploadedAt\":\"" +
                             uploadedAt + "\",\"Files\":[]}");
}

std::vector<std::string> BucketShape() {
    // Each bundle's archive key of its own, whatever it says of the bundle.
    static const std::regex fresh("(.*_upload)-([0-9a-f]{12}|[0-9a-f]{16}(-[A-Za-z0-9_-]+)?)\\.zip");
    std::vector<std::string> keys;
    for (const std::string& key : BucketKeys()) {
        keys.push_back(std::regex_replace(key, fresh, "$1-*.zip"));
    }
    // Sorting happens again after the replacement, because rewriting the keys can change their
    // order.
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string ArchiveKeyOf(const std::string& keyName) {
    std::string manifest;
    // This reads from the process's bucket on the current server, not from a fixture's config.
    if (!StorageGetText(TestS3Config(), keyName + "_manifest.json", manifest)) {
        throw std::runtime_error("No manifest of " + keyName + " in the bucket");
    }
    rapidjson::Document document;
    document.Parse(manifest.c_str());
    if (!document.IsObject() || !document.HasMember("ObjectKey") || !document["ObjectKey"].IsString()) {
        throw std::runtime_error("No ObjectKey in " + manifest);
    }
    return document["ObjectKey"].GetString();
}

namespace {

// BucketKey is declared before File, so it is set first and NewKeyFile wraps that same random key.
struct TTestKeyFile {
    TSecret BucketKey = RandomSecret(SealingKeyBytes);
    TKeyFile File = NewKeyFile(TestPassphrase, BucketKey);
};

const TTestKeyFile& TestKeyFile() {
    // The function-local static makes one key file for the whole process, on first use.
    static const TTestKeyFile file;
    return file;
}

} // namespace

const TSecret& TestBucketKey() {
    return TestKeyFile().BucketKey;
}

// The config is taken by value: the caller's copy is left unsealed and the sealed copy is
// returned. The key file is put in the bucket before the key is used.
TStorageConfig SealedWithTestKey(TStorageConfig config) {
    std::string error;
    if (!StoragePutText(config, KeyFileObjectKey, BuildKeyFile(TestKeyFile().File), error)) {
        throw std::runtime_error("Cannot put the tests' key file: " + error);
    }
    UseSealingKey(config, TestKeyFile().BucketKey, KeyFileId(TestKeyFile().File));
    return config;
}

bool ExtractAsReceived(const std::filesystem::path& archive, const std::filesystem::path& target, std::string& error) {
    // Placing built from two empty initializers, so extraction places files as a receiving
    // computer would.
    TBundlePlacing placing({}, {});
    return ExtractArchive(archive, target, error, placing);
}

} // namespace kestrow::test
