#include "bundle/Manifest.h"

#include "common/JsonText.h"

#include <algorithm>
#include <openssl/rand.h>
#include <rapidjson/document.h>
#include <stdexcept>

namespace kestrow {

std::string UploadObjectKey(const std::string& keyName) {
    return keyName + "_upload.zip";
}

std::string ManifestObjectKey(const std::string& keyName) {
    return keyName + "_manifest.json";
}

namespace {

constexpr size_t ArchiveIdDigits = 12;

} // namespace

std::string NewArchiveObjectKey(const std::string& keyName) {
    unsigned char random[ArchiveIdDigits / 2];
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

std::string ArchiveKeyPrefix(const std::string& keyName) {
    return keyName + "_upload";
}

bool IsArchiveKeyOf(const std::string& keyName, const std::string& key) {
    if (key == UploadObjectKey(keyName)) {
        return true;
    }
    const std::string prefix = ArchiveKeyPrefix(keyName) + "-";
    if (key.size() != prefix.size() + ArchiveIdDigits + 4 || key.compare(0, prefix.size(), prefix) != 0 ||
        key.compare(key.size() - 4, 4, ".zip") != 0) {
        return false;
    }
    return std::all_of(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end() - 4,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
    view.IsObject = true;
    view.ObjectKey = TextMember(document, "ObjectKey");
    view.Md5 = TextMember(document, "Md5");
    view.UploadedAt = TextMember(document, "UploadedAt");
    const auto files = document.FindMember("Files");
    if (files == document.MemberEnd() || !files->value.IsArray()) {
        return view;
    }
    view.HasFileList = true;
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
