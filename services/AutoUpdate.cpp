#include "services/AutoUpdate.h"

#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/Guid.h"
#include "common/HttpTransport.h"
#include "common/IniFile.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "services/FileVersion.h"
#include "services/UserRegistry.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestrow {

namespace {

// The last release handed to the update script, by its SHA-256: the same
// release is never installed twice, so an install that cannot take effect
// does not repeat at every start.
constexpr const char* kUpdateKey = "Software\\Vantrel\\Update";
constexpr const char* kLastInstalledValue = "LastInstalledSha256";
constexpr long kInfTimeoutMs = 15000;

// A decimal 32-bit integer with an optional sign, or nothing.
std::optional<int32_t> DecimalInt32(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > 2147483647LL) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

std::string TrimBlanksAndControls(const std::string& text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ') {
        ++b;
    }
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') {
        --e;
    }
    return text.substr(b, e - b);
}

std::string ReadFileText(const std::filesystem::path& path) {
    std::string text;
    if (!ReadWholeFile(path, text)) {
        throw std::runtime_error("Cannot read " + path.string());
    }
    return text;
}

std::string ReplaceExtension(const std::string& fileName, const std::string& extension) {
    const size_t dot = fileName.rfind('.');
    return (dot == std::string::npos ? fileName : fileName.substr(0, dot)) + extension;
}

struct TArchiveReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct TPkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TBioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct TMdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A cabinet entry's name as a relative path inside the destination, or
// nothing when it would leave it (absolute, drive letter, "..").
std::optional<std::filesystem::path> SafeEntryPath(std::string name) {
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (name.empty() || name.front() == '/' || name.find(':') != std::string::npos) {
        return std::nullopt;
    }
    std::filesystem::path relative;
    std::istringstream parts(name);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == "..") {
            return std::nullopt;
        }
        if (part.empty() || part == ".") {
            continue;
        }
        relative /= part;
    }
    if (relative.empty()) {
        return std::nullopt;
    }
    return relative;
}

bool WriteEntry(archive* a, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
        return false;
    }
    std::filesystem::remove(target, ec);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int64_t written = 0;
    for (;;) {
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r != ARCHIVE_OK) {
            ok = false;
            break;
        }
        // Cabinets have no holes; a block elsewhere than at the end is refused.
        if (offset != written) {
            ok = false;
            break;
        }
        if (WriteAllBytes(fd, static_cast<const char*>(block), size) != 0) {
            ok = false;
            break;
        }
        written += static_cast<int64_t>(size);
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    if (!ok) {
        std::filesystem::remove(target, ec);
    }
    return ok;
}

// Decodes base64 (blanks ignored); nothing when the text is not base64.
std::optional<std::string> DecodeBase64(const std::string& text) {
    std::string compact;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            compact += c;
        }
    }
    if (compact.empty() || compact.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(compact.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
    if (n < 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    while (padding < 2 && compact[compact.size() - 1 - padding] == '=') {
        ++padding;
    }
    out.resize(static_cast<size_t>(n) - padding);
    return out;
}

void EndProcessNow() {
    std::fflush(nullptr);
    std::_Exit(0);
}

// Starts argv[0] with these arguments in a new session, detached from this
// process (double fork: the program is not our child and outlives us), with
// its standard streams on /dev/null. True once the program was executed.
bool SpawnDetached(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        if (::chdir("/") != 0) {
            // The folder does not matter to the script; carry on.
        }
        ::execv(argv[0], argv.data());
        const int failure = errno;
        ssize_t ignored = ::write(report[1], &failure, sizeof failure);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int failure = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == 0;
}

} // namespace

TUpdateInf ParseUpdateInf(const std::string& bytes, const std::string& defaultLocalVersion) {
    const TIniFile ini = TIniFile::FromText(bytes.rfind("\xEF\xBB\xBF", 0) == 0 ? bytes.substr(3) : bytes);
    auto text = [&](const char* section, const char* key, const std::string& fallback) {
        return ini.Read(section, key).value_or(fallback);
    };
    auto integer = [&](const char* section, const char* key) -> int32_t {
        const std::optional<std::string> value = ini.Read(section, key);
        return value ? DecimalInt32(*value).value_or(0) : 0;
    };
    TUpdateInf inf;
    inf.Unconditional = integer("update", "unconditional");
    inf.Descr = text("update", "descr", "");
    inf.Url = text("file1", "url", "");
    inf.NewVersion = text("file1", "newversion", "");
    inf.LocalVersion = text("file1", "localversion", defaultLocalVersion);
    inf.Compressed = integer("file1", "compressed");
    inf.FileSize = integer("file1", "filesize");
    inf.Signature = text("file1", "signature", "");
    inf.RunBefore = text("action", "runbefore", "");
    return inf;
}

bool FetchUrlToFile(const std::string& AUrl, const std::filesystem::path& AFileName,
                    const TDownloadSettings& settings) {
    // The body lands under a fresh name beside the target and replaces it
    // only once complete: a failed download leaves a file that was already
    // there (a setup kept in Downloads, say) as it was.
    const std::filesystem::path partial =
        AFileName.parent_path() / ("." + AFileName.filename().string() + "." + NewGuidText() + ".part");
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    TTempFileGuard removePartial(partial);
    bool writeFailed = false;
    THttpRequest request;
    request.Url = AUrl;
    request.HttpsOnly = true;
    request.FollowRedirects = true;
    request.CaFile = settings.CaFile;
    request.TotalTimeoutMs = settings.TotalTimeoutMs;
    request.BodyWriter = [&](const char* data, size_t size) {
        writeFailed = WriteAllBytes(fd, data, size) != 0;
        return !writeFailed;
    };
    THttpResponse response;
    std::string error;
    const bool answered = HttpPerform(request, response, error);
    const bool closed = ::close(fd) == 0;
    if (!answered || !closed || writeFailed || response.Status < 200 || response.Status > 299) {
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(partial, AFileName, ec);
    return !ec;
}

bool DownloadUrlToFile(const std::string& AUrl, const std::filesystem::path& AFileName,
                       const TDownloadSettings& settings) {
    std::error_code removeError;
    std::filesystem::remove(AFileName, removeError);
    if (!removeError && FetchUrlToFile(AUrl, AFileName, settings) && LocalFileSize(AFileName) > 0) {
        return true;
    }
    std::error_code ignored;
    std::filesystem::remove(AFileName, ignored);
    return false;
}

int64_t LocalFileSize(const std::filesystem::path& AFileName) {
    struct stat st {};
    if (::stat(AFileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

std::string UrlFolder(const std::string& AUrl) {
    const size_t slash = AUrl.rfind('/');
    return slash == std::string::npos ? AUrl + "/" : AUrl.substr(0, slash + 1);
}

TVersionNumbers ParseVersion(const std::string& AVersion) {
    TVersionNumbers version{0, 0, 0, 0};
    size_t start = 0;
    for (size_t i = 0; i < version.size(); ++i) {
        const size_t dot = AVersion.find('.', start);
        const std::string piece = AVersion.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        version[i] = DecimalInt32(TrimBlanksAndControls(piece)).value_or(0);
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return version;
}

bool IsNewerVersion(const std::string& ACandidate, const std::string& ACurrent) {
    return ParseVersion(ACandidate) > ParseVersion(ACurrent);
}

bool ExpandCabinet(const std::filesystem::path& ACabinet, const std::filesystem::path& ADestination) {
    std::error_code ec;
    std::filesystem::create_directories(ADestination, ec);
    if (ec) {
        return false;
    }
    std::unique_ptr<archive, TArchiveReadDeleter> reader(archive_read_new());
    if (!reader) {
        return false;
    }
    archive* a = reader.get();
    archive_read_support_format_cab(a);
    if (archive_read_open_filename(a, ACabinet.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return false;
    }
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname_utf8(entry);
        if (!name) {
            name = archive_entry_pathname(entry);
        }
        const std::optional<std::filesystem::path> relative = SafeEntryPath(name ? name : "");
        if (!relative || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
            return false;
        }
        const std::filesystem::path target = ADestination / *relative;
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            std::filesystem::create_directories(target, ec);
            if (ec) {
                return false;
            }
            continue;
        }
        if (type != AE_IFREG || !WriteEntry(a, target)) {
            return false;
        }
    }
    return r == ARCHIVE_EOF;
}

bool VerifyReleaseSignature(const std::filesystem::path& AFileName, const std::string& signatureBase64,
                            const std::string& publicKeyPem) {
    const std::optional<std::string> signature = DecodeBase64(signatureBase64);
    if (!signature || publicKeyPem.empty()) {
        return false;
    }
    // The build setting may hold only the key's base64 body, on one line.
    std::string pem = publicKeyPem;
    if (pem.find("-----BEGIN") == std::string::npos) {
        pem = "-----BEGIN PUBLIC KEY-----\n" + pem + "\n-----END PUBLIC KEY-----\n";
    }
    std::unique_ptr<BIO, TBioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, TPkeyDeleter> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        return false;
    }
    std::string message;
    try {
        message = ReadFileText(AFileName);
    } catch (const std::exception&) {
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, TMdCtxDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::filesystem::path UpdateFolder() {
    return UserTempFolder() / "vntTempUpdatePrgm";
}

std::filesystem::path UpdateScriptPath() {
    return UserTempFolder() / "vntkestrow_update.sh";
}

std::string UpdateScriptText() {
    // Paths arrive as parameters and are only ever expanded inside double
    // quotes, so no name can become shell text. Process names (comm) are cut
    // to 15 bytes by the kernel; the program's name is cut the same way.
    return "#!/bin/sh\n"
           "# Installs a Kestrow release once the program has ended.\n"
           "# $1 program file, $2 extracted folder or new program file, $3 update folder, $4 1 for a folder\n"
           "exe_path=$1\n"
           "source=$2\n"
           "update_dir=$3\n"
           "from_cabinet=$4\n"
           "exe_dir=$(dirname -- \"$exe_path\")\n"
           "exe_name=$(basename -- \"$exe_path\")\n"
           "process_name=$(printf '%.15s' \"$exe_name\")\n"
           "program_runs() {\n"
           "  for comm in /proc/[0-9]*/comm; do\n"
           "    IFS= read -r name < \"$comm\" 2>/dev/null || continue\n"
           "    [ \"$name\" = \"$process_name\" ] && return 0\n"
           "  done\n"
           "  return 1\n"
           "}\n"
           "while program_runs; do\n"
           "  sleep 1\n"
           "done\n"
           "if [ \"$from_cabinet\" = 1 ]; then\n"
           "  for file in \"$source\"/*; do\n"
           "    [ -f \"$file\" ] && cp -f -- \"$file\" \"$exe_dir/\" >/dev/null 2>&1\n"
           "  done\n"
           "else\n"
           "  mv -f -- \"$source\" \"$exe_path\" >/dev/null 2>&1\n"
           "fi\n"
           "chmod +x -- \"$exe_path\" >/dev/null 2>&1\n"
           "\"$exe_path\" </dev/null >/dev/null 2>&1 &\n"
           "rm -rf -- \"$update_dir\" 2>/dev/null\n"
           "rm -f -- \"$0\" 2>/dev/null\n";
}

bool StartUpdateScript(const std::filesystem::path& AExePath, const std::filesystem::path& ASource,
                       const std::filesystem::path& AUpdateFolder, bool AFromCabinet) {
    const std::filesystem::path script = UpdateScriptPath();
    std::error_code ec;
    std::filesystem::remove(script, ec);
    const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        return false;
    }
    const std::string text = UpdateScriptText();
    const int writeError = WriteAllBytes(fd, text.data(), text.size());
    if (::close(fd) != 0 || writeError != 0) {
        std::filesystem::remove(script, ec);
        return false;
    }
    return SpawnDetached({"/bin/sh", script.string(), AExePath.string(), ASource.string(), AUpdateFolder.string(),
                          AFromCabinet ? "1" : "0"});
}

std::string UpdateInfUrl(const TUpdateServer& server) {
    return server.BaseUrl + "files/vntKestrow.inf";
}

TUpdateCheckResult RunUpdateCheck(const std::string& AInfUrl, const TUpdateServer& server, const TUpdateRun& run) {
    try {
        const std::filesystem::path program = run.ProgramPath.empty() ? RunningProgramPath() : run.ProgramPath;
        // A release that could not replace the program would be fetched and
        // "installed" at every start.
        if (program.empty() || ::access(program.c_str(), W_OK) != 0 ||
            ::access(program.parent_path().c_str(), W_OK | X_OK) != 0) {
            return TUpdateCheckResult::ucProgramNotWritable;
        }
        if (server.PublicKeyPem.empty()) {
            return TUpdateCheckResult::ucNoPublicKey;
        }
        const std::filesystem::path folder = UpdateFolder();
        std::filesystem::create_directories(folder);
        const std::string exeName = program.filename().string();

        const std::filesystem::path infPath = folder / ReplaceExtension(exeName, ".inf");
        TDownloadSettings infSettings;
        infSettings.CaFile = server.CaFile;
        infSettings.TotalTimeoutMs = kInfTimeoutMs;
        if (!DownloadUrlToFile(AInfUrl, infPath, infSettings)) {
            return TUpdateCheckResult::ucInfNotDownloaded;
        }
        const TUpdateInf inf = ParseUpdateInf(ReadFileText(infPath), exeName);
        if (inf.Url.empty()) {
            return TUpdateCheckResult::ucNoUrl;
        }
        if (!IsPlainFileName(inf.Url) || !IsPlainFileName(inf.LocalVersion)) {
            return TUpdateCheckResult::ucUnsafeName;
        }
        const std::string current = FileVersionString(program);
        if (!(inf.Unconditional != 0 || inf.NewVersion.empty() || IsNewerVersion(inf.NewVersion, current))) {
            return TUpdateCheckResult::ucNotNewer;
        }

        const std::filesystem::path release = folder / inf.Url;
        TDownloadSettings releaseSettings;
        releaseSettings.CaFile = server.CaFile;
        if (!DownloadUrlToFile(UrlFolder(AInfUrl) + inf.Url, release, releaseSettings)) {
            return TUpdateCheckResult::ucReleaseNotDownloaded;
        }
        // Nothing of the release is looked into before its signature holds.
        if (!VerifyReleaseSignature(release, inf.Signature, server.PublicKeyPem)) {
            return TUpdateCheckResult::ucBadSignature;
        }
        if (inf.FileSize > 0 && LocalFileSize(release) != inf.FileSize) {
            return TUpdateCheckResult::ucSizeMismatch;
        }
        std::string sha256;
        std::string error;
        if (!DigestFile(release, nullptr, &sha256, error)) {
            return TUpdateCheckResult::ucFailed;
        }
        if (ReadUserValue(kUpdateKey, kLastInstalledValue) == sha256) {
            return TUpdateCheckResult::ucAlreadyInstalled;
        }

        std::filesystem::path source = release;
        const bool fromCabinet = inf.Compressed != 0;
        if (fromCabinet) {
            source = folder / "extracted";
            // Files left by an earlier release must not be installed with this one.
            std::filesystem::remove_all(source);
            if (!ExpandCabinet(release, source)) {
                return TUpdateCheckResult::ucCabinetNotExpanded;
            }
            if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(source / inf.LocalVersion))) {
                return TUpdateCheckResult::ucProgramMissingFromCabinet;
            }
        }
        if (!StartUpdateScript(program, source, folder, fromCabinet)) {
            return TUpdateCheckResult::ucScriptNotStarted;
        }
        (void)UpdateUserValue(kUpdateKey, kLastInstalledValue,
                              [&](const std::optional<std::string>&) { return sha256; });
        if (run.EndProcess) {
            run.EndProcess();
        } else {
            EndProcessNow();
        }
        return TUpdateCheckResult::ucInstallStarted;
    } catch (...) {
        return TUpdateCheckResult::ucFailed;
    }
}

void CheckForUpdate(const std::string& AInfUrl, const TUpdateServer& server, const TUpdateRun& run) {
    (void)RunUpdateCheck(AInfUrl, server, run);
}

} // namespace kestrow
