/*
 * Keeps one small JSON file per bucket in the user state folder, named by a hash of the normalised
 * endpoint, the bucket and the access key. Each enum field is written as a name from a table and
 * read back by looking that name up, and a name that is missing or not in the table gives the zero
 * value. BucketRecordOf reads and parses the file, and any failure gives an empty record.
 * KeepBucketRecord writes the file durably for the owner alone and drops any error.
 * UpdateBucketRecord does the read, the change and the write under one process-wide mutex, and
 * writes only when the change altered a field.
 */
#include "storage/BucketRecord.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <rapidjson/document.h>

namespace kestrow {

namespace {

// Each name's index is its enum value, so the order must follow the enum declarations. A new
// enumerator needs its name at the same position here, or it is written as "unknown".
constexpr std::array<const char*, 4> VersioningNames = {"unknown", "never", "enabled", "suspended"};
constexpr std::array<const char*, 3> FindingNames = {"unknown", "yes", "no"};
constexpr std::array<const char*, 4> HonourNames = {"unknown", "honoured", "ignored", "refused"};

// A linear search. Text that matches no name, including the empty text of an absent member, gives
// index 0, which is the Unknown of each enum. For example, "suspended" is at index 3 and gives
// vnSuspended.
template <typename T, size_t N> T FromName(const std::array<const char*, N>& names, const std::string& name) {
    for (size_t i = 0; i < N; ++i) {
        if (name == names[i]) {
            return static_cast<T>(i);
        }
    }
    return static_cast<T>(0);
}

// A value past the table, such as one cast from a byte that no enumerator has, is written as
// "unknown" rather than read out of bounds.
template <size_t N> std::string NameOf(const std::array<const char*, N>& names, uint8_t value) {
    return value < N ? names[value] : names[0];
}

// One file per bucket and key (the rights are the key's): the same bucket at
// the same endpoint, whatever the way the endpoint was typed (case, a
// trailing "/").
std::filesystem::path RecordPath(const TStorageConfig& config) {
    std::string endpoint = config.S3Endpoint;
    std::transform(endpoint.begin(), endpoint.end(), endpoint.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.pop_back();
    }
    if (endpoint.find("://") == std::string::npos) {
        endpoint = "https://" + endpoint;
    }
    // The first 16 hex digits of a SHA-256. The "/" and the newline keep the endpoint, bucket and
    // key apart in the hashed text, and a different access key gives a different file.
    const std::string id = Sha256Hex(endpoint + "/" + config.S3Bucket + "\n" + config.S3AccessKey).substr(0, 16);
    return UserStateFolder() / ("bucket-" + id + ".json");
}

} // namespace

bool KeepsVersions(const TBucketRecord& record) {
    return record.Versioning == TVersioning::vnEnabled || record.Versioning == TVersioning::vnSuspended;
}

std::string VersioningName(TVersioning versioning) {
    return NameOf(VersioningNames, static_cast<uint8_t>(versioning));
}

std::string FindingName(TFinding finding) {
    return NameOf(FindingNames, static_cast<uint8_t>(finding));
}

std::string ConditionHonourName(TConditionHonour honour) {
    return NameOf(HonourNames, static_cast<uint8_t>(honour));
}

std::string BucketRecordJson(const TBucketRecord& record) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    const auto add = [&](const char* name, const std::string& value) {
        document.AddMember(rapidjson::StringRef(name), rapidjson::Value(value.c_str(), allocator), allocator);
    };
    // A zero time is written as empty text. When the record is read back, the ignored parse result
    // leaves the reset field at zero.
    add("CheckedAt", record.CheckedAt == TUtcTime{} ? std::string() : FormatIso8601Utc(record.CheckedAt));
    add("Addressing", record.Addressing);
    add("SigningRegion", record.SigningRegion);
    add("SweptAt", record.SweptAt == TUtcTime{} ? std::string() : FormatIso8601Utc(record.SweptAt));
    add("RegisteredAs", record.RegisteredAs);
    // The skew is written only when known. An absent member leaves the optional empty when the
    // record is read.
    if (record.ClockSkewSeconds) {
        document.AddMember("ClockSkewSeconds", static_cast<int64_t>(*record.ClockSkewSeconds), allocator);
    }
    add("Read", FindingName(record.Read));
    add("Write", FindingName(record.Write));
    add("List", FindingName(record.List));
    add("Delete", FindingName(record.Delete));
    add("Multipart", FindingName(record.Multipart));
    add("Versioning", VersioningName(record.Versioning));
    add("ListVersions", FindingName(record.ListVersions));
    add("DeleteVersions", FindingName(record.DeleteVersions));
    add("IfNoneMatchOnPut", ConditionHonourName(record.IfNoneMatchOnPut));
    add("IfMatchOnPut", ConditionHonourName(record.IfMatchOnPut));
    add("IfMatchOnDelete", ConditionHonourName(record.IfMatchOnDelete));
    add("AbortsUnfinishedUploads", FindingName(record.AbortsUnfinishedUploads));
    add("PresignedLinks", FindingName(record.PresignedLinks));
    add("DropPages", FindingName(record.DropPages));
    return ToCompactAsciiJson(document);
}

bool BucketRecordFromJson(const std::string& text, TBucketRecord& record) {
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    try {
        // The record is reset first, so a member the text lacks takes its default rather than the
        // caller's old value. After a false return the record may hold part of the text.
        record = TBucketRecord();
        (void)ParseIso8601Utc(MemberText(document, "CheckedAt"), record.CheckedAt);
        record.Addressing = MemberText(document, "Addressing");
        record.SigningRegion = MemberText(document, "SigningRegion");
        (void)ParseIso8601Utc(MemberText(document, "SweptAt"), record.SweptAt);
        record.RegisteredAs = MemberText(document, "RegisteredAs");
        const auto skew = document.FindMember("ClockSkewSeconds");
        // A skew that is not stored as a 64-bit integer, such as 1.5 or a string, is left unknown
        // rather than rejecting the whole record.
        if (skew != document.MemberEnd() && skew->value.IsInt64()) {
            record.ClockSkewSeconds = skew->value.GetInt64();
        }
        const auto finding = [&](const char* name) {
            return FromName<TFinding>(FindingNames, MemberText(document, name));
        };
        const auto honour = [&](const char* name) {
            return FromName<TConditionHonour>(HonourNames, MemberText(document, name));
        };
        record.Read = finding("Read");
        record.Write = finding("Write");
        record.List = finding("List");
        record.Delete = finding("Delete");
        record.Multipart = finding("Multipart");
        record.Versioning = FromName<TVersioning>(VersioningNames, MemberText(document, "Versioning"));
        record.ListVersions = finding("ListVersions");
        record.DeleteVersions = finding("DeleteVersions");
        record.IfNoneMatchOnPut = honour("IfNoneMatchOnPut");
        record.IfMatchOnPut = honour("IfMatchOnPut");
        record.IfMatchOnDelete = honour("IfMatchOnDelete");
        record.AbortsUnfinishedUploads = finding("AbortsUnfinishedUploads");
        record.PresignedLinks = finding("PresignedLinks");
        record.DropPages = finding("DropPages");
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Unconfigured settings, a missing or unreadable file, text that does not parse, or an exception
// while finding the state folder each give an empty record.
TBucketRecord BucketRecordOf(const TStorageConfig& config) {
    TBucketRecord record;
    std::string text;
    try {
        if (config.IsConfigured() && ReadWholeFile(RecordPath(config), text) && BucketRecordFromJson(text, record)) {
            return record;
        }
    } catch (const std::exception&) {
        // A state folder that cannot be made: nothing was learnt.
    }
    // A fresh record is returned here rather than `record`, which a failed parse may have partly
    // filled.
    return TBucketRecord();
}

namespace {

// A function-local static, created on first use. There is one mutex for every bucket in this
// process, and it does nothing to order writes made by another process.
std::mutex& RecordMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

// Reading, changing and writing under one lock means two threads' changes follow each other, and
// neither overwrites the other with a stale read. The defaulted == compares every field, so a
// change that sets fields to their current values writes nothing. The changed record is returned
// even when the write failed or the settings are not configured.
TBucketRecord UpdateBucketRecord(const TStorageConfig& config, const std::function<void(TBucketRecord&)>& change) {
    std::lock_guard lock(RecordMutex());
    const TBucketRecord before = BucketRecordOf(config);
    TBucketRecord after = before;
    change(after);
    if (!(after == before)) {
        KeepBucketRecord(config, after);
    }
    return after;
}

void KeepBucketRecord(const TStorageConfig& config, const TBucketRecord& record) {
    if (!config.IsConfigured()) {
        return;
    }
    try {
        (void)WriteFileDurably(RecordPath(config), BucketRecordJson(record), 0600);
    } catch (const std::exception&) {
        // Learnt again at the next check or start.
    }
}

} // namespace kestrow
