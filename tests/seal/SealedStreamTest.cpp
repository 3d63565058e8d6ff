/*
 * Checks the sealed stream format: the arithmetic between plain and sealed sizes, a round trip at
 * sizes around the chunk size, opening one chunk alone after reading only the header, and refusal
 * of changes to the header or chunks. A stream is a header of SealHeaderBytes followed by chunks
 * of SealChunkBytes plain bytes, each sealed with a 16-byte tag. The last chunk may be shorter or
 * empty. A reader first opens the header with TStreamKey::Open, then calls OpenChunk with each
 * chunk's index and whether it is the last.
 */
#include "seal/SealedStream.h"
#include "seal/SealingKey.h"

#include <gtest/gtest.h>
#include <random>

namespace kestrow {
namespace {

constexpr const char* ObjectKey = "LAPTOP_upload-0123456789ab.zip";

// Fills the buffer from a seeded Mersenne Twister, keeping the low byte of each output, so a given
// size and seed always give the same random-looking bytes.
std::string Pattern(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

TEST(SealedStream, LayoutTurnsPlainSizesIntoSealedSizesAndBack) {
    const uint64_t C = SealChunkBytes;
    const uint64_t H = SealHeaderBytes;
    struct TCase {
        uint64_t Plain;
        uint64_t Chunks;
    };
    // An empty plain still seals to one chunk that carries only its tag. Exactly C bytes is one
    // full chunk, and C + 1 spills a single byte into a second.
    const TCase cases[] = {{0, 1}, {1, 1}, {C - 1, 1}, {C, 1}, {C + 1, 2}, {2 * C, 2}, {5 * C + 17, 6}};
    for (const TCase& c : cases) {
        EXPECT_EQ(SealedChunkCount(c.Plain), c.Chunks) << c.Plain;
        const uint64_t sealed = SealedSize(c.Plain);
        // Each chunk adds a 16-byte tag: plain 5C + 17 in six chunks seals to H + 5C + 17 + 96.
        EXPECT_EQ(sealed, H + c.Plain + 16 * c.Chunks) << c.Plain;
        uint64_t back = 0;
        ASSERT_TRUE(PlainSizeOfSealed(sealed, back)) << c.Plain;
        EXPECT_EQ(back, c.Plain);
        // Plain sizes map one-to-one onto sealed sizes, so the largest plain that fits a sealed
        // size is the plain it came from, and one byte less cannot hold it.
        EXPECT_EQ(LargestPlainSizeWithin(sealed), c.Plain) << c.Plain;
        if (c.Plain > 0) {
            EXPECT_LE(SealedSize(LargestPlainSizeWithin(sealed - 1)), sealed - 1) << c.Plain;
        }
    }
    // Sizes that no stream has: shorter than a header and an empty chunk, a
    // last chunk shorter than its tag, an empty chunk after full ones.
    for (const uint64_t sealed : {uint64_t(0), H, H + 15, H + SealedChunkBytes + 5, H + SealedChunkBytes + 16}) {
        uint64_t plain = 0;
        // The last size is impossible because exactly SealChunkBytes plain bytes seal as one full
        // chunk, never as a full chunk followed by an empty one.
        EXPECT_FALSE(PlainSizeOfSealed(sealed, plain)) << sealed;
    }
    // Chunks sit at fixed offsets after the header, so a reader can fetch chunk i by range without
    // the chunks before it.
    EXPECT_EQ(SealedOffsetOfChunk(3), H + 3 * SealedChunkBytes);
}

TEST(SealedStream, RoundTripsEverySizeAndOpensAnyChunkAlone) {
    const std::string sealingKey = RandomBytes(SealingKeyBytes);
    for (const size_t size : {size_t(0), size_t(1), SealChunkBytes, SealChunkBytes * 3 + 1000}) {
        const std::string plain = Pattern(size, static_cast<unsigned>(size));
        const TStreamKey key = TStreamKey::Create(TSealedKind::skArchive, sealingKey, ObjectKey);
        const std::string sealed = SealBytes(key, plain);
        ASSERT_EQ(sealed.size(), SealedSize(size));
        std::string opened;
        ASSERT_EQ(OpenBytes(sealed, TSealedKind::skArchive, sealingKey, ObjectKey, opened), TSealOpening::soOpened);
        EXPECT_EQ(opened, plain);
        // A range read: the header, then one chunk from the middle alone.
        const uint64_t chunks = SealedChunkCount(size);
        // The middle chunk; for sizes 0 and 1 there is a single chunk, so index 0 is also the
        // last.
        const uint64_t index = chunks / 2;
        TStreamKey reader;
        ASSERT_EQ(
            TStreamKey::Open(sealed.substr(0, SealHeaderBytes), TSealedKind::skArchive, sealingKey, ObjectKey, reader),
            TSealOpening::soOpened);
        const uint64_t at = SealedOffsetOfChunk(index);
        // For 3C + 1000 there are four chunks and index 2 is a full one; for size 1 the only chunk
        // is 17 sealed bytes, shorter than SealedChunkBytes.
        const size_t sealedChunk = static_cast<size_t>(std::min<uint64_t>(SealedChunkBytes, sealed.size() - at));
        // An opened chunk is its sealed length less the tag.
        std::string out(sealedChunk - SealTagBytes, '\0');
        ASSERT_TRUE(reader.OpenChunk(index, index + 1 == chunks,
                                     reinterpret_cast<const unsigned char*>(sealed.data()) + at, sealedChunk,
                                     reinterpret_cast<unsigned char*>(out.data())));
        EXPECT_EQ(out, plain.substr(index * SealChunkBytes, out.size()));
        // The plain bytes appear nowhere in the sealed ones.
        if (size >= 32) {
            // A 32-byte window from the middle of the plain must not appear in the output, which
            // catches a stream that copied its input.
            EXPECT_EQ(sealed.find(plain.substr(size / 2, 32)), std::string::npos);
        }
    }
}

// Every way of changing a sealed stream that the format must catch.
TEST(SealedStream, RefusesEveryChangeTruncationReorderingAndSplice) {
    const std::string sealingKey = RandomBytes(SealingKeyBytes);
    const std::string plain = Pattern(SealChunkBytes * 3 + 500, 7);
    const TStreamKey key = TStreamKey::Create(TSealedKind::skArchive, sealingKey, ObjectKey);
    const std::string sealed = SealBytes(key, plain);
    // A second stream of the same plain under the same key and object. Its chunks and header
    // supply the foreign parts for the splice cases, which must still be refused.
    const std::string other = SealBytes(TStreamKey::Create(TSealedKind::skArchive, sealingKey, ObjectKey), plain);
    const auto flipped = [&](size_t at) {
        std::string copy = sealed;
        // Flipping the lowest bit changes exactly one byte.
        copy[at] = static_cast<char>(copy[at] ^ 0x01);
        return copy;
    };
    const auto chunk = [](const std::string& s, uint64_t i) {
        return s.substr(SealedOffsetOfChunk(i), SealedChunkBytes);
    };
    // Chunks 0 and 1 trade places; both are full, so the length is unchanged and only the position
    // bound into each chunk can catch the swap.
    std::string swapped = sealed;
    swapped.replace(SealedOffsetOfChunk(0), SealedChunkBytes, chunk(sealed, 1));
    swapped.replace(SealedOffsetOfChunk(1), SealedChunkBytes, chunk(sealed, 0));
    std::string spliced = sealed;
    spliced.replace(SealedOffsetOfChunk(1), SealedChunkBytes, chunk(other, 1));
    std::string otherHeader = sealed;
    otherHeader.replace(0, SealHeaderBytes, other.substr(0, SealHeaderBytes));
    struct TCase {
        const char* Name;
        std::string Bytes;
        TSealedKind Kind;
        std::string Key;
        std::string Object;
        TSealOpening Expected;
    };
    const std::string wrongKey = RandomBytes(SealingKeyBytes);
    // Only a changed key id or a wrong passphrase answers soOtherKey, and a missing key answers
    // soNoKey; every other change is damage. The cut at a chunk boundary is caught because its new
    // last chunk was sealed as not the last.
    const TCase cases[] = {
        {"magic", flipped(0), TSealedKind::skArchive, sealingKey, ObjectKey, TSealOpening::soDamaged},
        {"kind byte", flipped(5), TSealedKind::skArchive, sealingKey, ObjectKey, TSealOpening::soDamaged},
        {"key id", flipped(9), TSealedKind::skArchive, sealingKey, ObjectKey, TSealOpening::soOtherKey},
        {"nonce prefix", flipped(20), TSealedKind::skArchive, sealingKey, ObjectKey, TSealOpening::soDamaged},
        {"wrapping nonce", flipped(40), TSealedKind::skArchive, sealingKey, ObjectKey, TSealOpening::soDamaged},
        {"wrapped key", flipped(60), TSealedKind::skArchive, sealingKey, ObjectKey, TSealOpening::soDamaged},
        {"wrapped key's tag", flipped(SealHeaderBytes - 1), TSealedKind::skArchive, sealingKey, ObjectKey,
         TSealOpening::soDamaged},
        {"a chunk's byte", flipped(SealedOffsetOfChunk(1) + 100), TSealedKind::skArchive, sealingKey, ObjectKey,
         TSealOpening::soDamaged},
        {"a chunk's tag", flipped(SealedOffsetOfChunk(1) + SealedChunkBytes - 1), TSealedKind::skArchive, sealingKey,
         ObjectKey, TSealOpening::soDamaged},
        {"the last byte", flipped(sealed.size() - 1), TSealedKind::skArchive, sealingKey, ObjectKey,
         TSealOpening::soDamaged},
        {"cut at a chunk boundary", sealed.substr(0, SealedOffsetOfChunk(2)), TSealedKind::skArchive, sealingKey,
         ObjectKey, TSealOpening::soDamaged},
        {"cut after the header", sealed.substr(0, SealHeaderBytes), TSealedKind::skArchive, sealingKey, ObjectKey,
         TSealOpening::soDamaged},
        {"two chunks swapped", swapped, TSealedKind::skArchive, sealingKey, ObjectKey, TSealOpening::soDamaged},
        {"a chunk of another stream", spliced, TSealedKind::skArchive, sealingKey, ObjectKey, TSealOpening::soDamaged},
        {"the header of another stream", otherHeader, TSealedKind::skArchive, sealingKey, ObjectKey,
         TSealOpening::soDamaged},
        {"stored under another key", sealed, TSealedKind::skArchive, sealingKey, "LAPTOP_upload-aaaaaaaaaaaa.zip",
         TSealOpening::soDamaged},
        {"read as another kind", sealed, TSealedKind::skManifest, sealingKey, ObjectKey, TSealOpening::soDamaged},
        {"another passphrase", sealed, TSealedKind::skArchive, wrongKey, ObjectKey, TSealOpening::soOtherKey},
        {"no passphrase", sealed, TSealedKind::skArchive, std::string(), ObjectKey, TSealOpening::soNoKey},
        {"not sealed at all", plain, TSealedKind::skArchive, sealingKey, ObjectKey, TSealOpening::soDamaged},
    };
    std::string opened;
    // This fills opened, so each failing case below must also clear it rather than leave the
    // earlier plain behind.
    ASSERT_EQ(OpenBytes(sealed, TSealedKind::skArchive, sealingKey, ObjectKey, opened), TSealOpening::soOpened);
    for (const TCase& c : cases) {
        EXPECT_EQ(OpenBytes(c.Bytes, c.Kind, c.Key, c.Object, opened), c.Expected) << c.Name;
        EXPECT_TRUE(opened.empty()) << c.Name;
    }
    // A chunk that is not the last does not open as the last, nor the reverse.
    TStreamKey reader;
    // Open is given the whole stream here but needs only its header.
    ASSERT_EQ(TStreamKey::Open(sealed, TSealedKind::skArchive, sealingKey, ObjectKey, reader), TSealOpening::soOpened);
    std::string out(SealChunkBytes, '\0');
    const auto* at = reinterpret_cast<const unsigned char*>(sealed.data()) + SealedOffsetOfChunk(1);
    auto* into = reinterpret_cast<unsigned char*>(out.data());
    // The same bytes open only with the index and last-chunk flag they were sealed with.
    EXPECT_TRUE(reader.OpenChunk(1, false, at, SealedChunkBytes, into));
    EXPECT_FALSE(reader.OpenChunk(1, true, at, SealedChunkBytes, into));
    EXPECT_FALSE(reader.OpenChunk(2, false, at, SealedChunkBytes, into));
    // The key id is read straight from the header without any key; bytes that are not a stream
    // give an empty id.
    EXPECT_EQ(SealedHeaderKeyId(sealed), KeyIdOf(sealingKey));
    EXPECT_EQ(SealedHeaderKeyId(plain), "");
}

} // namespace
} // namespace kestrow
