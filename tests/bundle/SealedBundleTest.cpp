// Sealed bundles through the loopback server: what the provider sees, round
// trips of every size and path of the receive, and the refusals.
#include "support/TransferTestSupport.h"

#include "bundle/Receive.h"
#include "bundle/SealedArchive.h"
#include "bundle/Send.h"
#include "common/FileDigest.h"
#include "common/JsonText.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "engine/FileSender.h"
#include "engine/JobContext.h"
#include "seal/KeyFile.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealedManifest.h"
#include "seal/SealedStream.h"
#include "seal/SealingKey.h"
#include "seal/SizeClasses.h"
#include "storage/StorageClient.h"

#include <gtest/gtest.h>
#include <map>
#include <rapidjson/document.h>
#include <unordered_set>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

using test::AlphaManifest;
using test::Devices;
using test::KeyFile;
// The part length the multipart checks expect: 8 << 20 = 8,388,608 bytes. Every part but the last
// must be exactly this long.
constexpr int64_t PartSize = 8 << 20;

// Both computers share the bucket key of one passphrase, its key file in the bucket.
class SealedBundle : public test::TTransferFixture {
protected:
    // FPlain must be copied before FConfig is replaced, or the unsealed settings that the control
    // sends and the refusals use would be lost.
    void SetUp() override {
        TTransferFixture::SetUp();
        FPlain = FConfig;
        FConfig = test::SealedWithTestKey(FConfig);
    }

    // Switches to ALPHA first, so every bundle sent through here is ALPHA's. The outcome is
    // checked here and also returned, so callers may ignore it.
    TJobOutcome Send(const TStorageConfig& config, const std::vector<std::string>& paths) {
        test::BeComputer(FSandbox, "ALPHA");
        TJobContext context;
        std::string error;
        const TJobOutcome outcome = SendBundle(config, paths, context, error, MaxBundleSize, nullptr, test::Replacing);
        EXPECT_EQ(outcome, TJobOutcome::joDone) << error;
        return outcome;
    }

    // Receives as BRAVO into FInbox, then switches back to ALPHA so later writes and sends act as
    // the sender again. The result is not checked here, so refusal tests can inspect it.
    TReceiveResult Receive(const TStorageConfig& config) {
        test::BeComputer(FSandbox, "BRAVO");
        TJobContext context;
        TReceiveResult result = ReceiveBundle(config, FInbox.string(), context);
        test::BeComputer(FSandbox, "ALPHA");
        return result;
    }

    // The archive a computer's manifest names, sealed or not.
    std::string ArchiveKeyOf(const std::string& keyName) {
        // For example, "ALPHA" gives "ALPHA_manifest.json".
        const std::string manifestKey = keyName + "_manifest.json";
        const std::string stored = ObjectBytes(manifestKey);
        // A plain manifest is read by the shared helper; a sealed one needs FKey to open.
        if (!IsSealedManifest(stored)) {
            return test::ArchiveKeyOf(keyName);
        }
        std::string json;
        TSealedManifestFields fields;
        // Anything but soOpened throws, so a test fails loudly instead of reading a wrong archive
        // key.
        if (OpenSealedManifest(stored, FKey, manifestKey, json, fields) != TSealOpening::soOpened) {
            throw std::runtime_error("The manifest of " + keyName + " does not open");
        }
        // Gives an empty key when the manifest names no object.
        return ReadManifest(json).ObjectKey.value_or(std::string());
    }

    // What ALPHA's sealed manifest carries.
    TSealedManifestFields AlphaFields() {
        std::string json;
        TSealedManifestFields fields;
        // EXPECT rather than ASSERT, so a manifest that does not open still returns default fields
        // and the test goes on.
        EXPECT_EQ(OpenSealedManifest(ObjectBytes(AlphaManifest), FKey, AlphaManifest, json, fields),
                  TSealOpening::soOpened);
        return fields;
    }

    // The test bucket key, used to open the sealed manifests read back from the bucket.
    const TSecret& FKey = test::TestBucketKey();
    // The settings as they were before sealing was set up in SetUp.
    TStorageConfig FPlain;
};

// ---------------------------------------------------------------------------
// What the provider sees.

struct TSecretTree {
    std::vector<std::string> Paths;    // what is sent
    std::vector<std::string> Names;    // every file and folder name in it
    std::vector<std::string> Contents; // every file's bytes
};

// Writes two files in a nested folder and one lone file through the callback. Sends the top folder
// and the lone file.
TSecretTree WriteSecretTree(const std::function<fs::path(const std::string&, const std::string&)>& write) {
    TSecretTree tree;
    const std::string text = [] {
        std::string t;
        // Appends lines until the text is at least 200 << 10 = 204,800 bytes.
        for (int i = 0; t.size() < (200 << 10); ++i) {
            t += "Line " + std::to_string(i) + " of the Quillfeather ledger: salary figures and the merger date.\n";
        }
        return t;
    }();
    // 300 << 10 = 307,200 random bytes from seed 41, which no compression can hide.
    const std::string random = test::RandomBytes(300 << 10, 41);
    const std::string small = "Pelican-Orchid-7731 is the door code";
    // Two parent_path steps go from the ledger file up to the top folder, so the whole folder is
    // sent as one path.
    const fs::path folder =
        write("Cobalt-Harbor-Plans/Été-Zébrure/quillfeather-ledger.txt", text).parent_path().parent_path();
    (void)write("Cobalt-Harbor-Plans/Été-Zébrure/vault-scan-\xCE\xB1\xCE\xB2.bin", random);
    const fs::path alone = write("Ørnsbjerg-door-code.txt", small);
    tree.Paths = {folder.string(), alone.string()};
    // The folder name is split into two adjacent literals because a hex escape would otherwise
    // take the following "b" as one more hex digit. The compiler joins the two pieces.
    tree.Names = {"Cobalt-Harbor-Plans",
                  "\xC3\x89t\xC3\xA9-Z\xC3\xA9"
                  "brure",
                  "quillfeather-ledger.txt", "vault-scan-\xCE\xB1\xCE\xB2.bin", "\xC3\x98rnsbjerg-door-code.txt"};
    // The order matters: Leaks reports a file by its index here.
    tree.Contents = {text, random, small};
    return tree;
}

// The JSON escape of a text, as a manifest writes it (without its quotes).
std::string JsonEscaped(const std::string& text) {
    // Built with an explicit length, so every byte of the name goes into the value.
    rapidjson::Value value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    const std::string json = ToCompactAsciiJson(value);
    // Drops the first and last characters, the quotes of the JSON string.
    return json.substr(1, json.size() - 2);
}

// What of the tree an object gives away: names, escapes, member names, and
// any 32-byte run of a file.
std::vector<std::string> Leaks(const std::string& object, const TSecretTree& tree) {
    // Each name is searched raw and escaped. For a name whose escape is the same text, one
    // occurrence yields two entries.
    std::vector<std::string> leaks;
    for (const std::string& name : tree.Names) {
        if (object.find(name) != std::string::npos) {
            leaks.push_back("name " + name);
        }
        if (object.find(JsonEscaped(name)) != std::string::npos) {
            leaks.push_back("escaped name " + JsonEscaped(name));
        }
    }
    // Member names are matched with their quotes, so any plain JSON manifest counts as a leak.
    for (const char* member :
         {"\"ObjectKey\"", "\"Md5\"", "\"UploadedAt\"", "\"Files\"", "\"Path\"", "\"Date\"", "\"Size\""}) {
        if (object.find(member) != std::string::npos) {
            leaks.push_back(std::string("member ") + member);
        }
    }
    // Every 32-byte window of the object goes into a set of views into object, which outlives the
    // set. An object shorter than 32 bytes gives an empty set.
    std::unordered_set<std::string_view> runs;
    for (size_t i = 0; i + 32 <= object.size(); ++i) {
        runs.insert(std::string_view(object).substr(i, 32));
    }
    // A file leaks if any of its 32-byte windows is in the set. The break reports only the first
    // hit, so each file adds at most one entry.
    for (size_t file = 0; file < tree.Contents.size(); ++file) {
        const std::string& content = tree.Contents[file];
        for (size_t i = 0; i + 32 <= content.size(); ++i) {
            if (runs.count(std::string_view(content).substr(i, 32))) {
                leaks.push_back("a run of file " + std::to_string(file) + " at " + std::to_string(i));
                break;
            }
        }
    }
    return leaks;
}

TEST_F(SealedBundle, TheProviderSeesNoNameNoMemberAndNoRunOfAnyFile) {
    // Pairs the two computers and writes the tree.
    PairAlphaAndBravo();
    const TSecretTree tree = WriteSecretTree(
        [this](const std::string& relative, const std::string& bytes) { return Write(relative, bytes); });
    // Plain, the same tree gives itself away: the check can fail.
    (void)Send(FPlain, tree.Paths);
    std::vector<std::string> plainLeaks;
    for (const std::string& key : test::BucketKeys()) {
        if (key != Devices) {
            const std::vector<std::string> leaks = Leaks(ObjectBytes(key), tree);
            plainLeaks.insert(plainLeaks.end(), leaks.begin(), leaks.end());
        }
    }
    // The plain bundle shows names, members and file runs, at least five findings in all.
    EXPECT_GE(plainLeaks.size(), 5u);

    // Sealed: nothing, in any object but the registry.
    (void)Send(FConfig, tree.Paths);
    // The sealed send replaces the plain bundle: only ALPHA's manifest, ALPHA's archive, the
    // registry and the key file remain.
    const std::vector<std::string> keys = test::BucketKeys();
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, test::AlphaArchive, Devices, KeyFile}));
    for (const std::string& key : keys) {
        // The registry and the key file are not bundle objects, so they are not searched.
        if (key == Devices || key == KeyFile) {
            continue;
        }
        const std::vector<std::string> leaks = Leaks(ObjectBytes(key), tree);
        // The key is printed so a failure shows which object leaked.
        EXPECT_TRUE(leaks.empty()) << key << ": " << leaks.front();
    }
    // The manifest is its one sealed member, and says nothing of the count.
    const std::string manifest = ObjectBytes(AlphaManifest);
    EXPECT_TRUE(IsSealedManifest(manifest));
    // Every character is a brace, quote, colon or base64 character. With no comma, the JSON object
    // can hold at most one member.
    EXPECT_EQ(manifest.find_first_not_of("{}\":ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);

    // And it arrives whole.
    const TReceiveResult received = Receive(FConfig);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "Cobalt-Harbor-Plans/Été-Zébrure/quillfeather-ledger.txt"),
              tree.Contents[0]);
    // Compared with == rather than EXPECT_EQ, so a failure does not print 300 KB of binary.
    EXPECT_TRUE(test::ReadFileBytes(FInbox / "Cobalt-Harbor-Plans/Été-Zébrure/vault-scan-\xCE\xB1\xCE\xB2.bin") ==
                tree.Contents[1]);
    EXPECT_EQ(test::ReadFileBytes(FInbox / "Ørnsbjerg-door-code.txt"), tree.Contents[2]);
    // Once received, ALPHA's manifest and archive are gone and BRAVO's placed record is there.
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{test::BravoPlaced, Devices, KeyFile}));
}

// ---------------------------------------------------------------------------
// Round trips.

TEST_F(SealedBundle, ASmallBundleGoesAsOnePutAndComesWholeWithTheTail) {
    PairAlphaAndBravo();
    // Cleared so that only this send's requests are checked.
    test::ClearServerRequestLog();
    (void)Send(FConfig, {Write("hello.txt", "hello, sealed world").string()});
    const std::string key = ArchiveKeyOf("ALPHA");
    const std::string stored = ObjectBytes(key);
    uint64_t plainSize = 0;
    // The stored length must be a valid sealed length; plainSize gets the length of the padded
    // archive inside it.
    ASSERT_TRUE(PlainSizeOfSealed(stored.size(), plainSize));
    // No part uploads: the archive went up in a single put.
    for (const auto& request : test::ServerRequestLog()) {
        EXPECT_FALSE(test::IsPartUpload(request));
    }
    // The manifest's digest is the stored bytes'; the seal carries the
    // archive's header and its length before the padding.
    test::BeComputer(FSandbox, "BRAVO");
    std::string json;
    TSealedManifestFields fields;
    ASSERT_EQ(OpenSealedManifest(ObjectBytes(AlphaManifest), FKey, AlphaManifest, json, fields),
              TSealOpening::soOpened);
    // The digest is of the sealed bytes as stored, not of the zip inside them.
    EXPECT_EQ(ReadManifest(json).Md5, Md5Hex(stored));
    EXPECT_EQ(fields.ArchiveHeader, stored.substr(0, SealHeaderBytes));
    EXPECT_EQ(ReadManifest(json).ObjectKey, key);
    // The seal holds the padded archive, while ArchiveSize is the length before the padding.
    EXPECT_EQ(plainSize, PaddedArchiveSize(fields.ArchiveSize));
    EXPECT_EQ(fields.SenderKeyName, "ALPHA");

    const TReceiveResult received = Receive(FConfig);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "hello.txt"), "hello, sealed world");
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{test::BravoPlaced, Devices, KeyFile}));
    // A finished receive leaves nothing in the temp folder.
    EXPECT_TRUE(test::FilesBelow(UserTempFolder()).empty());
}

TEST_F(SealedBundle, AMultipartBundleKeepsThePartRulesInStoredBytesAndIsReadTailFirst) {
    PairAlphaAndBravo();
    // 20 << 20 = 20,971,520 random bytes, so the stored object exceeds 20 MiB and needs at least
    // three 8 MiB parts.
    const std::string video = test::RandomBytes(20 << 20, 3);
    test::ClearServerRequestLog();
    (void)Send(FConfig, {Write("video.bin", video).string(), Write("note.txt", "a small note").string()});
    const std::string key = ArchiveKeyOf("ALPHA");
    const std::string stored = ObjectBytes(key);
    std::map<int, int64_t> parts;
    for (const auto& request : test::ServerRequestLog()) {
        if (test::IsPartUpload(request)) {
            // The part number is read from the query after "partNumber=" (11 characters). The map
            // sorts by number, and a repeated part keeps its last length.
            parts[std::stoi(request.Query.substr(request.Query.find("partNumber=") + 11))] = request.Length;
        }
    }
    // One part per started PartSize: ceil(stored / PartSize).
    ASSERT_EQ(parts.size(), static_cast<size_t>((stored.size() + PartSize - 1) / PartSize));
    for (const auto& [number, length] : parts) {
        // For example, 21,000,000 stored bytes would give 8,388,608, 8,388,608 and 21,000,000 −
        // 16,777,216 = 4,222,784.
        EXPECT_EQ(length, number < static_cast<int>(parts.size())
                              ? PartSize
                              : static_cast<int64_t>(stored.size()) - PartSize * (number - 1));
    }
    // No multipart upload is left open on the server.
    EXPECT_TRUE(test::UnfinishedUploads().empty());
    // 64 bytes from 5 MiB into the video must not appear in the stored bytes.
    EXPECT_EQ(stored.find(video.substr(5 << 20, 64)), std::string::npos);
    const uint64_t zipSize = AlphaFields().ArchiveSize;
    // The stored size follows from the zip size alone.
    EXPECT_EQ(stored.size(), TSealedArchive::StoredSizeOf(zipSize));

    // Cleared so that only the receive's GETs are inspected.
    test::ClearServerRequestLog();
    const TReceiveResult received = Receive(FConfig);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_TRUE(test::ReadFileBytes(FInbox / "video.bin") == video);
    EXPECT_EQ(test::ReadFileBytes(FInbox / "note.txt"), "a small note");
    // The archive's own tail first, without the padding after it, then the body.
    std::vector<std::string> ranges;
    // Collects, in order, the Range of each GET on the archive.
    for (const auto& request : test::ServerRequestLog()) {
        if (request.Method == "GET" && request.Key == key) {
            ranges.push_back(request.Range);
        }
    }
    ASSERT_GE(ranges.size(), 2u);
    // The first GET asks for the last 256 << 10 = 262,144 bytes of the archive, ending at its
    // stored end minus one. The bytes of the padding after that end are not fetched.
    EXPECT_EQ(ranges[0], "bytes=" + std::to_string(TSealedArchive::StoredTailStart(zipSize, 256 << 10)) + "-" +
                             std::to_string(TSealedArchive::StoredArchiveEnd(zipSize) - 1));
    // Checks that this archive has padding after it, so the range check above tests something.
    EXPECT_LT(TSealedArchive::StoredArchiveEnd(zipSize), stored.size()) << "this archive has padding after it";
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{test::BravoPlaced, Devices, KeyFile}));
}

TEST_F(SealedBundle, ADownloadCutMidBodyIsKeptAsStoredBytesAndTakenUpWithARange) {
    PairAlphaAndBravo();
    // 12 << 20 random bytes, far more than the 1,000,000-byte cut.
    const std::string video = test::RandomBytes(12 << 20, 4);
    (void)Send(FConfig, {Write("video.bin", video).string()});
    const std::string key = ArchiveKeyOf("ALPHA");
    const std::string stored = ObjectBytes(key);
    // An unranged GET is reset after 1,000,000 bytes. Ranged GETs starting at 1,000,000 to
    // 1,999,999 are reset after 100,000 bytes, three times. Traced: 1,000,000, then 1,100,000,
    // 1,200,000, 1,300,000, and then the receive gives up.
    test::AddServerFault("{\"method\":\"GET\",\"key\":\"" + key +
                         "\",\"ranged\":false,\"action\":\"reset\",\"afterBytes\":1000000}");
    test::AddServerFault(
        "{\"method\":\"GET\",\"key\":\"" + key +
        "\",\"rangeMatch\":\"^bytes=1[0-9]{6}-\",\"action\":\"reset\",\"afterBytes\":100000,\"times\":3}");
    const TReceiveResult cut = Receive(FConfig);
    // A failed download is a failure, not a refusal, and writes no output file.
    EXPECT_EQ(cut.Outcome, TJobOutcome::joFailed);
    EXPECT_FALSE(fs::exists(FInbox / "video.bin"));
    test::BeComputer(FSandbox, "BRAVO");
    // BRAVO's temp folder, with the file named after the MD5 of the stored bytes.
    const fs::path kept = UserTempFolder() / IncomingArchiveName(Md5Hex(stored));
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(fs::file_size(kept), 1300000u);
    // The kept file holds sealed bytes, not decrypted ones.
    EXPECT_TRUE(test::ReadFileBytes(kept) == stored.substr(0, 1300000)) << "the stored bytes, as they came";

    test::ClearServerRequestLog();
    // The ranged fault has used its three times, so the resume at 1,300,000, which its pattern
    // would match, goes through.
    const TReceiveResult again = Receive(FConfig);
    ASSERT_EQ(again.Outcome, TJobOutcome::joDone) << again.ErrorText;
    EXPECT_TRUE(test::ReadFileBytes(FInbox / "video.bin") == video);
    const auto log = test::ServerRequestLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& r) {
        return r.Method == "GET" && r.Key == key && r.Range == "bytes=1300000-";
    })) << "taken up where it stopped";
    test::BeComputer(FSandbox, "BRAVO");
    // After success the kept partial file is removed.
    EXPECT_TRUE(test::FilesBelow(UserTempFolder()).empty());
}

TEST_F(SealedBundle, AServerWithoutRangesGivesTheSameFiles) {
    PairAlphaAndBravo();
    const std::string video = test::RandomBytes(3 << 20, 5);
    (void)Send(FConfig, {Write("video.bin", video).string()});
    // The server ignores Range on ALPHA's upload objects, so whole bodies come back where parts
    // were asked for.
    test::AddServerFault(
        "{\"method\":\"GET\",\"keyPrefix\":\"ALPHA_upload\",\"action\":\"ignore-range\",\"times\":-1}");
    const TReceiveResult received = Receive(FConfig);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_TRUE(test::ReadFileBytes(FInbox / "video.bin") == video);
}

// ---------------------------------------------------------------------------
// The refusals: each leaves the target as it was and the bundle in the bucket.

struct TTamper {
    const char* Name;
    const char* Told; // what the refusal says
    // Changes the bucket after ALPHA's send (key: the archive's key, stored: its bytes).
    std::function<void(const std::string& key, const std::string& stored)> Change;
    bool PlainSend = false; // ALPHA sends without sealing
    // Mapped to settings in the loop: 0 uses FConfig, 1 uses OtherKeyFile(), 2 uses FPlain.
    int ReceiverKey = 0;    // 0: the shared key, 1: another passphrase's, 2: none
};

class SealedRefusals : public SealedBundle {
protected:
    // The bucket's key file replaced by one of another passphrase and key
    // (sealing reset, then set anew), and the settings that set-up gives.
    TStorageConfig OtherKeyFile() {
        // Static, so the other key and its key file are made once and shared by every call.
        static const TSecret otherKey = RandomSecret(SealingKeyBytes);
        static const TKeyFile otherFile = NewKeyFile("another passphrase of the tests", otherKey);
        // Overwrites the bucket's key file, so the shared key no longer matches it.
        PutObject(KeyFile, BuildKeyFile(otherFile));
        TStorageConfig other = FPlain;
        // Set on a copy of FPlain, so FConfig keeps the shared key.
        UseSealingKey(other, otherKey, KeyFileId(otherFile));
        return other;
    }

    // Uploads raw bytes with the plain settings, so tampered bytes go in unsealed and unchanged.
    // The ASSERT only returns from this helper.
    void PutBytes(const std::string& key, const std::string& bytes) {
        const fs::path file = FSandbox.Root() / "put.bin";
        test::WriteFileBytes(file, bytes);
        std::string error;
        ASSERT_TRUE(StoragePutFile(FPlain, key, file, error)) << error;
    }
};

TEST_F(SealedRefusals, EveryBundleThatDoesNotOpenIsRefusedWholeAndKept) {
    PairAlphaAndBravo();
    // Large enough for the tail-first path: its body and tail are apart.
    const std::string video = test::RandomBytes(700 << 10, 6);
    // Takes the bytes by value, so stored stays intact. XOR with 0x20 changes exactly one byte.
    const auto flip = [](std::string bytes, uint64_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
        return bytes;
    };
    const std::vector<TTamper> rows = {
        {"a byte of the header", "damaged or tampered with",
         [&](const std::string& key, const std::string& stored) { PutBytes(key, flip(stored, 40)); }},
        {"a byte of a chunk", "damaged or tampered with",
         [&](const std::string& key, const std::string& stored) {
             PutBytes(key, flip(stored, SealedOffsetOfChunk(2) + 1000));
         }},
        {"a byte of a tag", "damaged or tampered with",
         [&](const std::string& key, const std::string& stored) { PutBytes(key, flip(stored, stored.size() - 3)); }},
        {"cut at a chunk boundary", "damaged or tampered with",
         [&](const std::string& key, const std::string& stored) {
             // Counts the chunks after the header by rounding up, then keeps everything before the
             // last chunk, so the last chunk is dropped whole.
             const uint64_t chunks = (stored.size() - SealHeaderBytes + SealedChunkBytes - 1) / SealedChunkBytes;
             PutBytes(key, stored.substr(0, SealedOffsetOfChunk(chunks - 1)));
         }},
        {"two chunks swapped", "damaged or tampered with",
         [&](const std::string& key, const std::string& stored) {
             // Both replacements read from the untouched stored copy, and equal lengths keep every
             // offset in place.
             std::string swapped = stored;
             swapped.replace(SealedOffsetOfChunk(1), SealedChunkBytes,
                             stored.substr(SealedOffsetOfChunk(2), SealedChunkBytes));
             swapped.replace(SealedOffsetOfChunk(2), SealedChunkBytes,
                             stored.substr(SealedOffsetOfChunk(1), SealedChunkBytes));
             PutBytes(key, swapped);
         }},
        {"another sealed bundle's archive", "damaged or tampered with",
         [&](const std::string& key, const std::string&) {
             // ALPHA's next bundle's archive, put under this one's key.
             const std::string manifest = ObjectBytes(AlphaManifest);
             (void)Send(FConfig, {Write("other.bin", test::RandomBytes(700 << 10, 60)).string()});
             // ALPHA's earlier manifest is put back, so it names the first archive while the key
             // holds the second bundle's bytes.
             const std::string other = ObjectBytes(ArchiveKeyOf("ALPHA"));
             PutObject(AlphaManifest, manifest);
             PutBytes(key, other);
         }},
        {"another sealed bundle's manifest", "damaged or tampered with",
         [&](const std::string&, const std::string&) {
             // BRAVO's sealed manifest, put as ALPHA's.
             test::BeComputer(FSandbox, "BRAVO");
             TJobContext context;
             std::string error;
             ASSERT_EQ(SendBundle(FConfig, {Write("b.txt", "from bravo").string()}, context, error, MaxBundleSize,
                                  nullptr, test::Replacing),
                       TJobOutcome::joDone);
             PutObject(AlphaManifest, ObjectBytes("BRAVO_manifest.json"));
             test::BeComputer(FSandbox, "ALPHA");
         }},
        // Sealed under the bucket's key before a reset; the receiver has the new one.
        {"a wrong passphrase", "sealed with another passphrase", nullptr, false, 1},
        {"no passphrase", "this computer has no passphrase", nullptr, false, 2},
        {"a plain bundle where sealing is on", "it is not sealed", nullptr, true, 0},
    };
    for (const TTamper& row : rows) {
        SCOPED_TRACE(row.Name);
        // Each row starts with an empty bucket, resealed settings and a fresh pairing.
        test::EmptyTestBucket();
        FConfig = test::SealedWithTestKey(FConfig);
        PairAlphaAndBravo();
        test::BeComputer(FSandbox, "BRAVO");
        // A file already standing in BRAVO's inbox shows whether a refusal wrote over it.
        test::WriteFileBytes(FInbox / "video.bin", "the file already here");
        (void)Send(row.PlainSend ? FPlain : FConfig, {Write("video.bin", video).string()});
        const std::string key = ArchiveKeyOf("ALPHA");
        const std::string stored = ObjectBytes(key);
        if (row.Change) {
            row.Change(key, stored);
        }
        // Snapshots taken after the change, to check that the receive left the bundle alone.
        const std::string manifest = ObjectBytes(AlphaManifest);
        const std::string archive = ObjectBytes(key);
        const TStorageConfig receiver = row.ReceiverKey == 0 ? FConfig : row.ReceiverKey == 1 ? OtherKeyFile() : FPlain;
        const TReceiveResult result = Receive(receiver);
        EXPECT_EQ(result.Outcome, TJobOutcome::joRefused) << result.ErrorText;
        // The refusal names its cause and the sender.
        EXPECT_NE(result.ErrorText.find(row.Told), std::string::npos) << result.ErrorText;
        EXPECT_NE(result.ErrorText.find("ALPHA"), std::string::npos) << result.ErrorText;
        // Nothing written: the file that stood there stands, and no part file.
        EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"video.bin"}));
        EXPECT_EQ(test::ReadFileBytes(FInbox / "video.bin"), "the file already here");
        // Kept: the bundle waits as it was.
        EXPECT_EQ(ObjectBytes(AlphaManifest), manifest);
        EXPECT_TRUE(ObjectBytes(key) == archive);
        // Told once: the next poll refuses it again, as the same bundle.
        EXPECT_EQ(Receive(receiver).ManifestId, result.ManifestId);
        // Clears the inbox, which the next row fills anew.
        fs::remove_all(FInbox);
    }
}

// Without a passphrase nothing of sealing reaches the wire: no key file is
// read or written, the manifest is the plain one, the archive a plain zip.
TEST_F(SealedBundle, WithoutAPassphraseNothingChangesOnTheWire) {
    PairAlphaAndBravo();
    test::ClearServerRequestLog();
    (void)Send(FPlain, {Write("plain.txt", "in the clear").string()});
    const std::string manifest = ObjectBytes(AlphaManifest);
    // The manifest begins as plain JSON with its ObjectKey member.
    EXPECT_EQ(manifest.rfind("{\"ObjectKey\":\"ALPHA_upload-", 0), 0u) << manifest;
    // The archive begins with the zip local file header signature.
    EXPECT_EQ(ObjectBytes(test::ArchiveKeyOf("ALPHA")).rfind("PK\x03\x04", 0), 0u);
    const TReceiveResult received = Receive(FPlain);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    // The manifest id is the MD5 of the manifest's bytes.
    EXPECT_EQ(received.ManifestId, Md5Hex(manifest));
    for (const test::TServerRequest& request : test::ServerRequestLog()) {
        EXPECT_NE(request.Key, KeyFile) << request.Method;
        // The tail is asked for as before: a suffix range.
        if (request.Method == "GET" && request.Key.rfind("ALPHA_upload-", 0) == 0 && !request.Range.empty()) {
            // The plain tail is a suffix range "bytes=-N", unlike the explicit start and end of
            // the sealed path.
            EXPECT_EQ(request.Range.rfind("bytes=-", 0), 0u) << request.Range;
        }
    }
}

// A send with sealing on and its key not at hand does not go, sealed or not.
TEST_F(SealedBundle, ASendWithoutItsSealingKeyDoesNotGoAtAll) {
    PairAlphaAndBravo();
    TStorageConfig missing = FConfig;
    // Sealing stays set in the settings, but the key is gone.
    missing.SealingKey.clear();
    test::ClearServerRequestLog();
    TJobContext context;
    std::string error;
    EXPECT_EQ(SendBundle(missing, {Write("a.txt", "a").string()}, context, error), TJobOutcome::joFailed);
    EXPECT_NE(error.find("passphrase"), std::string::npos) << error;
    // The send fails before any request reaches the server.
    EXPECT_TRUE(test::ServerRequestLog().empty());
    missing.SecretsProblem = "The keyring did not give Kestrow its secrets (locked): unlock it, then try again.";
    EXPECT_EQ(SendBundle(missing, {Write("a.txt", "a").string()}, context, error), TJobOutcome::joFailed);
    // A secrets problem is reported word for word, instead of the passphrase message.
    EXPECT_EQ(error, missing.SecretsProblem);
    // Receiving with the same settings fails too, rather than being refused.
    EXPECT_EQ(Receive(missing).Outcome, TJobOutcome::joFailed);
}

} // namespace
