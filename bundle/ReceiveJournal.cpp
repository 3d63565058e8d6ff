#include "bundle/ReceiveJournal.h"

#include "common/FileBytes.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"
#include "common/UtcTime.h"

#include <algorithm>
#include <cstring>
#include <rapidjson/document.h>
#include <stdexcept>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// Far more than a few days of bundles: past it, the oldest bundles that left
// the bucket are forgotten, so that a journal never grows without end.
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

namespace {

// The entries of one journal file, as they stand; none when it cannot be read.
std::vector<TReceivedBundle> ReadEntries(const fs::path& path) {
    std::vector<TReceivedBundle> entries;
    std::string text;
    try {
        if (!ReadWholeFile(path, text)) {
            return entries;
        }
    } catch (const std::exception&) {
        return entries;
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsArray()) {
        return entries;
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
        if (!ParseIso8601Utc(TextOf(element, "PlacedAt"), bundle.PlacedAt) || bundle.ManifestId.empty()) {
            continue;
        }
        entries.push_back(std::move(bundle));
    }
    return entries;
}

} // namespace

TReceiveJournal TReceiveJournal::Load(TUtcTime now) {
    TReceiveJournal journal;
    journal.FEntries = ReadEntries(Path());
    // The journal an earlier version kept under XDG_STATE_HOME: what it
    // knows counts too, until this one has it.
    if (const fs::path earlier = EarlierStateFolder(); !earlier.empty()) {
        for (TReceivedBundle& bundle : ReadEntries(earlier / Path().filename())) {
            if (!journal.Find(bundle.PeerKeyName, bundle.ManifestId)) {
                journal.FEntries.push_back(std::move(bundle));
            }
        }
    }
    journal.Forget(now);
    return journal;
}

void TReceiveJournal::Forget(TUtcTime now) {
    // Only a bundle that has left the bucket may be forgotten: one whose
    // clean-up never finished would be placed again.
    std::erase_if(FEntries,
                  [&](const TReceivedBundle& bundle) { return bundle.CleanedUp && now - bundle.PlacedAt > KeptFor; });
    size_t cleaned = static_cast<size_t>(
        std::count_if(FEntries.begin(), FEntries.end(), [](const TReceivedBundle& b) { return b.CleanedUp; }));
    for (auto it = FEntries.begin(); cleaned > MaxEntries && it != FEntries.end();) {
        if (it->CleanedUp) {
            it = FEntries.erase(it);
            --cleaned;
        } else {
            ++it;
        }
    }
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
        Forget(UtcNow());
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
        throw fs::filesystem_error("Cannot write", path, std::error_code(error, std::generic_category()));
    }
}

} // namespace kestrow
