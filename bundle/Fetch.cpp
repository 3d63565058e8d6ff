#include "bundle/Fetch.h"

#include "bundle/BundleObjects.h"
#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "bundle/PlacedSequences.h"
#include "bundle/Placing.h"
#include "bundle/ReceiveJournal.h"
#include "bundle/SameNameFiles.h"
#include "bundle/SealedArchive.h"
#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/FileNames.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealingKey.h"
#include "storage/StorageClient.h"
#include "zip/ArchiveSource.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// The tail fetched before the body: the central directory of a few thousand
// files. A larger directory is fetched in full on a second request.
constexpr uint64_t TailBytes = 256 << 10;
// The most of a central directory held in memory: tens of thousands of files.
constexpr uint64_t MaxDirectoryBytes = 64 << 20;
const char* const Md5MismatchText = "MD5 incorrect - fichier non extrait, conserve dans le bucket";

bool SameHexDigits(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

uint64_t FileSizeOr0(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

// Sees the archive land: hashes it, counts it as the download's progress,
// and tells the unpacking how far the file has got. A download taken up
// again first hashes what the file already holds.
class TArrivalObserver : public TJobHttpObserver {
public:
    // plainOf: for a sealed archive, how much of the plain archive the stored
    // bytes that landed hold.
    TArrivalObserver(TTransferProgress& context, fs::path file, TArrivingArchive* arriving,
                     std::function<uint64_t(uint64_t)> plainOf = {})
        : TJobHttpObserver(context), FFile(std::move(file)), FArriving(arriving), FPlainOf(std::move(plainOf)) {}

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
            const auto stored = static_cast<uint64_t>(FHashed);
            FArriving->Arrived(FPlainOf ? FPlainOf(stored) : stored);
        }
    }

    // The digest of the file's first `count` bytes and of what arrived after
    // them: a download that was complete already is hashed from the file.
    std::string FinishHex(int64_t count) {
        if (FHashed < count) {
            HashFilePrefix(count);
        }
        return FDigest->FinishHex();
    }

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
    std::function<uint64_t(uint64_t)> FPlainOf;
    std::unique_ptr<TDigest> FDigest = std::make_unique<TDigest>(TDigestKind::dkMd5);
    int64_t FHashed = 0;
    int64_t FLength = 0;
};

// A disk without room for now: a fault of this computer, whichever bundle
// meets it, told with the names of the files that wait.
TReceiveResult EndedDiskFull(TReceiveResult& result, const TBundleAtHand& bundle, const std::string& words) {
    result.DiskFull = true;
    if (bundle.Manifest.Opened.Readable()) {
        for (const std::string& path : ReadManifest(bundle.Manifest.Opened.Json).Paths) {
            result.WaitingNames.push_back(FileNamePart(path));
        }
    }
    return Ended(result, TJobOutcome::joFailed, words);
}

// Runs the step that writes the received files and says how the job ended:
// refused with the step's text or its failure's, cancelled, or done. A fault
// of this computer (a full disk, a file that cannot be written, a journal
// that cannot be kept) is a failure, which the next poll may not meet, never
// a refusal of the bundle. A sealed archive with a chunk that did not open
// is told as such.
template <typename Step>
TReceiveResult EndedUnpacking(TReceiveResult& result, const TBundleAtHand& bundle, Step&& step) {
    std::string error;
    try {
        if (!step(error)) {
            return Refused(result, TRefusalReason::rrChecks, error);
        }
    } catch (const TCancelled&) {
        return Ended(result, TJobOutcome::joCancelled);
    } catch (const TNotEnoughSpace& e) {
        return EndedDiskFull(result, bundle, e.what());
    } catch (const std::system_error& e) {
        result.Error = std::current_exception();
        return Ended(result, TJobOutcome::joFailed, e.what());
    } catch (const std::exception& e) {
        result.Error = std::current_exception();
        const bool tampered = bundle.Sealed && bundle.Sealed->Tampered();
        return Refused(result, tampered ? TRefusalReason::rrDamaged : TRefusalReason::rrChecks,
                       tampered ? bundle.DigestRefusal() : e.what());
    }
    return Ended(result, TJobOutcome::joDone);
}

TBundlePlacing PlacingFor(TBundleAtHand& bundle, const TPlacedRecords& records, const std::string& manifestId,
                          TSameNames sameNames) {
    const TPlacingOwner owner{bundle.PeerKeyName, manifestId, bundle.ObjectKey, bundle.ArchiveETag};
    std::optional<TPlacedSequence> sealed;
    if (bundle.IsSealed) {
        sealed = TPlacedSequence{bundle.Manifest.Opened.Sealed.Sequence, HexOf(bundle.Manifest.Opened.Sealed.BundleId)};
    }
    return TBundlePlacing(
        owner,
        [records, owner, sealed] {
            // The journal alone decides that a bundle was placed: it is
            // written first, and the newest sequence follows it. A sequence
            // written before a journal that failed would make the next poll
            // take a bundle that was never placed for one placed already.
            // Should the sequence's own write fail, each receive catches it up
            // from the journal (NoteJournal), long before the journal forgets.
            TReceivedBundle placed;
            placed.PeerKeyName = owner.PeerKeyName;
            placed.ManifestId = owner.ManifestId;
            placed.ObjectKey = owner.ObjectKey;
            placed.ArchiveETag = owner.ArchiveETag;
            placed.PlacedAt = UtcNow();
            records.Journal.RecordPlaced(placed);
            if (sealed) {
                try {
                    records.Sequences.RecordPlaced(owner.PeerKeyName, *sealed);
                } catch (const std::exception&) {
                }
            }
        },
        sameNames);
}

// The archive as the tail read gave it whole (a small archive, or a server
// without ranges): checked, then unpacked from memory.
TReceiveResult ReceiveWhole(TBundleAtHand& bundle, const std::string& bytes, TTransferProgress& context,
                            TBundlePlacing& placing, TReceiveResult& result) {
    TPhaseProgress unpacking(context, TJobPhase::jpUnpacking);
    context.BeginPhase(TJobPhase::jpChecking, 0);
    if (!SameHexDigits(Md5Hex(bytes), bundle.Md5)) {
        bundle.KeepDownload = false;
        return Refused(result, bundle.DigestReason(), bundle.DigestRefusal());
    }
    // Unpacked from memory: nothing of it is written but the received files.
    std::string plain;
    if (bundle.IsSealed && (!bundle.OpenSealed(bytes.size()) || !bundle.Sealed->OpenWhole(bytes, plain))) {
        bundle.KeepDownload = false;
        return Refused(result, bundle.DigestReason(), bundle.DigestRefusal());
    }
    const std::string& archive = bundle.IsSealed ? plain : bytes;
    return EndedUnpacking(result, bundle, [&](std::string& refusal) {
        return ExtractArchive([&archive] { return OpenArchiveBytes(archive); }, bundle.Target, refusal, placing,
                              &unpacking, &result.Items);
    });
}

// The order for a server that answers no range with only a part: the whole
// archive, its digest, then the plan and the unpacking.
TReceiveResult ReceiveInOrder(const TStorageConfig& config, TBundleAtHand& bundle, TTransferProgress& context,
                              TBundlePlacing& placing, TReceiveResult& result) {
    TPhaseProgress unpacking(context, TJobPhase::jpUnpacking);
    TArrivalObserver observer(context, bundle.Download, nullptr);
    TObjectRequest get;
    get.Key = bundle.ObjectKey;
    get.LocalFile = bundle.Download;
    get.MaxBytes = bundle.MaxArchiveBytes;
    get.Observer = &observer;
    get.ETag = &bundle.ArchiveETag;
    get.Missing = &bundle.ArchiveMissing;
    std::string error;
    if (!StorageGetFile(config, get, error)) {
        return EndedByRequest(result, context, error);
    }
    context.BeginPhase(TJobPhase::jpChecking, 0);
    if (!SameHexDigits(observer.FinishHex(0), bundle.Md5)) {
        bundle.KeepDownload = false;
        return Refused(result, bundle.DigestReason(), bundle.DigestRefusal());
    }
    if (bundle.IsSealed) {
        // The download holds the stored bytes; they are opened as they are read.
        if (!bundle.OpenSealed(FileSizeOr0(bundle.Download))) {
            bundle.KeepDownload = false;
            return Refused(result, bundle.DigestReason(), bundle.DigestRefusal());
        }
        TArrivingArchive whole(bundle.Download, bundle.Sealed->PlainSize(), bundle.Reader());
        whole.WaitForBody();
        whole.Arrived(bundle.Sealed->PlainSize());
        return EndedUnpacking(result, bundle, [&](std::string& refusal) {
            return ExtractArchive([&whole] { return whole.Open(); }, bundle.Target, refusal, placing, &unpacking,
                                  &result.Items);
        });
    }
    return EndedUnpacking(result, bundle, [&](std::string& refusal) {
        return ExtractArchive(bundle.Download, bundle.Target, refusal, placing, &unpacking, &result.Items);
    });
}

// The archive's tail first, and the plan checked on it before the body is
// fetched; then the body, unpacked into part files as it lands; and the part
// files put in place only once the whole archive's MD5 and every entry's CRC
// have matched.
TReceiveResult ReceiveOverlapped(const TStorageConfig& config, TBundleAtHand& bundle, const std::string& tail,
                                 uint64_t tailFirst, uint64_t size, TTransferProgress& context, TBundlePlacing& placing,
                                 TReceiveResult& result) {
    TJobHttpObserver cancelWithJob(context);
    // A kept download that is longer than the archive is not of it.
    uint64_t kept = FileSizeOr0(bundle.Download);
    if (kept > size) {
        std::error_code ignored;
        fs::remove(bundle.Download, ignored);
        kept = 0;
    }
    // A sealed archive is read as its plain bytes: sizes and offsets below
    // are the plain archive's, the download's are the stored ones.
    std::string openedTail;
    uint64_t tailOffset = tailFirst;
    if (bundle.IsSealed &&
        (!bundle.OpenSealed(size) || !bundle.Sealed->OpenTail(tailFirst, tail, tailOffset, openedTail))) {
        bundle.KeepDownload = false;
        return Refused(result, bundle.DigestReason(), bundle.DigestRefusal());
    }
    const uint64_t plainSize = bundle.IsSealed ? bundle.Sealed->PlainSize() : size;
    const auto plainOf = [&bundle](uint64_t stored) {
        return bundle.Sealed ? bundle.Sealed->PlainArrived(stored) : stored;
    };
    TArrivingArchive arriving(bundle.Download, plainSize, bundle.Reader());
    arriving.SetTail(tailOffset, bundle.IsSealed ? std::move(openedTail) : tail);
    TPhaseProgress unpacking(context, TJobPhase::jpUnpacking);
    TArchiveUnpack unpack([&arriving] { return arriving.Open(); }, bundle.Target, &unpacking);
    // The download's file system must hold the rest of the archive too.
    const std::vector<TSpaceNeed> download = {{bundle.Download.parent_path(), size - kept}};
    std::string error;
    for (int round = 0;; ++round) {
        try {
            if (!unpack.Plan(error, download)) {
                return Refused(result, TRefusalReason::rrChecks, error);
            }
            break;
        } catch (const TNotEnoughSpace& e) {
            return EndedDiskFull(result, bundle, e.what());
        } catch (const std::runtime_error&) {
            // A central directory that begins before the tail: fetch from
            // where it begins, once; an archive damaged anyway stays damaged.
            const uint64_t plainMissing = arriving.LowestMissing();
            if (round > 0 || plainMissing >= arriving.TailOffset()) {
                throw;
            }
            const uint64_t missing = bundle.Sealed ? bundle.Sealed->StoredStartOf(plainMissing) : plainMissing;
            if (size - missing > MaxDirectoryBytes) {
                throw;
            }
            TObjectRequest more;
            more.Key = bundle.ObjectKey;
            more.MaxBytes = static_cast<int64_t>(size - missing);
            more.Observer = &cancelWithJob;
            more.Missing = &bundle.ArchiveMissing;
            std::string bytes;
            uint64_t again = 0;
            uint64_t first = 0;
            bool whole = false;
            if (!StorageGetBytes(config, more, 0, static_cast<int64_t>(missing), bytes, first, again, whole, error) ||
                whole || again != size || first != missing) {
                return EndedByRequest(result, context, error);
            }
            if (bundle.Sealed) {
                uint64_t plainOffset = 0;
                std::string plain;
                if (!bundle.Sealed->OpenTail(missing, bytes, plainOffset, plain)) {
                    bundle.KeepDownload = false;
                    return Refused(result, bundle.DigestReason(), bundle.DigestRefusal());
                }
                arriving.SetTail(plainOffset, std::move(plain));
            } else {
                arriving.SetTail(missing, std::move(bytes));
            }
        }
    }

    arriving.WaitForBody();
    arriving.Arrived(plainOf(kept));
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
    context.AddBytes(static_cast<int64_t>(kept));
    TArrivalObserver observer(context, bundle.Download, &arriving, plainOf);
    // A download kept whole (a run ended after it) is used as it is.
    if (kept < size) {
        TObjectRequest get;
        get.Key = bundle.ObjectKey;
        get.LocalFile = bundle.Download;
        get.MaxBytes = bundle.MaxArchiveBytes;
        get.Observer = &observer;
        get.Resume = true;
        get.ETag = &bundle.ArchiveETag;
        get.Missing = &bundle.ArchiveMissing;
        if (!StorageGetFile(config, get, error)) {
            bundle.KeepDownload = fs::exists(bundle.Download);
            return EndedByRequest(result, context, error);
        }
    }
    arriving.Arrived(plainSize);
    if (!SameHexDigits(observer.FinishHex(static_cast<int64_t>(kept)), bundle.Md5)) {
        bundle.KeepDownload = false;
        return Refused(result, bundle.DigestReason(), bundle.DigestRefusal());
    }
    stopUnpacking.Dismiss();
    unpack.ShowProgress();
    return EndedUnpacking(result, bundle, [&](std::string& refusal) {
        unpack.Finish();
        if (!unpack.CheckApart(refusal)) {
            return false;
        }
        // The archive has served: gone before the flush, its pages are
        // dropped instead of written to disk with the received files.
        std::error_code ec;
        fs::remove(bundle.Download, ec);
        unpack.Commit(placing, &result.Items);
        return true;
    });
}

} // namespace

TReceiveResult FetchAndPlace(const TStorageConfig& config, TBundleAtHand& bundle, TTransferProgress& context,
                             const TPlacedRecords& records, TSameNames sameNames, TReceiveResult& result) {
    context.BeginPhase(TJobPhase::jpDownloading, 0, 1);
    TJobHttpObserver cancelWithJob(context);
    TObjectRequest tailRequest;
    tailRequest.Key = bundle.ObjectKey;
    tailRequest.MaxBytes = 4 * TailBytes;
    tailRequest.Observer = &cancelWithJob;
    tailRequest.ETag = &bundle.ArchiveETag;
    tailRequest.Missing = &bundle.ArchiveMissing;
    std::string tail;
    uint64_t first = 0;
    uint64_t size = 0;
    bool whole = false;
    std::string error;
    bool haveTail = false;
    if (bundle.IsSealed) {
        // The archive's own tail, without the padding that follows it.
        const uint64_t archiveSize = bundle.Manifest.Opened.Sealed.ArchiveSize;
        const uint64_t from = TSealedArchive::StoredTailStart(archiveSize, TailBytes);
        const uint64_t count = TSealedArchive::StoredArchiveEnd(archiveSize) - from;
        haveTail =
            StorageGetBytes(config, tailRequest, count, static_cast<int64_t>(from), tail, first, size, whole, error);
        // An archive of another size than the seal names was cut or padded by hand.
        if (haveTail && !whole && size != TSealedArchive::StoredSizeOf(archiveSize)) {
            bundle.KeepDownload = false;
            return Refused(result, TRefusalReason::rrDamaged, bundle.DigestRefusal());
        }
        if (haveTail && !whole && (first != from || tail.size() != count)) {
            haveTail = false;
            error = "The answer's range is not the one asked for";
        }
    } else {
        haveTail = StorageGetBytes(config, tailRequest, TailBytes, -1, tail, first, size, whole, error);
    }
    if (haveTail && !whole && !bundle.IsSealed && first + tail.size() != size) {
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
    // A suffix range longer than the archive is answered with all of it
    // (206, from the first byte): the whole download, too.
    if (haveTail && !whole && first == 0 && tail.size() == size) {
        whole = true;
    }
    // The archive's ETag is known from here: the placing records it.
    TBundlePlacing placing = PlacingFor(bundle, records, result.ManifestId, sameNames);
    if (haveTail && whole) {
        // The answer was the whole archive already: no second download.
        return ReceiveWhole(bundle, tail, context, placing, result);
    }
    if (whole) {
        return ReceiveInOrder(config, bundle, context, placing, result);
    }
    if (size > static_cast<uint64_t>(bundle.MaxArchiveBytes)) {
        return Ended(result, TJobOutcome::joFailed, ObjectTooLargeText(bundle.ObjectKey, bundle.MaxArchiveBytes));
    }
    return ReceiveOverlapped(config, bundle, tail, first, size, context, placing, result);
}

std::string TBundleAtHand::DigestRefusal() const {
    return IsSealed ? FillText(TranslateKey("MsgScelleAbime"), {SenderOfLane(PeerKeyName)}) : Md5MismatchText;
}

} // namespace kestrow
