/*
 * Stores the record of a placing under way as fields ended by NUL and reads it back, in the
 * current form or the earlier one. The writer puts nine fields first: header, mode, four owner
 * fields, root, file count and byte count. Each entry then adds its part, final and aside names
 * and one stamp packing device, inode and, for a tree, its kind and contents. The reader splits on
 * NUL, picks the form by header and field count, and unpacks each stamp. Removal runs step hooks
 * around the unlink and flushes the record's folder.
 */
#include "bundle/PlacingRecord.h"

#include "common/FileBytes.h"
#include "common/StepHook.h"
#include "common/TempFolder.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

const char* const RecordName = "placing.record";
const char* const RecordHeader = "kestrow-placing-2";
// Written by earlier versions: no inodes, no roll-back mark, no trees.
const char* const EarlierRecordHeader = "kestrow-placing-1";

// Empty or unparsable text gives 0, so a damaged number reads as "not known" (an inode of 0)
// instead of throwing out of the read.
uint64_t NumberOf(const std::string& text) {
    try {
        return text.empty() ? 0 : std::stoull(text);
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

// The current state folder's record comes first; the earlier folder is added only when
// EarlierStateFolder gives a non-empty path.
std::vector<fs::path> PlacingRecordPaths() {
    std::vector<fs::path> paths{UserStateFolder() / RecordName};
    if (const fs::path earlier = EarlierStateFolder(); !earlier.empty()) {
        paths.push_back(earlier / RecordName);
    }
    return paths;
}

// Fields end with NUL, which no path or key holds.
void WritePlacingRecord(const TPlacingRecord& record) {
    std::string text;
    auto field = [&text](const std::string& value) {
        text += value;
        text += '\0';
    };
    for (const std::string& value :
         {std::string(RecordHeader), std::string(record.RollingBack ? "rolling-back" : "placing"),
          record.Owner.PeerKeyName, record.Owner.ManifestId, record.Owner.ObjectKey, record.Owner.ArchiveETag,
          record.Root.string(), std::to_string(record.Files), std::to_string(record.Bytes)}) {
        field(value);
    }
    for (const TPlacingEntry& entry : record.Entries) {
        field(entry.Part);
        field(entry.Final);
        field(entry.Aside);
        // Example: device 2049, inode 77, a staged tree holding folder 80 and file 81 with time
        // 5000 gives "2049:77:tree:80,81/5000"; a folder item has no "/time" since its FileTime is
        // -1.
        std::string stamp = std::to_string(entry.Device) + ":" + std::to_string(entry.Inode);
        if (entry.Tree) {
            stamp += entry.Merge ? ":merge:" : ":tree:";
            for (size_t i = 0; i < entry.Contents.size(); ++i) {
                const TTreeItem& item = entry.Contents[i];
                stamp += (i ? "," : "") + std::to_string(item.Inode) +
                         (item.FileTime >= 0 ? "/" + std::to_string(item.FileTime) : std::string());
            }
        }
        field(stamp);
    }
    // Mode 0600 leaves the record to its owner; a non-zero error becomes a thrown file error
    // naming the path.
    if (const int error = WriteFileDurably(record.Path, text, 0600); error != 0) {
        ThrowFileError("Cannot write", record.Path, error);
    }
}

bool ReadPlacingRecord(const fs::path& path, TPlacingRecord& record) {
    std::string text;
    if (!ReadWholeFile(path, text)) {
        return false;
    }
    std::vector<std::string> fields;
    // Only fields ended by NUL are kept; any bytes after the last NUL are dropped.
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        fields.push_back(text.substr(start, end - start));
    }
    record.Path = path;
    // Earlier form: header, four owner fields, root, then groups of three; 12 fields give 2
    // entries with inode 0, Bytes 0 and no roll-back mark.
    if (fields.size() >= 6 && fields[0] == EarlierRecordHeader && (fields.size() - 6) % 3 == 0) {
        record.Owner = {fields[1], fields[2], fields[3], fields[4]};
        record.Root = fields[5];
        for (size_t i = 6; i + 2 < fields.size(); i += 3) {
            TPlacingEntry entry;
            entry.Part = fields[i];
            entry.Final = fields[i + 1];
            entry.Aside = fields[i + 2];
            record.Entries.push_back(std::move(entry));
        }
        record.Files = static_cast<int64_t>(record.Entries.size());
        return true;
    }
    // Current form needs nine leading fields and whole groups of four: 17 fields give 2 entries,
    // 15 are refused.
    if (fields.size() < 9 || fields[0] != RecordHeader || (fields.size() - 9) % 4 != 0) {
        return false;
    }
    // Any mode text other than "rolling-back" reads as a placing going forward.
    record.RollingBack = fields[1] == "rolling-back";
    record.Owner = {fields[2], fields[3], fields[4], fields[5]};
    record.Root = fields[6];
    record.Files = static_cast<int64_t>(NumberOf(fields[7]));
    record.Bytes = static_cast<int64_t>(NumberOf(fields[8]));
    for (size_t i = 9; i + 3 < fields.size(); i += 4) {
        TPlacingEntry entry;
        entry.Part = fields[i];
        entry.Final = fields[i + 1];
        entry.Aside = fields[i + 2];
        const std::string& stamp = fields[i + 3];
        const size_t colon = stamp.find(':');
        // With no first colon the search for a second is skipped; the device then takes the whole
        // stamp and the inode stays 0.
        const size_t second = colon == std::string::npos ? colon : stamp.find(':', colon + 1);
        entry.Device = NumberOf(stamp.substr(0, colon));
        entry.Inode = colon == std::string::npos ? 0 : NumberOf(stamp.substr(colon + 1, second - colon - 1));
        // "device:inode", then for a tree "tree" or "merge" and its contents.
        const size_t third = second == std::string::npos ? second : stamp.find(':', second + 1);
        const std::string kind =
            second == std::string::npos ? std::string() : stamp.substr(second + 1, third - second - 1);
        // A missing or unknown kind leaves the entry a plain file, neither tree nor merge.
        entry.Tree = kind == "tree" || kind == "merge";
        entry.Merge = kind == "merge";
        // Contents start after the third colon; with none the loop starts at the end and adds
        // nothing.
        for (size_t start = third == std::string::npos ? stamp.size() : third + 1; start < stamp.size();) {
            // The last item has no comma after it, so the end of the stamp bounds it.
            const size_t comma = std::min(stamp.find(',', start), stamp.size());
            // "inode" for a folder, "inode/time" for a file.
            const std::string item = stamp.substr(start, comma - start);
            const size_t slash = item.find('/');
            entry.Contents.push_back(
                {NumberOf(item.substr(0, slash)),
                 slash == std::string::npos ? -1 : static_cast<int64_t>(NumberOf(item.substr(slash + 1)))});
            start = comma + 1;
        }
        record.Entries.push_back(std::move(entry));
    }
    return true;
}

void RemovePlacingRecord(const fs::path& path) {
    const std::string subject = path.filename().string();
    // A no-space verdict from the hook before the unlink throws ENOSPC, as a failed removal would.
    if (PassStep("unlink", subject, TStepMoment::smBefore) == TStepVerdict::svNoSpace) {
        ThrowFileError("Cannot remove", path, ENOSPC);
    }
    ::unlink(path.c_str());
    (void)SyncFolder(path.parent_path());
    (void)PassStep("unlink", subject, TStepMoment::smAfter);
}

} // namespace kestrow
