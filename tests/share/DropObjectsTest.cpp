/*
 * Checks the helpers behind a drop that need no server. They cut a stream of a given length into
 * block and tail objects, write and read the fixed-length doorbell, and read the padded per-file
 * record in its plain and sealed forms. They also check keys, record slots, lifetimes and sizes
 * that come from outside. Each test reads valid input back, then feeds malformed input that must
 * be refused.
 */
#include "share/DropObjects.h"

#include <gtest/gtest.h>

using namespace kestrow;
using namespace std::chrono;

TEST(DropObjects, AStreamLiesInBlocksThenPiecesOfFixedLengths) {
    const uint64_t G = DropGranuleBytes;
    const uint64_t B = DropBlockBytes;
    // Lengths are given in granules G and blocks B. The call gets 40 as the first block's number
    // and 7 as the number in tail names, so blocks come out as b40, b41 and tails as t7-k. By the
    // totals checked below, t7-0 holds one granule, t7-1 two and t7-2 four. So G + 1, padded to
    // 2G, gives t7-1 alone, and 2B + 5G - 7, padded to 2B + 5G, gives two blocks, then t7-2 and
    // t7-0, larger tail first.
    const struct {
        uint64_t Length;
        std::vector<std::string> Leaves;
    } cases[] = {
        {0, {}},
        {1, {"t7-0"}},
        {G, {"t7-0"}},
        {G + 1, {"t7-1"}},
        {3 * G, {"t7-1", "t7-0"}},
        {B - G, {"t7-4", "t7-3", "t7-2", "t7-1", "t7-0"}},
        {B - 1, {"b40"}}, // padded to a whole granule: a whole block
        {B, {"b40"}},
        {B + 1, {"b40", "t7-0"}},
        {2 * B + 5 * G - 7, {"b40", "b41", "t7-2", "t7-0"}},
    };
    for (const auto& c : cases) {
        // A zero length gives no pieces and a total of zero, matching the padded length (0 + G -
        // 1) / G * G = 0.
        const std::vector<TDropPiece> pieces = DropFilePieces(40, 7, c.Length);
        std::vector<std::string> leaves;
        uint64_t total = 0;
        for (const TDropPiece& piece : pieces) {
            leaves.push_back(piece.Leaf);
            total += piece.Length;
        }
        // Leaves are compared in order. The summed lengths must equal the length rounded up to a
        // whole granule, e.g. 2G for a length of G + 1.
        EXPECT_EQ(leaves, c.Leaves) << c.Length;
        // The stream padded to a whole granule, no more.
        EXPECT_EQ(total, (c.Length + G - 1) / G * G) << c.Length;
    }
}

// The bell's text must be exactly DropBellBytes long, and parsing it gives back every field.
TEST(DropObjects, TheDoorbellIsFixedLengthAndReadBack) {
    TDropBell bell{4769, 100, 10000000000, "0123456789abcdef"};
    const std::string text = DropBellText(bell);
    EXPECT_EQ(text.size(), DropBellBytes);
    TDropBell back;
    ASSERT_TRUE(ParseDropBell(text, back));
    EXPECT_EQ(back.Blocks, 4769u);
    EXPECT_EQ(back.Files, 100u);
    EXPECT_EQ(back.Bytes, 10000000000u);
    EXPECT_EQ(back.Word, "0123456789abcdef");
    // Refused are: too short a text, text one character short, blank text of another length, and a
    // negative block count even when padded with spaces.
    for (const std::string& bad : {std::string("{}"), text.substr(1), std::string(64, ' '),
                                   std::string("{\"b\":-1,\"f\":0,\"u\":0,\"n\":\"x\"}") + std::string(34, ' ')}) {
        EXPECT_FALSE(ParseDropBell(bad, back)) << bad;
    }
}

TEST(DropObjects, ARecordIsReadOnlyWhenItIsOne) {
    // Records are padded with spaces to DropRecordBytes; an unpadded record is refused below.
    const auto padded = [](std::string text) {
        text.resize(DropRecordBytes, ' ');
        return text;
    };
    const std::string digest(64, 'a');
    TDropFileRecord record;
    std::string error;
    // The slot passed in, 4, comes back as Slot. A plain record carries first block, name, size
    // and a 64-character sha256.
    ASSERT_TRUE(ParseDropFileRecord(
        padded("{\"v\":1,\"first\":3,\"name\":\"été.jpg\",\"size\":12,\"sha256\":\"" + digest + "\"}"), 4, record,
        error))
        << error;
    EXPECT_EQ(record.Slot, 4);
    EXPECT_EQ(record.FirstBlock, 3u);
    EXPECT_FALSE(record.Sealed);
    EXPECT_EQ(record.Name, "été.jpg");
    EXPECT_EQ(record.Size, 12u);
    // A sealed record carries the sealed stream length and a salt in place of name and digest, and
    // sets Sealed.
    ASSERT_TRUE(ParseDropFileRecord(padded("{\"v\":1,\"first\":0,\"sealed\":90,\"salt\":\"AAAAAAAAAAAAAAAAAAAAAA==\"}"),
                                    0, record, error));
    EXPECT_TRUE(record.Sealed);
    EXPECT_EQ(record.StreamLength, 90u);
    const std::string refused[] = {
        "{\"v\":1,\"first\":3,\"name\":\"a\",\"size\":12,\"sha256\":\"" + digest + "\"}", // not padded
        padded("{\"v\":2,\"first\":3,\"name\":\"a\",\"size\":12,\"sha256\":\"" + digest + "\"}"),
        padded("{\"v\":1,\"first\":-3,\"name\":\"a\",\"size\":12,\"sha256\":\"" + digest + "\"}"),
        padded("{\"v\":1,\"first\":3,\"name\":7,\"size\":12,\"sha256\":\"" + digest + "\"}"),
        padded("{\"v\":1,\"first\":3,\"name\":\"a\",\"size\":12,\"sha256\":\"XYZ\"}"),
        padded("{\"v\":1,\"first\":0,\"sealed\":90,\"salt\":\"AAAA\"}"),
        padded("[1]"),
    };
    // Each refusal must also fill in the error text. Refused are: a wrong version, a negative
    // first block, a name that is not a string, a digest that is not 64 hex, a salt shorter than
    // the accepted one, and JSON that is not an object.
    for (const std::string& text : refused) {
        EXPECT_FALSE(ParseDropFileRecord(text, 0, record, error)) << text;
        EXPECT_NE(error, "");
    }
}

TEST(DropObjects, KeysLifetimesAndSizesFromOutsideAreChecked) {
    std::string id;
    std::string leaf;
    // DropKey and ParseDropKey round-trip a 32-hex id and a leaf.
    ASSERT_TRUE(ParseDropKey(DropKey("0123456789abcdef0123456789abcdef", "f12"), id, leaf));
    EXPECT_EQ(leaf, "f12");
    EXPECT_EQ(DropRecordSlot("f12"), 12);
    // DropRecordSlot takes only "f" followed by digits: refused are no digits, a leading zero,
    // f100, a non-digit, another letter and a sign.
    for (const char* bad : {"f", "f012", "f100", "fx", "b12", "f-1"}) {
        EXPECT_EQ(DropRecordSlot(bad), std::nullopt) << bad;
    }
    // A key needs the drop prefix and a hex id; a non-hex id or the share prefix is refused.
    EXPECT_FALSE(ParseDropKey("drop/NOTHEX/f1", id, leaf));
    EXPECT_FALSE(ParseDropKey("share/0123456789abcdef0123456789abcdef/f1", id, leaf));
    // Drop lifetimes accept 10m and 1d, but 7d is refused even though share lifetimes allow it.
    EXPECT_EQ(ParseDropLifetime("10m"), minutes(10));
    EXPECT_EQ(ParseDropLifetime("1d"), hours(24));
    EXPECT_EQ(ParseDropLifetime("7d"), std::nullopt);
    // Sizes use decimal units, M = 10^6 and G = 10^9, also as lower-case m or with a trailing B.
    // 10G is the largest accepted. Refused are 11G, 0.5M, a bare or dangling unit, T, a sign and
    // the empty string.
    const struct {
        const char* Text;
        std::optional<uint64_t> Bytes;
    } sizes[] = {
        {"500M", 500000000},   {"1G", 1000000000},    {"2.5GB", 2500000000},  {"10G", 10000000000},
        {"1m", 1000000},       {"11G", std::nullopt}, {"0.5M", std::nullopt}, {"G", std::nullopt},
        {"1.G", std::nullopt}, {"1T", std::nullopt},  {"-1G", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& c : sizes) {
        EXPECT_EQ(ParseDropSize(c.Text), c.Bytes) << c.Text;
    }
}
