#include "seal/SealedManifest.h"
#include "seal/SealingKey.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

const std::string ManifestKey = "LAPTOP_manifest.json";

std::string ArchiveHeader(const std::string& sealingKey) {
    return TStreamKey::Create(TSealedKind::skArchive, sealingKey, "LAPTOP_upload-0123456789ab.zip").Header();
}

TEST(SealedManifest, RoundTripsAsOnePlainJsonMember) {
    const std::string key = RandomBytes(SealingKeyBytes);
    const std::string header = ArchiveHeader(key);
    const std::string json = "{\"ObjectKey\":\"LAPTOP_upload-0123456789ab.zip\",\"Md5\":\"00\",\"Files\":[]}";
    const std::string stored = SealManifest(json, header, key, ManifestKey);
    EXPECT_EQ(stored.rfind("{\"Sealed\":\"", 0), 0u) << stored.substr(0, 40);
    EXPECT_EQ(stored.back(), '}');
    EXPECT_TRUE(IsSealedManifest(stored));
    EXPECT_FALSE(IsSealedManifest(json));
    EXPECT_EQ(stored.find("ObjectKey"), std::string::npos);
    std::string openedJson;
    std::string openedHeader;
    ASSERT_EQ(OpenSealedManifest(stored, key, ManifestKey, openedJson, openedHeader), TSealOpening::soOpened);
    EXPECT_EQ(openedJson, json);
    EXPECT_EQ(openedHeader, header);
}

TEST(SealedManifest, SizeTellsTheFileCountOnlyCoarsely) {
    const std::string key = RandomBytes(SealingKeyBytes);
    const std::string header = ArchiveHeader(key);
    const std::string one = "{\"Files\":[{\"Path\":\"a\"}]}";
    const std::string three = "{\"Files\":[{\"Path\":\"a\"},{\"Path\":\"bb\"},{\"Path\":\"ccc\"}]}";
    EXPECT_EQ(SealManifest(one, header, key, ManifestKey).size(), SealManifest(three, header, key, ManifestKey).size());
}

TEST(SealedManifest, TellsNoKeyAnotherKeyAndDamage) {
    const std::string key = RandomBytes(SealingKeyBytes);
    const std::string stored = SealManifest("{}", ArchiveHeader(key), key, ManifestKey);
    std::string json;
    std::string header;
    EXPECT_EQ(OpenSealedManifest(stored, "", ManifestKey, json, header), TSealOpening::soNoKey);
    EXPECT_EQ(OpenSealedManifest(stored, RandomBytes(SealingKeyBytes), ManifestKey, json, header),
              TSealOpening::soOtherKey);
    // Another computer's manifest put under this one's key.
    EXPECT_EQ(OpenSealedManifest(stored, key, "DESKTOP_manifest.json", json, header), TSealOpening::soDamaged);
    std::string changed = stored;
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(OpenSealedManifest(changed, key, ManifestKey, json, header), TSealOpening::soDamaged);
    EXPECT_EQ(OpenSealedManifest("{\"Sealed\":\"AAAA\"}", key, ManifestKey, json, header), TSealOpening::soDamaged);
    EXPECT_TRUE(json.empty());
    EXPECT_TRUE(header.empty());
}

} // namespace
} // namespace kestrow
