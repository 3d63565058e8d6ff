#pragma once

#include "common/UtcTime.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// The bundle's two objects live under the sender's key name.
std::string UploadObjectKey(const std::string& keyName);
std::string ManifestObjectKey(const std::string& keyName);

// A fresh key for the archive of a new bundle, never written before and never
// written again: "<keyName>_upload-<12 lower-case hex digits>.zip". The
// manifest names it in "ObjectKey". Used for the lanes of an inbox, whose
// place already says whom the bundle is for and which send it is.
std::string NewArchiveObjectKey(const std::string& keyName);

// The archive key of a bundle sent under the sender's key name: a plain file
// name that says which send it is and whom it is for,
// "<keyName>_upload-<16 hex digits: the send's sequence>-<target's key name>.zip",
// or, for a bundle sent while no other computer was registered (it is for
// the first to join), "<keyName>_upload-<16 hex digits>.zip".
std::string NewArchiveObjectKey(const std::string& keyName, uint64_t sequence, const std::string& targetKeyName);

// What every archive key of the key name begins with: "<keyName>_upload".
std::string ArchiveKeyPrefix(const std::string& keyName);

// What an archive key of a key name tells of its bundle. Keys written by an
// earlier version or by another program (the fixed UploadObjectKey, or 12 hex
// digits) tell nothing.
struct TArchiveKeyParts {
    std::optional<uint64_t> Sequence;
    std::string TargetKeyName; // empty: no computer named
};

// The parts of an archive key of that key name and no other (any of the forms
// above); nothing for anything else.
std::optional<TArchiveKeyParts> ArchiveKeyPartsOf(const std::string& keyName, const std::string& key);

// True for an archive key of that key name and no other.
bool IsArchiveKeyOf(const std::string& keyName, const std::string& key);

// Whether the text is a key name: A-Z a-z 0-9 - _, and not empty.
bool IsKeyNameText(const std::string& text);

// One element of a manifest's "Files": what was packed, as a record of the send.
struct TFileListEntry {
    std::string Path; // as handed in, or the folder as handed in joined with the path inside it
    TUtcTime Date;    // last modification, UTC
    int64_t Size = 0;
    bool operator==(const TFileListEntry&) const = default;
};

using TFileList = std::vector<TFileListEntry>;

// The manifest text: compact ASCII JSON with ObjectKey, Md5, UploadedAt, Files.
std::string BuildManifest(const std::string& objectKey, const std::string& md5Hex, TFileList fileList,
                          TUtcTime uploadedAt = UtcNow());

// What the readers take from a manifest. A text member that is absent or null
// reads as empty text; one of another type reads as nothing (nullopt). Text
// that is not JSON, or JSON that is not an object, gives IsObject false and
// every member empty.
struct TManifestView {
    bool IsObject = false;
    std::optional<std::string> ObjectKey = std::string();
    std::optional<std::string> Md5 = std::string();
    std::optional<std::string> UploadedAt = std::string();
    bool HasFileList = false;       // "Files" is an array
    size_t FileCount = 0;           // its elements
    std::vector<std::string> Paths; // "Path" of the elements, up to the first one that cannot be read
};

// Parses the text without recursion, so that no nesting can exhaust the stack.
TManifestView ReadManifest(const std::string& text);

} // namespace kestrow
