/*
 * Shared helpers for tests that need storage, files and a clean environment. A process-wide
 * backend choice picks which loopback S3 server's state folder supplies the port and keys.
 * SignedRequest talks to that server with libcurl's own SigV4 signing and the bucket helpers build
 * on it, while Control reaches the test server's /__kestrow endpoints for faults, request logs and
 * settings. TSandbox moves HOME, APPDATA and the XDG folders into a fresh temporary folder and
 * undoes every variable it set. It sets them through SetEnvironmentVariable, which adds new names
 * without freeing a table another thread may still walk.
 */
#include "support/TestSupport.h"

#include "common/Base64.h"
#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "common/HttpTransport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <curl/curl.h>
#include <fstream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <rapidjson/document.h>
#include <regex>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestrow::test {

namespace {

// The backend every helper below works against. UseBackend sets it, and it is read without
// locking.
TBackend Backend = TBackend::s3rver;

// Each backend has its own state folder, fixed at build time by the two macros.
std::filesystem::path StateDir() {
    return Backend == TBackend::rgw ? std::filesystem::path(KESTROW_TEST_RGW_STATE_DIR)
                                    : std::filesystem::path(KESTROW_TEST_S3_STATE_DIR);
}

// Returns the first line of the named file; a missing or empty file means the server is not
// running, and the call throws.
std::string StateText(const std::filesystem::path& dir, const std::string& name) {
    std::ifstream in(dir / name);
    std::string text;
    if (!std::getline(in, text) || text.empty()) {
        throw std::runtime_error("The loopback S3 server is not running (run the tests through ctest): no " +
                                 (dir / name).string());
    }
    return text;
}

int StatePort(const std::filesystem::path& dir, const std::string& name) {
    return std::stoi(StateText(dir, name));
}

// The tests' user on the current server: "KEY", "SECRET".
std::pair<std::string, std::string> TestKeys() {
    // s3rver takes fixed keys; the gateway's keys are the first two words of its keys file.
    if (Backend == TBackend::s3rver) {
        return {"S3RVER", "S3RVER"};
    }
    std::ifstream in(StateDir() / "keys");
    std::string key;
    std::string secret;
    if (!(in >> key >> secret)) {
        throw std::runtime_error("The gateway's keys are missing from " + StateDir().string());
    }
    return {key, secret};
}

// Deleters that release the easy handle and the header list on every return path.
struct TCurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistDeleter {
    void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// libcurl's write callback: appends each chunk to the string passed as user data and reports all
// of it taken, since a shorter count makes libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// One request to the current server, signed by libcurl's own AWS signature
// as the tests' user: the helpers stay independent of the client under test
// (and the gateway refuses anonymous requests). Returns the status, 0 when
// no answer came.
long SignedRequest(const std::string& method, const std::string& url, std::string& body,
                   const std::string& extraHeader = std::string()) {
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    const auto [key, secret] = TestKeys();
    const std::string userPassword = key + ":" + secret;
    std::unique_ptr<curl_slist, TSlistDeleter> headers(
        curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD"));
    if (!extraHeader.empty()) {
        // release hands the list to curl_slist_append, which may return a new head, and reset
        // takes ownership of that head.
        headers.reset(curl_slist_append(headers.release(), extraHeader.c_str()));
    }
    std::string answer;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl signs with SigV4 for region us-east-1 and service s3, taking the key and secret from
    // USERPWD.
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(c, CURLOPT_USERPWD, userPassword.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    // Keeps libcurl from using signals for its timeout, since requests may run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // Only PUT sends a body. The length is set explicitly, so bytes after a zero byte are still
    // sent.
    if (method == "PUT") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    long status = 0;
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    }
    // body is replaced with the answer, so callers can quote the server's error text from the same
    // string.
    body = answer;
    return status;
}

// Virtual-hosted form: the bucket name is the first label before s3.localhost, on the current
// backend's port.
std::string BucketBase(const std::string& bucket) {
    return "http://" + bucket + ".s3.localhost:" + std::to_string(TestS3Port()) + "/";
}

} // namespace

void UseBackend(TBackend backend) {
    Backend = backend;
}

TBackend CurrentBackend() {
    return Backend;
}

std::string ServerName(const ::testing::TestParamInfo<TBackend>& info) {
    return info.param == TBackend::rgw ? "rgw" : "s3rver";
}

void PrintTo(TBackend backend, std::ostream* out) {
    *out << (backend == TBackend::rgw ? "rgw" : "s3rver");
}

int TestS3Port() {
    return StatePort(StateDir(), "port");
}

// The gateway's extra ports come from its state folder, whatever the current backend.
int RgwVirtualHostPort() {
    return StatePort(KESTROW_TEST_RGW_STATE_DIR, "vhost-port");
}

int RgwPathOnlyPort() {
    return StatePort(KESTROW_TEST_RGW_STATE_DIR, "path-port");
}

std::vector<std::string> RgwBucketNames() {
    // Switches to the gateway for the signing keys, then switches back before the status is
    // checked.
    const TBackend was = Backend;
    Backend = TBackend::rgw;
    std::string answer;
    const long status = SignedRequest("GET", "http://127.0.0.1:" + std::to_string(RgwPathOnlyPort()) + "/", answer);
    Backend = was;
    if (status != 200) {
        throw std::runtime_error("Cannot list the gateway's buckets: " + std::to_string(status) + " " + answer);
    }
    // Pulls the names out of the XML listing with a regex and returns them sorted.
    static const std::regex namePattern("<Name>([^<]*)</Name>");
    std::vector<std::string> names;
    for (std::sregex_iterator it(answer.begin(), answer.end(), namePattern), end; it != end; ++it) {
        names.push_back((*it)[1].str());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::pair<std::string, std::string> RgwOutsiderKeys() {
    std::ifstream in(std::filesystem::path(KESTROW_TEST_RGW_STATE_DIR) / "keys");
    std::string key;
    std::string secret;
    // Reads past the first pair: the second key and secret in the file are the ones returned.
    if (!(in >> key >> secret >> key >> secret)) {
        throw std::runtime_error("The gateway's keys are missing");
    }
    return {key, secret};
}

std::string ProcessTestBucket() {
    // Keeps one bucket per backend per process, named after the process id and made on first use.
    // A failed creation throws and leaves the entry empty, so the next call tries again.
    static std::map<TBackend, std::string> buckets;
    std::string& bucket = buckets[Backend];
    if (bucket.empty()) {
        const std::string name = "kestrow-test-" + std::to_string(getpid());
        std::string answer;
        const long status = SignedRequest("PUT", BucketBase(name), answer);
        if (status != 200) {
            throw std::runtime_error("Cannot create the test bucket " + name + ": " + std::to_string(status) + " " +
                                     answer);
        }
        bucket = name;
    }
    return bucket;
}

TStorageConfig TestS3Config(const std::string& bucketName) {
    const std::string bucket = bucketName.empty() ? ProcessTestBucket() : bucketName;
    TStorageConfig c;
    c.S3Provider = TS3Provider::spAutreMinIO;
    // The endpoint names the server only; the bucket goes in S3Bucket.
    c.S3Endpoint = "http://s3.localhost:" + std::to_string(TestS3Port());
    c.S3AccessKey = TestKeys().first;
    c.S3SecretKey = TestKeys().second;
    c.S3Bucket = bucket;
    return c;
}

TSandbox::TSandbox() {
    std::random_device rd;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    // Tries random names until create_directory makes a new folder; it returns false for a name
    // that already exists.
    for (;;) {
        FRoot = base / ("kestrow-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        if (std::filesystem::create_directory(FRoot)) {
            break;
        }
    }
    // Each variable is set through SetEnv, so the destructor restores it.
    SetEnv("HOME", (FRoot / "home").string());
    SetEnv("APPDATA", (FRoot / "appdata").string());
    SetEnv("XDG_CONFIG_HOME", (FRoot / "config").string());
    SetEnv("XDG_CACHE_HOME", (FRoot / "cache").string());
    SetEnv("XDG_DATA_HOME", (FRoot / "data").string());
    SetEnv("XDG_STATE_HOME", (FRoot / "state").string());
    // No session bus: the user's own keyring never sees a test's secrets
    // (a test that wants one starts its own, TSecretServiceSession).
    SetEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    SetEnv("XDG_RUNTIME_DIR", std::nullopt);
    // Only home is made here; the other folders are left for the code under test to create.
    std::filesystem::create_directories(FRoot / "home");
}

void SetEnvironmentVariable(const std::string& name, const std::optional<std::string>& value) {
    if (!value) {
        // Moves the later entries down within the same table, which stays.
        ::unsetenv(name.c_str());
        return;
    }
    if (std::getenv(name.c_str()) != nullptr) {
        // Replaces the entry's pointer within the same table.
        ::setenv(name.c_str(), value->c_str(), 1);
        return;
    }
    // A new name: the C library would reallocate its table, freeing the one a
    // reader may still walk. A table of ours takes its place instead, and
    // neither it nor the one before is ever freed (kept here, for the leak
    // checker).
    struct TKept {
        std::vector<std::unique_ptr<char[]>> Entries;
        std::vector<std::unique_ptr<char*[]>> Tables;
    };
    // Never deleted, so every table stays valid for the whole run.
    static auto* kept = new TKept();
    size_t count = 0;
    while (environ[count] != nullptr) {
        ++count;
    }
    const std::string entry = name + "=" + *value;
    auto text = std::make_unique<char[]>(entry.size() + 1);
    std::copy(entry.c_str(), entry.c_str() + entry.size() + 1, text.get());
    // The new table has one slot more for the new entry and one for the terminating null. For
    // example, 30 entries give a table of 32, with the new text at index 30.
    auto table = std::make_unique<char*[]>(count + 2);
    std::copy(environ, environ + count, table.get());
    table[count] = text.get();
    table[count + 1] = nullptr;
    environ = table.get();
    kept->Entries.push_back(std::move(text));
    kept->Tables.push_back(std::move(table));
}

TSandbox::~TSandbox() {
    // Puts back what each name held before the sandbox first changed it, and removes names that
    // were absent.
    for (const auto& [name, value] : FSaved) {
        SetEnvironmentVariable(name, value);
    }
    std::error_code ignored;
    // Gives the owner full rights on the root again, in case a test narrowed them, before removing
    // everything. Errors are ignored.
    std::filesystem::permissions(FRoot, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(FRoot, ignored);
}

void TSandbox::SetEnv(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name records its old value, so repeated calls still restore what
    // was there before the sandbox.
    if (!FSaved.count(name)) {
        const char* old = std::getenv(name.c_str());
        FSaved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    SetEnvironmentVariable(name, value);
}

std::string ReadFileBytes(const std::filesystem::path& path) {
    std::string bytes;
    // Throws rather than returning an empty string, so a missing file cannot pass for an empty
    // one.
    if (!ReadWholeFile(path, bytes)) {
        throw std::runtime_error("Cannot read " + path.string());
    }
    return bytes;
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    // Makes the parent folders first; the file is then truncated and written in binary.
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
    // The same seed gives the same bytes. Each 32-bit output gives its low byte to one char.
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(gen());
    }
    return bytes;
}

std::string WordText(size_t size, unsigned seed) {
    static const char* words[] = {"archive ", "bucket ", "manifest ", "computer ", "transfer ", "folder ", "the ",
                                  "of ",      "and ",    "send\n",    "receive ",  "digest ",   "zip "};
    std::mt19937 gen(seed);
    std::string text;
    while (text.size() < size) {
        // Picks among the 13 words and cuts the result to size, so the last word may be partial.
        text += words[gen() % 13];
    }
    text.resize(size);
    return text;
}

time_t LocalTimeOf(int year, int month, int day, int hour, int minute, int second) {
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies; the fields are read as local time.
    local.tm_isdst = -1;
    return mktime(&local);
}

TUtcTime UtcAt(const std::string& iso) {
    TUtcTime time;
    // Throws with the text itself when it is not a valid ISO 8601 UTC time.
    if (!ParseIso8601Utc(iso, time)) {
        throw std::invalid_argument(iso);
    }
    return time;
}

std::string ListBucket(const std::string& bucketName, const std::string& query) {
    // An empty name means the process bucket. The query, e.g. "?versions=", is appended to the
    // bucket's root.
    const std::string bucket = bucketName.empty() ? ProcessTestBucket() : bucketName;
    std::string answer;
    const long status = SignedRequest("GET", BucketBase(bucket) + query, answer);
    if (status != 200) {
        throw std::runtime_error("Cannot list the test bucket: " + std::to_string(status) + " " + answer);
    }
    return answer;
}

std::vector<std::string> BucketKeys(const std::string& bucketName) {
    // Signed by libcurl, not by the client under test.
    const std::string listing = ListBucket(bucketName, std::string());
    // Keys come from the listing's <Key> elements and are returned sorted.
    static const std::regex keyPattern("<Key>([^<]*)</Key>");
    std::vector<std::string> keys;
    for (std::sregex_iterator it(listing.begin(), listing.end(), keyPattern), end; it != end; ++it) {
        keys.push_back((*it)[1].str());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string MakeTestBucket(const std::string& suffix) {
    // Each suffix gives a separate bucket for this process.
    const std::string name = "kestrow-test-" + std::to_string(getpid()) + "-" + suffix;
    std::string answer;
    const long status = SignedRequest("PUT", BucketBase(name), answer);
    // 409: made already by this process (BucketAlreadyOwnedByYou).
    if (status != 200 && status != 409) {
        throw std::runtime_error("Cannot create the bucket " + name + ": " + std::to_string(status) + " " + answer);
    }
    return name;
}

void SetBucketVersioning(const std::string& bucket, const std::string& status) {
    // status is the S3 state text, such as Enabled or Suspended.
    std::string body = "<VersioningConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>" + status +
                       "</Status></VersioningConfiguration>";
    const long answer = SignedRequest("PUT", BucketBase(bucket) + "?versioning=", body);
    if (answer != 200) {
        throw std::runtime_error("Cannot set the versioning of " + bucket + ": " + std::to_string(answer) + " " + body);
    }
}

void SetBucketPolicy(const std::string& bucket, const std::string& policy) {
    std::string body = policy;
    const long answer = SignedRequest("PUT", BucketBase(bucket) + "?policy=", body);
    // A policy is accepted with either 200 or 204.
    if (answer != 200 && answer != 204) {
        throw std::runtime_error("Cannot set the policy of " + bucket + ": " + std::to_string(answer) + " " + body);
    }
}

void SetBucketLifecycle(const std::string& bucket, const std::string& configuration) {
    // The bucket's configuration is taken only with the MD5 of its body.
    std::string md5;
    // The 32 hex digits become 16 raw bytes, and their base64 goes in the header.
    const std::string hex = Md5Hex(configuration);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        md5 += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    std::string body = configuration;
    const long answer =
        SignedRequest("PUT", BucketBase(bucket) + "?lifecycle=", body, "Content-MD5: " + EncodeBase64(md5));
    if (answer != 200) {
        throw std::runtime_error("Cannot set the lifecycle of " + bucket + ": " + std::to_string(answer) + " " + body);
    }
}

std::vector<std::string> BucketVersions(const std::string& bucket) {
    const std::string listing = ListBucket(bucket, "?versions=");
    // Each Version or DeleteMarker element yields "key id", with " marker" added for delete
    // markers, in the listing's order.
    static const std::regex entryPattern("<(Version|DeleteMarker)>(.*?)</(Version|DeleteMarker)>");
    static const std::regex keyPattern("<Key>([^<]*)</Key>");
    static const std::regex idPattern("<VersionId>([^<]*)</VersionId>");
    std::vector<std::string> versions;
    for (std::sregex_iterator it(listing.begin(), listing.end(), entryPattern), end; it != end; ++it) {
        const std::string entry = (*it)[2].str();
        std::smatch key;
        std::smatch id;
        std::regex_search(entry, key, keyPattern);
        std::regex_search(entry, id, idPattern);
        versions.push_back(key[1].str() + " " + id[1].str() + ((*it)[1].str() == "DeleteMarker" ? " marker" : ""));
    }
    return versions;
}

const std::vector<std::string>& S3rverCheckLines() {
    // The lines the connection check is expected to report against s3rver, in order.
    static const std::vector<std::string> lines = {
        "Clock: this computer's clock agrees with the server's (0 s apart).",
        "Rights: this key may read, write, list and delete in the bucket.",
        "Multipart uploads: accepted; large bundles go up in parts.",
        "Versioning: the server does not say (it answers GetBucketVersioning with no versioning state).",
        "If-None-Match: * on writes: ignored; Kestrow reads back what it wrote instead.",
        "If-Match on writes: ignored; Kestrow reads back what it wrote instead.",
        "If-Match on deletes: ignored; Kestrow reads back what it wrote instead.",
        "Unfinished uploads: the bucket's lifecycle rules could not be read (HTTP 501: Not Implemented).",
        "Shared links: a link signed for an object of the bucket opens from a browser.",
        "Phone pages: a page of the bucket opens as a page in a browser and may upload; \"Receive from a phone\" "
        "works."};
    return lines;
}

// Puts a newline before each line, so the text starts with one.
std::string S3rverCheckText() {
    std::string text;
    for (const std::string& line : S3rverCheckLines()) {
        text += "\n" + line;
    }
    return text;
}

void EmptyTestBucket(const std::string& bucketName) {
    const std::string bucket = bucketName.empty() ? ProcessTestBucket() : bucketName;
    // Deletes every listed key one at a time and ignores each result.
    for (const std::string& key : BucketKeys(bucket)) {
        std::string ignored;
        (void)SignedRequest("DELETE", BucketBase(bucket) + PercentEncode(key, true), ignored);
    }
}

namespace {

// The test server's control endpoints sit under /__kestrow on the current backend's port, each
// scoped to one bucket.
std::string ControlUrl(const std::string& what, const std::string& bucket) {
    return "http://127.0.0.1:" + std::to_string(TestS3Port()) + "/__kestrow/" + what +
           "?bucket=" + (bucket.empty() ? ProcessTestBucket() : bucket);
}

std::string Control(const std::string& method, const std::string& what, const std::string& body = std::string(),
                    const std::string& bucket = std::string()) {
    THttpRequest request;
    request.Method = method;
    request.Url = ControlUrl(what, bucket);
    request.BodyText = body;
    THttpResponse answer;
    std::string error;
    // Throws on a transport failure or on any status but 200, quoting the error and the body.
    if (!HttpPerform(request, answer, error) || answer.Status != 200) {
        throw std::runtime_error("The test server refused " + method + " " + what + ": " + error + answer.Body);
    }
    return answer.Body;
}

} // namespace

// ruleMembers is a JSON object's text. Dropping its '{' puts the bucket member first, e.g. {"a":1}
// becomes {"bucket":"<process bucket>","a":1}.
void AddServerFault(const std::string& ruleMembers) {
    (void)Control("POST", "faults", "{\"bucket\":\"" + ProcessTestBucket() + "\"," + ruleMembers.substr(1));
}

void ClearServerFaults() {
    (void)Control("DELETE", "faults");
}

std::vector<TServerRequest> ServerRequestLog() {
    // The log is a JSON array of objects; each field read below must be present with that type.
    const std::string body = Control("GET", "log");
    rapidjson::Document log;
    log.Parse(body.c_str(), body.size());
    std::vector<TServerRequest> requests;
    for (const auto& entry : log.GetArray()) {
        // style becomes true only for "path".
        requests.push_back({entry["method"].GetString(), entry["key"].GetString(), entry["query"].GetString(),
                            entry["range"].GetString(), entry["length"].GetInt64(), entry["at"].GetInt64(),
                            entry["received"].GetInt64(), entry["region"].GetString(),
                            std::string(entry["style"].GetString()) == "path", entry["ifNoneMatch"].GetString(),
                            entry["status"].GetInt(), entry["payloadHash"].GetString(), entry["clientPort"].GetInt()});
    }
    return requests;
}

void ClearServerRequestLog() {
    (void)Control("DELETE", "log");
}

bool ServerSaw(const std::function<bool(const TServerRequest&)>& accept) {
    // Polls the log up to 1000 times, 10 ms apart, and returns true on the first match.
    for (int i = 0; i < 1000; ++i) {
        const std::vector<TServerRequest> log = ServerRequestLog();
        if (std::any_of(log.begin(), log.end(), accept)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> UnfinishedUploads() {
    // Lists the process bucket's unfinished multipart uploads by their ids.
    const std::string listing = ListBucket(std::string(), "?uploads=");
    static const std::regex idPattern("<UploadId>([^<]*)</UploadId>");
    std::vector<std::string> ids;
    for (std::sregex_iterator it(listing.begin(), listing.end(), idPattern), end; it != end; ++it) {
        ids.push_back((*it)[1].str());
    }
    return ids;
}

// An empty bucket means the process bucket.
void SetServerBehaviour(const std::string& settings, const std::string& bucket) {
    (void)Control("POST", "settings", settings, bucket);
}

void ClearServerBehaviour() {
    (void)Control("DELETE", "settings");
}

TSmallDisk::TSmallDisk(const std::filesystem::path& folder, const char* size) : FFolder(folder) {
    std::filesystem::create_directories(folder);
    const std::string options = std::string("size=") + size + ",mode=0755";
    // Mounting tmpfs needs privileges. When the mount fails, FMounted stays false and the
    // destructor leaves the folder alone.
    FMounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TSmallDisk::~TSmallDisk() {
    // MNT_DETACH unmounts even while files inside are still open.
    if (FMounted) {
        ::umount2(FFolder.c_str(), MNT_DETACH);
    }
}

bool IsPartUpload(const TServerRequest& request) {
    // A part upload is a PUT whose query carries partNumber=.
    return request.Method == "PUT" && request.Query.find("partNumber=") != std::string::npos;
}

int ClosedLoopbackPort() {
    // Bind a port, then close it: nothing listens there afterwards.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // Binding port 0 lets the kernel choose a free port, which getsockname reads back.
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Binds a kernel-chosen loopback port, writes it to port and returns the listening socket, which
// the caller must close. Any failed step closes the socket and throws.
int ListenOnLoopback(int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Allows up to 8 pending connections.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        throw std::runtime_error("cannot listen on loopback");
    }
    port = ntohs(address.sin_port);
    return listener;
}

} // namespace kestrow::test
