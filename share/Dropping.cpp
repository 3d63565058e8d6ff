/*
 * Opens, links, stops and sweeps drops: bucket prefixes where a browser page uploads files to this
 * computer. OpenDrop saves a local record first, then writes the bell, a ticket of presigned
 * upload links and the page. If any step fails, it removes the prefix's objects and the record.
 * DropLink signs the page and carries the ticket's link, and for a sealed drop the page key, in
 * the URL fragment. Records are JSON files named by drop id in the user state's drops folder.
 * StopDrop and SweepExpiredDrops both empty a prefix through RemoveDropObjects, which aborts
 * pending multipart uploads before deleting objects.
 */
#include "share/Dropping.h"

#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/HttpTransport.h"
#include "common/JsonText.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pages/ChunkStream.h"
#include "pages/PageTemplates.h"
#include "share/DropObjects.h"
#include "share/ShareObjects.h"
#include "share/TextObject.h"
#include "storage/BucketCheck.h"
#include "storage/BucketListing.h"
#include "storage/BucketRecord.h"
#include "storage/BucketVersions.h"
#include "storage/MultipartUpload.h"
#include "storage/PresignedUrl.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <map>
#include <rapidjson/document.h>
#include <system_error>

namespace kestrow {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Signed into every PUT link as its content-type header, so each upload from the page must send
// exactly this type.
const char* const UploadType = "application/octet-stream";
// Another computer's sweep leaves a drop this long past its time: its own
// computer ends it first, after one last look for files.
constexpr auto SweepGrace = hours(1);

fs::path DropsFolder() {
    return PrivateFolder(UserStateFolder() / "drops");
}

// LoadDrops keeps a record only when this file stem equals the id inside it.
fs::path RecordPath(const std::string& id) {
    return DropsFolder() / (id + ".json");
}

// A word that changes at each write of the doorbell: 64 random bits in hex.
std::string RandomWord() {
    return NewShareId().substr(0, 16);
}

// One link, as its query without the signature (the same for every link of
// one method and signed headers at one moment) and its signature.
struct TSignedLink {
    std::string Query;
    std::string Signature;
};

// Returns the presigned URL's query without its signature, and the signature on its own. A PUT
// also signs content-length and content-type, so an upload must have exactly the given length.
// Throws logic_error when the signature marker is missing or comes before the '?'.
TSignedLink SignLink(const TStorageConfig& config, const std::string& method, const std::string& key, uint64_t length,
                     TUtcTime signedAt, seconds lifetime) {
    TPresignRequest presign;
    presign.Method = method;
    presign.Key = key;
    if (method == "PUT") {
        presign.Headers = {{"content-length", std::to_string(length)}, {"content-type", UploadType}};
    }
    presign.SignedAt = signedAt;
    presign.Lifetime = lifetime;
    const std::string url = PresignedUrl(config, presign);
    const size_t query = url.find('?');
    const size_t signature = url.rfind("&X-Amz-Signature=");
    if (query == std::string::npos || signature == std::string::npos || signature < query) {
        throw std::logic_error("A presigned link without its signature");
    }
    // 17 is the length of "&X-Amz-Signature=": for "…/k?A=1&B=2&X-Amz-Signature=ab", Query is
    // "A=1&B=2" and Signature is "ab".
    return {url.substr(query + 1, signature - query - 1), url.substr(signature + 17)};
}

// The ticket: what the page may upload, each link reduced to its signature
// beside the queries they share.
std::string TicketJson(const TStorageConfig& config, const TDrop& drop, const std::string& computerName,
                       uint64_t blocks) {
    // Every link is signed at OpenedAt for the drop's whole life, so all links of one method share
    // one query, e.g. opened 10:00:00 and expiring 16:00:00 gives 21600 s.
    const TUtcTime signedAt = drop.OpenedAt;
    const auto lifetime = duration_cast<seconds>(drop.ExpiresAt - drop.OpenedAt);
    std::string getQuery;
    std::string putQuery;
    // The first link of each method sets the shared query, and any later one that differs throws.
    // OpenDrop turns that throw into its errorText.
    const auto sign = [&](const std::string& method, const std::string& leaf, uint64_t length) {
        const TSignedLink link = SignLink(config, method, DropKey(drop.Id, leaf), length, signedAt, lifetime);
        std::string& shared = method == "GET" ? getQuery : putQuery;
        if (shared.empty()) {
            shared = link.Query;
        } else if (shared != link.Query) {
            throw std::logic_error("The links of a ticket do not share their query");
        }
        return link.Signature;
    };
    rapidjson::Document ticket(rapidjson::kObjectType);
    auto& allocator = ticket.GetAllocator();
    const auto text = [&](const std::string& value) { return rapidjson::Value(value.c_str(), allocator); };
    ticket.AddMember("v", 1, allocator);
    ticket.AddMember("to", text(computerName), allocator);
    // The drop's end as whole seconds since the epoch, rounded down.
    ticket.AddMember("expires", static_cast<int64_t>(floor<seconds>(drop.ExpiresAt.time_since_epoch()).count()),
                     allocator);
    ticket.AddMember("max", drop.MaxBytes, allocator);
    ticket.AddMember("files", DropFileSlots, allocator);
    ticket.AddMember("blocks", blocks, allocator);
    ticket.AddMember("blockBytes", DropBlockBytes, allocator);
    ticket.AddMember("granule", DropGranuleBytes, allocator);
    ticket.AddMember("recordBytes", DropRecordBytes, allocator);
    ticket.AddMember("bellBytes", DropBellBytes, allocator);
    ticket.AddMember("sealed", drop.Sealed, allocator);
    rapidjson::Value signatures(rapidjson::kObjectType);
    signatures.AddMember("bellGet", text(sign("GET", "bell", 0)), allocator);
    signatures.AddMember("bellPut", text(sign("PUT", "bell", DropBellBytes)), allocator);
    rapidjson::Value blockSignatures(rapidjson::kArrayType);
    // One PUT signature per block of the drop's limit; OpenDrop computes the count by rounding up.
    for (uint64_t block = 0; block < blocks; ++block) {
        blockSignatures.PushBack(text(sign("PUT", DropBlockLeaf(block), DropBlockBytes)), allocator);
    }
    rapidjson::Value recordSignatures(rapidjson::kArrayType);
    rapidjson::Value pieceSignatures(rapidjson::kArrayType);
    for (int slot = 0; slot < DropFileSlots; ++slot) {
        recordSignatures.PushBack(text(sign("PUT", DropRecordLeaf(slot), DropRecordBytes)), allocator);
        rapidjson::Value pieces(rapidjson::kArrayType);
        for (int piece = 0; piece < DropPiecesPerFile; ++piece) {
            // A slot's piece lengths double: piece p is signed for DropGranuleBytes << p, so piece
            // 0 is one granule and piece 3 is eight.
            pieces.PushBack(text(sign("PUT", DropPieceLeaf(slot, piece), DropGranuleBytes << piece)), allocator);
        }
        pieceSignatures.PushBack(pieces, allocator);
    }
    signatures.AddMember("b", blockSignatures, allocator);
    signatures.AddMember("f", recordSignatures, allocator);
    signatures.AddMember("t", pieceSignatures, allocator);
    ticket.AddMember("get", text(getQuery), allocator);
    ticket.AddMember("put", text(putQuery), allocator);
    ticket.AddMember("sig", signatures, allocator);
    return ToCompactAsciiJson(ticket);
}

// An object of the drop, with its end kept beside it for the sweeps.
bool PutWithExpiry(const TStorageConfig& config, const std::string& key, const std::string& text, TUtcTime expiresAt,
                   std::string& errorText) {
    // The end is stored as object metadata so SweepExpiredDrops can read it with a HEAD request,
    // without the local record.
    return PutTextObject(config, key, text, {{ShareExpiryMetadata, ShareExpiryText(expiresAt)}}, nullptr, errorText);
}

// Writes the same fields that ParseRecord requires, with both times as ISO 8601 UTC text.
std::string RecordJson(const TDrop& drop) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    const auto text = [&](const std::string& value) { return rapidjson::Value(value.c_str(), allocator); };
    document.AddMember("id", text(drop.Id), allocator);
    document.AddMember("opened", text(FormatIso8601Utc(drop.OpenedAt)), allocator);
    document.AddMember("expires", text(FormatIso8601Utc(drop.ExpiresAt)), allocator);
    document.AddMember("max", drop.MaxBytes, allocator);
    document.AddMember("sealed", drop.Sealed, allocator);
    document.AddMember("sealingKeyId", text(drop.SealingKeyId), allocator);
    document.AddMember("stopped", drop.Stopped, allocator);
    document.AddMember("bell", text(drop.BellETag), allocator);
    return ToCompactAsciiJson(document);
}

// Returns false on bad JSON, an id that is not a share id, an unparsable time, or a max, sealed or
// stopped member that is missing or of the wrong type. Any exception while reading members also
// gives false. On false, drop may be partly filled.
bool ParseRecord(const std::string& json, TDrop& drop) {
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    try {
        drop.Id = MemberText(document, "id");
        const auto max = document.FindMember("max");
        const auto sealed = document.FindMember("sealed");
        const auto stopped = document.FindMember("stopped");
        if (!IsShareId(drop.Id) || !ParseIso8601Utc(MemberText(document, "opened"), drop.OpenedAt) ||
            !ParseIso8601Utc(MemberText(document, "expires"), drop.ExpiresAt) || max == document.MemberEnd() ||
            !max->value.IsUint64() || sealed == document.MemberEnd() || !sealed->value.IsBool() ||
            stopped == document.MemberEnd() || !stopped->value.IsBool()) {
            return false;
        }
        drop.MaxBytes = max->value.GetUint64();
        drop.Sealed = sealed->value.GetBool();
        drop.Stopped = stopped->value.GetBool();
        drop.SealingKeyId = MemberText(document, "sealingKeyId");
        drop.BellETag = MemberText(document, "bell");
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Whether the bucket serves a drop's page: the bucket's record says, or a
// probe asks it now.
bool BucketServesPages(const TStorageConfig& config, std::string& errorText) {
    // Probes only when the bucket's record does not know. When the record already says no, words
    // stays empty in the message.
    TFinding found = BucketRecordOf(config).DropPages;
    std::string words;
    if (found == TFinding::fdUnknown) {
        found = CheckDropPages(config, words);
    }
    if (found == TFinding::fdYes) {
        return true;
    }
    errorText = found == TFinding::fdNo ? FillText(TranslateKey("MsgDepotNonOffert"), {words})
                                        : FillText(TranslateKey("MsgDepotInconnu"), {words});
    return false;
}

} // namespace

bool OpenDrop(const TStorageConfig& config, const TDropRequest& request, TDrop& drop, std::string& errorText) {
    errorText.clear();
    drop = TDrop();
    // A MaxBytes of 0 means the default limit. The lifetime must be above zero and at most
    // LongestDropLife.
    const uint64_t maxBytes = request.MaxBytes == 0 ? DefaultDropMaxBytes : request.MaxBytes;
    if (request.Lifetime <= seconds(0) || request.Lifetime > LongestDropLife || maxBytes > LargestDropMaxBytes) {
        errorText = "A drop lives up to a day and takes up to " + FormatByteSize(LargestDropMaxBytes);
        return false;
    }
    // A drop is sealed whenever the config names a sealing key.
    drop.Sealed = !config.SealingKeyId.empty();
    if (drop.Sealed && SealingKeyMissing(config)) {
        errorText = TranslateKey("MsgCleScellementAbsente");
        return false;
    }
    if (!BucketServesPages(config, errorText)) {
        return false;
    }
    drop.Id = NewShareId();
    // Rounding down to whole seconds gives the record and every link the same signing moment.
    drop.OpenedAt = floor<seconds>(request.SignedAt.value_or(UtcNow()));
    drop.ExpiresAt = drop.OpenedAt + request.Lifetime;
    drop.MaxBytes = maxBytes;
    drop.SealingKeyId = config.SealingKeyId;
    // Kept before anything is written: a failure on the way, or a kill, is
    // swept from the record.
    KeepDrop(drop);
    // Every early return from here on removes the prefix's objects and forgets the record; only
    // reaching Dismiss keeps the drop.
    TScopeGuard endOnFailure([&] {
        std::string ignored;
        (void)RemoveDropObjects(config, drop.Id, ignored);
        ForgetDrop(drop.Id);
    });
    TDropBell bell;
    bell.Word = RandomWord();
    // Rounds up: a limit of 2 × DropBlockBytes + 1 needs 3 blocks.
    const uint64_t blocks = (maxBytes + DropBlockBytes - 1) / DropBlockBytes;
    std::string ticket;
    try {
        ticket = TicketJson(config, drop, request.ComputerName, blocks);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
    // Written in order bell, ticket, page; only the ticket and page carry the expiry metadata. The
    // first failed write returns with its errorText, and the guard cleans up.
    if (!StoragePutText(config, DropKey(drop.Id, "bell"), DropBellText(bell), errorText) ||
        !PutWithExpiry(config, DropKey(drop.Id, "ticket.json"), ticket, drop.ExpiresAt, errorText) ||
        !PutWithExpiry(config, DropKey(drop.Id, "index.html"), DropPageHtml(), drop.ExpiresAt, errorText)) {
        return false;
    }
    // Url is set only after all three objects are written.
    drop.Url = DropLink(config, drop);
    endOnFailure.Dismiss();
    return true;
}

std::string DropLink(const TStorageConfig& config, const TDrop& drop) {
    // Both the page link and the ticket link are signed at OpenedAt for the drop's lifetime, so
    // one record always yields links ending together.
    const auto lifetime = duration_cast<seconds>(drop.ExpiresAt - drop.OpenedAt);
    TPresignRequest page;
    page.Key = DropKey(drop.Id, "index.html");
    page.Query = {{"response-content-type", "text/html; charset=utf-8"}};
    page.SignedAt = drop.OpenedAt;
    page.Lifetime = lifetime;
    // The ticket's link as one value of the fragment, which the page decodes once.
    const TSignedLink ticket = SignLink(config, "GET", DropKey(drop.Id, "ticket.json"), 0, drop.OpenedAt, lifetime);
    std::string link = PresignedUrl(config, page) +
                       "#t=" + PercentEncode(ticket.Query + "&X-Amz-Signature=" + ticket.Signature, false);
    if (drop.Sealed) {
        link += "&k=" + PageKeyText(DropSealingKey(config, drop.Id));
    }
    return link;
}

bool StopDrop(const TStorageConfig& config, const std::string& id, std::string& errorText) {
    errorText.clear();
    // A malformed id is refused before the local records or the bucket are touched.
    if (!IsShareId(id)) {
        errorText = FillText(TranslateKey("MsgDepotInconnuId"), {id});
        return false;
    }
    std::vector<TDrop> drops = LoadDrops();
    const auto own = std::find_if(drops.begin(), drops.end(), [&](const TDrop& drop) { return drop.Id == id; });
    // Without a local record, the id counts as known only if objects exist under its prefix. With
    // a record, the drop is marked stopped and kept before its objects go.
    if (own == drops.end()) {
        std::vector<TListedObject> objects;
        TUtcTime serverNow{};
        if (!StorageListObjectsUnder(config, DropPrefix + id + "/", objects, serverNow, errorText)) {
            return false;
        }
        if (objects.empty()) {
            errorText = FillText(TranslateKey("MsgDepotInconnuId"), {id});
            return false;
        }
    } else {
        own->Stopped = true;
        KeepDrop(*own);
    }
    return RemoveDropObjects(config, id, errorText);
}

std::vector<TDrop> LoadDrops() {
    std::vector<TDrop> drops;
    std::error_code ec;
    const fs::path folder = UserStateFolder() / "drops";
    // Iteration ends at the first directory error. Non-JSON files, unreadable files, unparsable
    // records and mismatched names are all skipped.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string json;
        TDrop drop;
        if (it->path().extension() == ".json" && ReadWholeFile(it->path(), json) && ParseRecord(json, drop) &&
            it->path().stem() == drop.Id) {
            drops.push_back(drop);
        }
    }
    // Soonest-ending drop first.
    std::sort(drops.begin(), drops.end(), [](const TDrop& a, const TDrop& b) { return a.ExpiresAt < b.ExpiresAt; });
    return drops;
}

bool HasDrops() {
    std::error_code ec;
    const fs::path folder = UserStateFolder() / "drops";
    // Reads no record: any entry in the folder counts.
    return fs::is_directory(folder, ec) && !fs::is_empty(folder, ec);
}

void KeepDrop(const TDrop& drop) {
    // Written with mode 0600. A write failure throws, so OpenDrop stops before anything reaches
    // the bucket.
    if (const int error = WriteFileDurably(RecordPath(drop.Id), RecordJson(drop), 0600)) {
        ThrowFileError("Cannot write", RecordPath(drop.Id), error);
    }
}

void ForgetDrop(const std::string& id) {
    std::error_code ignored;
    // A missing record is not an error.
    fs::remove(RecordPath(id), ignored);
}

bool RemoveDropObjects(const TStorageConfig& config, const std::string& id, std::string& errorText) {
    const std::string prefix = DropPrefix + id + "/";
    std::vector<TListedUpload> uploads;
    TUtcTime serverNow{};
    // Failing to list uploads does not stop the removal. Each abort is best effort, and errorText
    // is cleared once all deletes succeed.
    if (StorageListMultipartUploads(config, prefix, uploads, serverNow, errorText)) {
        for (const TListedUpload& upload : uploads) {
            std::string ignored;
            (void)StorageAbortMultipartUpload(config, upload.Key, upload.UploadId, ignored);
        }
    }
    std::vector<TListedObject> objects;
    if (!StorageListObjectsUnder(config, prefix, objects, serverNow, errorText)) {
        return false;
    }
    for (const TListedObject& object : objects) {
        // Stops at the first failed delete, leaving the remaining objects for a later call.
        if (!StorageDeleteObjectForGood(config, object.Key, errorText)) {
            return false;
        }
    }
    errorText.clear();
    return true;
}

// Groups objects by drop id. A drop ends at its newest object's time plus LongestDropLife, or at
// the ticket's stored expiry if that is earlier. It is removed once that end plus SweepGrace has
// passed by the server's clock from the listing. Example: ticket expiry 12:00 and newest write
// 11:00 give an end of 12:00, so removal happens from 13:00.
bool SweepExpiredDrops(const TStorageConfig& config, int& removed, std::string& errorText) {
    removed = 0;
    std::vector<TListedObject> objects;
    TUtcTime serverNow{};
    if (!StorageListObjectsUnder(config, DropPrefix, objects, serverNow, errorText)) {
        return false;
    }
    std::map<std::string, std::vector<TListedObject>> byDrop;
    for (const TListedObject& object : objects) {
        std::string id;
        std::string leaf;
        // Keys that do not parse as drop keys are left alone.
        if (ParseDropKey(object.Key, id, leaf)) {
            byDrop[id].push_back(object);
        }
    }
    for (const auto& [id, held] : byDrop) {
        TUtcTime newest{};
        bool hasTicket = false;
        for (const TListedObject& object : held) {
            newest = std::max(newest, object.LastModified);
            hasTicket = hasTicket || object.Key == DropKey(id, "ticket.json");
        }
        TUtcTime ends = floor<seconds>(newest) + LongestDropLife;
        if (hasTicket) {
            TObjectStamp stamp;
            // A failed HEAD ends the whole sweep; drops already removed stay counted in removed.
            if (!StorageHeadObject(config, DropKey(id, "ticket.json"), stamp, errorText)) {
                return false;
            }
            const auto kept = stamp.Metadata.find(ShareExpiryMetadata);
            if (kept != stamp.Metadata.end()) {
                if (const auto expiresAt = ParseShareExpiry(kept->second)) {
                    ends = std::min(ends, *expiresAt);
                }
            }
        }
        // Still within its life or grace, so left for a later sweep.
        if (ends + SweepGrace > serverNow) {
            continue;
        }
        if (!RemoveDropObjects(config, id, errorText)) {
            return false;
        }
        ++removed;
    }
    return true;
}

std::string DropSafetyText(const TDrop& drop, const std::string& untilText) {
    // The byte limit is cast to the signed type FormatByteSize takes.
    return FillText(TranslateKey("MsgDepotSecurite"), {FormatByteSize(static_cast<int64_t>(drop.MaxBytes)), untilText});
}

// Turns the hex id into bytes two digits at a time, e.g. "0aff" becomes 0x0a 0xff, and drops an
// odd last digit. The page key is then derived from the config's sealing key, those bytes and
// DropKeyLabel.
TSecret DropSealingKey(const TStorageConfig& config, const std::string& id) {
    std::string idBytes;
    for (size_t i = 0; i + 1 < id.size(); i += 2) {
        idBytes += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
    }
    return DerivePageKey(config.SealingKey, idBytes, DropKeyLabel);
}

std::string DropSealedText() {
    return TranslateKey("MsgDepotScelle");
}

} // namespace kestrow
