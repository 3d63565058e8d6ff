// The sealer that seals an archive while it is written: a chunk is sealed
// only once the writer says its bytes are final.
#include "bundle/ArchiveSealer.h"
#include "common/FileDigest.h"
#include "seal/SealedStream.h"
#include "seal/SealingKey.h"
#include "seal/SizeClasses.h"
#include "support/TestSupport.h"

#include <array>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

constexpr const char* ObjectKey = "ALPHA_upload-0123456789ab.zip";

// What the sealer told last, and a way to wait for a report that matches.
class TReports {
public:
    void Told(uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
        {
            std::lock_guard lock(FMutex);
            FWritten = written;
            FHeldFrom = heldFrom;
            FHeldTo = heldTo;
        }
        FChanged.notify_all();
    }
    // Waits until the last report is [0, written) but for [heldFrom, heldTo).
    bool WaitFor(uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
        std::unique_lock lock(FMutex);
        return FChanged.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return FWritten == written && FHeldFrom == heldFrom && FHeldTo == heldTo; });
    }
    // Waits until the held range begins elsewhere than at heldFrom; gives
    // the report as [written, heldFrom, heldTo].
    std::array<uint64_t, 3> WaitForHeldOtherThan(uint64_t heldFrom) {
        std::unique_lock lock(FMutex);
        (void)FChanged.wait_for(lock, std::chrono::seconds(30), [&] { return FHeldFrom != heldFrom; });
        return {FWritten, FHeldFrom, FHeldTo};
    }

private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    uint64_t FWritten = 0;
    uint64_t FHeldFrom = 0;
    uint64_t FHeldTo = 0;
};

void WriteAt(const fs::path& file, uint64_t offset, const std::string& bytes) {
    std::string content = test::ReadFileBytes(file);
    content.replace(offset, bytes.size(), bytes);
    test::WriteFileBytes(file, content);
}

// The writer rewrites an entry's local header when the entry ends, and keeps
// the rewritten bytes in its buffer for a while: its count of final bytes
// then goes back below the header. A chunk there is sealed only once the
// count passes it again, never with the header as it stood before.
TEST(ArchiveSealer, SealsAChunkOnlyOnceTheWriterSaysItIsFinal) {
    test::TSandbox sandbox;
    const uint64_t C = SealChunkBytes;
    const uint64_t size = 6 * C + 100;
    const fs::path plain = sandbox.Root() / "archive.zip";
    std::string bytes = test::RandomBytes(size, 7);
    // A local header across the boundary of chunks 2 and 3, written with
    // zeros in place of its CRC and sizes.
    const uint64_t headerFrom = 3 * C - 10;
    const uint64_t headerTo = 3 * C + 50;
    const uint64_t fieldsAt = 3 * C + 20;
    bytes.replace(fieldsAt, 12, std::string(12, '\0'));
    test::WriteFileBytes(plain, bytes);

    const std::string sealingKey = RandomBytes(SealingKeyBytes);
    TReports reports;
    TArchiveSealer sealer(sealingKey, ObjectKey, false,
                          [&](const fs::path&, uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
                              reports.Told(written, heldFrom, heldTo);
                          });
    // All written, the header held: chunks 0, 1, 4 and 5 are final; chunk 6,
    // which may be the last, waits; the upload is told to hold 2 and 3.
    sealer.Written(plain, size, headerFrom, headerTo);
    ASSERT_TRUE(reports.WaitFor(SealedOffsetOfChunk(6), SealedOffsetOfChunk(2), SealedOffsetOfChunk(4)));

    // The entry ends: its header is rewritten in the writer's buffer, and the
    // writer's count of final bytes goes back to where the rewrite begins.
    sealer.Written(plain, fieldsAt, 0, 0);
    EXPECT_EQ(reports.WaitForHeldOtherThan(SealedOffsetOfChunk(2)),
              (std::array<uint64_t, 3>{SealedOffsetOfChunk(6), SealedOffsetOfChunk(3), SealedOffsetOfChunk(4)}))
        << "chunk 2 is final, chunk 3 is not";

    // The buffer reaches the file, with the header's real fields.
    const std::string fields = "\x11\x22\x33\x44\x55\x66\x77\x08\x99\xaa\xbb\xcc";
    WriteAt(plain, fieldsAt, fields);
    bytes.replace(fieldsAt, fields.size(), fields);
    sealer.Written(plain, size, 0, 0);
    TArchiveDigests digests;
    uint64_t sealedSize = 0;
    const fs::path sealed = sealer.Finish(size, digests, sealedSize);
    // Padded to its size class with zeros, sealed like the rest.
    const uint64_t padded = PaddedArchiveSize(size);
    EXPECT_GT(padded, size);
    EXPECT_EQ(sealedSize, SealedSize(padded));
    const std::string stored = test::ReadFileBytes(sealed);
    ASSERT_EQ(stored.size(), sealedSize);
    EXPECT_EQ(digests.Md5Hex, Md5Hex(stored));
    EXPECT_EQ(stored.substr(0, SealHeaderBytes), sealer.Header());
    std::string opened;
    ASSERT_EQ(OpenBytes(stored, TSealedKind::skArchive, sealingKey, ObjectKey, opened), TSealOpening::soOpened);
    EXPECT_TRUE(opened.substr(fieldsAt, fields.size()) == fields) << "chunk 3 was sealed with the header's old bytes";
    EXPECT_TRUE(opened == bytes + std::string(padded - size, '\0'));
}

} // namespace
