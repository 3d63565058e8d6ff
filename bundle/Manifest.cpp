/*
 * Names the storage keys of a key name's manifest and archives, parses archive keys back into
 * their parts, and writes and reads manifest JSON. An archive key has one of three forms after
 * "<key name>_upload": plain ".zip", "-<12 hex>.zip" with random digits, or "-<16 hex
 * sequence>[-<target>].zip". ArchiveKeyPartsOf tells these apart by length and digits.
 * BuildManifest and ReadManifest use the same member names, and the reader tolerates members that
 * are missing or malformed.
 */
#include "bundle/Manifest.h"

#include "common/JsonText.h"

#include <algorithm>
#include <cstdio>
#include <openssl/rand.h>
#include <rapidjson/document.h>
#include <stdexcept>
#include <string_view>

namespace kestrow {

std::string UploadObjectKey(const std::string& keyName) {
    return keyName + "_upload.zip";
}

std::string ManifestObjectKey(const std::string& keyName) {
    return keyName + "_manifest.json";
}

namespace {

constexpr size_t ArchiveIdDigits = 12;
constexpr size_t SequenceDigits = 16;

bool IsHexText(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string HexDigits(uint64_t value) {
    char digits[SequenceDigits + 1];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return digits;
}

} // namespace

bool IsKeyNameText(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string NewArchiveObjectKey(const std::string& keyName) {
    unsigned char random[ArchiveIdDigits / 2];
    // The 6 random bytes become 12 lowercase hex digits. A failed draw throws runtime_error, so no
    // key is made without random bytes.
    if (RAND_bytes(random, sizeof random) != 1) {
        throw std::runtime_error("No random bytes for a new archive key");
    }
    static const char* const hex = "0123456789abcdef";
    std::string id;
    for (unsigned char byte : random) {
        id += hex[byte >> 4];
        id += hex[byte & 15];
    }
    return ArchiveKeyPrefix(keyName) + "-" + id + ".zip";
}

std::string NewArchiveObjectKey(const std::string& keyName, uint64_t sequence, const std::string& targetKeyName) {
    // Key name "A" with sequence 1 and target "B" gives "A_upload-0000000000000001-B.zip"; an
    // empty target leaves out the "-B".
    return ArchiveKeyPrefix(keyName) + "-" + HexDigits(sequence) + (targetKeyName.empty() ? "" : "-" + targetKeyName) +
           ".zip";
}

std::string ArchiveKeyPrefix(const std::string& keyName) {
    return keyName + "_upload";
}

std::optional<TArchiveKeyParts> ArchiveKeyPartsOf(const std::string& keyName, const std::string& key) {
    if (key == UploadObjectKey(keyName)) {
        return TArchiveKeyParts();
    }
    const std::string prefix = ArchiveKeyPrefix(keyName) + "-";
    const std::string_view end = ".zip";
    // At least one character must stand between "<key name>_upload-" and ".zip".
    if (key.size() <= prefix.size() + end.size() || key.compare(0, prefix.size(), prefix) != 0 ||
        key.compare(key.size() - end.size(), end.size(), end) != 0) {
        return std::nullopt;
    }
    const std::string_view rest(key.data() + prefix.size(), key.size() - prefix.size() - end.size());
    // Exactly 12 hex characters are a random id and give parts with no sequence; the sequence form
    // is at least 16 characters long, so the two never meet.
    if (rest.size() == ArchiveIdDigits && IsHexText(rest)) {
        return TArchiveKeyParts();
    }
    // Otherwise the first 16 characters must be hex and form the sequence, and anything after them
    // must be "-" and a key name, taken as the target. The rest "00000000000000ff-B" gives
    // sequence 255 and target B, while "00000000000000ff-" fails because an empty target is no key
    // name.
    if (rest.size() < SequenceDigits || !IsHexText(rest.substr(0, SequenceDigits))) {
        return std::nullopt;
    }
    TArchiveKeyParts parts;
    parts.Sequence = std::stoull(std::string(rest.substr(0, SequenceDigits)), nullptr, 16);
    if (rest.size() == SequenceDigits) {
        return parts;
    }
    if (rest[SequenceDigits] != '-' || !IsKeyNameText(std::string(rest.substr(SequenceDigits + 1)))) {
        return std::nullopt;
    }
    parts.TargetKeyName = std::string(rest.substr(SequenceDigits + 1));
    return parts;
}

bool IsArchiveKeyOf(const std::string& keyName, const std::string& key) {
    return ArchiveKeyPartsOf(keyName, key).has_value();
}

std::string BuildManifest(const std::string& objectKey, const std::string& md5Hex, TFileList fileList,
                          TUtcTime uploadedAt) {
    rapidjson::Document manifest;
    auto& a = manifest.GetAllocator();
    manifest.SetObject();
    manifest.AddMember("ObjectKey", rapidjson::Value(objectKey.c_str(), objectKey.size(), a), a);
    manifest.AddMember("Md5", rapidjson::Value(md5Hex.c_str(), md5Hex.size(), a), a);
    const std::string uploaded = FormatIso8601Utc(uploadedAt);
    manifest.AddMember("UploadedAt", rapidjson::Value(uploaded.c_str(), uploaded.size(), a), a);
    rapidjson::Value files(rapidjson::kArrayType);
    files.Reserve(static_cast<rapidjson::SizeType>(fileList.size()), a);
    for (const TFileListEntry& file : fileList) {
        rapidjson::Value element(rapidjson::kObjectType);
        element.AddMember("Path", rapidjson::Value(file.Path.c_str(), file.Path.size(), a), a);
        // Each file's Date uses the same ISO 8601 UTC format as UploadedAt.
        const std::string date = FormatIso8601Utc(file.Date);
        element.AddMember("Date", rapidjson::Value(date.c_str(), date.size(), a), a);
        element.AddMember("Size", rapidjson::Value(file.Size), a);
        files.PushBack(element, a);
    }
    fileList.clear();
    manifest.AddMember("Files", files, a);
    return ToCompactAsciiJson(manifest);
}

namespace {

std::optional<std::string> TextMember(const rapidjson::Value& object, const char* name) {
    try {
        // A missing or non-text member makes MemberText throw runtime_error. That becomes nullopt,
        // so one bad member does not void the rest of the manifest.
        return MemberText(object, name);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

} // namespace

TManifestView ReadManifest(const std::string& text) {
    TManifestView view;
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return view;
    }
    // IsObject records that the text parsed as an object; ObjectKey, Md5 and UploadedAt are each
    // left empty on their own when they are absent.
    view.IsObject = true;
    view.ObjectKey = TextMember(document, "ObjectKey");
    view.Md5 = TextMember(document, "Md5");
    view.UploadedAt = TextMember(document, "UploadedAt");
    const auto files = document.FindMember("Files");
    if (files == document.MemberEnd() || !files->value.IsArray()) {
        return view;
    }
    view.HasFileList = true;
    // FileCount is the array's full size, but Paths stops at the first element that is not an
    // object with a text Path. Three files whose second lacks Path give FileCount 3 and one path.
    view.FileCount = files->value.Size();
    for (const rapidjson::Value& element : files->value.GetArray()) {
        std::optional<std::string> path = element.IsObject() ? TextMember(element, "Path") : std::nullopt;
        if (!path) {
            break;
        }
        view.Paths.push_back(std::move(*path));
    }
    return view;
}

} // namespace kestrow
