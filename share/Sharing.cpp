/*
 * Uploads shares and looks after the ones in the bucket. ShareFiles prepares the payload, which a
 * guard removes on every return when it is a temporary zip. Upload then stores it as one object
 * with its expiry in metadata and gives a presigned GET link. UploadSealed instead seals it
 * locally under a fresh page key, uploads the sealed stream and an HTML page that fetches it, and
 * puts the key in the page link's fragment. ListShares lists share/ and reads each object's
 * metadata to tell plain, sealed and page objects apart. StopSharing and SweepExpiredShares delete
 * objects, and CheckSharedLinks tests presigned links with a short-lived probe share.
 */
#include "share/Sharing.h"

#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pages/ChunkStream.h"
#include "pages/PageTemplates.h"
#include "share/ShareArchive.h"
#include "share/ShareObjects.h"
#include "share/TextObject.h"
#include "storage/Addressing.h"
#include "storage/AwsSigV4.h"
#include "storage/BucketCheck.h"
#include "storage/BucketListing.h"
#include "storage/BucketRecord.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <system_error>

namespace kestrow {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The longest a link can live, so the longest an object without its expiry
// can be of use.
constexpr auto LongestLife = MaxPresignedLifetime;

bool Upload(const TStorageConfig& config, const fs::path& file, const std::string& name, TUtcTime signedAt,
            seconds lifetime, THttpObserver* observer, TShare& share, std::string& errorText) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        errorText = file.string() + ": " + ec.message();
        return false;
    }
    // The size is checked before any id is made, so a file that is too large sends nothing.
    if (size > MaxShareSize) {
        errorText = "Too large to share: " + name;
        return false;
    }
    share = TShare();
    share.Id = NewShareId();
    share.Name = ShareFileName(name);
    share.Key = ShareKey(share.Id, share.Name);
    share.Size = size;
    // The start is rounded down to whole seconds and the lifetime is kept between one second and
    // LongestLife. A start at 10.7 s with one hour gives an expiry at 3610 s. ShareLink later
    // signs from the same rounded start, so the link ends with the object's expiry.
    share.ExpiresAt = floor<seconds>(signedAt) + std::clamp(lifetime, seconds(1), LongestLife);
    TObjectRequest request;
    request.Key = share.Key;
    request.LocalFile = file;
    request.Observer = observer;
    request.Metadata = {{ShareExpiryMetadata, ShareExpiryText(share.ExpiresAt)}};
    if (!StoragePutFile(config, request, errorText)) {
        return false;
    }
    // The link is made only once the object is stored, so a failed upload leaves Url empty.
    share.Url = ShareLink(config, share, signedAt);
    return true;
}

// The objects of a sealed share: the sealed stream, and its page.
const char* const SealedLeaf = "sealed";
const char* const PageLeaf = "index.html";
// Metadata that tells them apart from a plain share's object.
const char* const SealedMetadata = "kestrow-sealed";
const char* const PageMetadata = "kestrow-page";

// A link's query, its signature included: what a page fetches beside itself.
std::string QueryOf(const std::string& url) {
    const size_t query = url.find('?');
    return query == std::string::npos ? std::string() : url.substr(query + 1);
}

bool PutFileWithMetadata(const TStorageConfig& config, const std::string& key, const fs::path& file,
                         std::vector<std::pair<std::string, std::string>> metadata, THttpObserver* observer,
                         std::string& errorText) {
    TObjectRequest request;
    request.Key = key;
    request.LocalFile = file;
    request.Observer = observer;
    request.Metadata = std::move(metadata);
    return StoragePutFile(config, request, errorText);
}

// Seals the file into the private temporary folder, uploads it and the page
// that opens it, and makes the link: the page's, with the key in its fragment.
bool UploadSealed(const TStorageConfig& config, const fs::path& file, const std::string& name, TUtcTime signedAt,
                  seconds lifetime, THttpObserver* observer, TShare& share, std::string& errorText) {
    share = TShare();
    share.Id = NewShareId();
    share.Name = ShareFileName(name);
    // The key ends in the fixed leaf, not the file's name, so the name appears nowhere in the
    // bucket key.
    share.Key = ShareKey(share.Id, SealedLeaf);
    share.Sealed = true;
    share.ExpiresAt = floor<seconds>(signedAt) + std::clamp(lifetime, seconds(1), LongestLife);
    // The guard removes the sealed copy on every return, success included, since it is needed only
    // until uploaded.
    const fs::path sealed = UserTempFolder() / (NewGuidText() + ".sealed");
    TScopeGuard removeSealed([&] {
        std::error_code ignored;
        fs::remove(sealed, ignored);
    });
    // A new key for each share; it is kept only in the link built below.
    const TSecret key = NewPageKey();
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            throw std::runtime_error("Cannot read " + file.string());
        }
        std::ofstream out(sealed, std::ios::binary | std::ios::trunc);
        TStreamSealer sealer(key, share.Name, [&](std::string_view chunk) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        });
        std::string buffer(1 << 20, '\0');
        // The last read sets end-of-file with gcount giving the bytes it got, which may be zero.
        // bad() then tells a read error apart from a normal end.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            sealer.Add(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
        }
        if (in.bad()) {
            throw std::runtime_error("Cannot read " + file.string());
        }
        // Finish comes before close so the sealer's last output reaches the file. Checking the
        // stream after close catches a write that failed at any point.
        sealer.Finish();
        out.close();
        if (!out) {
            throw std::runtime_error("Cannot write " + sealed.string());
        }
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
    std::error_code ec;
    share.Size = fs::file_size(sealed, ec);
    // The limit applies to the sealed size, which is what gets stored.
    if (ec || share.Size > MaxShareSize) {
        errorText = ec ? ec.message() : "Too large to share: " + name;
        return false;
    }
    const std::string expiry = ShareExpiryText(share.ExpiresAt);
    if (!PutFileWithMetadata(config, share.Key, sealed, {{ShareExpiryMetadata, expiry}, {SealedMetadata, "1"}},
                             observer, errorText)) {
        return false;
    }
    // The page's fetch link and the page link are both signed for exactly what is left until
    // ExpiresAt, so they stop working together.
    const seconds left = duration_cast<seconds>(share.ExpiresAt - floor<seconds>(signedAt));
    TPresignRequest data;
    data.Key = share.Key;
    data.SignedAt = signedAt;
    data.Lifetime = left;
    const std::string page = SealedSharePageHtml(SealedShareData(
        QueryOf(PresignedUrl(config, data)), share.Size, floor<seconds>(share.ExpiresAt.time_since_epoch()).count()));
    if (!PutTextObject(config, ShareKey(share.Id, PageLeaf), page, {{ShareExpiryMetadata, expiry}, {PageMetadata, "1"}},
                       observer, errorText)) {
        // Without its page the sealed object is useless, so it is deleted. Its own error is
        // discarded so that errorText keeps the page upload's failure.
        std::string ignored;
        (void)StorageDeleteObjectForGood(config, share.Key, ignored, true);
        return false;
    }
    TPresignRequest link;
    link.Key = ShareKey(share.Id, PageLeaf);
    // The link asks the bucket to serve the page as HTML, whatever type it was stored with.
    link.Query = {{"response-content-type", "text/html; charset=utf-8"}};
    link.SignedAt = signedAt;
    link.Lifetime = left;
    // Browsers do not send a URL's fragment in HTTP requests, so the bucket never receives the
    // key.
    share.Url = PresignedUrl(config, link) + "#k=" + PageKeyText(key);
    return true;
}

} // namespace

bool ShareFiles(const TStorageConfig& config, const TShareRequest& request, TShare& share, std::string& errorText) {
    errorText.clear();
    // One start time serves every expiry and signature of this share.
    const TUtcTime signedAt = request.SignedAt.value_or(UtcNow());
    TSharePayload payload;
    try {
        payload = PrepareSharePayload(request.Paths);
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
    // The temporary zip is removed on every return, once the upload has finished or failed.
    TScopeGuard removeZip([&] {
        if (payload.Temporary) {
            std::error_code ignored;
            fs::remove(payload.File, ignored);
        }
    });
    if (request.Sealed) {
        // Checked before sealing, so no file is sealed for a bucket that cannot serve the page.
        if (const std::string problem = SealedShareProblem(config); !problem.empty()) {
            errorText = problem;
            return false;
        }
        return UploadSealed(config, payload.File, payload.Name, signedAt, request.Lifetime, request.Observer, share,
                            errorText);
    }
    return Upload(config, payload.File, payload.Name, signedAt, request.Lifetime, request.Observer, share, errorText);
}

std::string SealedShareProblem(const TStorageConfig& config) {
    const std::string host = ShareLinkHost(S3BucketUrl(config));
    // The port is cut at the last colon, so "localhost:9000" gives "localhost".
    const std::string bare = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
    const bool loopback = bare == "localhost" || bare == "127.0.0.1" || bare == "[::1]" ||
                          (bare.size() > 10 && bare.compare(bare.size() - 10, 10, ".localhost") == 0);
    // A sealed share needs https unless the bucket is on this machine.
    if (S3BucketUrl(config).rfind("https://", 0) != 0 && !loopback) {
        return TranslateKey("MsgPartageScelleSansHttps");
    }
    // The bucket's record answers first; only when it does not know is the bucket asked, and the
    // words CheckDropPages returns go into the message, "-" when it gave none.
    TFinding pages = BucketRecordOf(config).DropPages;
    std::string words;
    if (pages == TFinding::fdUnknown) {
        pages = CheckDropPages(config, words);
    }
    if (pages != TFinding::fdYes) {
        return FillText(TranslateKey("MsgPartageScelleSansPage"), {words.empty() ? "-" : words});
    }
    return std::string();
}

std::string SealedShareText() {
    return FillText(TranslateKey("MsgPartageScelle"), {FormatByteSize(static_cast<int64_t>(SealedPageMemoryLimit))});
}

std::string ShareLink(const TStorageConfig& config, const TShare& share, TUtcTime signedAt) {
    signedAt = floor<seconds>(signedAt);
    // Empty for a share that has ended at signedAt, and for a sealed share, whose link needs the
    // page key that UploadSealed does not keep.
    if (share.ExpiresAt <= signedAt || share.Sealed) {
        return std::string();
    }
    TPresignRequest presign;
    presign.Key = share.Key;
    presign.Query = {{"response-content-disposition", ShareDisposition(share.Name)}};
    presign.SignedAt = signedAt;
    // A share ending at 3610 s and signed at 1000.4 s, rounded to 1000 s, gets a 2610 s link.
    presign.Lifetime = std::min<seconds>(duration_cast<seconds>(share.ExpiresAt - signedAt), LongestLife);
    return PresignedUrl(config, presign);
}

std::string ShareLinkHost(const std::string& url) {
    const size_t start = url.find("://");
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = url.find_first_of("/?", start + 3);
    return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

bool ListShares(const TStorageConfig& config, std::vector<TShare>& shares, TUtcTime& serverNow,
                std::string& errorText) {
    shares.clear();
    std::vector<TListedObject> objects;
    if (!StorageListObjectsUnder(config, SharePrefix, objects, serverNow, errorText)) {
        return false;
    }
    for (const TListedObject& object : objects) {
        TShare share;
        if (!ParseShareKey(object.Key, share.Id, share.Name)) {
            continue; // not one of ours: left as it is
        }
        share.Key = object.Key;
        share.Size = object.Size;
        // The latest any link to the object could still work. The kept expiry below can only make
        // it sooner, never later.
        share.ExpiresAt = floor<seconds>(object.LastModified) + LongestLife;
        TObjectStamp stamp;
        // Every listed share costs a HEAD request, and any one failure fails the whole listing.
        if (!StorageHeadObject(config, object.Key, stamp, errorText)) {
            return false;
        }
        if (!stamp.Exists || stamp.Metadata.count(PageMetadata)) {
            continue; // stopped meanwhile, or a sealed share's page: its share is its sealed file
        }
        if (stamp.Metadata.count(SealedMetadata)) {
            share.Sealed = true;
            // The real name is not in a sealed share's key, so a translated label stands for it.
            share.Name = TranslateKey("MsgPartageScelleNom");
        }
        const auto kept = stamp.Metadata.find(ShareExpiryMetadata);
        if (kept != stamp.Metadata.end()) {
            if (const auto expiresAt = ParseShareExpiry(kept->second)) {
                share.ExpiresAt = std::min(*expiresAt, share.ExpiresAt);
            }
        }
        shares.push_back(share);
    }
    // Sorted by expiry, soonest first, which SweepExpiredShares relies on to stop early. The
    // stable sort keeps listing order among equal times.
    std::stable_sort(shares.begin(), shares.end(),
                     [](const TShare& a, const TShare& b) { return a.ExpiresAt < b.ExpiresAt; });
    return true;
}

bool StopSharing(const TStorageConfig& config, const std::string& id, std::string& errorText) {
    errorText.clear();
    // Only a well-formed id is accepted, so the prefix below names exactly one share's folder,
    // which holds both a sealed share's objects.
    if (!IsShareId(id)) {
        errorText = "Not a share's id: " + id;
        return false;
    }
    std::vector<TListedObject> objects;
    TUtcTime serverNow{};
    if (!StorageListObjectsUnder(config, SharePrefix + id + "/", objects, serverNow, errorText)) {
        return false;
    }
    if (objects.empty()) {
        errorText = "No share has the id " + id;
        return false;
    }
    // Stops at the first failed delete; objects already deleted stay deleted.
    for (const TListedObject& object : objects) {
        if (!StorageDeleteObjectForGood(config, object.Key, errorText, true)) {
            return false;
        }
    }
    return true;
}

bool SweepExpiredShares(const TStorageConfig& config, int& removed, std::string& errorText) {
    removed = 0;
    std::vector<TShare> shares;
    TUtcTime serverNow{};
    if (!ListShares(config, shares, serverNow, errorText)) {
        return false;
    }
    for (const TShare& share : shares) {
        // Compared with the server's clock from the listing, not this computer's. A share ending
        // exactly at serverNow is removed.
        if (share.ExpiresAt > serverNow) {
            break; // sorted: the rest expire later
        }
        // A sealed share's page is left out of the listing, so it is deleted here beside its
        // sealed object. On a failure, removed still counts the shares deleted before it.
        if (!StorageDeleteObjectForGood(config, share.Key, errorText, true) ||
            (share.Sealed && !StorageDeleteObjectForGood(config, ShareKey(share.Id, PageLeaf), errorText, true))) {
            return false;
        }
        ++removed;
    }
    return true;
}

TPresignedCheck CheckSharedLinks(const TStorageConfig& config) {
    TPresignedCheck check;
    fs::path probe;
    try {
        probe = UserTempFolder() / (NewGuidText() + ".txt");
    } catch (const std::exception& e) {
        check.Words = e.what();
        return check;
    }
    TScopeGuard removeProbe([&] {
        std::error_code ignored;
        fs::remove(probe, ignored);
    });
    // A non-zero result is an error number, turned into words through the generic category.
    if (const int error = WriteFileDurably(probe, "Kestrow checks that this provider's links work.\n", 0600)) {
        check.Words = std::error_code(error, std::generic_category()).message();
        return check;
    }
    TShare share;
    // Shared for a few minutes: a probe that could not be deleted goes at a sweep.
    if (!Upload(config, probe, "kestrow-link-check.txt", UtcNow(), minutes(10), nullptr, share, check.Words)) {
        return check;
    }
    // The presigned check runs on the probe's key. The probe is then deleted whatever the result,
    // and a delete error is dropped.
    check = CheckPresignedHead(config, share.Key);
    std::string ignored;
    (void)StorageDeleteObjectForGood(config, share.Key, ignored, true);
    return check;
}

} // namespace kestrow
