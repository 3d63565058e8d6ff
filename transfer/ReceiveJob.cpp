#include "transfer/ReceiveJob.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/FileNames.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"
#include "transfer/ArchiveSource.h"
#include "transfer/Manifest.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// The tail fetched before the body: the central directory of a few thousand
// files. A larger directory is fetched in full on a second request.
constexpr uint64_t TailBytes = 256 << 10;
// The most of a central directory held in memory: tens of thousands of files.
constexpr uint64_t MaxDirectoryBytes = 64 << 20;
const char* const DownloadPrefix = "incoming-";
const char* const DownloadSuffix = ".kestrowdownload";

bool SameHexDigits(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool IsHexDigest(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c); });
}

TReceiveResult Ended(TReceiveResult result, TJobOutcome outcome, std::string errorText = std::string()) {
    result.Outcome = outcome;
    result.ErrorText = std::move(errorText);
    return result;
}

// Downloads of other bundles have no use any more: their bundle has gone or
// changed.
void RemoveOtherDownloads(const fs::path& keep) {
    std::error_code ec;
    for (fs::directory_iterator it(keep.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->path() != keep && name.rfind(DownloadPrefix, 0) == 0 &&
            name.size() > std::string(DownloadSuffix).size() &&
            name.compare(name.size() - std::string(DownloadSuffix).size(), std::string::npos, DownloadSuffix) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

// Sees the archive land: hashes it, counts it as the download's progress,
// and tells the unpacking how far the file has got. A download taken up
// again first hashes what the file already holds.
class TArrivalObserver : public TJobHttpObserver {
public:
    TArrivalObserver(TJobContext& context, fs::path file, TArrivingArchive* arriving)
        : TJobHttpObserver(context), FFile(std::move(file)), FArriving(arriving) {}

    void OnResponseLength(int64_t length) override { FLength = length; }

    void OnBodyOffset(int64_t offset) override {
        if (offset != FHashed) {
            FDigest = std::make_unique<TDigest>(TDigestKind::dkMd5);
            FHashed = 0;
            HashFilePrefix(offset);
        }
        FContext.SetBytesTotal(offset + FLength);
        FContext.SetBytesDone(offset);
    }

    void OnReceived(const char* data, size_t size) override {
        FDigest->Update(data, size);
        FHashed += static_cast<int64_t>(size);
        FContext.AddBytes(static_cast<int64_t>(size));
        if (FArriving) {
            FArriving->Arrived(static_cast<uint64_t>(FHashed));
        }
    }

    std::string FinishHex() { return FDigest->FinishHex(); }

private:
    void HashFilePrefix(int64_t count) {
        const int fd = ::open(FFile.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<char> buffer(1 << 20);
        while (fd >= 0 && FHashed < count) {
            const ssize_t n = ReadAt(fd, buffer.data(), std::min<int64_t>(buffer.size(), count - FHashed),
                                     static_cast<uint64_t>(FHashed));
            if (n <= 0) {
                break;
            }
            FDigest->Update(buffer.data(), static_cast<size_t>(n));
            FHashed += n;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    fs::path FFile;
    TArrivingArchive* FArriving;
    std::unique_ptr<TDigest> FDigest = std::make_unique<TDigest>(TDigestKind::dkMd5);
    int64_t FHashed = 0;
    int64_t FLength = 0;
};

// A request that failed: cancelled by the user, or failed with its text.
TReceiveResult EndedByRequest(TReceiveResult result, const TJobContext& context, const std::string& error) {
    return context.Cancelled() ? Ended(std::move(result), TJobOutcome::joCancelled)
                               : Ended(std::move(result), TJobOutcome::joFailed, error);
}

const char* const Md5MismatchText = "MD5 incorrect - fichier non extrait, conserve dans le bucket";

// Runs the step that writes the received files and says how the job ended:
// refused with the step's text or its failure's, cancelled, or done.
template <typename Step> TReceiveResult EndedUnpacking(TReceiveResult& result, Step&& step) {
    std::string error;
    try {
        if (!step(error)) {
            return Ended(result, TJobOutcome::joRefused, error);
        }
    } catch (const TJobCancelled&) {
        return Ended(result, TJobOutcome::joCancelled);
    } catch (const std::exception& e) {
        result.Error = std::current_exception();
        return Ended(result, TJobOutcome::joRefused, e.what());
    }
    return Ended(result, TJobOutcome::joDone);
}

// The order for a server that answers no range: the whole archive, its
// digest, then the plan and the unpacking.
TReceiveResult ReceiveInOrder(const TStorageConfig& config, const std::string& objectKey, const std::string& md5,
                              const fs::path& download, const std::string& targetFolder, int64_t maxArchiveBytes,
                              TJobContext& context, TReceiveResult& result) {
    TArrivalObserver observer(context, download, nullptr);
    TObjectRequest get;
    get.Key = objectKey;
    get.LocalFile = download;
    get.MaxBytes = maxArchiveBytes;
    get.Observer = &observer;
    std::string error;
    if (!StorageGetFile(config, get, error)) {
        return EndedByRequest(result, context, error);
    }
    context.BeginPhase(TJobPhase::jpChecking, 0);
    if (!SameHexDigits(observer.FinishHex(), md5)) {
        return Ended(result, TJobOutcome::joRefused, Md5MismatchText);
    }
    return EndedUnpacking(result, [&](std::string& refusal) {
        return ExtractBundle(download, fs::path(targetFolder), refusal, &context, &result.Items);
    });
}

// The archive's tail first, and the plan checked on it before the body is
// fetched; then the body, unpacked into part files as it lands; and the part
// files put in place only once the whole archive's MD5 and every entry's CRC
// have matched.
TReceiveResult ReceiveOverlapped(const TStorageConfig& config, const std::string& objectKey, const std::string& md5,
                                 const fs::path& download, const std::string& tail, uint64_t size,
                                 const std::string& targetFolder, int64_t maxArchiveBytes, TJobContext& context,
                                 bool& keepDownload, TReceiveResult& result) {
    TJobHttpObserver cancelWithJob(context);
    TArrivingArchive arriving(download, size);
    arriving.SetTail(size - tail.size(), tail);
    TArchiveUnpack unpack([&arriving] { return arriving.Open(); }, fs::path(targetFolder), &context);
    std::string error;
    for (int round = 0;; ++round) {
        try {
            if (!unpack.Plan(error)) {
                return Ended(result, TJobOutcome::joRefused, error);
            }
            break;
        } catch (const std::runtime_error&) {
            // A central directory that begins before the tail: fetch from
            // where it begins, once; an archive damaged anyway stays damaged.
            const uint64_t missing = arriving.LowestMissing();
            if (round > 0 || missing >= arriving.TailOffset() || size - missing > MaxDirectoryBytes) {
                throw;
            }
            TObjectRequest more;
            more.Key = objectKey;
            more.MaxBytes = static_cast<int64_t>(size - missing);
            more.Observer = &cancelWithJob;
            std::string bytes;
            uint64_t again = 0;
            uint64_t first = 0;
            bool whole = false;
            if (!StorageGetBytes(config, more, 0, static_cast<int64_t>(missing), bytes, first, again, whole, error) ||
                whole || again != size || first != missing) {
                return EndedByRequest(result, context, error);
            }
            arriving.SetTail(missing, std::move(bytes));
        }
    }

    std::error_code ec;
    const auto kept = fs::file_size(download, ec);
    arriving.WaitForBody();
    arriving.Arrived(ec ? 0 : kept);
    unpack.Start();
    // However the download ends, the unpacking stops waiting for it.
    TScopeGuard stopUnpacking([&] {
        arriving.Fail();
        unpack.Stop();
        try {
            unpack.Finish();
        } catch (...) {
        }
    });
    context.BeginPhase(TJobPhase::jpDownloading, static_cast<int64_t>(size), 1);
    TArrivalObserver observer(context, download, &arriving);
    TObjectRequest get;
    get.Key = objectKey;
    get.LocalFile = download;
    get.MaxBytes = maxArchiveBytes;
    get.Observer = &observer;
    get.Resume = true;
    if (!StorageGetFile(config, get, error)) {
        keepDownload = fs::exists(download, ec);
        return EndedByRequest(result, context, error);
    }
    arriving.Arrived(size);
    if (!SameHexDigits(observer.FinishHex(), md5)) {
        return Ended(result, TJobOutcome::joRefused, Md5MismatchText);
    }
    stopUnpacking.Dismiss();
    unpack.ShowProgress();
    return EndedUnpacking(result, [&](std::string& refusal) {
        unpack.Finish();
        if (!unpack.CheckApart(refusal)) {
            return false;
        }
        // The archive has served: gone before the flush, its pages are
        // dropped instead of written to disk with the received files.
        fs::remove(download, ec);
        unpack.Commit(&result.Items);
        return true;
    });
}

TReceiveResult Receive(const TStorageConfig& config, const std::string& targetFolder, TJobContext& context,
                       const TBundleGate& gate, int64_t maxArchiveBytes, TReceiveResult& result) {
    result.PeerKeyName = PeerComputerKeyName(config);
    if (result.PeerKeyName.empty()) {
        return Ended(result, TJobOutcome::joNothingToDo);
    }
    const std::string manifestKey = ManifestObjectKey(result.PeerKeyName);
    std::string manifest;
    std::string readError;
    switch (StorageReadText(config, manifestKey, manifest, readError)) {
    case TTextReadOutcome::trRead:
        break;
    case TTextReadOutcome::trMissing:
        // Nothing waits: a download kept for a bundle that has gone is void.
        RemoveOtherDownloads(UserTempFolder() / DownloadPrefix);
        return Ended(result, TJobOutcome::joNothingToDo);
    default:
        return Ended(result, TJobOutcome::joNothingToDo);
    }
    result.ManifestId = Md5Hex(manifest);
    if (gate && !gate(result.ManifestId)) {
        return Ended(result, TJobOutcome::joNothingToDo);
    }
    const TManifestView view = ReadManifest(manifest);
    if (!view.ObjectKey || !view.Md5) {
        return Ended(result, TJobOutcome::joRefused, "Manifeste illisible");
    }
    const std::string& objectKey = *view.ObjectKey;
    if (objectKey.empty()) {
        return Ended(result, TJobOutcome::joRefused, "Manifeste incomplet (ObjectKey manquant)");
    }
    // The key names an object of the bucket, and it used to name the
    // download too: a key that is not a plain file name is refused.
    if (!IsPlainFileName(objectKey)) {
        return Ended(result, TJobOutcome::joRefused, "Manifeste refuse (ObjectKey n'est pas un simple nom de fichier)");
    }

    // The download is named after the digest it must match, so that a
    // download cut off is taken up at the next poll while the bundle is the same.
    const fs::path download = UserTempFolder() / IncomingArchiveName(*view.Md5);
    RemoveOtherDownloads(download);
    bool keepDownload = false;
    TScopeGuard removeDownload([&] {
        if (!keepDownload) {
            std::error_code ignored;
            fs::remove(download, ignored);
        }
    });
    context.BeginPhase(TJobPhase::jpDownloading, 0, 1);
    TJobHttpObserver cancelWithJob(context);
    TObjectRequest tailRequest;
    tailRequest.Key = objectKey;
    tailRequest.MaxBytes = 4 * TailBytes;
    tailRequest.Observer = &cancelWithJob;
    std::string tail;
    uint64_t first = 0;
    uint64_t size = 0;
    bool whole = false;
    std::string error;
    bool haveTail = StorageGetBytes(config, tailRequest, TailBytes, -1, tail, first, size, whole, error);
    if (haveTail && !whole && first + tail.size() != size) {
        // A server that reads a suffix range as a range from the start:
        // now that the size is known, the tail is asked for by its offset.
        const uint64_t offset = size > TailBytes ? size - TailBytes : 0;
        haveTail =
            StorageGetBytes(config, tailRequest, 0, static_cast<int64_t>(offset), tail, first, size, whole, error) &&
            (whole || first == offset);
    }
    if (!haveTail && !whole) {
        return EndedByRequest(result, context, error);
    }
    if (!whole && size > static_cast<uint64_t>(maxArchiveBytes)) {
        return Ended(result, TJobOutcome::joFailed, ObjectTooLargeText(objectKey, maxArchiveBytes));
    }
    TReceiveResult ended =
        whole ? ReceiveInOrder(config, objectKey, *view.Md5, download, targetFolder, maxArchiveBytes, context, result)
              : ReceiveOverlapped(config, objectKey, *view.Md5, download, tail, size, targetFolder, maxArchiveBytes,
                                  context, keepDownload, result);
    if (ended.Outcome != TJobOutcome::joDone) {
        return ended;
    }

    // A send that replaced the bundle while it was being fetched must not be
    // deleted unseen: the objects go only while the manifest is the one read.
    context.BeginPhase(TJobPhase::jpCleaningUp, 0);
    std::string current;
    if (StorageGetText(config, manifestKey, current) && current == manifest) {
        (void)StorageDeleteObject(config, objectKey, error);
        (void)StorageDeleteObject(config, manifestKey, error);
    }
    return ended;
}

} // namespace

std::string IncomingArchiveName(const std::string& md5) {
    std::string digest = IsHexDigest(md5) ? md5 : Md5Hex(md5);
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return DownloadPrefix + digest + DownloadSuffix;
}

TReceiveResult ReceiveBundle(const TStorageConfig& config, const std::string& targetFolder, TJobContext& context,
                             const TBundleGate& gate, int64_t maxArchiveBytes) {
    TReceiveResult result;
    try {
        return Receive(config, targetFolder, context, gate, maxArchiveBytes, result);
    } catch (const TJobCancelled&) {
        return Ended(result, TJobOutcome::joCancelled);
    } catch (const std::exception& e) {
        result.Error = std::current_exception();
        return Ended(result, TJobOutcome::joFailed, e.what());
    }
}

} // namespace kestrow
