#include "bundle/ReceiveJournal.h"

#include "common/FileBytes.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"

#include <algorithm>
#include <cstring>
#include <rapidjson/document.h>
#include <stdexcept>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// Far more than a few days of bundles; a journal never grows without end.
constexpr size_t MaxEntries = 1000;

std::string TextOf(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

} // namespace

fs::path TReceiveJournal::Path() {
    return UserStateFolder() / "received.json";
}

TReceiveJournal TReceiveJournal::Load(TUtcTime now) {
    TReceiveJournal journal;
    std::string text;
    try {
        if (!ReadWholeFile(Path(), text)) {
            return journal;
        }
    } catch (const std::exception&) {
        return journal;
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsArray()) {
        return journal;
    }
    for (const auto& element : document.GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        TReceivedBundle bundle;
        bundle.PeerKeyName = TextOf(element, "Peer");
        bundle.ManifestId = TextOf(element, "ManifestId");
        bundle.ObjectKey = TextOf(element, "ObjectKey");
        bundle.ArchiveETag = TextOf(element, "ArchiveETag");
        bundle.CleanedUp = TextOf(element, "CleanedUp") == "yes";
        if (!ParseIso8601Utc(TextOf(element, "PlacedAt"), bundle.PlacedAt) || bundle.ManifestId.empty() ||
            now - bundle.PlacedAt > KeptFor) {
            continue;
        }
        journal.FEntries.push_back(std::move(bundle));
    }
    return journal;
}

const TReceivedBundle* TReceiveJournal::Find(const std::string& peerKeyName, const std::string& manifestId) const {
    const auto it = std::find_if(FEntries.begin(), FEntries.end(), [&](const TReceivedBundle& bundle) {
        return bundle.PeerKeyName == peerKeyName && bundle.ManifestId == manifestId;
    });
    return it == FEntries.end() ? nullptr : &*it;
}

void TReceiveJournal::RecordPlaced(const TReceivedBundle& bundle) {
    if (!Find(bundle.PeerKeyName, bundle.ManifestId)) {
        FEntries.push_back(bundle);
        if (FEntries.size() > MaxEntries) {
            FEntries.erase(FEntries.begin(), FEntries.end() - static_cast<std::ptrdiff_t>(MaxEntries));
        }
    }
    Save();
}

void TReceiveJournal::RecordCleanedUp(const std::string& peerKeyName, const std::string& manifestId) {
    for (TReceivedBundle& bundle : FEntries) {
        if (bundle.PeerKeyName == peerKeyName && bundle.ManifestId == manifestId) {
            bundle.CleanedUp = true;
        }
    }
    Save();
}

void TReceiveJournal::Save() const {
    rapidjson::Document document;
    auto& a = document.GetAllocator();
    document.SetArray();
    for (const TReceivedBundle& bundle : FEntries) {
        rapidjson::Value element(rapidjson::kObjectType);
        const std::string placedAt = FormatIso8601Utc(bundle.PlacedAt);
        const std::pair<const char*, const std::string*> members[] = {{"Peer", &bundle.PeerKeyName},
                                                                      {"ManifestId", &bundle.ManifestId},
                                                                      {"ObjectKey", &bundle.ObjectKey},
                                                                      {"ArchiveETag", &bundle.ArchiveETag},
                                                                      {"PlacedAt", &placedAt}};
        for (const auto& [name, value] : members) {
            element.AddMember(rapidjson::StringRef(name), rapidjson::Value(value->c_str(), value->size(), a), a);
        }
        element.AddMember("CleanedUp", rapidjson::StringRef(bundle.CleanedUp ? "yes" : "no"), a);
        document.PushBack(element, a);
    }
    const fs::path path = Path();
    if (const int error = WriteFileDurably(path, ToCompactAsciiJson(document), 0600); error != 0) {
        throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(error));
    }
}

} // namespace kestrow
