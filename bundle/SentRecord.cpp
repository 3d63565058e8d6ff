#include "bundle/SentRecord.h"

#include "common/FileBytes.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"

#include <rapidjson/document.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

fs::path RecordPath(const std::string& keyName) {
    return UserStateFolder() / ("sent-" + keyName + ".json");
}

std::string TextOf(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

std::optional<TUtcTime> TimeOf(const rapidjson::Value& object, const char* name) {
    TUtcTime time{};
    return ParseIso8601Utc(TextOf(object, name), time) ? std::optional<TUtcTime>(time) : std::nullopt;
}

} // namespace

std::optional<TSentBundle> LoadSentBundle(const std::string& keyName) {
    std::string text;
    try {
        if (!ReadWholeFile(RecordPath(keyName), text)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return std::nullopt;
    }
    TSentBundle bundle;
    bundle.KeyName = keyName;
    bundle.ObjectKey = TextOf(document, "ObjectKey");
    bundle.Manifest = TextOf(document, "Manifest");
    const std::optional<TUtcTime> uploadedAt = TimeOf(document, "UploadedAt");
    if (bundle.ObjectKey.empty() || bundle.Manifest.empty() || !uploadedAt) {
        return std::nullopt;
    }
    bundle.UploadedAt = *uploadedAt;
    bundle.ManifestGoneSince = TimeOf(document, "ManifestGoneSince");
    bundle.ArchiveGoneSince = TimeOf(document, "ArchiveGoneSince");
    bundle.Gone = TextOf(document, "Gone") == "yes";
    return bundle;
}

void SaveSentBundle(const TSentBundle& bundle) {
    rapidjson::Document document;
    auto& a = document.GetAllocator();
    document.SetObject();
    auto add = [&](const char* name, const std::string& value) {
        document.AddMember(rapidjson::StringRef(name), rapidjson::Value(value.c_str(), value.size(), a), a);
    };
    add("ObjectKey", bundle.ObjectKey);
    add("Manifest", bundle.Manifest);
    add("UploadedAt", FormatIso8601Utc(bundle.UploadedAt));
    if (bundle.ManifestGoneSince) {
        add("ManifestGoneSince", FormatIso8601Utc(*bundle.ManifestGoneSince));
    }
    if (bundle.ArchiveGoneSince) {
        add("ArchiveGoneSince", FormatIso8601Utc(*bundle.ArchiveGoneSince));
    }
    add("Gone", bundle.Gone ? "yes" : "no");
    try {
        (void)WriteFileDurably(RecordPath(bundle.KeyName), ToCompactAsciiJson(document), 0600);
    } catch (const std::exception&) {
    }
}

} // namespace kestrow
