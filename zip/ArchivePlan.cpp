#include "zip/ArchivePlan.h"

#include "common/FileNames.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "zip/PartFiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unordered_map>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

constexpr uLong MadeByUnix = 3;
constexpr uLong FlagEncrypted = 1u << 0;
constexpr uLong FlagDataDescriptor = 1u << 3;
constexpr int MethodStored = 0;
constexpr int MethodDeflate = 8;
constexpr uint64_t LocalHeaderSize = 30;
constexpr mode_t DefaultFileMode = 0644;

[[noreturn]] void ThrowDamaged(const std::string& what, int code) {
    throw std::runtime_error("Damaged archive: " + what + " (error " + std::to_string(code) + ")");
}

// The DOS date and time of an entry are local time.
time_t FromDosDateTime(uLong dos) {
    struct tm local {};
    local.tm_year = static_cast<int>((dos >> 25) & 0x7F) + 80;
    local.tm_mon = static_cast<int>((dos >> 21) & 0x0F) - 1;
    local.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
    local.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
    local.tm_min = static_cast<int>((dos >> 5) & 0x3F);
    local.tm_sec = static_cast<int>(dos & 0x1F) * 2;
    local.tm_isdst = -1;
    return ::mktime(&local);
}

// The sizes that a ZIP64 extra field holds for the ones marked 0xFFFFFFFF,
// in the order the zip format gives them.
void ReadZip64Sizes(const std::vector<unsigned char>& extra, size_t length, uint64_t& uncompressed,
                    uint64_t& compressed) {
    constexpr uint64_t Marked = 0xFFFFFFFFu;
    auto read16 = [&](size_t at) { return static_cast<size_t>(extra[at] | (extra[at + 1] << 8)); };
    auto read64 = [&](size_t at) {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | extra[at + static_cast<size_t>(i)];
        }
        return value;
    };
    for (size_t at = 0; at + 4 <= length;) {
        const size_t id = read16(at);
        const size_t size = read16(at + 2);
        const size_t end = std::min(length, at + 4 + size);
        if (id == 0x0001) {
            size_t field = at + 4;
            for (uint64_t* value : {&uncompressed, &compressed}) {
                if (*value == Marked && field + 8 <= end) {
                    *value = read64(field);
                    field += 8;
                }
            }
            return;
        }
        at = end;
    }
}

// Where an entry's bytes lie in the archive file: from its local header to
// the end of its data (and data descriptor).
struct TSpan {
    uint64_t HeaderStart = 0;
    uint64_t End = 0;
    std::string Name;
};

std::string Refused(const char* key, std::initializer_list<std::string> values) {
    return FillText(TranslateKey(key), values);
}

// A name that a receive's own hidden part files take: such a file would be
// swept away as left over, or taken for one.
bool HasPartFileName(const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        if (IsPartFileName(name.substr(start, end - start))) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Every folder that a name implies: "a/b/c.txt" implies "a" and "a/b".
void AddParentFolders(const std::string& name, std::set<std::string>& folders) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        folders.insert(name.substr(0, slash));
    }
}

} // namespace

bool PlanArchive(unzFile archive, TArchivePlan& plan, std::string& refusal) {
    plan = TArchivePlan();
    refusal.clear();
    std::unordered_map<std::string, size_t> byName;
    std::vector<TPlannedFile> files;
    std::vector<char> nameBuffer(65536);
    std::vector<unsigned char> extraBuffer(65536);
    for (int rc = unzGoToFirstFile(archive); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(archive)) {
        if (rc != UNZ_OK) {
            ThrowDamaged("cannot read the list of entries", rc);
        }
        unz_file_info64 info{};
        rc = unzGetCurrentFileInfo64(archive, &info, nameBuffer.data(), nameBuffer.size(), extraBuffer.data(),
                                     extraBuffer.size(), nullptr, 0);
        if (rc != UNZ_OK) {
            ThrowDamaged("cannot read an entry", rc);
        }
        uint64_t uncompressedSize = info.uncompressed_size;
        uint64_t compressedSize = info.compressed_size;
        ReadZip64Sizes(extraBuffer, std::min<size_t>(info.size_file_extra, extraBuffer.size()), uncompressedSize,
                       compressedSize);
        const std::string name(nameBuffer.data(), std::min<size_t>(info.size_filename, nameBuffer.size()));
        if (!IsSafeEntryName(name)) {
            refusal = "Archive refusee : l'entree \"" + name + "\" sortirait du dossier de destination";
            return false;
        }
        if (HasPartFileName(name)) {
            refusal = Refused("MsgRefusNomReserve", {name});
            return false;
        }
        const bool madeByUnix = (info.version >> 8) == MadeByUnix;
        const auto unixMode = static_cast<mode_t>(info.external_fa >> 16);
        const mode_t type = madeByUnix ? (unixMode & S_IFMT) : 0;
        const bool isFolder = type == S_IFDIR || name.back() == '/';
        if (!isFolder && type != 0 && type != S_IFREG) {
            refusal =
                "Archive refusee : l'entree \"" + name + "\" n'est pas un fichier ordinaire (lien ou fichier special)";
            return false;
        }
        if (info.flag & FlagEncrypted) {
            refusal = Refused("MsgRefusChiffre", {name});
            return false;
        }
        if (info.compression_method != MethodStored && info.compression_method != MethodDeflate) {
            refusal = Refused("MsgRefusMethode", {name, std::to_string(info.compression_method)});
            return false;
        }
        TEntryPlace place;
        place.Name = name;
        if (unzGetFilePos64(archive, &place.Position) != UNZ_OK) {
            ThrowDamaged("cannot locate an entry", UNZ_BADZIPFILE);
        }
        place.CompressedSize = compressedSize;
        place.DataDescriptor = (info.flag & FlagDataDescriptor) != 0;
        plan.Places.push_back(place);

        if (isFolder) {
            plan.Folders.push_back(name);
            continue;
        }
        TPlannedFile file;
        file.Position = place.Position;
        file.Place = plan.Places.size() - 1;
        file.Name = name;
        file.Method = static_cast<int>(info.compression_method);
        file.CompressedSize = compressedSize;
        file.Size = uncompressedSize;
        file.Crc = static_cast<uint32_t>(info.crc);
        file.Mode = madeByUnix && (unixMode & 0777) != 0 ? (unixMode & 0777) : DefaultFileMode;
        file.ModifiedAt = FromDosDateTime(info.dosDate);
        // Of two entries with one name, the later one would overwrite the
        // earlier: only the later one is written.
        auto [it, inserted] = byName.emplace(name, files.size());
        if (!inserted) {
            files[it->second].Name.clear();
            it->second = files.size();
        }
        files.push_back(std::move(file));
    }

    std::set<std::string> impliedFolders;
    for (const TPlannedFile& file : files) {
        if (!file.Name.empty()) {
            AddParentFolders(file.Name, impliedFolders);
        }
    }
    for (const std::string& folder : plan.Folders) {
        AddParentFolders(folder, impliedFolders);
    }
    for (TPlannedFile& file : files) {
        if (file.Name.empty()) {
            continue;
        }
        if (impliedFolders.count(file.Name)) {
            refusal = Refused("MsgRefusCollision", {file.Name});
            return false;
        }
        plan.TotalBytes = SaturatingAdd(plan.TotalBytes, file.Size);
        plan.Files.push_back(std::move(file));
    }
    return true;
}

bool CheckEntriesApart(unzFile archive, const TArchivePlan& plan, std::string& refusal) {
    refusal.clear();
    std::vector<TSpan> spans;
    spans.reserve(plan.Places.size());
    for (const TEntryPlace& place : plan.Places) {
        // The data's place comes from the entry's local header, which the
        // central directory only points to.
        ZPOS64_T dataStart = place.DataStart;
        if (dataStart == 0) {
            unz64_file_pos position = place.Position;
            int method = 0;
            int level = 0;
            if (unzGoToFilePos64(archive, &position) != UNZ_OK ||
                unzOpenCurrentFile2(archive, &method, &level, 1) != UNZ_OK) {
                ThrowDamaged("the header of " + place.Name + " does not match its entry", UNZ_BADZIPFILE);
            }
            dataStart = unzGetCurrentFileZStreamPos64(archive);
            unzCloseCurrentFile(archive);
        }
        if (dataStart < LocalHeaderSize + place.Name.size()) {
            ThrowDamaged("an entry's header lies outside the archive", UNZ_BADZIPFILE);
        }
        TSpan span;
        span.HeaderStart = dataStart - LocalHeaderSize - place.Name.size();
        span.End = dataStart + place.CompressedSize + (place.DataDescriptor ? 12 : 0);
        span.Name = place.Name;
        spans.push_back(std::move(span));
    }
    std::sort(spans.begin(), spans.end(), [](const TSpan& a, const TSpan& b) { return a.HeaderStart < b.HeaderStart; });
    for (size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].HeaderStart < spans[i - 1].End) {
            refusal = Refused("MsgRefusChevauchement", {spans[i - 1].Name, spans[i].Name});
            return false;
        }
    }
    return true;
}

namespace {

// What stands at a path: nothing, a folder, or something else (a file, a
// link, a special file).
enum class TStanding { stNothing, stFolder, stOther };

TStanding StandingAt(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return TStanding::stNothing;
        }
        throw fs::filesystem_error("Cannot look at", path, std::error_code(errno, std::generic_category()));
    }
    return S_ISDIR(info.st_mode) ? TStanding::stFolder : TStanding::stOther;
}

// Free bytes for an unprivileged user on the file system that holds the
// path, or on the nearest folder above it that exists, and which file system
// that is.
uint64_t FreeBytesAt(fs::path path, dev_t* device = nullptr, uint64_t* capacity = nullptr) {
    for (;;) {
        struct statvfs info {};
        struct stat where {};
        if (::statvfs(path.c_str(), &info) == 0 && ::stat(path.c_str(), &where) == 0) {
            if (device) {
                *device = where.st_dev;
            }
            if (capacity) {
                *capacity = static_cast<uint64_t>(info.f_blocks) * static_cast<uint64_t>(info.f_frsize);
            }
            return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
        }
        if (errno != ENOENT || !path.has_parent_path() || path.parent_path() == path) {
            throw fs::filesystem_error("Cannot read the free space of", path,
                                       std::error_code(errno, std::generic_category()));
        }
        path = path.parent_path();
    }
}

// What stands at the folders on the way to the names, below the target,
// each looked at once: a bundle of many files in few folders costs one look
// per folder.
class TFoldersOnTheWay {
public:
    explicit TFoldersOnTheWay(fs::path target) : FTarget(std::move(target)) {}

    // True when every folder on the way to the name is absent or a real
    // folder; `reachable` tells whether they all exist, so that something
    // may stand at the name itself.
    bool AreFolders(const std::string& name, bool& reachable) {
        reachable = true;
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            const std::string folder = name.substr(0, slash);
            auto it = FSeen.find(folder);
            if (it == FSeen.end()) {
                it = FSeen.emplace(folder, StandingAt(FTarget / folder)).first;
            }
            if (it->second == TStanding::stNothing) {
                reachable = false;
                return true; // nothing further down can exist
            }
            if (it->second == TStanding::stOther) {
                return false;
            }
        }
        return true;
    }

private:
    fs::path FTarget;
    std::unordered_map<std::string, TStanding> FSeen;
};

} // namespace

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

bool CheckPlanAgainstTarget(const TArchivePlan& plan, const fs::path& target, std::string& refusal,
                            const std::vector<TSpaceNeed>& alsoNeeded, bool* lacksSpace) {
    refusal.clear();
    if (lacksSpace) {
        *lacksSpace = false;
    }
    // What each file system must hold, summed where several needs share one.
    struct TDeviceNeed {
        fs::path Where;
        uint64_t Available = 0;
        uint64_t Capacity = 0;
        uint64_t Bytes = 0;
    };
    std::vector<std::pair<dev_t, TDeviceNeed>> devices;
    auto need = [&](const fs::path& where, uint64_t bytes) {
        dev_t device = 0;
        uint64_t capacity = 0;
        const uint64_t available = FreeBytesAt(where, &device, &capacity);
        for (auto& [known, sum] : devices) {
            if (known == device) {
                sum.Bytes = SaturatingAdd(sum.Bytes, bytes);
                return;
            }
        }
        devices.push_back({device, TDeviceNeed{where, available, capacity, bytes}});
    };
    need(target, plan.TotalBytes);
    for (const TSpaceNeed& other : alsoNeeded) {
        need(other.Where, other.Bytes);
    }
    for (const auto& [device, sum] : devices) {
        if (SaturatingAdd(sum.Bytes, FreeSpaceMargin) > sum.Available) {
            // What the disk could hold once room is made is a matter of this
            // computer, not of the bundle, and is said so.
            const bool full = lacksSpace && SaturatingAdd(sum.Bytes, FreeSpaceMargin) <= sum.Capacity;
            // The margin is said, or a bundle smaller than the free space reads as refused for no reason.
            refusal = Refused(full ? "MsgDisquePlein" : "MsgRefusPlace",
                              {FormatByteSize(static_cast<int64_t>(std::min<uint64_t>(sum.Bytes, INT64_MAX))),
                               FillText(TranslateKey("MsgTailleMio"), {std::to_string(FreeSpaceMargin >> 20)}),
                               FormatByteSize(static_cast<int64_t>(std::min<uint64_t>(sum.Available, INT64_MAX))),
                               sum.Where.string()});
            if (lacksSpace) {
                *lacksSpace = full;
            }
            return false;
        }
    }
    if (StandingAt(target) == TStanding::stNothing) {
        return true;
    }
    TFoldersOnTheWay onTheWay(target);
    bool reachable = true;
    for (const TPlannedFile& file : plan.Files) {
        if (!onTheWay.AreFolders(file.Name, reachable) ||
            (reachable && StandingAt(target / file.Name) == TStanding::stFolder)) {
            refusal = Refused("MsgRefusCollision", {file.Name});
            return false;
        }
    }
    for (const std::string& folder : plan.Folders) {
        const std::string name = folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
        if (!onTheWay.AreFolders(name, reachable) || (reachable && StandingAt(target / name) == TStanding::stOther)) {
            refusal = Refused("MsgRefusCollision", {name});
            return false;
        }
    }
    return true;
}

} // namespace kestrow
