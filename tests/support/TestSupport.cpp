#include "support/TestSupport.h"

#include "common/FileBytes.h"
#include "common/HttpTransport.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <rapidjson/document.h>
#include <regex>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>

namespace kestrow::test {

int TestS3Port() {
    std::ifstream in(std::filesystem::path(KESTROW_TEST_S3_STATE_DIR) / "port");
    int port = 0;
    if (!(in >> port)) {
        throw std::runtime_error("The loopback s3rver is not running (run the tests through ctest)");
    }
    return port;
}

std::string ProcessTestBucket() {
    static const std::string bucket = [] {
        const std::string name = "kestrow-test-" + std::to_string(getpid());
        // s3rver accepts anonymous requests, which keeps this independent of
        // the client under test.
        THttpRequest create;
        create.Method = "PUT";
        create.Url = "http://" + name + ".s3.localhost:" + std::to_string(TestS3Port()) + "/";
        THttpResponse answer;
        std::string error;
        if (!HttpPerform(create, answer, error) || answer.Status != 200) {
            throw std::runtime_error("Cannot create the test bucket " + name + ": " + error +
                                     std::to_string(answer.Status));
        }
        return name;
    }();
    return bucket;
}

TStorageConfig TestS3Config(const std::string& bucketName) {
    const std::string bucket = bucketName.empty() ? ProcessTestBucket() : bucketName;
    TStorageConfig c;
    c.S3Provider = TS3Provider::spAutreMinIO;
    c.S3Endpoint = "http://s3.localhost:" + std::to_string(TestS3Port());
    c.S3AccessKey = "S3RVER";
    c.S3SecretKey = "S3RVER";
    c.S3Bucket = bucket;
    return c;
}

TSandbox::TSandbox() {
    std::random_device rd;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
        FRoot = base / ("kestrow-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        if (std::filesystem::create_directory(FRoot)) {
            break;
        }
    }
    SetEnv("HOME", (FRoot / "home").string());
    SetEnv("APPDATA", (FRoot / "appdata").string());
    SetEnv("XDG_CONFIG_HOME", (FRoot / "config").string());
    SetEnv("XDG_CACHE_HOME", (FRoot / "cache").string());
    SetEnv("XDG_DATA_HOME", (FRoot / "data").string());
    SetEnv("XDG_STATE_HOME", (FRoot / "state").string());
    std::filesystem::create_directories(FRoot / "home");
}

TSandbox::~TSandbox() {
    for (const auto& [name, value] : FSaved) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::error_code ignored;
    std::filesystem::permissions(FRoot, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(FRoot, ignored);
}

void TSandbox::SetEnv(const std::string& name, const std::optional<std::string>& value) {
    if (!FSaved.count(name)) {
        const char* old = std::getenv(name.c_str());
        FSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::string ReadFileBytes(const std::filesystem::path& path) {
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) {
        throw std::runtime_error("Cannot read " + path.string());
    }
    return bytes;
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) {
        throw std::runtime_error("Cannot write " + path.string());
    }
}

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(gen());
    }
    return bytes;
}

time_t LocalTimeOf(int year, int month, int day, int hour, int minute, int second) {
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return mktime(&local);
}

TUtcTime UtcAt(const std::string& iso) {
    TUtcTime time;
    if (!ParseIso8601Utc(iso, time)) {
        throw std::invalid_argument(iso);
    }
    return time;
}

namespace {

std::string BucketBaseUrl(const std::string& bucketName) {
    const std::string bucket = bucketName.empty() ? ProcessTestBucket() : bucketName;
    return "http://" + bucket + ".s3.localhost:" + std::to_string(TestS3Port()) + "/";
}

} // namespace

std::vector<std::string> BucketKeys(const std::string& bucketName) {
    // s3rver answers anonymous listings, so this does not go through the
    // client under test.
    THttpRequest list;
    list.Url = BucketBaseUrl(bucketName);
    THttpResponse answer;
    std::string error;
    if (!HttpPerform(list, answer, error) || answer.Status != 200) {
        throw std::runtime_error("Cannot list the test bucket: " + error + answer.Body);
    }
    static const std::regex keyPattern("<Key>([^<]*)</Key>");
    std::vector<std::string> keys;
    for (std::sregex_iterator it(answer.Body.begin(), answer.Body.end(), keyPattern), end; it != end; ++it) {
        keys.push_back((*it)[1].str());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

void EmptyTestBucket(const std::string& bucketName) {
    for (const std::string& key : BucketKeys(bucketName)) {
        THttpRequest del;
        del.Method = "DELETE";
        del.Url = BucketBaseUrl(bucketName) + PercentEncode(key, true);
        THttpResponse ignored;
        std::string error;
        (void)HttpPerform(del, ignored, error);
    }
}

namespace {

std::string ControlUrl(const std::string& what) {
    return "http://127.0.0.1:" + std::to_string(TestS3Port()) + "/__kestrow/" + what + "?bucket=" + ProcessTestBucket();
}

std::string Control(const std::string& method, const std::string& what, const std::string& body = std::string()) {
    THttpRequest request;
    request.Method = method;
    request.Url = ControlUrl(what);
    request.BodyText = body;
    THttpResponse answer;
    std::string error;
    if (!HttpPerform(request, answer, error) || answer.Status != 200) {
        throw std::runtime_error("The test server refused " + method + " " + what + ": " + error + answer.Body);
    }
    return answer.Body;
}

} // namespace

void AddServerFault(const std::string& ruleMembers) {
    (void)Control("POST", "faults", "{\"bucket\":\"" + ProcessTestBucket() + "\"," + ruleMembers.substr(1));
}

void ClearServerFaults() {
    (void)Control("DELETE", "faults");
}

std::vector<TServerRequest> ServerRequestLog() {
    const std::string body = Control("GET", "log");
    rapidjson::Document log;
    log.Parse(body.c_str(), body.size());
    std::vector<TServerRequest> requests;
    for (const auto& entry : log.GetArray()) {
        requests.push_back({entry["method"].GetString(), entry["key"].GetString(), entry["query"].GetString(),
                            entry["range"].GetString(), entry["length"].GetInt64(), entry["at"].GetInt64(),
                            entry["received"].GetInt64()});
    }
    return requests;
}

void ClearServerRequestLog() {
    (void)Control("DELETE", "log");
}

std::vector<std::string> UnfinishedUploads() {
    THttpRequest list;
    list.Url = "http://" + ProcessTestBucket() + ".s3.localhost:" + std::to_string(TestS3Port()) + "/?uploads";
    THttpResponse answer;
    std::string error;
    if (!HttpPerform(list, answer, error) || answer.Status != 200) {
        throw std::runtime_error("Cannot list the multipart uploads: " + error + answer.Body);
    }
    static const std::regex idPattern("<UploadId>([^<]*)</UploadId>");
    std::vector<std::string> ids;
    for (std::sregex_iterator it(answer.Body.begin(), answer.Body.end(), idPattern), end; it != end; ++it) {
        ids.push_back((*it)[1].str());
    }
    return ids;
}

void SetServerBehaviour(const std::string& settings) {
    (void)Control("POST", "settings", settings);
}

TSmallDisk::TSmallDisk(const std::filesystem::path& folder, const char* size) : FFolder(folder) {
    std::filesystem::create_directories(folder);
    const std::string options = std::string("size=") + size + ",mode=0755";
    FMounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TSmallDisk::~TSmallDisk() {
    if (FMounted) {
        ::umount2(FFolder.c_str(), MNT_DETACH);
    }
}

} // namespace kestrow::test
