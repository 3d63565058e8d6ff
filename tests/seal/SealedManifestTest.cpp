#include "seal/SealedManifest.h"
#include "seal/SealingKey.h"
#include "seal/SizeClasses.h"

#include "common/Base64.h"

#include <gtest/gtest.h>
#include <set>
#include <utility>

namespace kestrow {
namespace {

const std::string ManifestKey = "LAPTOP_manifest.json";

TSealedManifestFields Fields(const TSecret& sealingKey) {
    TSealedManifestFields fields;
    fields.ArchiveHeader =
        TStreamKey::Create(TSealedKind::skArchive, sealingKey, "LAPTOP_upload-0123456789ab.zip").Header();
    fields.BundleId = RandomBytes(SealedBundleIdBytes);
    fields.Sequence = 1760000000123456;
    fields.ArchiveSize = 123456789;
    fields.SenderKeyName = "LAPTOP";
    return fields;
}

TEST(SealedManifest, RoundTripsItsJsonAndWhatTheSealCarries) {
    const TSecret key = RandomSecret(SealingKeyBytes);
    const TSealedManifestFields fields = Fields(key);
    const std::string json = "{\"ObjectKey\":\"LAPTOP_upload-0123456789ab.zip\",\"Md5\":\"00\",\"Files\":[]}";
    const std::string stored = SealManifest(json, fields, key, ManifestKey);
    EXPECT_EQ(stored.rfind("{\"Sealed\":\"", 0), 0u) << stored.substr(0, 40);
    EXPECT_EQ(stored.substr(stored.size() - 2), "\"}");
    EXPECT_TRUE(IsSealedManifest(stored));
    EXPECT_FALSE(IsSealedManifest(json));
    EXPECT_EQ(stored.find("ObjectKey"), std::string::npos);
    EXPECT_EQ(stored.find("LAPTOP"), std::string::npos);
    std::string openedJson;
    TSealedManifestFields opened;
    ASSERT_EQ(OpenSealedManifest(stored, key, ManifestKey, openedJson, opened), TSealOpening::soOpened);
    EXPECT_EQ(openedJson, json);
    EXPECT_EQ(opened, fields);
}

// One sealed manifest has one stored text: any other form of it is refused
// unopened, so that a bundle re-spaced by the provider is not a new bundle.
TEST(SealedManifest, OnlyTheOneStoredFormOpens) {
    const TSecret key = RandomSecret(SealingKeyBytes);
    const std::string stored = SealManifest("{}", Fields(key), key, ManifestKey);
    const std::string base64 = stored.substr(11, stored.size() - 13);
    std::string lineBroken = base64;
    lineBroken.insert(76, "\\n");
    std::string unpadded = base64;
    while (!unpadded.empty() && unpadded.back() == '=') {
        unpadded.pop_back();
    }
    // A JSON escape of a slash in the base64 (any base64 of this length has one or a plus).
    std::string escaped = base64;
    const size_t slash = escaped.find_first_of("/+");
    escaped.replace(slash, 1, escaped[slash] == '/' ? "\\/" : "\\u002B");
    std::string urlSafe = base64;
    for (char& c : urlSafe) {
        c = c == '+' ? '-' : (c == '/' ? '_' : c);
    }
    struct TCase {
        const char* Why;
        std::string Text;
    };
    const TCase cases[] = {
        {"a space after the brace", "{ " + stored.substr(1)},
        {"a space before the value", "{\"Sealed\": \"" + base64 + "\"}"},
        {"a line break at the end", stored + "\n"},
        {"a member added after", stored.substr(0, stored.size() - 1) + ",\"Note\":1}"},
        {"a member added before", "{\"Note\":1," + stored.substr(1)},
        {"an escaped line break in the base64", "{\"Sealed\":\"" + lineBroken + "\"}"},
        {"a JSON escape in the base64", "{\"Sealed\":\"" + escaped + "\"}"},
        {"the padding left out", "{\"Sealed\":\"" + unpadded + "\"}"},
        {"another alphabet", "{\"Sealed\":\"" + urlSafe + "\"}"},
    };
    std::string json;
    TSealedManifestFields fields;
    ASSERT_EQ(OpenSealedManifest(stored, key, ManifestKey, json, fields), TSealOpening::soOpened);
    for (const TCase& c : cases) {
        EXPECT_TRUE(IsSealedManifest(c.Text)) << c.Why;
        EXPECT_EQ(OpenSealedManifest(c.Text, key, ManifestKey, json, fields), TSealOpening::soDamaged) << c.Why;
        EXPECT_TRUE(json.empty()) << c.Why;
    }
}

TEST(SealedManifest, TellsNoKeyAnotherKeyDamageAndAnEarlierFormat) {
    const TSecret key = RandomSecret(SealingKeyBytes);
    const std::string stored = SealManifest("{}", Fields(key), key, ManifestKey);
    std::string json;
    TSealedManifestFields fields;
    EXPECT_EQ(OpenSealedManifest(stored, TSecret(), ManifestKey, json, fields), TSealOpening::soNoKey);
    EXPECT_EQ(OpenSealedManifest(stored, RandomSecret(SealingKeyBytes), ManifestKey, json, fields),
              TSealOpening::soOtherKey);
    // Another computer's manifest put under this one's key.
    EXPECT_EQ(OpenSealedManifest(stored, key, "DESKTOP_manifest.json", json, fields), TSealOpening::soDamaged);
    std::string changed = stored;
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(OpenSealedManifest(changed, key, ManifestKey, json, fields), TSealOpening::soDamaged);
    EXPECT_EQ(OpenSealedManifest("{\"Sealed\":\"AAAA\"}", key, ManifestKey, json, fields), TSealOpening::soDamaged);
    // A stream of the format earlier versions wrote (version byte 1).
    std::string bytes = *DecodeBase64(stored.substr(11, stored.size() - 13));
    bytes[4] = 1;
    EXPECT_EQ(OpenSealedManifest("{\"Sealed\":\"" + EncodeBase64(bytes) + "\"}", key, ManifestKey, json, fields),
              TSealOpening::soEarlierFormat);
    EXPECT_TRUE(json.empty());
    EXPECT_TRUE(fields.ArchiveHeader.empty());
}

// The stored manifest's size says in which power of two (from 4 KiB) the
// manifest's length falls, not how many files it lists to a few.
TEST(SealedManifest, SizeTellsOnlyThePowerOfTwoOfTheFileList) {
    const TSecret key = RandomSecret(SealingKeyBytes);
    const TSealedManifestFields fields = Fields(key);
    std::set<size_t> sizes;
    std::string list;
    for (int files = 1; files <= 150; ++files) {
        list += std::string(files > 1 ? "," : "") + "{\"Path\":\"Photos/2024/IMG_" + std::to_string(1000 + files) +
                ".jpg\",\"Date\":\"2024-06-01T10:00:00.000Z\",\"Size\":2345678}";
        sizes.insert(SealManifest("{\"Files\":[" + list + "]}", fields, key, ManifestKey).size());
    }
    const auto storedOf = [](size_t plain) { return (SealedSize(plain) + 2) / 3 * 4 + 13; };
    // 150 files of about 84 bytes each: three classes, where steps of 4 KiB
    // gave four and told the count to some 48 files.
    EXPECT_EQ(sizes, (std::set<size_t>{storedOf(4096), storedOf(8192), storedOf(16384)}));
}

TEST(SizeClasses, ManifestClassesArePowersOfTwoFrom4KiBThenWholeMiB) {
    const std::pair<size_t, size_t> cases[] = {
        {0, 4096},
        {1, 4096},
        {4096, 4096},
        {4097, 8192},
        {8192, 8192},
        {8193, 16384},
        {700000, 1 << 20},
        {1 << 20, 1 << 20},
        {(1 << 20) + 1, 2 << 20},
        {(5 << 20) + 3, 6 << 20},
    };
    for (const auto& [plain, padded] : cases) {
        EXPECT_EQ(ManifestSizeClass(plain), padded) << plain;
    }
}

// Padmé: a multiple of 2^(E - S), E = floor(log2 L), S = floor(log2 E) + 1.
TEST(SizeClasses, ArchivesArePaddedAsPadmeWithinTwelvePerCent) {
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0, 0},
        {1, 1},
        {2, 2},
        {3, 3},
        {9, 10},                // E 3, S 2: steps of 2
        {100, 104},             // E 6, S 3: steps of 8
        {1000, 1024},           // E 9, S 4: steps of 32
        {65537, 67584},         // E 16, S 5: steps of 2048
        {1000000, 1015808},     // E 19, S 5: steps of 16384
        {1048576, 1048576},     // a step already
        {123456789, 123731968}, // E 26, S 5: steps of 2 MiB
    };
    for (const auto& [size, padded] : cases) {
        EXPECT_EQ(PaddedArchiveSize(size), padded) << size;
    }
    uint64_t seed = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        const uint64_t size = 1 + seed % (uint64_t(1) << (1 + i % 33));
        const uint64_t padded = PaddedArchiveSize(size);
        ASSERT_GE(padded, size);
        ASSERT_LE(padded - size, size / 8 + 1) << size; // at most 12.5 %
        ASSERT_EQ(PaddedArchiveSize(padded), padded) << size;
    }
}

TEST(SizeClasses, TheLargestArchiveWithinALimitPadsAndSealsWithinIt) {
    for (const uint64_t limit : {uint64_t(120), uint64_t(200), uint64_t(70000), uint64_t(8) << 20, uint64_t(500) << 20,
                                 (uint64_t(500) << 20) + 12345}) {
        const uint64_t largest = LargestArchiveSizeWithin(limit);
        EXPECT_LE(SealedSize(PaddedArchiveSize(largest)), limit) << limit;
        EXPECT_GT(SealedSize(PaddedArchiveSize(largest + 1)), limit) << limit;
    }
    EXPECT_EQ(LargestArchiveSizeWithin(100), 0u);
}

} // namespace
} // namespace kestrow
