#include "transfer/FileSender.h"

#include "common/FileDigest.h"
#include "common/FileNames.h"
#include "common/JsonText.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"
#include "transfer/ArchiveExtractor.h"
#include "transfer/Bundle.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// The bucket is outside input: parsed iteratively, so deep nesting cannot
// exhaust the stack.
bool ParseJsonObject(const std::string& text, rapidjson::Document& document) {
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !document.HasParseError() && document.IsObject();
}

bool SameHexDigits(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The MD5 of a file that a download is still writing: it follows the file's
// end, so the digest is ready almost as soon as the last byte has landed,
// instead of costing a second pass over the file afterwards.
class TDownloadDigest {
public:
    explicit TDownloadDigest(const fs::path& path) : FPath(path) {
        FFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (FFd < 0) {
            throw fs::filesystem_error("Cannot read", path, std::error_code(errno, std::generic_category()));
        }
        FThread = std::thread([this] { Run(); });
    }
    ~TDownloadDigest() {
        FWriterDone = true;
        FStop = true;
        if (FThread.joinable()) {
            FThread.join();
        }
        ::close(FFd);
    }
    TDownloadDigest(const TDownloadDigest&) = delete;
    TDownloadDigest& operator=(const TDownloadDigest&) = delete;

    // Called once the writer has finished: reads what is left and returns the
    // digest as lower-case hexadecimal digits.
    std::string Finish() {
        FWriterDone = true;
        FThread.join();
        if (FError != 0) {
            throw fs::filesystem_error("Cannot read", FPath, std::error_code(FError, std::generic_category()));
        }
        return FMd5.FinishHex();
    }

private:
    void Run() {
        std::vector<char> buffer(1 << 20);
        off_t offset = 0;
        bool lastPass = false;
        while (!FStop) {
            const ssize_t n = ::pread(FFd, buffer.data(), buffer.size(), offset);
            if (n > 0) {
                FMd5.Update(buffer.data(), static_cast<size_t>(n));
                offset += n;
            } else if (n == 0) {
                // At the end: once the writer is done, one more pass finds
                // what it wrote after the previous read.
                if (lastPass) {
                    return;
                }
                lastPass = FWriterDone;
                if (!lastPass) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            } else if (errno != EINTR) {
                FError = errno;
                return;
            }
        }
    }

    fs::path FPath;
    int FFd = -1;
    TDigest FMd5{TDigestKind::dkMd5};
    std::atomic<bool> FWriterDone{false};
    std::atomic<bool> FStop{false};
    int FError = 0;
    std::thread FThread;
};

} // namespace

bool SendFiles(const TStorageConfig& config, const std::vector<std::string>& paths, std::string& errorText,
               int64_t maxBundleSize) {
    errorText.clear();
    if (paths.empty()) {
        return false;
    }
    TFileList fileList;
    TBundleDigests digests;
    // Over plain HTTP the request signature covers the body, whose SHA-256 is
    // then best taken while the archive is written.
    digests.WantSha256 = StorageUsesPlainHttp(config);
    const TTempFileGuard archive(BuildBundle(paths, fileList, &digests));
    if (static_cast<int64_t>(fs::file_size(archive.Path())) > maxBundleSize) {
        return false;
    }
    const std::string keyName = ThisComputerKeyName();
    const std::string uploadKey = UploadObjectKey(keyName);
    const std::string manifestKey = ManifestObjectKey(keyName);
    // The old manifest goes before anything new is written, and the new one
    // only once its archive is complete: a receiver that finds a manifest
    // finds its archive.
    std::string ignored;
    (void)StorageDeleteObject(config, uploadKey, ignored);
    (void)StorageDeleteObject(config, manifestKey, ignored);
    if (!StoragePutFile(config, uploadKey, archive.Path(), errorText, digests.Sha256Hex)) {
        return false;
    }
    const std::string manifest = BuildManifest(uploadKey, digests.Md5Hex, std::move(fileList));
    return StoragePutText(config, manifestKey, manifest, errorText);
}

bool ReceiveBundles(const TStorageConfig& config, const std::string& targetFolder, std::string& errorText) {
    errorText.clear();
    const std::string peerKeyName = PeerComputerKeyName(config);
    if (peerKeyName.empty()) {
        return false;
    }
    const std::string manifestKey = ManifestObjectKey(peerKeyName);
    std::string manifest;
    if (!StorageGetText(config, manifestKey, manifest)) {
        return false;
    }
    std::string objectKey;
    std::string md5;
    try {
        rapidjson::Document document;
        if (ParseJsonObject(manifest, document)) {
            objectKey = MemberText(document, "ObjectKey");
            md5 = MemberText(document, "Md5");
        }
    } catch (const std::exception&) {
        errorText = "Manifeste illisible";
        return false;
    }
    if (objectKey.empty()) {
        errorText = "Manifeste incomplet (ObjectKey manquant)";
        return false;
    }
    // The download is named after the key: a key that is not a plain file
    // name could lead it out of the temporary folder. Every key this program
    // writes passes (key names hold only letters, digits, "-" and "_").
    if (!IsPlainFileName(objectKey)) {
        errorText = "Manifeste refuse (ObjectKey n'est pas un simple nom de fichier)";
        return false;
    }
    const fs::path download = UserTempFolder() / objectKey;
    const TTempFileGuard removeDownload(download);
    const int created = ::open(download.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (created < 0) {
        // Like a failed download: the bundle stays and the next poll tries again.
        errorText = std::error_code(errno, std::generic_category()).message() + ": " + download.string();
        return false;
    }
    ::close(created);
    TDownloadDigest digest(download);
    if (!StorageGetFile(config, objectKey, download, errorText)) {
        return false;
    }
    if (!SameHexDigits(digest.Finish(), md5)) {
        errorText = "MD5 incorrect - fichier non extrait, conserve dans le bucket";
        return false;
    }
    if (!ExtractBundle(download, fs::path(targetFolder), errorText)) {
        return false;
    }
    std::string ignored;
    (void)StorageDeleteObject(config, objectKey, ignored);
    (void)StorageDeleteObject(config, manifestKey, ignored);
    return true;
}

bool IsBundleExpired(TUtcTime uploadedAt, TUtcTime now) {
    const int64_t milliseconds = (now - uploadedAt).count();
    const int64_t wholeMinutes = (milliseconds < 0 ? -milliseconds : milliseconds) / 60000;
    return wholeMinutes > 60;
}

void PurgeExpiredBundles(const TStorageConfig& config) {
    PurgeExpiredBundles(config, UtcNow());
}

void PurgeExpiredBundles(const TStorageConfig& config, TUtcTime now) {
    const std::string keyName = ThisComputerKeyName();
    const std::string manifestKey = ManifestObjectKey(keyName);
    std::string manifest;
    if (!StorageGetText(config, manifestKey, manifest)) {
        return;
    }
    TUtcTime uploadedAt{};
    try {
        rapidjson::Document document;
        if (!ParseJsonObject(manifest, document)) {
            return;
        }
        const std::string text = MemberText(document, "UploadedAt");
        if (text.empty() || !ParseIso8601Utc(text, uploadedAt)) {
            return;
        }
    } catch (const std::exception&) {
        return;
    }
    if (!IsBundleExpired(uploadedAt, now)) {
        return;
    }
    std::string ignored;
    (void)StorageDeleteObject(config, UploadObjectKey(keyName), ignored);
    (void)StorageDeleteObject(config, manifestKey, ignored);
}

} // namespace kestrow
