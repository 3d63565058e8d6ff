/*
 * Stores one JSON record per key name or lane in the user state folder, named "sent-", then the
 * name with "/" turned into "+", then ".json". SaveSentBundle writes the fields as strings, with
 * flags as "yes" and times as ISO 8601, and leaves out most fields that are unset or false.
 * LoadSentBundle reads a record back from the file that StateRecordToRead names for that file
 * name. LoadLaneSentBundles scans the folder for inbox lane records, turns each file name back
 * into its lane, and removes gone records that a newer one supersedes.
 */
#include "bundle/SentRecord.h"

#include "common/FileBytes.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"

#include <algorithm>
#include <cerrno>
#include <rapidjson/document.h>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

const char* const RecordPrefix = "sent-";
const char* const RecordSuffix = ".json";

// A lane's "/" becomes "+", which no key name holds.
fs::path RecordPath(const std::string& keyName) {
    std::string name = keyName;
    std::replace(name.begin(), name.end(), '/', '+');
    return UserStateFolder() / (RecordPrefix + name + RecordSuffix);
}

// Missing and non-string members both give an empty string, so a caller cannot tell an absent
// member from an empty one.
std::string TextOf(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

// Nothing when the member is missing, is not a string, or does not parse as an ISO 8601 UTC time.
std::optional<TUtcTime> TimeOf(const rapidjson::Value& object, const char* name) {
    TUtcTime time{};
    return ParseIso8601Utc(TextOf(object, name), time) ? std::optional<TUtcTime>(time) : std::nullopt;
}

} // namespace

std::optional<TSentBundle> LoadSentBundle(const std::string& keyName) {
    std::string text;
    try {
        if (!ReadWholeFile(StateRecordToRead(RecordPath(keyName).filename().string()), text)) {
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
    // A record lacking any of these three is read as no record at all.
    if (bundle.ObjectKey.empty() || bundle.Manifest.empty() || !uploadedAt) {
        return std::nullopt;
    }
    bundle.UploadedAt = *uploadedAt;
    bundle.ManifestGoneSince = TimeOf(document, "ManifestGoneSince");
    bundle.ArchiveGoneSince = TimeOf(document, "ArchiveGoneSince");
    // A flag is true only for the exact text "yes"; "no", other text or an absent member all read
    // false.
    bundle.Gone = TextOf(document, "Gone") == "yes";
    bundle.Expired = TextOf(document, "Expired") == "yes";
    bundle.TargetKeyName = TextOf(document, "Target");
    bundle.Pending = TextOf(document, "Pending") == "yes";
    bundle.StoredAt = TimeOf(document, "StoredAt");
    bundle.Withdrawn = TextOf(document, "Withdrawn") == "yes";
    bundle.WithdrawnBy = TextOf(document, "WithdrawnBy");
    bundle.WithdrawOlder = TextOf(document, "WithdrawOlder") == "yes";
    bundle.FolderEntries = TextOf(document, "FolderEntries") == "yes";
    return bundle;
}

std::vector<TSentBundle> LoadLaneSentBundles() {
    std::vector<TSentBundle> bundles;
    std::error_code ec;
    // Only records whose lane begins with "inbox/" match this prefix, so the record kept under the
    // plain key name is skipped.
    const std::string prefix = std::string(RecordPrefix) + "inbox+";
    const std::string suffix = RecordSuffix;
    // An error while listing ends the loop quietly, and a missing folder gives an empty list.
    for (fs::directory_iterator it(UserStateFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        // For example, "sent-inbox+x+y.json" becomes "inbox+x+y" here and "inbox/x/y" on the next
        // line; LoadSentBundle turns it back into the same file name.
        name = name.substr(std::string(RecordPrefix).size(),
                           name.size() - std::string(RecordPrefix).size() - suffix.size());
        std::replace(name.begin(), name.end(), '+', '/');
        if (std::optional<TSentBundle> bundle = LoadSentBundle(name)) {
            bundles.push_back(std::move(*bundle));
        }
    }
    // Sorting by lane keeps the result in a stable order.
    std::sort(bundles.begin(), bundles.end(),
              [](const TSentBundle& a, const TSentBundle& b) { return a.KeyName < b.KeyName; });
    // A gone bundle's record is kept only while it is the newest gone one
    // for its computer (what `status` says of the last bundle sent there):
    // the others go, so that the records read at each look stay few.
    std::vector<TSentBundle> kept;
    for (const TSentBundle& bundle : bundles) {
        // A gone record is superseded by another gone record for the same target that was uploaded
        // later, or at the same time under a greater lane name. With uploads at 10:00 and 11:00,
        // the 10:00 record goes; with equal times, "inbox/a" goes and "inbox/b" stays. Records
        // with an empty target count as one target.
        const bool superseded =
            bundle.Gone && std::any_of(bundles.begin(), bundles.end(), [&](const TSentBundle& other) {
                return other.Gone && &other != &bundle && other.TargetKeyName == bundle.TargetKeyName &&
                       (bundle.UploadedAt < other.UploadedAt ||
                        (bundle.UploadedAt == other.UploadedAt && bundle.KeyName < other.KeyName));
            });
        // A record whose removal fails stays in the result, so the caller still sees it.
        if (!superseded || !RemoveSentBundle(bundle.KeyName)) {
            kept.push_back(bundle);
        }
    }
    return kept;
}

fs::path SentRecordPath(const std::string& keyName) {
    return RecordPath(keyName);
}

int SaveSentBundle(const TSentBundle& bundle) {
    rapidjson::Document document;
    auto& a = document.GetAllocator();
    document.SetObject();
    // Each value is copied into the document's allocator; the member names are string literals,
    // referenced without a copy.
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
    // Gone is always written, unlike the other flags, which appear only when set.
    add("Gone", bundle.Gone ? "yes" : "no");
    if (bundle.Expired) {
        add("Expired", "yes");
    }
    if (!bundle.TargetKeyName.empty()) {
        add("Target", bundle.TargetKeyName);
    }
    if (bundle.Pending) {
        add("Pending", "yes");
    }
    if (bundle.StoredAt) {
        add("StoredAt", FormatIso8601Utc(*bundle.StoredAt));
    }
    if (bundle.Withdrawn) {
        add("Withdrawn", "yes");
        add("WithdrawnBy", bundle.WithdrawnBy);
    }
    if (bundle.WithdrawOlder) {
        add("WithdrawOlder", "yes");
    }
    if (bundle.FolderEntries) {
        add("FolderEntries", "yes");
    }
    try {
        // Returns the errno that WriteFileDurably reports, or 0; the file is made readable by its
        // owner only.
        return WriteFileDurably(RecordPath(bundle.KeyName), ToCompactAsciiJson(document), 0600);
    } catch (const std::exception&) {
        return EACCES; // the state folder itself cannot be made
    }
}

bool RemoveSentBundle(const std::string& keyName) {
    try {
        const fs::path path = RecordPath(keyName);
        // A file that is already missing counts as removed.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return false;
        }
        (void)SyncFolder(path.parent_path());
        // An earlier version's record would be read in its place.
        if (const fs::path earlier = EarlierStateFolder(); !earlier.empty()) {
            const fs::path old = earlier / path.filename();
            // A failure here returns false even though the current record is already gone.
            if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
                return false;
            }
        }
        return true;
    } catch (const std::exception&) {
        // Any exception, such as the state folder's path failing, reports the record as staying.
        return false;
    }
}

} // namespace kestrow
