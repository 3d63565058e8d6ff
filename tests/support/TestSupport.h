#pragma once

#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrow::test {

// The S3 servers on loopback that the test harness starts: s3rver (through
// tests/s3rver-start.js) and Ceph's RADOS Gateway (tests/rgw.sh), which
// enforces what s3rver lets through. Both have the faults and the request
// log below in front of them.
enum class TBackend { s3rver, rgw };

// The server the helpers below work on: s3rver, unless a test chose another.
void UseBackend(TBackend backend);
TBackend CurrentBackend();

// Settings that reach the current server (endpoint http://s3.localhost:PORT,
// the key of the tests' user). Without a bucket name, the bucket is this test
// process's own, created on first use, so tests running side by side never
// see each other's objects.
TStorageConfig TestS3Config(const std::string& bucket = std::string());
std::string ProcessTestBucket();
// The port of the current server (for the gateway, of the faults in front of it).
int TestS3Port();

// A socket that listens on a free port of loopback, and the port; throws
// when none can be had. For the servers a test plays itself.
int ListenOnLoopback(int& port);

// The gateway's own doors, without the faults: the one that takes the bucket
// from <bucket>.s3.localhost, and the one with no DNS name, which serves
// path-style alone.
int RgwVirtualHostPort();
int RgwPathOnlyPort();
// The names of the tests' user's buckets on the gateway, sorted.
std::vector<std::string> RgwBucketNames();
// The gateway's second user, who owns no bucket: "KEY", "SECRET".
std::pair<std::string, std::string> RgwOutsiderKeys();

// A test fixture's base class that runs its tests once for each server:
//   class StorageClient : public test::TOnEachServer, public ::testing::Test {...};
//   TEST_P(StorageClient, ...) {...}
//   INSTANTIATE_TEST_SUITE_P(Servers, StorageClient, test::EachServer, test::ServerName);
// It chooses the server before the fixture's own members are made, so it
// comes first among the bases.
class TOnEachServer : public ::testing::WithParamInterface<TBackend> {
public:
    TOnEachServer() { UseBackend(GetParam()); }
    ~TOnEachServer() { UseBackend(TBackend::s3rver); }
};
inline const auto EachServer = ::testing::Values(TBackend::s3rver, TBackend::rgw);
std::string ServerName(const ::testing::TestParamInfo<TBackend>& info);
void PrintTo(TBackend backend, std::ostream* out);

// A fresh folder for one test, removed at the end. Points HOME, APPDATA and
// the XDG config, cache, data and state folders into it, so settings, the
// per-user store, the temporary folder and the state are the test's own;
// restores the environment afterwards.
// Sets (or with nothing, unsets) an environment variable while other threads
// of the test may read the environment: the C library grows its table of
// variables by reallocating it, freeing the one a reader may still walk, so a
// new name goes into a copy that is never freed.
void SetEnvironmentVariable(const std::string& name, const std::optional<std::string>& value);

class TSandbox {
public:
    TSandbox();
    ~TSandbox();
    TSandbox(const TSandbox&) = delete;
    TSandbox& operator=(const TSandbox&) = delete;
    const std::filesystem::path& Root() const { return FRoot; }
    // Sets (or with nothing, unsets) a variable until the sandbox ends.
    void SetEnv(const std::string& name, const std::optional<std::string>& value);

private:
    std::filesystem::path FRoot;
    std::map<std::string, std::optional<std::string>> FSaved;
};

std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

// Bytes that do not compress, the same for the same seed.
std::string RandomBytes(size_t size, unsigned seed);
// Text of a few repeated words that compresses as prose does, the same for the same seed.
std::string WordText(size_t size, unsigned seed);
// The moment of a local date and time (month 1 to 12).
time_t LocalTimeOf(int year, int month, int day, int hour, int minute, int second);
// The moment that ISO 8601 text names; throws when it names none.
TUtcTime UtcAt(const std::string& iso);

// Deletes every object of the bucket (by default the process's own).
void EmptyTestBucket(const std::string& bucket = std::string());
// The bucket's listing (by default the process's own), with a query
// ("?uploads=", say: libcurl signs a bare name apart from the servers), as the server gives it; throws unless it is a
// 200.
std::string ListBucket(const std::string& bucket, const std::string& query);

// A fault the test server applies to the next matching requests of the
// process's bucket (see tests/s3-faults.js): the rule's JSON members other
// than "bucket", e.g. {"method":"GET","key":"a.zip","action":"throttle",
// "bytesPerSecond":65536}.
void AddServerFault(const std::string& ruleMembers);
// Removes the bucket's faults that have not been used up.
void ClearServerFaults();

// A request the test server received for the process's bucket.
struct TServerRequest {
    std::string Method;
    std::string Key;
    std::string Query; // "?uploads", or empty
    std::string Range;
    int64_t Length = 0;     // Content-Length of the request's body
    int64_t AtMs = 0;       // when it arrived, milliseconds since the epoch
    int64_t Received = 0;   // bytes of its body the server has read off the connection so far
    std::string Region;     // that the request was signed for
    bool PathStyle = false; // the bucket in the path, not in the host name
    std::string IfNoneMatch;
    int Status = 0;          // of the answer, once sent
    std::string PayloadHash; // its x-amz-content-sha256: the body's SHA-256, or UNSIGNED-PAYLOAD
    int ClientPort = 0;      // of the connection it came on
};
std::vector<TServerRequest> ServerRequestLog();
void ClearServerRequestLog();
// Waits (10 s at most) until the server has seen a request the predicate
// accepts; false when it has not.
bool ServerSaw(const std::function<bool(const TServerRequest&)>& accept);

// The multipart uploads of the bucket that were neither completed nor aborted.
std::vector<std::string> UnfinishedUploads();

// A small tmpfs mounted on a folder for one test (the super-user's right: a
// test skips when it is not Mounted()); unmounted at the end.
class TSmallDisk {
public:
    TSmallDisk(const std::filesystem::path& folder, const char* size);
    ~TSmallDisk();
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;
    bool Mounted() const { return FMounted; }

private:
    std::filesystem::path FFolder;
    bool FMounted = false;
};

// Switches on behaviours of the test server for the process's bucket, or the
// one named (see tests/s3rver-start.js and tests/s3-faults.js):
// {"honourIfMatch":true}, {"clockOffsetMs":600000}, {"ignoreConditions":true}.
void SetServerBehaviour(const std::string& settings, const std::string& bucket = std::string());
// Back to the server's own behaviour, for the next test of the process.
void ClearServerBehaviour();

// A bucket of this test process beside its own, "kestrow-test-<pid>-<suffix>",
// made on the current server when missing.
std::string MakeTestBucket(const std::string& suffix);

// Turns the bucket's versioning "Enabled" or "Suspended" (the tests' user
// owns it).
void SetBucketVersioning(const std::string& bucket, const std::string& status);

// Sets the bucket's lifecycle configuration (XML), as its owner.
void SetBucketLifecycle(const std::string& bucket, const std::string& configuration);

// Sets the bucket's policy (JSON), as its owner.
void SetBucketPolicy(const std::string& bucket, const std::string& policy);

// Every version and delete marker in the bucket, as "<key> <version id>" or
// "<key> <version id> marker", in the server's order, listed as its owner.
std::vector<std::string> BucketVersions(const std::string& bucket);

// The bucket check's lines on stock s3rver (no settings switched on), which
// the connection test shows after its addressing line: the server ignores
// both conditions, and knows neither versioning nor lifecycle rules.
const std::vector<std::string>& S3rverCheckLines();
// The same lines, each after a line break, as the test's text ends with them.
std::string S3rverCheckText();

// Keys of the objects in the bucket (by default the process's own), sorted.
std::vector<std::string> BucketKeys(const std::string& bucket = std::string());

// Whether a logged request uploads a part of a multipart upload.
bool IsPartUpload(const TServerRequest& request);

// A port on loopback where nothing listens.
int ClosedLoopbackPort();

} // namespace kestrow::test
