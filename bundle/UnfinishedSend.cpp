/*
 * Keeps the record of a send cut short as a small JSON file in the user's state folder:
 * LoadUnfinishedSend reads it back, SaveUnfinishedSend writes it durably with owner-only
 * permissions, RemoveUnfinishedSend deletes it, and SendFingerprint hashes the packed items so a
 * later send can tell whether it packs the same files. Every value is stored as a string, flags as
 * "yes"/"no" and numbers as decimal text, so Save and Load must agree on these names and forms.
 */
#include "bundle/UnfinishedSend.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"

#include <cerrno>
#include <rapidjson/document.h>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

fs::path RecordPath() {
    return UserStateFolder() / "unfinished-send.json";
}

// A missing or non-string member reads as empty text; the length is passed so the whole string is
// kept even if it holds a NUL.
std::string TextOf(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

// Decimal text: numbers this large would not survive every JSON reader.
uint64_t NumberOf(const rapidjson::Value& object, const char* name) {
    // Over 20 digits cannot fit in 64 bits; a 20-digit value above the maximum makes stoull throw,
    // which also gives 0, as do empty text, signs and spaces, so 0 stands for absent or bad as
    // well.
    const std::string digits = TextOf(object, name);
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    try {
        return std::stoull(digits);
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

std::optional<TUnfinishedSend> LoadUnfinishedSend() {
    std::string text;
    try {
        // A false read and an exception (the state folder's path cannot be had) both mean there is
        // no record.
        if (!ReadWholeFile(RecordPath(), text)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    rapidjson::Document document;
    // Iterative parsing keeps deeply nested input from deepening the call stack.
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return std::nullopt;
    }
    TUnfinishedSend send;
    send.Lane = TextOf(document, "Lane");
    send.ArchiveKey = TextOf(document, "ArchiveKey");
    send.UploadId = TextOf(document, "UploadId");
    send.TargetKeyName = TextOf(document, "TargetKeyName");
    send.PartSize = NumberOf(document, "PartSize");
    send.Sequence = NumberOf(document, "Sequence");
    send.AskedTarget = TextOf(document, "AskedTarget");
    send.Replace = TextOf(document, "Replace") == "yes";
    send.FolderEntries = TextOf(document, "FolderEntries") == "yes";
    send.Fingerprint = TextOf(document, "Fingerprint");
    // Only Lane, ArchiveKey and a parsable StartedAt are required; the other fields may come back
    // empty, false or 0.
    if (send.Lane.empty() || send.ArchiveKey.empty() ||
        !ParseIso8601Utc(TextOf(document, "StartedAt"), send.StartedAt)) {
        return std::nullopt;
    }
    return send;
}

int SaveUnfinishedSend(const TUnfinishedSend& send) {
    rapidjson::Document document;
    auto& a = document.GetAllocator();
    document.SetObject();
    auto add = [&](const char* name, const std::string& value) {
        document.AddMember(rapidjson::StringRef(name), rapidjson::Value(value.c_str(), value.size(), a), a);
    };
    add("Lane", send.Lane);
    add("ArchiveKey", send.ArchiveKey);
    add("UploadId", send.UploadId);
    add("TargetKeyName", send.TargetKeyName);
    add("PartSize", std::to_string(send.PartSize));
    add("Sequence", std::to_string(send.Sequence));
    add("AskedTarget", send.AskedTarget);
    add("Replace", send.Replace ? "yes" : "no");
    add("FolderEntries", send.FolderEntries ? "yes" : "no");
    add("Fingerprint", send.Fingerprint);
    add("StartedAt", FormatIso8601Utc(send.StartedAt));
    // WriteFileDurably's 0-or-errno passes straight through, so the caller always gets an
    // errno-style result.
    try {
        return WriteFileDurably(RecordPath(), ToCompactAsciiJson(document), 0600);
    } catch (const std::exception&) {
        return EACCES; // the state folder itself cannot be made
    }
}

bool RemoveUnfinishedSend() {
    try {
        const fs::path path = RecordPath();
        // A record already absent counts as removed (ENOENT gives true); any other unlink error
        // means it stays. After removal the folder is synced so the deletion lasts a crash; a
        // failed sync does not change the result.
        if (::unlink(path.c_str()) != 0) {
            return errno == ENOENT;
        }
        (void)SyncFolder(path.parent_path());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The mode line comes first, so the same items with and without folder entries hash differently.
// Each item adds its three paths, a d/f mark, its size and its modification time in ns: a 10-byte
// file adds "...f10:<ns>\n". The items' order counts, so the same files listed in another order
// give another fingerprint.
std::string SendFingerprint(const std::vector<TPackItem>& items, bool folderEntries) {
    std::string text = folderEntries ? "folder entries\n" : "files alone\n";
    for (const TPackItem& item : items) {
        // Each name ends with a NUL, which no name holds.
        text += item.SourcePath + '\0' + item.EntryName + '\0' + item.ListPath + '\0' + (item.IsFolder ? "d" : "f") +
                std::to_string(item.Size) + ":" + std::to_string(item.ModifiedNs) + "\n";
    }
    return Sha256Hex(text);
}

} // namespace kestrow
