#pragma once

#include "common/HttpTransport.h"
#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrow {

// The largest text object read into memory by default: a manifest listing
// tens of thousands of files fits, a hostile object does not.
inline constexpr int64_t MaxTextObjectBytes = 8 << 20;

struct TObjectStamp;

// What one object request works on, beyond the settings.
struct TObjectRequest {
    std::string Key;
    std::filesystem::path LocalFile;   // the body's source (put) or destination (get)
    int64_t MaxBytes = -1;             // get: a larger object is refused, before and while it arrives
    THttpObserver* Observer = nullptr; // sees the body's bytes, may cancel
    std::string PayloadSha256;         // put over plain HTTP: the body's SHA-256 when already known
    // put file: kept with the object as x-amz-meta-<name>; names in lower
    // case, values plain printable ASCII.
    std::vector<std::pair<std::string, std::string>> Metadata;
    // put: the body is checked end to end by whoever reads it (an archive,
    // against the MD5 in its signed manifest), so it goes as UNSIGNED-PAYLOAD
    // over plain HTTP too, without being hashed first.
    bool PayloadCheckedByReader = false;
    // get: the local file's bytes are the object's first ones; ask for the
    // rest only, and keep what arrived when the transfer is cut off.
    bool Resume = false;
    std::string* ETag = nullptr; // get: receives the object's ETag (quotes removed)
    // get: true when the object itself is not there (NoSuchKey), as opposed
    // to a bucket that is not there or any other failure.
    bool* Missing = nullptr;
    // read text: receives what the answer tells of the object and of the
    // server's clock.
    TObjectStamp* Stamp = nullptr;
    // put text: asked before each attempt, the first and every retry; false
    // stops the put, which then fails with empty error text.
    std::function<bool()> StillWanted;
    // text read: the ETag of the copy at hand (quotes removed), sent as
    // If-None-Match; an answer 304 sets NotModified and gives no text.
    std::string IfNoneMatch;
    bool* NotModified = nullptr;
};

// The user's words for an object refused for being larger than the limit.
std::string ObjectTooLargeText(const std::string& key, int64_t limit);

// The six operations on the bucket. Each makes one signed S3 request, never
// throws for a failed request, and gives "HTTP <code>: <reason>" or the
// transport's message as error text.

// Lists at most one key; success on 2xx.
[[nodiscard]] bool StorageListObjects(const TStorageConfig& config, std::string& errorText);

// The object as strict UTF-8 text; false with empty text for any failure,
// an object over MaxTextObjectBytes included.
[[nodiscard]] bool StorageGetText(const TStorageConfig& config, const std::string& key, std::string& text);

// The object's UTF-8 bytes; success on 200.
[[nodiscard]] bool StoragePutText(const TStorageConfig& config, const std::string& key, const std::string& text,
                                  std::string& errorText);
[[nodiscard]] bool StoragePutText(const TStorageConfig& config, const TObjectRequest& request, const std::string& text,
                                  std::string& errorText);

// A write that must not replace what another party wrote meanwhile.
struct TPutCondition {
    bool IfAbsent = false; // sent as If-None-Match: *: only where no object stands
    std::string IfMatch;   // sent as If-Match: only while the object has this ETag
};

enum class TPutOutcome {
    puWritten,
    puRefused, // 412: the condition did not hold (a retry of a write that landed gets it too)
    puFailed,  // with the error text
};

// The text under the condition. A server that ignores the headers writes it
// anyway (puWritten): callers read back what stands.
[[nodiscard]] TPutOutcome StoragePutText(const TStorageConfig& config, const std::string& key, const std::string& text,
                                         const TPutCondition& condition, std::string& errorText);
[[nodiscard]] TPutOutcome StoragePutText(const TStorageConfig& config, const TObjectRequest& request,
                                         const std::string& text, const TPutCondition& condition,
                                         std::string& errorText);

// Streams the local file as the object's body; success on 200. A file that
// cannot be read fails with the file system's message and sends nothing.
[[nodiscard]] bool StoragePutFile(const TStorageConfig& config, const std::string& key,
                                  const std::filesystem::path& localFile, std::string& errorText);
[[nodiscard]] bool StoragePutFile(const TStorageConfig& config, const TObjectRequest& request, std::string& errorText);

// Streams the object into the local file (created first, replacing any); on
// failure the file is deleted. Success on 200. A transfer cut off is taken up
// where it stopped (a range request) when tried again; with Resume, from the
// end of the existing file, which then stays after a cut-off that the tries
// did not mend.
[[nodiscard]] bool StorageGetFile(const TStorageConfig& config, const std::string& key,
                                  const std::filesystem::path& localFile, std::string& errorText);
[[nodiscard]] bool StorageGetFile(const TStorageConfig& config, const TObjectRequest& request, std::string& errorText);

// Bytes of an object: the last `count` ones (a suffix range), or with
// `offset` given, those from it up to the end (count 0) or the `count` ones
// from it; request.MaxBytes caps the
// answer held in memory. True with the bytes, the offset of the first of them
// (servers do not all read a suffix range alike) and the object's size. `whole`
// tells that the server ignored the range and sent the whole object: its
// bytes then, or false when they were over the cap.
[[nodiscard]] bool StorageGetBytes(const TStorageConfig& config, const TObjectRequest& request, uint64_t count,
                                   int64_t offset, std::string& bytes, uint64_t& firstByte, uint64_t& objectSize,
                                   bool& whole, std::string& errorText);

// Success on 204 only.
[[nodiscard]] bool StorageDeleteObject(const TStorageConfig& config, const std::string& key, std::string& errorText);

// A delete that must not take an object other than the one meant.
struct TDeleteRequest {
    std::string Key;
    // The ETag the object must still have (sent as If-Match): a server that
    // honours it keeps a changed object and answers 412.
    std::string IfMatch;
    // Asked before each attempt, the first and every retry: false keeps the
    // object. Where a server ignores If-Match, this is the check.
    std::function<bool()> StillWanted;
    THttpObserver* Observer = nullptr; // may cancel
};

enum class TDeleteOutcome {
    dlDeleted, // gone: deleted now, or already (404)
    dlKept,    // it changed (412), or was no longer wanted
    dlFailed,  // with the error text
};

[[nodiscard]] TDeleteOutcome StorageDeleteObject(const TStorageConfig& config, const TDeleteRequest& request,
                                                 std::string& errorText);

// What a HEAD request tells of an object.
struct TObjectStamp {
    bool Exists = false;
    uint64_t Size = 0;
    std::string ETag;                     // quotes removed
    std::optional<TUtcTime> LastModified; // by the server's clock, when it said
    TUtcTime ServerNow{};                 // the answer's Date, else this computer's clock
    // The object's x-amz-meta-* headers, names without the prefix.
    std::map<std::string, std::string> Metadata;
};

// True with the stamp (Exists false for a 404); false with the error text.
[[nodiscard]] bool StorageHeadObject(const TStorageConfig& config, const std::string& key, TObjectStamp& stamp,
                                     std::string& errorText);

// What a text read found, for the callers that must tell a missing object
// from a failed read (the device registry).
enum class TTextReadOutcome { trRead, trMissing, trNotText, trFailed };

// Like StorageGetText, but says why it failed: trMissing for a 404 answer,
// trNotText for an object whose bytes are not UTF-8, trFailed with an error
// text for every other failure (transport, other status, over MaxBytes,
// which defaults to MaxTextObjectBytes here).
[[nodiscard]] TTextReadOutcome StorageReadText(const TStorageConfig& config, const std::string& key, std::string& text,
                                               std::string& errorText);
// With etag given, it receives the object's ETag (quotes removed) when read.
[[nodiscard]] TTextReadOutcome StorageReadText(const TStorageConfig& config, const TObjectRequest& request,
                                               std::string& text, std::string& errorText, std::string* etag = nullptr);

} // namespace kestrow
