/*
 * Receives the files that web pages uploaded into the user's drops in the bucket. For each kept
 * drop, TDropPoll::Look reads the drop's bell, lists its objects and reads the file records. It
 * fetches each complete file into a flushed part file in the target folder, checking a plain
 * file's digest or opening a sealed stream. It places the batch through PlaceAll and deletes the
 * placed objects. The receive journal links the polls. Each placing is an entry owned by
 * "drop/<id>" whose identity lists the bytes and slots placed. Later polls skip those slots,
 * charge those bytes against the drop's limit, and finish deletions left by a killed run.
 * ReceiveDrops first finishes an interrupted drop placing, then polls every drop into one receipt.
 */
#include "share/DropReceive.h"

#include "bundle/Placing.h"
#include "bundle/PlacingRecord.h"
#include "bundle/ReceiveJournal.h"
#include "bundle/SameNameFiles.h"
#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/FileNames.h"
#include "common/JsonText.h"
#include "common/ScopeGuard.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pages/ChunkStream.h"
#include "share/DropObjects.h"
#include "share/Dropping.h"
#include "storage/BucketListing.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"
#include "zip/PartFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// Journal owner names for drops take the form "drop/<id>"; IsDropOwnerName checks only this
// prefix.
const char* const OwnerPrefix = "drop/";

// A file of a drop that is all there, as its record and its objects say.
struct TDropFile {
    TDropFileRecord Record;
    // The drop's objects that hold the file, computed from the record's first block and stream
    // length.
    std::vector<TDropPiece> Pieces;
};

// A file fetched and checked, under its part name beside its place.
struct TFetchedFile {
    int Slot = 0;
    std::string Name;
    uint64_t Size = 0;
    // The path of the kept, flushed part file that placing renames into place.
    std::string Part;
    // The file's blocks and pieces, listed so they can be deleted after placing.
    std::vector<TDropPiece> Pieces; // its objects in the bucket, besides its record
};

// The bytes of the slots this drop placed, as the journal's identities of its
// placings tell them: "<id>:<bytes>:<slot>,<slot>,...".
struct TPlacedSoFar {
    // Every slot named by any of the drop's entries, whether cleaned up or not.
    std::set<int> Slots;
    uint64_t Bytes = 0;
};

std::string PlacingIdentity(const std::string& id, uint64_t bytes, const std::vector<int>& slots) {
    // For example, 300 bytes in slots 0 and 4 give "<id>:300:0,4"; an empty slot list leaves the
    // text ending in ':'.
    std::string identity = id + ":" + std::to_string(bytes) + ":";
    for (size_t i = 0; i < slots.size(); ++i) {
        identity += (i == 0 ? "" : ",") + std::to_string(slots[i]);
    }
    return identity;
}

TPlacedSoFar PlacedSoFar(const TReceiveJournal& journal, const std::string& id) {
    TPlacedSoFar placed;
    for (const TReceivedBundle& entry : journal.Entries()) {
        if (entry.PeerKeyName != DropOwnerName(id)) {
            continue;
        }
        // The id has no ':' (IsShareId checks it when keys are read), so the first colon ends it
        // and the second ends the byte count.
        const std::string& identity = entry.ManifestId;
        const size_t first = identity.find(':');
        const size_t second = identity.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        try {
            // The bytes are added before the slots are read, so a bad slot list still counts its
            // entry's bytes; such a parse failure only stops that entry.
            placed.Bytes += std::stoull(identity.substr(first + 1, second - first - 1));
            for (size_t at = second + 1; at < identity.size();) {
                // Clamping to the size lets the last slot, which has no trailing comma, end at the
                // end of the text.
                const size_t comma = std::min(identity.find(',', at), identity.size());
                placed.Slots.insert(std::stoi(identity.substr(at, comma - at)));
                at = comma + 1;
            }
        } catch (const std::exception&) {
        }
    }
    return placed;
}

// Placings of the drop whose objects may still be in the bucket: a kill
// between the placing and the removal, or a placing finished at a start.
bool LeftInBucket(const TReceiveJournal& journal, const std::string& id) {
    return std::any_of(journal.Entries().begin(), journal.Entries().end(), [&](const TReceivedBundle& entry) {
        // An entry not marked cleaned up means its objects may remain; RemovePlaced then deletes
        // them.
        return entry.PeerKeyName == DropOwnerName(id) && !entry.CleanedUp;
    });
}

// A name from the page takes the archive's rules: one name, inside the folder,
// not one of the names the placing keeps for itself.
bool IsAcceptableName(const std::string& name) {
    // Control bytes and names over 255 bytes are refused, as are names that the part and staging
    // files use, so a page can neither name nor overwrite those.
    return !name.empty() && name.size() <= 255 && IsValidUtf8(name) && name.find('/') == std::string::npos &&
           IsSafeEntryName(name) && !IsPartFileName(name) && !IsStagingFolderName(name) &&
           std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string BytesOfHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        // Each pair of hex digits becomes one byte, so a 64-digit SHA-256 hex becomes its 32 raw
        // bytes.
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Writes a fetched file's bytes under a part name in the folder, flushed.
class TPartWriter {
public:
    // O_EXCL never reuses an existing name, and O_NOFOLLOW refuses a link left at the new name;
    // failure throws.
    explicit TPartWriter(const fs::path& folder) : FPath((folder / NewPartFileName()).string()) {
        FFd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (FFd < 0) {
            ThrowFileError("Cannot write", FPath, errno);
        }
    }
    ~TPartWriter() {
        if (FFd >= 0) {
            ::close(FFd);
        }
        // A part that was never kept, because of a throw or a refusal, is unlinked, so fetch
        // failures leave no file behind.
        if (!FKept) {
            ::unlink(FPath.c_str());
        }
    }
    TPartWriter(const TPartWriter&) = delete;
    TPartWriter& operator=(const TPartWriter&) = delete;

    void Write(std::string_view bytes) {
        while (!bytes.empty()) {
            // Short writes loop on the rest, and EINTR retries; a zero-byte write is treated like
            // an error.
            const ssize_t n = ::write(FFd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ThrowFileError("Cannot write", FPath, errno);
            }
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Flushed and closed: ready to go in place.
    std::string Keep() {
        // The bytes reach the disk before the placing renames the file. If fsync fails, the throw
        // leaves FFd open and FKept false, so the destructor closes and removes the file.
        if (::fsync(FFd) != 0) {
            ThrowFileError("Cannot write", FPath, errno);
        }
        ::close(FFd);
        FFd = -1;
        FKept = true;
        return FPath;
    }

private:
    std::string FPath;
    int FFd = -1;
    bool FKept = false;
};

// One poll of one drop. Look fills FListed, and every later step reads it, so a fresh instance for
// each drop keeps listings apart.
class TDropPoll {
public:
    TDropPoll(const TStorageConfig& config, const fs::path& target, TTransferProgress& context, TSameNames sameNames,
              TReceiveJournal& journal, TDropReceipt& receipt)
        : FConfig(config), FTarget(target), FContext(context), FSameNames(sameNames), FJournal(journal),
          FReceipt(receipt), FObserver(context) {}

    void Look(TDrop& drop);

private:
    bool FilesOf(const TDrop& drop, std::vector<TDropFile>& complete, std::vector<int>& refusedSlots);
    std::optional<TFetchedFile> Fetch(const TDrop& drop, const TDropFile& file);
    void PlaceAndRemove(const TDrop& drop, std::vector<TFetchedFile> fetched);
    void Refuse(const TDrop& drop, int slot, const std::string& words);
    void RemovePlaced(const TDrop& drop);
    void RemoveSlot(const TDrop& drop, int slot, const std::vector<TDropPiece>& pieces);

    const TStorageConfig& FConfig;
    fs::path FTarget;
    TTransferProgress& FContext;
    TSameNames FSameNames;
    TReceiveJournal& FJournal;
    TDropReceipt& FReceipt;
    // HTTP requests of the poll report through this observer of the job's progress.
    TJobHttpObserver FObserver;
    // Object sizes come from the listing, so pieces can be checked without reading them.
    std::map<std::string, uint64_t> FListed; // leaf -> size, of the drop at hand
};

void TDropPoll::RemoveSlot(const TDrop& drop, int slot, const std::vector<TDropPiece>& pieces) {
    // Delete failures are ignored; whatever is left is removed with the drop at its end.
    std::string ignored; // what stays goes with the drop's end
    for (const TDropPiece& piece : pieces) {
        (void)StorageDeleteObjectForGood(FConfig, DropKey(drop.Id, piece.Leaf), ignored);
    }
    (void)StorageDeleteObjectForGood(FConfig, DropKey(drop.Id, DropRecordLeaf(slot)), ignored);
}

// The objects of files placed already, and their placings marked as cleaned up.
void TDropPoll::RemovePlaced(const TDrop& drop) {
    const TPlacedSoFar placed = PlacedSoFar(FJournal, drop.Id);
    for (const int slot : placed.Slots) {
        std::vector<TDropPiece> pieces;
        // A record already gone leaves only the pieces that are still listed; blocks are then left
        // for the drop's end.
        const auto record = FListed.find(DropRecordLeaf(slot));
        if (record != FListed.end()) {
            TObjectRequest request;
            request.Key = DropKey(drop.Id, record->first);
            request.MaxBytes = DropRecordBytes;
            request.Observer = &FObserver;
            std::string text;
            std::string error;
            TDropFileRecord parsed;
            if (StorageReadText(FConfig, request, text, error) == TTextReadOutcome::trRead &&
                ParseDropFileRecord(text, slot, parsed, error)) {
                pieces = DropFilePieces(parsed.FirstBlock, slot, parsed.StreamLength);
            }
        }
        for (const auto& [leaf, size] : FListed) {
            // The dash in the prefix keeps slot 1 from matching slot 12's pieces ("t12-0").
            if (leaf.rfind("t" + std::to_string(slot) + "-", 0) == 0) {
                pieces.push_back({leaf, size});
            }
        }
        RemoveSlot(drop, slot, pieces);
    }
    // Identities are gathered first, so the journal is not changed while its entries are being
    // walked.
    std::vector<std::string> left;
    for (const TReceivedBundle& entry : FJournal.Entries()) {
        if (entry.PeerKeyName == DropOwnerName(drop.Id) && !entry.CleanedUp) {
            left.push_back(entry.ManifestId);
        }
    }
    for (const std::string& identity : left) {
        FJournal.RecordCleanedUp(DropOwnerName(drop.Id), identity);
    }
}

void TDropPoll::Refuse(const TDrop& drop, int slot, const std::string& words) {
    FReceipt.Refusals.push_back(words);
    std::vector<TDropPiece> pieces;
    // Only the slot's listed pieces and its record are deleted; its blocks are unknown without a
    // trusted record and stay until the drop's end.
    for (const auto& [leaf, size] : FListed) {
        if (leaf.rfind("t" + std::to_string(slot) + "-", 0) == 0) {
            pieces.push_back({leaf, size});
        }
    }
    RemoveSlot(drop, slot, pieces);
}

// The files whose record stands and whose objects are all there with their
// lengths; a record that is not one is refused.
bool TDropPoll::FilesOf(const TDrop& drop, std::vector<TDropFile>& complete, std::vector<int>& refusedSlots) {
    const TPlacedSoFar placed = PlacedSoFar(FJournal, drop.Id);
    // This is the number of blocks that a limit of MaxBytes rounds up to; for 1,000,000,000 bytes
    // that is 477 blocks of 2 MiB.
    const uint64_t blocks = (drop.MaxBytes + DropBlockBytes - 1) / DropBlockBytes;
    bool waiting = false;
    for (const auto& [leaf, size] : FListed) {
        const std::optional<int> slot = DropRecordSlot(leaf);
        // Slots already placed are skipped even if their record is still listed, so a kill before
        // deletion never places a file twice.
        if (!slot || placed.Slots.count(*slot)) {
            continue;
        }
        TObjectRequest request;
        request.Key = DropKey(drop.Id, leaf);
        request.MaxBytes = DropRecordBytes;
        request.Observer = &FObserver;
        std::string text;
        std::string error;
        if (StorageReadText(FConfig, request, text, error) != TTextReadOutcome::trRead) {
            waiting = true; // read again at the next poll
            continue;
        }
        TDropFile file;
        // A plain record in a sealed drop is refused, and so is a sealed record in a plain drop.
        if (!ParseDropFileRecord(text, *slot, file.Record, error) || file.Record.Sealed != drop.Sealed) {
            // Slots are numbered from 1 in the message.
            Refuse(drop, *slot, FillText(TranslateKey("MsgDepotFichierAbime"), {std::to_string(*slot + 1)}));
            refusedSlots.push_back(*slot);
            continue;
        }
        file.Pieces = DropFilePieces(file.Record.FirstBlock, *slot, file.Record.StreamLength);
        const uint64_t used = DropBlocksFor(file.Record.StreamLength);
        // Testing FirstBlock first keeps the subtraction from wrapping. With 477 blocks, first 470
        // and 8 used, 8 > 7 and the file is refused.
        if (file.Record.FirstBlock > blocks || used > blocks - file.Record.FirstBlock) {
            Refuse(drop, *slot, FillText(TranslateKey("MsgDepotFichierAbime"), {std::to_string(*slot + 1)}));
            refusedSlots.push_back(*slot);
            continue;
        }
        // Every block and piece must be listed with exactly the length the record implies before
        // the file counts as complete.
        const bool all = std::all_of(file.Pieces.begin(), file.Pieces.end(), [&](const TDropPiece& piece) {
            const auto listed = FListed.find(piece.Leaf);
            return listed != FListed.end() && listed->second == piece.Length;
        });
        if (!all) {
            waiting = true; // a page still uploading (a retry) or a listing behind
            continue;
        }
        complete.push_back(std::move(file));
    }
    // Refused records do not count as waiting; only unread records and files with missing objects
    // do.
    return !waiting;
}

std::optional<TFetchedFile> TDropPoll::Fetch(const TDrop& drop, const TDropFile& file) {
    const TDropFileRecord& record = file.Record;
    // The part file exists before any byte is fetched; every early return or throw below lets its
    // destructor remove it.
    TPartWriter part(FTarget);
    TFetchedFile fetched;
    fetched.Slot = record.Slot;
    fetched.Pieces = file.Pieces;
    std::optional<TStreamOpener> opener;
    std::string digests;
    if (record.Sealed) {
        // A sealed stream length that PlainStreamLength rejects is refused before any object is
        // read.
        if (!PlainStreamLength(record.StreamLength)) {
            Refuse(drop, record.Slot,
                   FillText(TranslateKey("MsgDepotFichierAbime"), {std::to_string(record.Slot + 1)}));
            return std::nullopt;
        }
        // The opener is declared after part, so it is destroyed first and its write callback never
        // outlives the writer.
        opener.emplace(DerivePageKey(DropSealingKey(FConfig, drop.Id), record.Salt, DropFileKeyLabel),
                       record.StreamLength, [&](std::string_view plain) { part.Write(plain); });
    }
    // Bytes past the stream length are the zero padding of the last piece and are not passed on.
    uint64_t left = record.StreamLength;
    try {
        for (const TDropPiece& piece : file.Pieces) {
            FContext.ThrowIfCancelled();
            TObjectRequest request;
            request.Key = DropKey(drop.Id, piece.Leaf);
            request.MaxBytes = static_cast<int64_t>(piece.Length);
            request.Observer = &FObserver;
            std::string bytes;
            uint64_t firstByte = 0;
            uint64_t objectSize = 0;
            bool whole = false;
            std::string error;
            // Any storage failure throws an exception other than TStreamRefused. It leaves Fetch
            // and the poll and is reported by ReceiveDrops.
            if (!StorageGetBytes(FConfig, request, 0, 0, bytes, firstByte, objectSize, whole, error)) {
                throw std::runtime_error(error);
            }
            if (bytes.size() != piece.Length) {
                throw std::runtime_error("The drop's object " + piece.Leaf + " changed while it was read");
            }
            // Example with 5,000,000 bytes: after two blocks, 805,696 bytes are left. The 512 KiB
            // and 256 KiB pieces are taken whole. Of the 64 KiB piece only 19,264 bytes are kept,
            // and 46,272 bytes of padding are dropped.
            const std::string_view held = std::string_view(bytes).substr(0, std::min<uint64_t>(left, bytes.size()));
            left -= held.size();
            if (opener) {
                opener->Add(held);
            } else {
                // A plain file's digest covers each whole object, padding included: the SHA-256 of
                // the raw SHA-256s of its objects, in order.
                digests += BytesOfHex(Sha256Hex(bytes));
                part.Write(held);
            }
            // Progress counts whole objects, padding included.
            FContext.AddBytes(static_cast<int64_t>(bytes.size()));
        }
        if (opener) {
            opener->Finish();
            // A sealed stream without a name gives an empty name, which IsAcceptableName then
            // refuses.
            fetched.Name = opener->Name().value_or(std::string());
            fetched.Size = opener->FileBytes();
        } else {
            if (Sha256Hex(digests) != record.Sha256Hex) {
                throw TStreamRefused("digest");
            }
            fetched.Name = record.Name;
            fetched.Size = record.Size;
        }
    } catch (const TStreamRefused&) {
        // Damaged content refuses the slot and deletes its pieces; the destructor removes the
        // part.
        Refuse(drop, record.Slot, FillText(TranslateKey("MsgDepotFichierAbime"), {std::to_string(record.Slot + 1)}));
        return std::nullopt;
    }
    if (!IsAcceptableName(fetched.Name)) {
        Refuse(drop, record.Slot, FillText(TranslateKey("MsgDepotNomRefuse"), {fetched.Name}));
        return std::nullopt;
    }
    // The part is flushed and kept only after the name has passed.
    fetched.Part = part.Keep();
    return fetched;
}

void TDropPoll::PlaceAndRemove(const TDrop& drop, std::vector<TFetchedFile> fetched) {
    // The parts that do not go in place are removed whatever happens.
    TScopeGuard removeParts([&] {
        for (const TFetchedFile& file : fetched) {
            std::error_code ignored;
            fs::remove(file.Part, ignored);
        }
    });
    if (fetched.empty()) {
        return;
    }
    // Two files of one drop never take one name: the later takes a free one,
    // as the files kept beside others do.
    std::set<std::string> finals;
    std::vector<TPlacement> placements;
    TExtractedItems items;
    std::vector<int> slots;
    uint64_t bytes = 0;
    for (const TFetchedFile& file : fetched) {
        std::string final = (FTarget / file.Name).string();
        // Only names within this batch are checked here; a file already in the target with that
        // name is left to PlaceAll and FSameNames.
        if (finals.count(final)) {
            final = FreeNameBeside(final, [&](const std::string& path) { return finals.count(path) > 0; });
        }
        finals.insert(final);
        struct stat info {};
        // If a part cannot be found, the placing stops before anything is moved.
        if (::stat(file.Part.c_str(), &info) != 0) {
            ThrowFileError("Cannot read", file.Part, errno);
        }
        TPlacement placement;
        placement.Part = file.Part;
        placement.Final = final;
        placement.Device = static_cast<uint64_t>(info.st_dev);
        placement.Inode = static_cast<uint64_t>(info.st_ino);
        placements.push_back(placement);
        items.TopLevel.push_back(fs::path(final).filename().string());
        items.Files += 1;
        items.Bytes += static_cast<int64_t>(file.Size);
        slots.push_back(file.Slot);
        bytes += file.Size;
    }
    TPlacingOwner owner;
    owner.PeerKeyName = DropOwnerName(drop.Id);
    // The identity records this batch's bytes and slots, which is what later polls read back
    // through PlacedSoFar.
    owner.ManifestId = PlacingIdentity(drop.Id, bytes, slots);
    // The key ends in '/', naming the drop's whole folder rather than one object.
    owner.ObjectKey = DropKey(drop.Id, "");
    TReceivedBundle placed;
    placed.PeerKeyName = owner.PeerKeyName;
    placed.ManifestId = owner.ManifestId;
    placed.ObjectKey = owner.ObjectKey;
    // The callback writes the placed entry, with its time, to the journal; PlaceAll decides when
    // it runs. PlaceAll's result is the list of files that were replaced or kept beside.
    items.Replaced = PlaceAll(
        placements, FTarget, owner, items,
        [&] {
            placed.PlacedAt = UtcNow();
            FJournal.RecordPlaced(placed);
        },
        FSameNames);
    // Once PlaceAll has returned, the guard no longer removes the parts.
    removeParts.Dismiss();
    NoteKeptNames(items, FTarget.string());
    // Each batch's items are added to the receipt, so one receipt sums every drop of the run.
    FReceipt.Items.TopLevel.insert(FReceipt.Items.TopLevel.end(), items.TopLevel.begin(), items.TopLevel.end());
    FReceipt.Items.Files += items.Files;
    FReceipt.Items.Bytes += items.Bytes;
    FReceipt.Items.Replaced.InTrash += items.Replaced.InTrash;
    FReceipt.Items.Replaced.KeptBeside.insert(FReceipt.Items.Replaced.KeptBeside.end(),
                                              items.Replaced.KeptBeside.begin(), items.Replaced.KeptBeside.end());
    FReceipt.Items.Replaced.KeptBoth.insert(FReceipt.Items.Replaced.KeptBoth.end(), items.Replaced.KeptBoth.begin(),
                                            items.Replaced.KeptBoth.end());
    // Placed and remembered: their objects leave the bucket, now or at the
    // drop's end.
    FContext.BeginPhase(TJobPhase::jpCleaningUp, 0);
    for (size_t i = 0; i < fetched.size(); ++i) {
        // If the run dies here, the entry stays not cleaned up, and the next poll's RemovePlaced
        // finishes the deletion.
        RemoveSlot(drop, fetched[i].Slot, fetched[i].Pieces);
    }
    FJournal.RecordCleanedUp(owner.PeerKeyName, owner.ManifestId);
}

void TDropPoll::Look(TDrop& drop) {
    std::string error;
    std::string text;
    std::string etag;
    bool notModified = false;
    TObjectStamp stamp;
    TObjectRequest bell;
    bell.Key = DropKey(drop.Id, "bell");
    bell.MaxBytes = DropBellBytes;
    bell.Observer = &FObserver;
    // A placing whose objects may still be there reads the bell whatever it holds.
    const bool cleanUp = LeftInBucket(FJournal, drop.Id);
    // When the drop is stopped or has leftovers, the bell is read in full; otherwise the stored
    // ETag lets an unchanged bell answer "not modified".
    bell.IfNoneMatch = drop.Stopped || cleanUp ? std::string() : drop.BellETag;
    bell.NotModified = &notModified;
    bell.Stamp = &stamp;
    const TTextReadOutcome read =
        drop.Stopped ? TTextReadOutcome::trMissing : StorageReadText(FConfig, bell, text, error, &etag);
    if (read == TTextReadOutcome::trFailed) {
        return; // the bucket did not answer: the next poll asks again
    }
    // The end is judged by the server's clock from the reply; the local clock is used only when no
    // request was made.
    const TUtcTime now = read == TTextReadOutcome::trMissing && drop.Stopped ? UtcNow() : stamp.ServerNow;
    const bool ended = now >= drop.ExpiresAt;
    // A missing bell before the drop's end means the drop was stopped elsewhere, so it is kept as
    // stopped and never polled for files again until it ends.
    if (read == TTextReadOutcome::trMissing && !ended) {
        if (!drop.Stopped) {
            // Stopped from another computer: nothing is left to receive.
            drop.Stopped = true;
            KeepDrop(drop);
        }
        return;
    }
    // An unchanged bell before the end means there is nothing new to fetch.
    if ((notModified || read == TTextReadOutcome::trMissing) && !ended) {
        return;
    }
    if (read == TTextReadOutcome::trRead || ended) {
        std::vector<TListedObject> objects;
        TUtcTime serverNow{};
        // A failed listing ends this poll; the next poll lists again.
        if (!StorageListObjectsUnder(FConfig, DropPrefix + drop.Id + "/", objects, serverNow, error)) {
            return;
        }
        FListed.clear();
        for (const TListedObject& object : objects) {
            std::string id;
            std::string leaf;
            // Keys of other drops or in other forms are ignored.
            if (ParseDropKey(object.Key, id, leaf) && id == drop.Id) {
                FListed[leaf] = object.Size;
            }
        }
        if (cleanUp) {
            // Leftover deletion runs on the fresh listing before any new file is looked at.
            RemovePlaced(drop);
        }
        std::vector<TDropFile> complete;
        std::vector<int> refused;
        const bool all = FilesOf(drop, complete, refused);
        uint64_t total = 0;
        for (const TDropFile& file : complete) {
            total += file.Record.StreamLength;
        }
        FContext.BeginPhase(TJobPhase::jpDownloading, static_cast<int64_t>(total),
                            static_cast<int64_t>(complete.size()));
        const TPlacedSoFar placed = PlacedSoFar(FJournal, drop.Id);
        // The budget is what the limit leaves after earlier placings. With 1,000,000,000 bytes and
        // 600,000,000 already placed, 400,000,000 remain, so a 450,000,000-byte file is refused.
        uint64_t allowed = drop.MaxBytes > placed.Bytes ? drop.MaxBytes - placed.Bytes : 0;
        std::vector<TFetchedFile> fetched;
        {
            const TPartFileJournal parts({FTarget});
            for (const TDropFile& file : complete) {
                std::optional<TFetchedFile> one = Fetch(drop, file);
                if (!one) {
                    continue;
                }
                // For a sealed file, the size checked is the stream's own file size; for a plain
                // file, it is the record's size.
                if (one->Size > allowed) {
                    std::error_code ignored;
                    fs::remove(one->Part, ignored);
                    Refuse(drop, one->Slot,
                           FillText(TranslateKey("MsgDepotTropGros"),
                                    {one->Name, FormatByteSize(static_cast<int64_t>(drop.MaxBytes))}));
                    continue;
                }
                allowed -= one->Size;
                FContext.FileDone();
                fetched.push_back(std::move(*one));
            }
            // The whole batch is placed together, even when it is empty.
            PlaceAndRemove(drop, std::move(fetched));
        }
        // The ETag is stored only when every record was settled. If anything is still waiting, the
        // old ETag stays, the bell no longer matches it, and the next poll reads everything again.
        if (all && read == TTextReadOutcome::trRead && drop.BellETag != etag) {
            drop.BellETag = etag;
            KeepDrop(drop);
        }
    }
    if (ended) {
        // The drop is forgotten only when its objects are all removed; otherwise the next poll
        // tries again.
        if (RemoveDropObjects(FConfig, drop.Id, error)) {
            ForgetDrop(drop.Id);
        }
    }
}

} // namespace

std::string DropOwnerName(const std::string& dropId) {
    return OwnerPrefix + dropId;
}

bool IsDropOwnerName(const std::string& owner) {
    return owner.rfind(OwnerPrefix, 0) == 0;
}

TDropReceipt ReceiveDrops(const TStorageConfig& config, const std::string& targetFolder, TTransferProgress& context,
                          TSameNames sameNames) {
    TDropReceipt receipt;
    try {
        TReceiveJournal journal = TReceiveJournal::Load();
        // A drop's placing that a killed run left goes forward, or back out,
        // before anything else; a bundle's is the bundles' receive's.
        for (const fs::path& path : PlacingRecordPaths()) {
            TPlacingRecord record;
            if (ReadPlacingRecord(path, record)) {
                if (IsDropOwnerName(record.Owner.PeerKeyName)) {
                    const std::optional<TFinishedPlacing> finished = FinishInterruptedPlacing(journal);
                    // When the finished placing did place its files, they become this receipt's
                    // items.
                    if (finished && finished->Placed) {
                        receipt.Items = finished->Items;
                    }
                }
                break;
            }
        }
        if (HasDrops()) {
            std::error_code ec;
            // If the path cannot be resolved, the folder text is used as given.
            fs::path target = fs::weakly_canonical(fs::absolute(fs::path(targetFolder)), ec);
            if (ec) {
                target = fs::path(targetFolder);
            }
            fs::create_directories(target);
            for (TDrop& drop : LoadDrops()) {
                // A sealed drop whose key has changed or is missing cannot be opened; its objects
                // stay and the error is reported.
                if (drop.Sealed && (drop.SealingKeyId != config.SealingKeyId || SealingKeyMissing(config))) {
                    receipt.ErrorText = TranslateKey("MsgDepotCleChangee");
                    continue;
                }
                TDropPoll(config, target, context, sameNames, journal, receipt).Look(drop);
            }
        }
    } catch (const TCancelled&) {
        // Cancellation returns at once; the outcome is cancelled even if some files were already
        // placed.
        receipt.Outcome = TJobOutcome::joCancelled;
        return receipt;
    } catch (const TPlacingUnreachable& unreachable) {
        receipt.ErrorText = FillText(TranslateKey("MsgPlacementInjoignable"), {unreachable.Root().string()});
    } catch (const std::exception& e) {
        receipt.ErrorText = e.what();
    }
    // Placed files take precedence over refusals, and refusals over an error; with none of these,
    // the receipt keeps its default outcome.
    if (receipt.Items.Files > 0 || !receipt.Items.TopLevel.empty()) {
        receipt.Outcome = TJobOutcome::joDone;
    } else if (!receipt.Refusals.empty()) {
        receipt.Outcome = TJobOutcome::joRefused;
    } else if (!receipt.ErrorText.empty()) {
        receipt.Outcome = TJobOutcome::joFailed;
    }
    return receipt;
}

} // namespace kestrow
