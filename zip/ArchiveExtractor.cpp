#include "zip/ArchiveExtractor.h"

#include "common/FileBytes.h"
#include "common/ScopeGuard.h"
#include "common/StepHook.h"
#include "common/ThreadPriority.h"
#include "zip/ArchivePlan.h"
#include "zip/ArchiveSource.h"
#include "zip/EntryDecoder.h"
#include "zip/PartFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// Folder descriptors an unpacking keeps open at most.
constexpr size_t MaxFolderDescriptors = 256;
// The bytes of a run of files that one thread unpacks in turn: small files of
// a folder go together, large ones each alone.
constexpr uint64_t RunBytes = 4 << 20;

// The process's umask, read without changing it (umask() would, for every
// thread at once).
unsigned CurrentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    return 022u;
}

// The folders an extraction creates, removed again (when empty) unless it
// succeeds, so that a refused or cancelled bundle leaves the target as it was.
class TCreatedFolders {
public:
    ~TCreatedFolders() {
        if (FKeep) {
            return;
        }
        for (auto it = FCreated.rbegin(); it != FCreated.rend(); ++it) {
            ::rmdir(it->c_str());
        }
    }
    void Make(const fs::path& folder) {
        std::vector<fs::path> missing;
        for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p)); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) {
                break;
            }
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
                ThrowFileError("Cannot create the folder", *it, errno);
            }
            FCreated.push_back(*it);
        }
    }
    void Keep() { FKeep = true; }

private:
    std::vector<fs::path> FCreated;
    bool FKeep = false;
};

// A file this large starts going to disk as soon as it is written, so that
// the flush before the renames finds little left to do; smaller ones wait
// for that one flush of the whole file system.
constexpr uint64_t EarlyWritebackSize = 1 << 20;

// The file a part is: what its final name holds once it is placed.
struct TPartStamp {
    uint64_t Device = 0;
    uint64_t Inode = 0;
};

// Where a part file is made: its folder's descriptor (or AT_FDCWD) and the
// name to use with it.
struct TPartPlace {
    int Folder = AT_FDCWD;
    std::string Name;
};

// Writes one entry to a hidden part file beside its final place, checks its
// size and CRC, and sets its time and mode; the caller flushes it to disk
// before it is renamed into place. minizip finds the entry's data after its
// local header; the data is then read raw, in large pieces, and decoded here,
// so that sizes past 4 GiB, which the system's minizip misreads, are decoded
// whole.
void ExtractToPart(TArchiveReader& archive, const TPlannedFile& file, TEntryPlace& entry, const TPartPlace& place,
                   const std::string& partPath, unsigned umask, TEntryDecoder& decoder, TArchiveProgress* progress,
                   const std::function<void(int64_t, int64_t)>& written, TPartStamp& stamp) {
    if (PassStep("write", file.Name, TStepMoment::smBefore) == TStepVerdict::svNoSpace) {
        ThrowFileError("Cannot create", partPath, ENOSPC);
    }
    unz64_file_pos position = file.Position;
    int method = 0;
    int level = 0;
    if (unzGoToFilePos64(archive.get(), &position) != UNZ_OK ||
        unzOpenCurrentFile2(archive.get(), &method, &level, 1) != UNZ_OK) {
        throw std::runtime_error("Cannot extract " + file.Name + ": damaged archive");
    }
    uint64_t at = unzGetCurrentFileZStreamPos64(archive.get());
    unzCloseCurrentFile(archive.get());
    entry.DataStart = at;
    // Made with its final permission bits (the umask is in them already), so
    // that no second call sets them.
    const int fd = ::openat(place.Folder, place.Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            ReceivedFileMode(file.Mode, umask));
    if (fd < 0) {
        ThrowFileError("Cannot create", partPath, errno);
    }
    TScopeGuard closeFile([fd] { ::close(fd); });
    auto read = [&](unsigned char* buffer, size_t size) {
        if (progress) {
            progress->ThrowIfCancelled();
        }
        const size_t n = archive.ReadAt(at, buffer, size);
        if (n == 0) {
            throw std::runtime_error("Cannot extract " + file.Name + ": damaged data (the archive ends)");
        }
        at += n;
        return n;
    };
    auto write = [&](const unsigned char* data, size_t size) {
        if (const int error = WriteAllBytes(fd, reinterpret_cast<const char*>(data), size); error != 0) {
            ThrowFileError("Cannot write", partPath, error);
        }
        written(static_cast<int64_t>(size), 0);
    };
    decoder.Decode(file, read, write);
    const struct timespec times[2] = {{0, UTIME_NOW}, {file.ModifiedAt, 0}};
    if (::futimens(fd, times) != 0) {
        ThrowFileError("Cannot set the modification time of", partPath, errno);
    }
    if (file.Size >= EarlyWritebackSize) {
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // The placing knows its file by these: placed is when the final name holds them.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ThrowFileError("Cannot write", partPath, errno);
    }
    stamp = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    closeFile.Dismiss();
    if (::close(fd) != 0) {
        ThrowFileError("Cannot write", partPath, errno);
    }
    written(0, 1);
}

// While the files are written, flushes the target's file system each time
// another FlushStep of bytes has been written, on a thread of its own: the
// disk works while the cores inflate, and the flush before the renames
// finds little left. Small files are not sent one by one (a call per file
// costs more than it saves); a flush of the whole file system takes them
// together.
class TBackgroundFlusher {
public:
    static constexpr int64_t FlushStep = 8 << 20;

    ~TBackgroundFlusher() { Stop(); }

    void Start(const fs::path& folder) {
        FFolder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (FFolder < 0) {
            return;
        }
        FThread = std::thread([this] { Run(); });
    }

    void Written(int64_t bytes) {
        if (bytes == 0 || FFolder < 0) {
            return;
        }
        std::lock_guard lock(FMutex);
        FUnflushed += bytes;
        if (FUnflushed >= FlushStep) {
            FWanted.notify_one();
        }
    }

    void Stop() {
        {
            std::lock_guard lock(FMutex);
            FStopping = true;
        }
        FWanted.notify_one();
        if (FThread.joinable()) {
            FThread.join();
        }
        if (FFolder >= 0) {
            ::close(FFolder);
            FFolder = -1;
        }
    }

private:
    void Run() {
        RunThisThreadInTheBackground();
        std::unique_lock lock(FMutex);
        for (;;) {
            FWanted.wait(lock, [this] { return FStopping || FUnflushed >= FlushStep; });
            if (FStopping) {
                return;
            }
            FUnflushed = 0;
            lock.unlock();
            (void)::syncfs(FFolder); // a failure is the final flush's to report
            lock.lock();
        }
    }

    int FFolder = -1;
    std::thread FThread;
    std::mutex FMutex;
    std::condition_variable FWanted;
    int64_t FUnflushed = 0;
    bool FStopping = false;
};

// Flushes each file system that holds part files (a folder below a mount
// point is on one of its own) once, whole; false when one cannot be.
bool FlushFileSystems(const std::vector<std::string>& parts) {
    std::unordered_set<std::string> folders;
    std::vector<dev_t> flushed;
    for (const std::string& part : parts) {
        const size_t slash = part.rfind('/');
        const std::string folder =
            slash == std::string::npos ? std::string(".") : part.substr(0, std::max<size_t>(slash, 1));
        if (!folders.insert(folder).second) {
            continue;
        }
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        TScopeGuard closeFolder([fd] { ::close(fd); });
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            return false;
        }
        if (std::find(flushed.begin(), flushed.end(), info.st_dev) == flushed.end()) {
            if (::syncfs(fd) != 0) {
                return false;
            }
            flushed.push_back(info.st_dev);
        }
    }
    return true;
}

// Flushes the part files' data to disk: file system by file system where it
// can, else file by file.
void FlushToDisk(const std::vector<std::string>& parts) {
    if (FlushFileSystems(parts)) {
        return;
    }
    for (const std::string& part : parts) {
        const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 || ::fsync(fd) != 0) {
            const int error = errno;
            if (fd >= 0) {
                ::close(fd);
            }
            ThrowFileError("Cannot write", part, error);
        }
        ::close(fd);
    }
}

std::string FirstComponent(const std::string& name) {
    return name.substr(0, name.find('/'));
}

} // namespace

unsigned ReceivedFileMode(unsigned senderBits, unsigned umask) {
    return senderBits & 0777u & ~umask & ~022u;
}

struct TArchiveUnpack::TState {
    TArchiveOpener Open;
    fs::path Target;
    TArchiveProgress* Progress = nullptr;
    TArchivePlan Plan;
    TCreatedFolders Created;
    std::unique_ptr<TPartFileJournal> Journal;
    std::vector<std::string> Parts;
    std::vector<TPartPlace> PartPlaces;
    std::vector<TPartStamp> PartStamps;
    // The hidden folder where the folders that the target does not hold yet
    // are built whole (empty: none); each such folder (the highest missing one
    // on its way, by its name in the archive) and where it is built.
    fs::path Staging;
    std::map<std::string, fs::path> Staged;
    std::vector<int> FolderFds; // one per folder that receives files, while they are written
    size_t Renamed = 0;
    bool Started = false;

    // The runs of files that a thread takes at once, by the index of each
    // run's first file (and the count of files last): see Start.
    std::vector<size_t> RunStarts;
    std::atomic<size_t> NextRun{0};
    std::atomic<bool> Failed{false};
    // What was written, told to the progress once asked (a receive shows its
    // download until the download ends).
    std::mutex ProgressMutex;
    bool Reporting = false;
    int64_t BytesDone = 0;
    int64_t FilesDone = 0;

    void Written(int64_t bytes, int64_t files) {
        {
            std::lock_guard lock(ProgressMutex);
            BytesDone += bytes;
            FilesDone += files;
            if (Reporting && Progress) {
                Progress->AddBytes(bytes);
                Progress->AddFiles(files);
            }
        }
        Flusher.Written(bytes);
    }
    TBackgroundFlusher Flusher;
    std::mutex ErrorMutex;
    std::exception_ptr FirstError;
    std::vector<std::thread> Threads;

    // The staged folder that holds the item of this name in the archive, or
    // null when the item goes to the target by itself.
    const std::pair<const std::string, fs::path>* StagedFolderOf(const std::string& name) const {
        if (Staged.empty()) {
            return nullptr;
        }
        for (size_t slash = name.find('/');; slash = name.find('/', slash + 1)) {
            const auto it = Staged.find(name.substr(0, slash));
            if (it != Staged.end()) {
                return &*it;
            }
            if (slash == std::string::npos) {
                return nullptr;
            }
        }
    }

    // Where the item of this name is written.
    fs::path PlaceOf(const std::string& name) const {
        const auto* staged = StagedFolderOf(name);
        if (!staged) {
            return Target / name;
        }
        return name.size() == staged->first.size() ? staged->second
                                                   : staged->second / name.substr(staged->first.size() + 1);
    }

    // Finds the folders to build aside: for each folder the bundle fills, the
    // highest one on its way that the target lacks, below folders that are
    // real folders of the target's file system (so that one rename takes the
    // built folder from the staging folder to its place).
    void ChooseStagedFolders() {
        enum class TKind { Missing, Folder, Other };
        struct stat targetInfo {};
        if (::stat(Target.c_str(), &targetInfo) != 0) {
            return;
        }
        std::unordered_map<std::string, TKind> kinds;
        auto note = [&](const std::string& folder) {
            for (size_t slash = folder.find('/');; slash = folder.find('/', slash + 1)) {
                const std::string way = folder.substr(0, slash);
                if (Staged.count(way)) {
                    return;
                }
                auto [it, added] = kinds.emplace(way, TKind::Other);
                if (added) {
                    struct stat info {};
                    if (::lstat((Target / way).c_str(), &info) != 0) {
                        it->second = errno == ENOENT ? TKind::Missing : TKind::Other;
                    } else if (S_ISDIR(info.st_mode) && info.st_dev == targetInfo.st_dev) {
                        it->second = TKind::Folder;
                    }
                }
                if (it->second == TKind::Missing) {
                    Staged.emplace(way, fs::path());
                    return;
                }
                if (it->second == TKind::Other || slash == std::string::npos) {
                    return;
                }
            }
        };
        std::string last;
        for (const TPlannedFile& file : Plan.Files) {
            const size_t slash = file.Name.rfind('/');
            if (slash != std::string::npos && file.Name.compare(0, slash, last) != 0) {
                last = file.Name.substr(0, slash);
                note(last);
            }
        }
        for (const std::string& folder : Plan.Folders) {
            note(folder);
        }
    }

    ~TState() {
        Failed = true;
        for (std::thread& thread : Threads) {
            thread.join();
        }
        Flusher.Stop();
        for (size_t i = Renamed; i < Parts.size(); ++i) {
            ::unlink(Parts[i].c_str());
        }
        if (!Staging.empty()) {
            std::error_code ignored;
            fs::remove_all(Staging, ignored);
        }
        CloseFolders();
    }

    void CloseFolders() {
        for (const int fd : FolderFds) {
            ::close(fd);
        }
        FolderFds.clear();
    }

    void Work(unsigned umask) {
        RunThisThreadInTheBackground();
        try {
            TArchiveReader reader = Open();
            if (!reader) {
                throw std::runtime_error("Cannot open the archive (damaged or not a zip file)");
            }
            TEntryDecoder decoder;
            for (size_t run = NextRun++; run + 1 < RunStarts.size() && !Failed; run = NextRun++) {
                for (size_t i = RunStarts[run]; i < RunStarts[run + 1] && !Failed; ++i) {
                    ExtractToPart(
                        reader, Plan.Files[i], Plan.Places[Plan.Files[i].Place], PartPlaces[i], Parts[i], umask,
                        decoder, Progress, [this](int64_t bytes, int64_t files) { Written(bytes, files); },
                        PartStamps[i]);
                }
            }
        } catch (...) {
            Failed = true;
            std::lock_guard lock(ErrorMutex);
            if (!FirstError) {
                FirstError = std::current_exception();
            }
        }
    }
};

TArchiveUnpack::TArchiveUnpack(TArchiveOpener open, fs::path target, TArchiveProgress* progress)
    : FState(std::make_unique<TState>()) {
    FState->Open = std::move(open);
    FState->Target = std::move(target);
    FState->Progress = progress;
}

TArchiveUnpack::~TArchiveUnpack() = default;

bool TArchiveUnpack::Plan(std::string& refusal, const std::vector<TSpaceNeed>& alsoNeeded) {
    refusal.clear();
    TArchiveReader handle = FState->Open();
    if (!handle) {
        throw std::runtime_error("Cannot open the archive (damaged or not a zip file)");
    }
    if (!PlanArchive(handle.get(), FState->Plan, refusal)) {
        return false;
    }
    bool lacksSpace = false;
    if (!CheckPlanAgainstTarget(FState->Plan, FState->Target, refusal, alsoNeeded, &lacksSpace)) {
        if (lacksSpace) {
            throw TNotEnoughSpace(refusal);
        }
        return false;
    }
    return true;
}

bool TArchiveUnpack::CheckApart(std::string& refusal) {
    TArchiveReader handle = FState->Open();
    if (!handle) {
        throw std::runtime_error("Cannot open the archive (damaged or not a zip file)");
    }
    return CheckEntriesApart(handle.get(), FState->Plan, refusal);
}

void TArchiveUnpack::Start() {
    TState& state = *FState;
    const TArchivePlan& plan = state.Plan;
    state.Created.Make(state.Target);
    // A folder that the target does not hold yet is built whole in a hidden
    // staging folder of the target (so on its file system), and goes in place
    // in one rename: one step to take back where its files would each take
    // one, and no part name per file.
    state.ChooseStagedFolders();
    if (!state.Staged.empty()) {
        state.Staging = state.Target / NewStagingFolderName();
        if (::mkdir(state.Staging.c_str(), 0700) != 0) {
            const int error = errno;
            state.Staging.clear();
            state.Staged.clear();
            ThrowFileError("Cannot create the folder", state.Target, error);
        }
        size_t index = 0;
        for (auto& [name, place] : state.Staged) {
            place = state.Staging / std::to_string(index++);
        }
    }
    for (const std::string& folder : plan.Folders) {
        state.Created.Make(state.PlaceOf(folder));
    }
    // The folders that receive files, each known by its entry prefix, so that
    // many files in few folders cost one path lookup per folder.
    std::unordered_map<std::string, size_t> folderOf;
    std::vector<fs::path> partFolders;
    std::vector<size_t> fileFolder(plan.Files.size());
    for (size_t i = 0; i < plan.Files.size(); ++i) {
        const std::string& name = plan.Files[i].Name;
        const size_t slash = name.rfind('/');
        const std::string prefix = slash == std::string::npos ? std::string() : name.substr(0, slash);
        auto [it, added] = folderOf.emplace(prefix, partFolders.size());
        if (added) {
            partFolders.push_back(prefix.empty() ? state.Target : state.PlaceOf(prefix));
            state.Created.Make(partFolders.back());
        }
        fileFolder[i] = it->second;
    }
    std::vector<fs::path> journalFolders = partFolders;
    if (!state.Staging.empty()) {
        journalFolders.push_back(state.Target); // where the staging folder is
    }
    state.Journal = std::make_unique<TPartFileJournal>(journalFolders);
    std::vector<std::string> folderNames;
    folderNames.reserve(partFolders.size());
    for (const fs::path& folder : partFolders) {
        std::string name = folder.string();
        while (name.size() > 1 && name.back() == '/') {
            name.pop_back();
        }
        folderNames.push_back(name.empty() ? std::string(".") : std::move(name));
    }
    // A descriptor per folder, as many as the process may keep open beside
    // its other files; the folders past that are reached by their paths.
    std::vector<int> folderFds(partFolders.size(), AT_FDCWD);
    for (size_t f = 0; f < partFolders.size() && f < MaxFolderDescriptors; ++f) {
        const int fd = ::open(partFolders[f].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            folderFds[f] = fd;
            state.FolderFds.push_back(fd);
        }
    }
    state.Parts.resize(plan.Files.size());
    state.PartPlaces.resize(plan.Files.size());
    state.PartStamps.resize(plan.Files.size());
    for (size_t i = 0; i < plan.Files.size(); ++i) {
        // A staged file takes its own name there; the others a part name.
        const std::string& name = plan.Files[i].Name;
        const std::string partName = state.StagedFolderOf(name) ? name.substr(name.rfind('/') + 1) : NewPartFileName();
        const size_t f = fileFolder[i];
        state.Parts[i] = folderNames[f] + "/" + partName;
        state.PartPlaces[i] = {folderFds[f], folderFds[f] == AT_FDCWD ? state.Parts[i] : partName};
    }
    // A thread takes a run of files of one folder at once (up to RunBytes):
    // two threads then seldom create files in the same folder together. A
    // create holds its folder locked, and a thread that waits for the lock
    // spins, burning the core that the download and the other thread need.
    state.RunStarts.clear();
    uint64_t runBytes = 0;
    for (size_t i = 0; i < plan.Files.size(); ++i) {
        if (i == 0 || fileFolder[i] != fileFolder[i - 1] || runBytes >= RunBytes) {
            state.RunStarts.push_back(i);
            runBytes = 0;
        }
        runBytes += std::min<uint64_t>(plan.Files[i].Size, RunBytes);
    }
    state.RunStarts.push_back(plan.Files.size());
    // Entries are inflated on every core, each thread through its own handle
    // on the archive (a reader handle serves one thread).
    const unsigned umask = CurrentUmask();
    const size_t threads =
        std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), std::max<size_t>(1, plan.Files.size()));
    state.Started = true;
    state.Flusher.Start(state.Target);
    for (size_t i = 0; i < threads; ++i) {
        state.Threads.emplace_back([&state, umask] { state.Work(umask); });
    }
}

void TArchiveUnpack::ShowProgress() {
    TState& state = *FState;
    std::lock_guard lock(state.ProgressMutex);
    state.Reporting = true;
    if (state.Progress) {
        state.Progress->Begin(static_cast<int64_t>(state.Plan.TotalBytes),
                              static_cast<int64_t>(state.Plan.Files.size()));
        state.Progress->AddBytes(state.BytesDone);
        state.Progress->AddFiles(state.FilesDone);
    }
}

void TArchiveUnpack::Stop() {
    FState->Failed = true;
}

void TArchiveUnpack::Finish() {
    TState& state = *FState;
    for (std::thread& thread : state.Threads) {
        thread.join();
    }
    state.Threads.clear();
    state.Flusher.Stop();
    state.CloseFolders();
    if (state.FirstError) {
        std::rethrow_exception(state.FirstError);
    }
    if (state.Progress) {
        state.Progress->ThrowIfCancelled();
    }
}

void TArchiveUnpack::Commit(TFilePlacer& placer, TExtractedItems* extracted) {
    TState& state = *FState;
    const TArchivePlan& plan = state.Plan;
    // Every file is complete and checked: flushed to disk, and only then does
    // the target change. One flush of the file system costs one journal
    // commit where a flush per file would cost one each.
    FlushToDisk(state.Parts);
    std::vector<TPlacement> placements;
    placements.reserve(state.Parts.size());
    std::string target = state.Target.string();
    while (target.size() > 1 && target.back() == '/') {
        target.pop_back();
    }
    const std::string prefix = target.empty() ? std::string("./") : (target == "/" ? target : target + "/");
    for (size_t i = 0; i < state.Parts.size(); ++i) {
        if (!state.StagedFolderOf(plan.Files[i].Name)) {
            const TPartStamp& stamp = state.PartStamps[i];
            placements.push_back({state.Parts[i], prefix + plan.Files[i].Name, stamp.Device, stamp.Inode, false});
        }
    }
    for (const auto& [name, staged] : state.Staged) {
        struct stat info {};
        if (::lstat(staged.c_str(), &info) != 0) {
            ThrowFileError("Cannot read", staged, errno);
        }
        placements.push_back({staged.string(), prefix + name, static_cast<uint64_t>(info.st_dev),
                              static_cast<uint64_t>(info.st_ino), true});
    }
    TExtractedItems items;
    std::set<std::string> seen;
    auto note = [&](const std::string& name) {
        const std::string top = FirstComponent(name);
        if (seen.insert(top).second) {
            items.TopLevel.push_back(top);
        }
    };
    for (const TPlannedFile& file : plan.Files) {
        note(file.Name);
        ++items.Files;
        items.Bytes += static_cast<int64_t>(file.Size);
    }
    for (const std::string& folder : plan.Folders) {
        note(folder);
    }
    items.Replaced = placer.PlaceAll(placements, state.Target, items);
    // Placed: none of the parts is left for the destructor to remove, and the
    // staging folder is empty.
    state.Renamed = state.Parts.size();
    state.Created.Keep();
    if (!state.Staging.empty()) {
        ::rmdir(state.Staging.c_str());
        state.Staging.clear();
    }
    if (extracted) {
        *extracted = std::move(items);
    }
}

bool ExtractArchive(const fs::path& archive, const fs::path& targetFolder, std::string& errorText, TFilePlacer& placer,
                    TArchiveProgress* progress, TExtractedItems* extracted) {
    return ExtractArchive([&archive] { return OpenArchiveFile(archive); }, targetFolder, errorText, placer, progress,
                          extracted);
}

bool ExtractArchive(const TArchiveOpener& open, const fs::path& targetFolder, std::string& errorText,
                    TFilePlacer& placer, TArchiveProgress* progress, TExtractedItems* extracted) {
    errorText.clear();
    TArchiveUnpack unpack(open, targetFolder, progress);
    if (!unpack.Plan(errorText) || !unpack.CheckApart(errorText)) {
        return false;
    }
    unpack.ShowProgress();
    unpack.Start();
    unpack.Finish();
    unpack.Commit(placer, extracted);
    return true;
}

} // namespace kestrow
