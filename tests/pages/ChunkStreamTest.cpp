// The sealed chunk format that the pages share with this computer: what one
// side seals the other opens byte for byte, and a stream changed in any way
// that matters does not open.
#include "pages/ChunkStream.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrow;

namespace {

// Seals bytes under name by handing them to the sealer in slices of addStep bytes, so the sealer
// takes its input in pieces, and collects every chunk it emits; Finish follows the last Add. Empty
// bytes make no Add call at all, so the whole stream then comes from Finish.
std::string Sealed(const TSecret& key, const std::string& name, const std::string& bytes, size_t addStep = 7000) {
    std::string out;
    TStreamSealer sealer(key, name, [&](std::string_view chunk) { out.append(chunk); });
    for (size_t at = 0; at < bytes.size(); at += addStep) {
        sealer.Add(std::string_view(bytes).substr(at, addStep));
    }
    sealer.Finish();
    return out;
}

struct TOpened {
    bool Opened = false;
    std::string Name;
    std::string Bytes;
};

// Opens a sealed stream by feeding it in slices of addStep bytes, after telling the opener the
// whole sealed length. Opened is true only when Finish returns without TStreamRefused. Plain bytes
// passed on before a refusal stay in Bytes, so callers check Opened first. A missing name reads as
// "?", which keeps it apart from an empty name. Other exceptions are not caught and fail the test.
TOpened Opened(const TSecret& key, const std::string& sealed, size_t addStep = 50000) {
    TOpened opened;
    try {
        TStreamOpener opener(key, sealed.size(), [&](std::string_view plain) { opened.Bytes.append(plain); });
        for (size_t at = 0; at < sealed.size(); at += addStep) {
            opener.Add(std::string_view(sealed).substr(at, addStep));
        }
        opener.Finish();
        opened.Name = opener.Name().value_or("?");
        opened.Opened = true;
    } catch (const TStreamRefused&) {
        opened.Opened = false;
    }
    return opened;
}

} // namespace

TEST(ChunkStream, WhatIsSealedOpensByteForByte) {
    const TSecret key = NewPageKey();
    const struct {
        const char* What;
        std::string Name;
        size_t Size;
    } cases[] = {
        {"empty", "vide.txt", 0},
        {"small", "été 写真.jpg", 1000},
        {"one whole chunk with the name", "a", ChunkPlainBytes - 3},
        {"several chunks", "video.mp4", 5 * ChunkPlainBytes + 123},
        {"a nameless stream", "", 70000},
    };
    // The third case fills exactly one chunk: 2 bytes, plus 1 for the name "a", plus
    // ChunkPlainBytes - 3 content bytes, gives ChunkPlainBytes.
    for (const auto& c : cases) {
        const std::string bytes = test::RandomBytes(c.Size, 7);
        const std::string sealed = Sealed(key, c.Name, bytes);
        // The plain stream is the content plus the name plus 2 bytes. For "vide.txt" with no
        // content that is 2 + 8 + 0 = 10 plain bytes.
        EXPECT_EQ(sealed.size(), SealedStreamLength(2 + c.Name.size() + c.Size)) << c.What;
        EXPECT_EQ(PlainStreamLength(sealed.size()), 2 + c.Name.size() + c.Size) << c.What;
        // Each stream is opened three times, fed in pieces of 1 MiB, 64 KiB and 999 bytes, so
        // chunk edges fall at different places within the opener's input.
        for (size_t step : {size_t(1) << 20, size_t(65536), size_t(999)}) {
            const TOpened opened = Opened(key, sealed, step);
            ASSERT_TRUE(opened.Opened) << c.What;
            // An empty expected name means Name() gave an empty string rather than nothing, since
            // nothing would read as "?".
            EXPECT_EQ(opened.Name, c.Name) << c.What;
            EXPECT_TRUE(opened.Bytes == bytes) << c.What;
        }
    }
}

TEST(ChunkStream, ATamperedStreamDoesNotOpen) {
    const TSecret key = NewPageKey();
    const std::string bytes = test::RandomBytes(3 * ChunkPlainBytes + 500, 11);
    const std::string sealed = Sealed(key, "plan.pdf", bytes);
    // Three full chunks, then a last one with its tag. The last chunk holds the remaining plain
    // bytes: 2 + 8 for the name "plan.pdf" + 500.
    ASSERT_EQ(sealed.size(), 3 * ChunkSealedBytes + 2 + 8 + 500 + ChunkTagBytes);
    const auto chunk = [&](size_t i) { return sealed.substr(i * ChunkSealedBytes, ChunkSealedBytes); };
    std::string flipped = sealed;
    // Flips the lowest bit of byte 100 of the second chunk.
    flipped[ChunkSealedBytes + 100] ^= 0x01;
    std::string tagFlipped = sealed;
    // Flips the top bit of the second chunk's last byte, which the case below names as part of its
    // tag.
    tagFlipped[2 * ChunkSealedBytes - 1] ^= 0x80;
    // A stream that ends at a chunk's edge: its last chunk was not sealed as the last.
    const std::string cutAtEdge = sealed.substr(0, 3 * ChunkSealedBytes);
    // One byte fewer: the last chunk's tag is cut.
    const std::string cutInside = sealed.substr(0, sealed.size() - 1);
    // Both keep the stream's length and its last chunk; only the chunks at places 0 and 1 change.
    const std::string swapped = chunk(1) + chunk(0) + sealed.substr(2 * ChunkSealedBytes);
    const std::string repeated = chunk(0) + chunk(0) + sealed.substr(2 * ChunkSealedBytes);
    // Another stream's last chunk put after this one's end.
    const std::string otherTail = Sealed(key, "x", "tail").substr(0);
    // Keeps the three full chunks and drops the real last chunk. In its place come this stream's
    // first chunk again, at place 3, and then the whole one-chunk stream sealed under the same
    // key.
    const std::string extended = sealed.substr(0, 3 * ChunkSealedBytes) + chunk(0) + otherTail;
    // Each stream has a key of its own: a chunk of another one does not open here.
    const std::string otherStreamChunk =
        Sealed(NewPageKey(), "plan.pdf", test::RandomBytes(bytes.size(), 12)).substr(0, ChunkSealedBytes) +
        sealed.substr(ChunkSealedBytes);
    const struct {
        const char* What;
        std::string Stream;
        // Each case carries its own key, so the untouched stream can also be tried under a wrong
        // one.
        TSecret Key;
    } cases[] = {
        {"a byte of a chunk changed", flipped, key},
        {"a byte of a tag changed", tagFlipped, key},
        {"cut at a chunk's edge", cutAtEdge, key},
        {"cut inside the last chunk", cutInside, key},
        {"two chunks swapped", swapped, key},
        {"a chunk repeated", repeated, key},
        {"a chunk added after the last", extended, key},
        {"a chunk of another stream", otherStreamChunk, key},
        {"another key", sealed, NewPageKey()},
        {"nothing at all", std::string(), key},
    };
    for (const auto& c : cases) {
        // Only the refusal is checked here; plain bytes handed out before it are not.
        const TOpened opened = Opened(c.Key, c.Stream);
        EXPECT_FALSE(opened.Opened) << c.What;
    }
    // The unchanged stream does open with the right key, so each refusal above comes from the
    // change made to it.
    EXPECT_TRUE(Opened(key, sealed).Opened) << "the stream itself opens";
}

TEST(ChunkStream, OneChunkOpensOnlyAtItsPlaceWithItsFlag) {
    const TSecret key = NewPageKey();
    // One chunk sealed alone at place 5, with the last-chunk flag set.
    const std::string sealed = SealChunk(key, 5, true, "hello");
    EXPECT_EQ(OpenChunk(key, 5, true, sealed), std::optional<std::string>("hello"));
    EXPECT_EQ(OpenChunk(key, 5, false, sealed), std::nullopt);
    EXPECT_EQ(OpenChunk(key, 4, true, sealed), std::nullopt);
    // This place differs from 5 only in bit 32, so the place is bound into the seal beyond its low
    // 32 bits.
    EXPECT_EQ(OpenChunk(key, 5 + (uint64_t(1) << 32), true, sealed), std::nullopt);
}

TEST(ChunkStream, KeysTravelAsBase64UrlAndDeriveApart) {
    const TSecret key = NewPageKey();
    const std::string text = PageKeyText(key);
    // 43 characters is the unpadded length for 32 bytes: 256 bits at 6 bits a character is 42.67,
    // rounded up.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    const std::optional<TSecret> back = ParsePageKeyText(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == key);
    // Each of these is refused: an empty text, one character short, one character too many, the
    // standard alphabet's '+' in place of the URL-safe characters, and trailing '=' padding.
    for (const std::string& bad : {std::string(), text.substr(1), text + "A", std::string(43, '+'), text + "="}) {
        EXPECT_FALSE(ParsePageKeyText(bad)) << bad;
    }
    // HKDF-SHA256 of RFC 5869's first case, cut to 32 bytes: what WebCrypto derives too.
    const TSecret ikm(std::string(22, '\x0b'));
    const std::string salt("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 13);
    const std::string info = "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9";
    std::string hex;
    const TSecret derived = DerivePageKey(ikm, salt, info);
    // Writes each byte as two lowercase hex digits, high half first.
    for (unsigned char byte : derived.View()) {
        static const char* digits = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    EXPECT_EQ(hex, "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
    // A different salt or a different label each gives another key, while the same three inputs
    // give the same key again.
    const TSecret a = DerivePageKey(key, "salt one", DropFileKeyLabel);
    const TSecret b = DerivePageKey(key, "salt two", DropFileKeyLabel);
    const TSecret c = DerivePageKey(key, "salt one", DropKeyLabel);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a == DerivePageKey(key, "salt one", DropFileKeyLabel));
}
