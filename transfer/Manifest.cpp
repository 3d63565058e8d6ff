/*
 * Builds the JSON manifest that goes beside an uploaded archive and reads one back, and derives
 * both object keys from a computer's key name. BuildManifest writes ObjectKey, Md5 and UploadedAt,
 * then a Files array of Path, Date and Size per entry, as compact ASCII text. ReadManifest is
 * lenient: text members it cannot read come back as absent, and it keeps the file paths only up to
 * the first element without a text Path.
 */
#include "transfer/Manifest.h"

#include "common/JsonText.h"

#include <rapidjson/document.h>
#include <stdexcept>

namespace kestrow {

std::string UploadObjectKey(const std::string& keyName) {
    return keyName + "_upload.zip";
}

std::string ManifestObjectKey(const std::string& keyName) {
    return keyName + "_manifest.json";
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
    // The list is taken by value, so clearing it destroys only this copy's entries before the JSON
    // text is produced.
    fileList.clear();
    manifest.AddMember("Files", files, a);
    return ToCompactAsciiJson(manifest);
}

namespace {

// A member that MemberText rejects with std::runtime_error reads as absent instead of ending the
// whole read.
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
    // Iterative parsing does not recurse, so deeply nested input cannot exhaust the stack.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    // Unparsable or non-object text yields a view with IsObject false and every other field at its
    // default.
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
    // FileCount counts every array element even when Paths stops early: with 5 elements and no
    // text Path on the third, FileCount is 5 and Paths holds 2.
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
