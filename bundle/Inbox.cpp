/*
 * Builds and parses the storage keys of inbox lanes, lists lanes, and manages each inbox's
 * doorbell object and the local watch file that lets a receiver skip listings. InboxLane formats
 * lane text and ParseInboxLane reads it back. LaneOfKey maps listed manifest or archive keys to
 * lanes, and both listing paths sort and deduplicate through SortLanes. RingDoorbell and
 * LeaveRemovalNote delete superseded doorbell versions only after their write succeeded.
 * LookIntoInbox loads the watch through TakeUpInboxWatch, reads the doorbell conditionally, lists
 * only when needed, and saves the watch through KeepInboxWatch.
 */
#include "bundle/Inbox.h"

#include "bundle/Manifest.h"
#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"
#include "storage/BucketListing.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <rapidjson/document.h>
#include <tuple>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

const char* const InboxFolder = "inbox/";
// This is the fixed width of a lane's order in hex; ParseInboxLane rejects any other width, so
// order 26 is always written "000000000000001a".
constexpr size_t OrderDigits = 16;

// The lane a listed key belongs to: its manifest's or its archive's.
std::optional<TInboxLane> LaneOfKey(const std::string& key) {
    // A key ending in "_manifest.json" is parsed as a lane once that suffix is cut off, and the
    // size check requires text before it; any other key is tried as an archive key.
    static const std::string manifestEnd = "_manifest.json";
    if (key.size() > manifestEnd.size() &&
        key.compare(key.size() - manifestEnd.size(), manifestEnd.size(), manifestEnd) == 0) {
        return ParseInboxLane(key.substr(0, key.size() - manifestEnd.size()));
    }
    return LaneOfArchiveKey(key);
}

void SortLanes(std::vector<TInboxLane>& lanes) {
    // Lanes are sorted by target, then sender, then numeric order. unique then drops adjacent
    // entries with the same Lane text, so a lane seen through both its manifest and its archive is
    // listed once; equal Lane texts always have equal fields, so they sort next to each other.
    std::sort(lanes.begin(), lanes.end(), [](const TInboxLane& a, const TInboxLane& b) {
        return std::tie(a.TargetKeyName, a.SenderKeyName, a.Order) <
               std::tie(b.TargetKeyName, b.SenderKeyName, b.Order);
    });
    lanes.erase(std::unique(lanes.begin(), lanes.end(),
                            [](const TInboxLane& a, const TInboxLane& b) { return a.Lane == b.Lane; }),
                lanes.end());
}

} // namespace

std::string InboxPrefix(const std::string& targetKeyName) {
    return InboxFolder + targetKeyName + "/";
}

std::string AllInboxesPrefix() {
    return InboxFolder;
}

std::string InboxLane(const std::string& targetKeyName, const std::string& senderKeyName, uint64_t order) {
    char digits[OrderDigits + 1];
    // %016llx gives exactly 16 zero-padded lowercase digits, which is what ParseInboxLane accepts:
    // order 255 to target B from sender A is "inbox/B/A.00000000000000ff".
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(order));
    return InboxPrefix(targetKeyName) + senderKeyName + "." + digits;
}

std::optional<TInboxLane> ParseInboxLane(const std::string& lane) {
    const std::string folder = InboxFolder;
    // The target runs from "inbox/" to the next slash, and the sender from there to the first dot;
    // exactly 16 characters must follow that dot. With no slash there is no dot either, so the
    // lane is rejected.
    if (lane.compare(0, folder.size(), folder) != 0) {
        return std::nullopt;
    }
    const size_t slash = lane.find('/', folder.size());
    const size_t dot = slash == std::string::npos ? std::string::npos : lane.find('.', slash + 1);
    if (dot == std::string::npos || lane.size() - dot - 1 != OrderDigits) {
        return std::nullopt;
    }
    TInboxLane parsed;
    parsed.Lane = lane;
    parsed.TargetKeyName = lane.substr(folder.size(), slash - folder.size());
    parsed.SenderKeyName = lane.substr(slash + 1, dot - slash - 1);
    const std::string digits = lane.substr(dot + 1);
    if (!IsKeyNameText(parsed.TargetKeyName) || !IsKeyNameText(parsed.SenderKeyName) ||
        !std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return std::nullopt;
    }
    parsed.Order = std::stoull(digits, nullptr, 16);
    return parsed;
}

std::optional<TInboxLane> LaneOfArchiveKey(const std::string& key) {
    // The text before the last "_upload" must parse as a lane, and IsArchiveKeyOf must then accept
    // the whole key as that lane's archive; anything else is no lane.
    const size_t mark = key.rfind("_upload");
    if (mark == std::string::npos) {
        return std::nullopt;
    }
    std::optional<TInboxLane> lane = ParseInboxLane(key.substr(0, mark));
    return lane && IsArchiveKeyOf(lane->Lane, key) ? lane : std::nullopt;
}

std::string SenderOfLane(const std::string& lane) {
    const std::optional<TInboxLane> parsed = ParseInboxLane(lane);
    // When the text is not an inbox lane, it is returned as is, so a computer's own key name
    // counts as its own sender.
    return parsed ? parsed->SenderKeyName : lane;
}

namespace {

// The lanes under the prefix whose manifests stand and that the filter takes.
bool ListLanesUnder(const TStorageConfig& config, const std::string& prefix,
                    const std::function<bool(const TInboxLane&)>& take, std::vector<TInboxLane>& lanes,
                    std::string& errorText) {
    // Only a key that is exactly a lane's manifest key counts, so an archive whose manifest is
    // absent is not listed. The filter then checks the parsed names against the ones the prefix
    // was built from.
    lanes.clear();
    std::vector<TListedObject> objects;
    TUtcTime serverNow{};
    if (!StorageListObjectsUnder(config, prefix, objects, serverNow, errorText)) {
        return false;
    }
    for (const TListedObject& object : objects) {
        const std::optional<TInboxLane> lane = LaneOfKey(object.Key);
        if (lane && object.Key == ManifestObjectKey(lane->Lane) && take(*lane)) {
            lanes.push_back(*lane);
        }
    }
    SortLanes(lanes);
    return true;
}

} // namespace

bool ListInbox(const TStorageConfig& config, const std::string& targetKeyName, std::vector<TInboxLane>& lanes,
               std::string& errorText) {
    return ListLanesUnder(
        config, InboxPrefix(targetKeyName), [&](const TInboxLane& lane) { return lane.TargetKeyName == targetKeyName; },
        lanes, errorText);
}

std::string UnaddressedLanesPrefix(const std::string& senderKeyName) {
    // The trailing dot keeps other senders out: in inbox A, the prefix "inbox/A/A." does not match
    // lanes of sender "AB".
    return InboxPrefix(senderKeyName) + senderKeyName + ".";
}

bool IsUnaddressedLane(const TInboxLane& lane) {
    return lane.TargetKeyName == lane.SenderKeyName;
}

bool ListUnaddressedLanes(const TStorageConfig& config, const std::string& senderKeyName,
                          std::vector<TInboxLane>& lanes, std::string& errorText) {
    return ListLanesUnder(
        config, UnaddressedLanesPrefix(senderKeyName),
        [&](const TInboxLane& lane) { return lane.SenderKeyName == senderKeyName && IsUnaddressedLane(lane); }, lanes,
        errorText);
}

std::string DoorbellKey(const std::string& targetKeyName) {
    return InboxPrefix(targetKeyName) + "doorbell";
}

void RingDoorbell(const TStorageConfig& config, const std::string& targetKeyName) {
    std::string ignored;
    // Each ring writes a fresh GUID text, so the doorbell's ETag changes. Old versions are deleted
    // only after the put succeeded, and every error is dropped.
    if (StoragePutText(config, DoorbellKey(targetKeyName), NewGuidText(), ignored)) {
        DeleteSupersededVersions(config, DoorbellKey(targetKeyName));
    }
}

std::string RemovalNoteText(const TRemovalNote& note) {
    rapidjson::Document document;
    auto& a = document.GetAllocator();
    document.SetObject();
    // These member names are the ones ReadRemovalNote reads back, and RemovedAt uses the same ISO
    // 8601 UTC format.
    document.AddMember("RemovedBy", rapidjson::Value(note.RemovedBy.c_str(), note.RemovedBy.size(), a), a);
    const std::string at = FormatIso8601Utc(note.RemovedAt);
    document.AddMember("RemovedAt", rapidjson::Value(at.c_str(), at.size(), a), a);
    rapidjson::Value names(rapidjson::kArrayType);
    for (const std::string& name : note.Withdrawn) {
        names.PushBack(rapidjson::Value(name.c_str(), name.size(), a), a);
    }
    document.AddMember("Withdrawn", names, a);
    return ToCompactAsciiJson(document);
}

std::optional<TRemovalNote> ReadRemovalNote(const std::string& doorbellText) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(doorbellText.data(), doorbellText.size());
    if (document.HasParseError() || !document.IsObject()) {
        return std::nullopt;
    }
    TRemovalNote note;
    try {
        // A throw from MemberText, an empty RemovedBy or an unparsable RemovedAt all mean no note,
        // as does text that is not a JSON object.
        note.RemovedBy = MemberText(document, "RemovedBy");
        if (note.RemovedBy.empty() || !ParseIso8601Utc(MemberText(document, "RemovedAt"), note.RemovedAt)) {
            return std::nullopt;
        }
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const auto names = document.FindMember("Withdrawn");
    // Withdrawn is optional: without it the note has no files, and entries in it that are not
    // strings are skipped.
    if (names != document.MemberEnd() && names->value.IsArray()) {
        for (const rapidjson::Value& name : names->value.GetArray()) {
            if (name.IsString()) {
                note.Withdrawn.emplace_back(name.GetString(), name.GetStringLength());
            }
        }
    }
    return note;
}

bool LeaveRemovalNote(const TStorageConfig& config, const std::string& targetKeyName, const TRemovalNote& note,
                      std::string& errorText) {
    if (!StoragePutText(config, DoorbellKey(targetKeyName), RemovalNoteText(note), errorText)) {
        return false;
    }
    // The note's write alone decides the result; the cleanup of older versions is not checked.
    DeleteSupersededVersions(config, DoorbellKey(targetKeyName));
    return true;
}

bool FindRemovalNote(const TStorageConfig& config, const std::string& targetKeyName, std::optional<TRemovalNote>& note,
                     std::string& errorText) {
    note.reset();
    std::string text;
    switch (StorageReadText(config, DoorbellKey(targetKeyName), text, errorText)) {
    // A doorbell that is not text, or is missing, is not a failure: the result is true with no
    // note. Only a failed read returns false.
    case TTextReadOutcome::trRead:
        note = ReadRemovalNote(text);
        return true;
    case TTextReadOutcome::trNotText:
    case TTextReadOutcome::trMissing:
        return true;
    case TTextReadOutcome::trFailed:
        break;
    }
    return false;
}

void RemoveDoorbell(const TStorageConfig& config, const std::string& targetKeyName) {
    std::string ignored;
    // Nobody rings for a computer that left; one that joins again is rung anew.
    (void)StorageDeleteObjectForGood(config, DoorbellKey(targetKeyName), ignored, /*writtenOnce=*/true);
}

namespace {

std::string WatchKey(const TStorageConfig& config, const std::string& targetKeyName) {
    // Endpoint, bucket and target name are joined with newlines, so a watch kept for one bucket or
    // computer never matches another.
    return config.S3Endpoint + "\n" + config.S3Bucket + "\n" + targetKeyName;
}

fs::path WatchPath() {
    return UserStateFolder() / "inbox-watch.json";
}

std::string WatchJson(const TInboxWatch& watch) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& a = document.GetAllocator();
    const auto add = [&](const char* name, const std::string& value) {
        document.AddMember(rapidjson::StringRef(name), rapidjson::Value(value.c_str(), value.size(), a), a);
    };
    add("Bucket", watch.BucketKey);
    add("Doorbell", watch.DoorbellETag);
    add("FoundLanes", watch.FoundLanes ? "yes" : "no");
    // An unset ListedAt and an absent note are both stored as empty text; the note's empty text
    // reads back as none.
    add("ListedAt", watch.ListedAt == TUtcTime{} ? std::string() : FormatIso8601Utc(watch.ListedAt));
    add("RemovalNote", watch.RemovalNote ? RemovalNoteText(*watch.RemovalNote) : std::string());
    add("Peer", watch.Peer);
    return ToCompactAsciiJson(document);
}

} // namespace

void TakeUpInboxWatch(const TStorageConfig& config, const std::string& targetKeyName, TInboxWatch& watch) {
    // An already matching watch is kept as it is, so the file is read only when the bucket or
    // computer changes. Otherwise the watch starts out empty with the new key, and every early
    // return below leaves it so; its unset ListedAt then makes the next look list the inbox.
    if (watch.BucketKey == WatchKey(config, targetKeyName)) {
        return;
    }
    watch = TInboxWatch();
    watch.BucketKey = WatchKey(config, targetKeyName);
    std::string text;
    try {
        if (!ReadWholeFile(WatchPath(), text)) {
            return;
        }
    } catch (const std::exception&) {
        return;
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return;
    }
    try {
        // A file kept for another bucket or computer is ignored, and the empty watch stays.
        if (MemberText(document, "Bucket") != watch.BucketKey) {
            return;
        }
        watch.DoorbellETag = MemberText(document, "Doorbell");
        watch.FoundLanes = MemberText(document, "FoundLanes") == "yes";
        (void)ParseIso8601Utc(MemberText(document, "ListedAt"), watch.ListedAt);
        watch.RemovalNote = ReadRemovalNote(MemberText(document, "RemovalNote"));
        watch.Peer = MemberText(document, "Peer");
    } catch (const std::runtime_error&) {
        // A member that is missing or not text resets the whole watch to empty instead of keeping
        // part of it.
        watch = TInboxWatch();
        watch.BucketKey = WatchKey(config, targetKeyName);
    }
}

void KeepInboxWatch(const TInboxWatch& watch) {
    // Only a help: a watch lost lists the inbox at the next poll.
    try {
        (void)WriteFileDurably(WatchPath(), WatchJson(watch), 0600);
    } catch (const std::exception&) {
    }
}

bool LookIntoInbox(const TStorageConfig& config, const std::string& targetKeyName, TInboxWatch* watch,
                   std::vector<TInboxLane>& lanes, std::string& errorText) {
    lanes.clear();
    // Without a watch, every call lists the inbox.
    if (!watch) {
        return ListInbox(config, targetKeyName, lanes, errorText);
    }
    TakeUpInboxWatch(config, targetKeyName, *watch);
    TObjectRequest request;
    request.Key = DoorbellKey(targetKeyName);
    bool notModified = false;
    // The conditional read is sent only when an ETag is known; with none, the doorbell is read in
    // full.
    if (!watch->DoorbellETag.empty()) {
        request.IfNoneMatch = watch->DoorbellETag;
        request.NotModified = &notModified;
    }
    std::string text;
    std::string etag;
    switch (StorageReadText(config, request, text, errorText, &etag)) {
    case TTextReadOutcome::trRead:
    case TTextReadOutcome::trNotText:
        break;
    case TTextReadOutcome::trMissing:
        // A missing doorbell counts as an empty ETag, so a doorbell that disappears after one was
        // seen also counts as a ring.
        etag.clear();
        break;
    case TTextReadOutcome::trFailed:
        return false;
    }
    const TUtcTime now = UtcNow();
    // For example, a kept "e1" with a read "e2" is a ring, a 304 is not, and a first read with no
    // kept ETag but a standing doorbell is a ring.
    const bool rung = !notModified && etag != watch->DoorbellETag;
    // This snapshot lets a quiet poll skip the write unless the doorbell's ETag or note changed.
    const TInboxWatch before = *watch;
    if (!notModified) {
        watch->DoorbellETag = etag;
        // On a 304 the kept ETag and note stand as they were.
        watch->RemovalNote = etag.empty() ? std::nullopt : ReadRemovalNote(text);
    }
    // A clock set back since the last listing lists at once.
    const bool due = now - watch->ListedAt >= std::chrono::minutes(10) || watch->ListedAt > now;
    // The listing is skipped only when there was no ring, the last listing found nothing, and it
    // is neither 10 minutes old nor in the future. Listed at 10:00, a quiet poll at 10:05 skips it
    // and one at 10:10 lists.
    if (!rung && !watch->FoundLanes && !due) {
        if (!(*watch == before)) {
            KeepInboxWatch(*watch);
        }
        return true;
    }
    if (!ListInbox(config, targetKeyName, lanes, errorText)) {
        return false;
    }
    // While the inbox holds lanes, FoundLanes stays true, so every poll lists until the inbox is
    // empty.
    watch->FoundLanes = !lanes.empty();
    watch->ListedAt = now;
    KeepInboxWatch(*watch);
    return true;
}

bool ListOwnLanes(const TStorageConfig& config, const std::string& senderKeyName, std::vector<TInboxLane>& lanes,
                  std::string& errorText) {
    lanes.clear();
    std::vector<TListedObject> objects;
    std::vector<TListedUpload> uploads;
    TUtcTime serverNow{};
    // The listing covers every inbox, since the sender's lanes may stand in any target's inbox.
    if (!StorageListObjectsUnder(config, AllInboxesPrefix(), objects, serverNow, errorText)) {
        return false;
    }
    // A server without multipart listings still tells the objects.
    std::string ignored;
    // A failed multipart listing only drops the uploads; its error text is ignored.
    if (!StorageListMultipartUploads(config, AllInboxesPrefix(), uploads, serverNow, ignored)) {
        uploads.clear();
    }
    std::vector<std::string> keys;
    for (const TListedObject& object : objects) {
        keys.push_back(object.Key);
    }
    for (const TListedUpload& upload : uploads) {
        keys.push_back(upload.Key);
    }
    // Objects and unfinished uploads go through LaneOfKey alike, so a lane holding only an archive
    // or an upload in progress is still found; SortLanes removes the repeats.
    for (const std::string& key : keys) {
        const std::optional<TInboxLane> lane = LaneOfKey(key);
        if (lane && lane->SenderKeyName == senderKeyName) {
            lanes.push_back(*lane);
        }
    }
    SortLanes(lanes);
    return true;
}

} // namespace kestrow
