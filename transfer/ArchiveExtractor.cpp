/*
 * Unpacks a zip archive into a target folder in phases that must run in order: Plan reads the
 * archive and checks it against the target, CheckApart checks the planned entries, Start creates
 * the folders and launches worker threads, Finish joins them, and Commit flushes and renames the
 * results into place. Workers share one TState, take entry indices from an atomic counter, open
 * their own archive handle, and write each entry into a hidden part file beside its final place,
 * decoded and checked by TEntryDecoder. Until Commit succeeds, TState's destructor removes the
 * part files and TCreatedFolders removes the empty folders it made.
 */
#include "transfer/ArchiveExtractor.h"

#include "common/FileBytes.h"
#include "common/ScopeGuard.h"
#include "transfer/ArchivePlan.h"
#include "transfer/ArchiveSource.h"
#include "transfer/JobContext.h"
#include "transfer/StaleFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// The size of each worker's read buffer and inflate output buffer, which caps each read of
// compressed data and each piece of inflated output.
constexpr size_t CopyBufferSize = 256 * 1024;

// Turns an errno value into a filesystem_error, so the message carries both the path and the
// system's error text.
[[noreturn]] void ThrowFileError(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The process's umask, read without changing it (umask() would, for every
// thread at once).
unsigned CurrentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The line looks like "Umask:\t0022"; stoul in base 8 skips the whitespace, giving 022.
        // When the line is missing, 022 is assumed.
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
    // Removal runs in reverse creation order so that children go before their parents; rmdir fails
    // on a folder that holds anything, so such a folder stays.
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
        // Walks up from the folder, collecting each path that does not exist yet; symlink_status
        // makes a dangling link count as existing. For a target /t that exists and the folder
        // /t/a/b, it collects /t/a/b and then /t/a.
        for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p)); p = p.parent_path()) {
            missing.push_back(p);
            // At the root a path is its own parent, so the walk stops here instead of looping
            // forever.
            if (p == p.parent_path()) {
                break;
            }
        }
        // Creates the collected folders from the outermost inward, so each parent exists before
        // its child.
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

// Turns an entry's data back into the file's bytes: inflated (Deflate) or
// copied (stored), with its CRC and size checked against the entry's.
class TEntryDecoder {
public:
    explicit TEntryDecoder(const TPlannedFile& file) : FFile(file) {
        // Negative window bits select raw Deflate with no zlib header, which is the form a zip
        // entry holds. Only method 8 gets a stream; any other method is copied as stored.
        if (file.Method == 8 && inflateInit2(&FStream, -MAX_WBITS) != Z_OK) {
            throw std::runtime_error("Cannot start the Deflate decompressor");
        }
    }
    ~TEntryDecoder() {
        if (FFile.Method == 8) {
            inflateEnd(&FStream);
        }
    }
    TEntryDecoder(const TEntryDecoder&) = delete;
    TEntryDecoder& operator=(const TEntryDecoder&) = delete;

    // Decodes a piece of the entry's data, handing the bytes out to write.
    template <typename TWrite>
    void Feed(const unsigned char* data, size_t size, std::vector<unsigned char>& out, const TWrite& write) {
        if (FFile.Method != 8) {
            Deliver(data, size, write);
            return;
        }
        FStream.next_in = const_cast<Bytef*>(data);
        FStream.avail_in = static_cast<uInt>(size);
        // Each pass fills Out at most once and hands on what was produced, so input that inflates
        // to more than a buffer takes several passes. A Z_BUF_ERROR that leaves output room means
        // only that the input ran out, so it is not treated as damage.
        while (FStream.avail_in > 0 && !FEnded) {
            FStream.next_out = out.data();
            FStream.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&FStream, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && FStream.avail_out > 0)) {
                Damaged("damaged data");
            }
            Deliver(out.data(), out.size() - FStream.avail_out, write);
            FEnded = rc == Z_STREAM_END;
        }
    }

    // Called after all of the entry's data has been fed. A stream that never reached its end, or a
    // byte count below the declared size, reports "damaged data"; only then is the CRC compared.
    void Finish() const {
        if ((FFile.Method == 8 && !FEnded) || FWritten != FFile.Size) {
            Damaged("damaged data");
        }
        if (FCrc != FFile.Crc) {
            Damaged("CRC mismatch");
        }
    }

private:
    template <typename TWrite> void Deliver(const unsigned char* data, size_t size, const TWrite& write) {
        // More bytes than the entry declares: a lie meant to fill the disk.
        if (FWritten + size > FFile.Size) {
            Damaged("more data than declared");
        }
        FCrc = static_cast<uint32_t>(crc32_z(FCrc, data, size));
        FWritten += size;
        write(data, size);
    }

    [[noreturn]] void Damaged(const std::string& what) const {
        throw std::runtime_error("Cannot extract " + FFile.Name + ": " + what);
    }

    // A reference, so the planned file must outlive the decoder.
    const TPlannedFile& FFile;
    z_stream FStream{};
    bool FEnded = false;
    uint64_t FWritten = 0;
    uint32_t FCrc = 0;
};

// One pair per worker thread, reused for every entry that thread extracts.
struct TBuffers {
    std::vector<unsigned char> In = std::vector<unsigned char>(CopyBufferSize);
    std::vector<unsigned char> Out = std::vector<unsigned char>(CopyBufferSize);
};

// Writes one entry to a hidden part file beside its final place, checks its
// size and CRC, and sets its time and mode; the caller flushes it to disk
// before it is renamed into place. The entry's
// data is read raw and decoded here, so that sizes past 4 GiB, which the
// system's minizip misreads, are decoded whole.
void ExtractToPart(unzFile archive, const TPlannedFile& file, const fs::path& partPath, unsigned umask,
                   TBuffers& buffers, TJobContext* context, const std::function<void(int64_t, int64_t)>& progress) {
    // O_EXCL and O_NOFOLLOW make the open fail if the part's name already exists or is a link.
    // Mode 0600 holds until fchmod sets the final mode.
    const int fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ThrowFileError("Cannot create", partPath, errno);
    }
    TScopeGuard closeFile([fd] { ::close(fd); });
    unz64_file_pos position = file.Position;
    int method = 0;
    int level = 0;
    // The last argument, 1, opens the entry raw: the reads return compressed bytes, which
    // TEntryDecoder then decodes.
    if (unzGoToFilePos64(archive, &position) != UNZ_OK || unzOpenCurrentFile2(archive, &method, &level, 1) != UNZ_OK) {
        throw std::runtime_error("Cannot extract " + file.Name + ": damaged archive");
    }
    TScopeGuard closeEntry([archive] { unzCloseCurrentFile(archive); });
    TEntryDecoder decoder(file);
    auto write = [&](const unsigned char* data, size_t size) {
        if (const int error = WriteAllBytes(fd, reinterpret_cast<const char*>(data), size); error != 0) {
            ThrowFileError("Cannot write", partPath, error);
        }
        progress(static_cast<int64_t>(size), 0);
    };
    // Counts down the compressed size. A read that returns zero or less before the count reaches
    // zero means the data ended early or could not be read.
    for (uint64_t left = file.CompressedSize; left > 0;) {
        if (context) {
            // Cancellation is checked once per buffer read, so a cancel takes effect in the middle
            // of a large entry.
            context->ThrowIfCancelled();
        }
        const auto want = static_cast<unsigned>(std::min<uint64_t>(left, buffers.In.size()));
        const int n = unzReadCurrentFile(archive, buffers.In.data(), want);
        if (n <= 0) {
            throw std::runtime_error("Cannot extract " + file.Name + ": damaged data (error " + std::to_string(n) +
                                     ")");
        }
        left -= static_cast<uint64_t>(n);
        decoder.Feed(buffers.In.data(), static_cast<size_t>(n), buffers.Out, write);
    }
    decoder.Finish();
    if (::fchmod(fd, ReceivedFileMode(file.Mode, umask)) != 0) {
        ThrowFileError("Cannot set the permissions of", partPath, errno);
    }
    // The access time is set to now, and the modification time to the entry's time in whole
    // seconds.
    const struct timespec times[2] = {{0, UTIME_NOW}, {file.ModifiedAt, 0}};
    if (::futimens(fd, times) != 0) {
        ThrowFileError("Cannot set the modification time of", partPath, errno);
    }
    // Start writing it to disk now, so that the flush before the renames
    // finds little left to do.
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    // The guard is dismissed so that close can be checked here, since an error from a delayed
    // write can surface only at close.
    closeFile.Dismiss();
    if (::close(fd) != 0) {
        ThrowFileError("Cannot write", partPath, errno);
    }
    // The file is counted only once it is complete, checked and closed.
    progress(0, 1);
}

// Flushes the part files' data to disk: the whole file system at once where
// it can, else file by file.
void FlushToDisk(const fs::path& targetFolder, const std::vector<fs::path>& parts) {
    const int folder = ::open(targetFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        // One syncfs flushes the target's whole file system. If the folder cannot be opened or
        // syncfs fails, each part file is fsynced instead, and the first failure throws with its
        // errno.
        const int rc = ::syncfs(folder);
        ::close(folder);
        if (rc == 0) {
            return;
        }
    }
    for (const fs::path& part : parts) {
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

// Takes the text before the first slash, so "A/b/c" gives "A"; a name with no slash is returned
// whole.
std::string FirstComponent(const std::string& name) {
    return name.substr(0, name.find('/'));
}

} // namespace

unsigned ReceivedFileMode(unsigned senderBits, unsigned umask) {
    // Keeps only the permission bits and clears group and other write even when the umask allows
    // them. For sender bits 04777 and a umask of 002, the result is 0755.
    return senderBits & 0777u & ~umask & ~022u;
}

struct TArchiveUnpack::TState {
    TArchiveOpener Open;
    fs::path Target;
    TJobContext* Context = nullptr;
    TArchivePlan Plan;
    TCreatedFolders Created;
    std::unique_ptr<TPartFileJournal> Journal;
    std::vector<fs::path> Parts;
    size_t Renamed = 0;
    bool Started = false;

    // A shared work counter: each increment hands exactly one entry index to one thread.
    std::atomic<size_t> Next{0};
    // Set by a worker's error, by Stop or by the destructor. Workers check it before taking their
    // next entry.
    std::atomic<bool> Failed{false};
    // What was written, shown as the job's progress once this is the phase
    // shown (a receive shows its download until the download ends).
    std::mutex ProgressMutex;
    // Until ShowProgress sets this, progress only accumulates in the totals. Since both sides take
    // the same mutex, ShowProgress replays the totals once and later calls pass straight through,
    // with no count lost or doubled.
    bool Reporting = false;
    int64_t BytesDone = 0;
    int64_t FilesDone = 0;

    void Progress(int64_t bytes, int64_t files) {
        std::lock_guard lock(ProgressMutex);
        BytesDone += bytes;
        FilesDone += files;
        if (Reporting && Context) {
            Context->AddBytes(bytes);
            Context->AddFiles(files);
        }
    }
    std::mutex ErrorMutex;
    std::exception_ptr FirstError;
    std::vector<std::thread> Threads;

    // Members are destroyed after this body runs, so the parts are unlinked before Created removes
    // its folders and can find them empty. After Commit, Renamed equals Parts.size(), and nothing
    // is unlinked.
    ~TState() {
        Failed = true;
        for (std::thread& thread : Threads) {
            thread.join();
        }
        for (size_t i = Renamed; i < Parts.size(); ++i) {
            ::unlink(Parts[i].c_str());
        }
    }

    // Any exception stops every worker through Failed, and only the first one is kept for Finish
    // to rethrow.
    void Work(unsigned umask) {
        try {
            TUnzipHandle handle = Open();
            if (!handle) {
                throw std::runtime_error("Cannot open the archive (damaged or not a zip file)");
            }
            TBuffers buffers;
            for (size_t i = Next++; i < Plan.Files.size() && !Failed; i = Next++) {
                ExtractToPart(handle.get(), Plan.Files[i], Parts[i], umask, buffers, Context,
                              [this](int64_t bytes, int64_t files) { Progress(bytes, files); });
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

TArchiveUnpack::TArchiveUnpack(TArchiveOpener open, fs::path target, TJobContext* context)
    : FState(std::make_unique<TState>()) {
    FState->Open = std::move(open);
    FState->Target = std::move(target);
    FState->Context = context;
}

TArchiveUnpack::~TArchiveUnpack() = default;

bool TArchiveUnpack::Plan(std::string& refusal, const std::vector<TSpaceNeed>& alsoNeeded) {
    refusal.clear();
    // The planning handle is local and closes on return; each worker later opens its own.
    TUnzipHandle handle = FState->Open();
    if (!handle) {
        throw std::runtime_error("Cannot open the archive (damaged or not a zip file)");
    }
    // The check against the target runs only when planning succeeded; either one can fill the
    // refusal and return false.
    return PlanArchive(handle.get(), FState->Plan, refusal) &&
           CheckPlanAgainstTarget(FState->Plan, FState->Target, refusal, alsoNeeded);
}

bool TArchiveUnpack::CheckApart(std::string& refusal) {
    TUnzipHandle handle = FState->Open();
    if (!handle) {
        throw std::runtime_error("Cannot open the archive (damaged or not a zip file)");
    }
    return CheckEntriesApart(handle.get(), FState->Plan, refusal);
}

// Requires a prior successful Plan, whose Files and Folders it reads.
void TArchiveUnpack::Start() {
    TState& state = *FState;
    const TArchivePlan& plan = state.Plan;
    state.Created.Make(state.Target);
    for (const std::string& folder : plan.Folders) {
        state.Created.Make(state.Target / fs::path(folder));
    }
    std::set<fs::path> partFolders;
    for (const TPlannedFile& file : plan.Files) {
        partFolders.insert((state.Target / fs::path(file.Name)).parent_path());
    }
    for (const fs::path& folder : partFolders) {
        state.Created.Make(folder);
    }
    state.Journal = std::make_unique<TPartFileJournal>(std::vector<fs::path>(partFolders.begin(), partFolders.end()));
    state.Parts.resize(plan.Files.size());
    for (size_t i = 0; i < plan.Files.size(); ++i) {
        // Each part sits in its file's final folder, so that placing it is a rename within the
        // same folder.
        state.Parts[i] = (state.Target / fs::path(plan.Files[i].Name)).parent_path() / NewPartFileName();
    }
    // Entries are inflated on every core, each thread through its own handle
    // on the archive (a reader handle serves one thread).
    const unsigned umask = CurrentUmask();
    // One thread per core, but never more than there are files and never fewer than one. With 8
    // cores and 3 files this gives 3 threads; with no files, 1 thread that finds nothing to do.
    const size_t threads =
        std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), std::max<size_t>(1, plan.Files.size()));
    state.Started = true;
    for (size_t i = 0; i < threads; ++i) {
        // Threads hold a reference to the state, which stays at one address inside the unique_ptr
        // and is joined before it is freed.
        state.Threads.emplace_back([&state, umask] { state.Work(umask); });
    }
}

void TArchiveUnpack::ShowProgress() {
    TState& state = *FState;
    std::lock_guard lock(state.ProgressMutex);
    state.Reporting = true;
    if (state.Context) {
        state.Context->BeginPhase(TJobPhase::jpUnpacking, static_cast<int64_t>(state.Plan.TotalBytes),
                                  static_cast<int64_t>(state.Plan.Files.size()));
        state.Context->AddBytes(state.BytesDone);
        state.Context->AddFiles(state.FilesDone);
    }
}

// Only raises the flag, so each worker stops after its current entry; Finish is still needed to
// join them.
void TArchiveUnpack::Stop() {
    FState->Failed = true;
}

// Joins the workers and clears the list so that the destructor does not join them again. A
// worker's first error wins over a cancellation.
void TArchiveUnpack::Finish() {
    TState& state = *FState;
    for (std::thread& thread : state.Threads) {
        thread.join();
    }
    state.Threads.clear();
    if (state.FirstError) {
        std::rethrow_exception(state.FirstError);
    }
    if (state.Context) {
        state.Context->ThrowIfCancelled();
    }
}

// Must follow a Finish that did not throw; each part is paired with its final path in plan order.
void TArchiveUnpack::Commit(const TPlacingCommit& commit, TExtractedItems* extracted) {
    TState& state = *FState;
    const TArchivePlan& plan = state.Plan;
    // Every file is complete and checked: flushed to disk, and only then does
    // the target change. One flush of the file system costs one journal
    // commit where a flush per file would cost one each.
    FlushToDisk(state.Target, state.Parts);
    std::vector<TPlacement> placements;
    placements.reserve(state.Parts.size());
    for (size_t i = 0; i < state.Parts.size(); ++i) {
        placements.push_back({state.Parts[i], state.Target / fs::path(plan.Files[i].Name)});
    }
    TPlacingResult placed;
    PlaceAll(
        placements, state.Target, commit.Owner, commit.Placed ? commit.Placed : [] {}, placed);
    // Placed: none of the parts is left for the destructor to remove.
    state.Renamed = state.Parts.size();
    state.Created.Keep();
    // TopLevel lists first components in order of first appearance, files before folders. Files
    // "A/x", "B" and "A/y" with a folder "C/" give A, B, C.
    if (extracted) {
        *extracted = TExtractedItems();
        extracted->Replaced = placed.Replaced;
        std::set<std::string> seen;
        auto note = [&](const std::string& name) {
            const std::string top = FirstComponent(name);
            if (seen.insert(top).second) {
                extracted->TopLevel.push_back(top);
            }
        };
        for (const TPlannedFile& file : plan.Files) {
            note(file.Name);
            ++extracted->Files;
            extracted->Bytes += static_cast<int64_t>(file.Size);
        }
        for (const std::string& folder : plan.Folders) {
            note(folder);
        }
    }
}

// Runs the phases in their required order. A refusal returns false with its text; read, write and
// check failures throw instead.
bool ExtractBundle(const fs::path& archive, const fs::path& targetFolder, std::string& errorText, TJobContext* context,
                   TExtractedItems* extracted, const TPlacingCommit& commit) {
    errorText.clear();
    TArchiveUnpack unpack([&archive] { return OpenArchiveFile(archive); }, targetFolder, context);
    if (!unpack.Plan(errorText) || !unpack.CheckApart(errorText)) {
        return false;
    }
    unpack.ShowProgress();
    unpack.Start();
    unpack.Finish();
    unpack.Commit(commit, extracted);
    return true;
}

} // namespace kestrow
