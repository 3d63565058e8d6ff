/*
 * Runs each storage call against the server the parameter picks. The tests cover putting, reading,
 * listing and deleting an object; refusing objects over a size limit; endpoint forms and
 * path-style addressing; and error words that name the missing bucket, key or object. They also
 * cover how text reads tell missing, failed and non-text objects apart. StorageClient empties the
 * bucket before each test, and tests copy FConfig before changing it. The S3Address test builds
 * URLs without a server.
 */
#include "storage/StorageClient.h"
#include "storage/S3Request.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace kestrow;

namespace {

// Each test runs against s3rver and against the RADOS Gateway.
class StorageClient : public test::TOnEachServer, public ::testing::Test {
protected:
    // An empty bucket makes every object a test expects to be missing actually missing, whatever
    // ran before.
    void SetUp() override { test::EmptyTestBucket(); }
    test::TSandbox FSandbox;
    TStorageConfig FConfig = test::TestS3Config();
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Servers, StorageClient, test::EachServer, test::ServerName);

TEST_P(StorageClient, EveryOperationSucceedsOnTheRoadOfAnObject) {
    // error starts as "stale" to prove that a successful call clears it to empty.
    std::string error = "stale";
    EXPECT_TRUE(StorageListObjects(FConfig, error)) << error;
    EXPECT_EQ(error, "");

    const std::string text = "{\"Path\":\"\\u00C9t\\u00E9.txt\"} é";
    ASSERT_TRUE(StoragePutText(FConfig, "note.json", text, error)) << error;
    std::string read = "stale";
    ASSERT_TRUE(StorageGetText(FConfig, "note.json", read));
    EXPECT_EQ(read, text);

    const auto source = FSandbox.Root() / "big.bin";
    // A little over 6 MiB with an odd tail of 17 bytes, compared whole after the round trip.
    const std::string bytes = test::RandomBytes(6 * 1024 * 1024 + 17, 1);
    test::WriteFileBytes(source, bytes);
    ASSERT_TRUE(StoragePutFile(FConfig, "A_upload.zip", source, error)) << error;
    const auto target = FSandbox.Root() / "back.bin";
    ASSERT_TRUE(StorageGetFile(FConfig, "A_upload.zip", target, error)) << error;
    EXPECT_TRUE(test::ReadFileBytes(target) == bytes);

    EXPECT_TRUE(StorageDeleteObject(FConfig, "A_upload.zip", error)) << error;
    // Once deleted, the object can no longer be fetched.
    EXPECT_FALSE(StorageGetFile(FConfig, "A_upload.zip", target, error));
    // Deleting what is not there is still a 204.
    EXPECT_TRUE(StorageDeleteObject(FConfig, "A_upload.zip", error)) << error;
}

TEST_P(StorageClient, AnObjectOverItsLimitIsRefusedBeforeItsBody) {
    // Counts the body bytes the transport hands over; they must stay at zero.
    struct TCounter : THttpObserver {
        size_t Received = 0;
        void OnReceived(const char*, size_t size) override { Received += size; }
    } counter;
    std::string error;
    // 3 MiB of x, three times the 1 MiB limit set below.
    ASSERT_TRUE(StoragePutText(FConfig, "huge.json", "[\"" + std::string(3 << 20, 'x') + "\"]", error)) << error;
    TObjectRequest request;
    request.Key = "huge.json";
    request.MaxBytes = 1 << 20;
    request.Observer = &counter;
    std::string text;
    EXPECT_EQ(StorageReadText(FConfig, request, text, error), TTextReadOutcome::trFailed);
    EXPECT_NE(error.find("huge.json"), std::string::npos) << error;
    EXPECT_EQ(text, "");
    request.LocalFile = FSandbox.Root() / "huge.json";
    EXPECT_FALSE(StorageGetFile(FConfig, request, error));
    EXPECT_NE(error.find("huge.json"), std::string::npos) << error;
    // A refused download leaves no local file behind.
    EXPECT_FALSE(std::filesystem::exists(request.LocalFile));
    EXPECT_EQ(counter.Received, 0u) << "refused from its Content-Length";
    // The default limit of text objects holds a manifest of tens of thousands of files.
    EXPECT_TRUE(StorageGetText(FConfig, "huge.json", text));
}

TEST_P(StorageClient, EndpointMayCarryASchemeAndATrailingSlash) {
    std::string error;
    TStorageConfig config = FConfig;
    config.S3Endpoint += "/";
    EXPECT_TRUE(StorageListObjects(config, error)) << error;
    // The test endpoint is http, so it counts as plain HTTP. An endpoint without a scheme counts
    // as HTTPS, and the scheme is read regardless of case.
    EXPECT_TRUE(StorageUsesPlainHttp(config));
    config.S3Endpoint = "s3.example.com";
    EXPECT_FALSE(StorageUsesPlainHttp(config));
    config.S3Endpoint = "HTTPS://s3.example.com/";
    EXPECT_FALSE(StorageUsesPlainHttp(config));
}

TEST_P(StorageClient, ListingAMissingBucketFailsWithTheStatusAndTheWords) {
    std::string error;
    EXPECT_FALSE(StorageListObjects(test::TestS3Config("no-such-bucket"), error));
    EXPECT_EQ(error, "HTTP 404: Not Found. The bucket no-such-bucket does not exist at this endpoint: check its name, "
                     "or the addressing in the settings (NoSuchBucket).");
}

TEST_P(StorageClient, UnknownAccessKeyIsForbidden) {
    std::string error;
    TStorageConfig config = FConfig;
    config.S3AccessKey = "NOBODY";
    // Listing and putting must give the same words for an unknown key.
    const std::string words = "HTTP 403: Forbidden. The access key ID NOBODY is unknown to this server: check it in "
                              "the settings (InvalidAccessKeyId).";
    EXPECT_FALSE(StorageListObjects(config, error));
    EXPECT_EQ(error, words);
    EXPECT_FALSE(StoragePutText(config, "x.json", "x", error));
    EXPECT_EQ(error, words);
}

TEST_P(StorageClient, MissingKeyReadsAsFalseWithEmptyTextAndIsToldApartFromAFailure) {
    std::string text = "stale";
    // A missing key gives false and empties text. StorageReadText then reports trMissing with an
    // empty error, while a refused key reports trFailed.
    EXPECT_FALSE(StorageGetText(FConfig, "devices.json", text));
    EXPECT_EQ(text, "");
    std::string error;
    EXPECT_EQ(StorageReadText(FConfig, "devices.json", text, error), TTextReadOutcome::trMissing);
    EXPECT_EQ(error, "");

    TStorageConfig forbidden = FConfig;
    forbidden.S3AccessKey = "NOBODY";
    EXPECT_EQ(StorageReadText(forbidden, "devices.json", text, error), TTextReadOutcome::trFailed);
    EXPECT_EQ(error.rfind("HTTP 403: Forbidden. ", 0), 0u) << error;
    EXPECT_NE(error.find("(InvalidAccessKeyId)"), std::string::npos) << error;
}

TEST_P(StorageClient, ZeroByteObjectIsEmptyTextAndInvalidUtf8IsAFailure) {
    std::string error;
    ASSERT_TRUE(StoragePutText(FConfig, "empty.json", "", error)) << error;
    std::string text = "stale";
    EXPECT_TRUE(StorageGetText(FConfig, "empty.json", text));
    EXPECT_EQ(text, "");

    // A lone \xE9 byte is not valid UTF-8: it is stored fine, but reads back as a failure and as
    // trNotText.
    ASSERT_TRUE(StoragePutText(FConfig, "latin1.json", "caf\xE9", error)) << error;
    EXPECT_FALSE(StorageGetText(FConfig, "latin1.json", text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(StorageReadText(FConfig, "latin1.json", text, error), TTextReadOutcome::trNotText);
}

TEST_P(StorageClient, GetFileOfAMissingKeyLeavesNoLocalFileEvenOneThatExisted) {
    const auto target = FSandbox.Root() / "incoming.zip";
    // A file that existed before the call must be removed, not left holding older bytes.
    test::WriteFileBytes(target, "an older file");
    std::string error;
    EXPECT_FALSE(StorageGetFile(FConfig, "B_upload.zip", target, error));
    EXPECT_EQ(error, "HTTP 404: Not Found. The object B_upload.zip is not in the bucket (NoSuchKey).");
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_P(StorageClient, PutFileOfAMissingPathFailsWithTheFileSystemsMessageAndSendsNothing) {
    std::string error;
    // The absent file is found before anything is stored; the key stays missing on the server.
    EXPECT_FALSE(StoragePutFile(FConfig, "A_upload.zip", FSandbox.Root() / "nothing.zip", error));
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
    std::string text;
    std::string readError;
    EXPECT_EQ(StorageReadText(FConfig, "A_upload.zip", text, readError), TTextReadOutcome::trMissing);
}

TEST_P(StorageClient, PutWithoutBucketOrKeySendsNothingAndSettingsWithoutABucketAreNotSetUp) {
    std::string error;
    // An empty key fails with "HTTP 0: " and no words after it.
    EXPECT_FALSE(StoragePutText(FConfig, "", "x", error));
    EXPECT_EQ(error, "HTTP 0: ");
    TStorageConfig noBucket = FConfig;
    noBucket.S3Bucket.clear();
    const std::string notSetUp =
        "HTTP 0: Kestrow is not set up yet: open the settings and fill in the endpoint, the keys and the bucket.";
    EXPECT_FALSE(StoragePutText(noBucket, "k.json", "x", error));
    EXPECT_EQ(error, notSetUp);
    const auto source = FSandbox.Root() / "a.zip";
    test::WriteFileBytes(source, "a");
    EXPECT_FALSE(StoragePutFile(noBucket, "a.zip", source, error));
    EXPECT_EQ(error, notSetUp);
    std::string text;
    EXPECT_EQ(StorageReadText(noBucket, "devices.json", text, error), TTextReadOutcome::trFailed);
    EXPECT_EQ(error, notSetUp);
    EXPECT_FALSE(StorageDeleteObject(noBucket, "a.zip", error));
    EXPECT_EQ(error, notSetUp);
    EXPECT_FALSE(StorageListObjects(noBucket, error));
    EXPECT_EQ(error, notSetUp);
}

TEST_P(StorageClient, RefusedConnectionGivesTheTransportsMessage) {
    TStorageConfig config = FConfig;
    // No status comes back, so the error is the transport's own and must not start with "HTTP ".
    config.S3Endpoint = "http://127.0.0.1:1";
    std::string error;
    EXPECT_FALSE(StorageListObjects(config, error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.rfind("HTTP ", 0), 0u) << error;
    const auto target = FSandbox.Root() / "x.zip";
    EXPECT_FALSE(StorageGetFile(config, "x.zip", target, error));
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_P(StorageClient, ProviderDoesNotChangeRequestsToOtherEndpoints) {
    std::string error;
    // Each provider value from 0 to 7 must still put to the test server.
    for (int provider = 0; provider < 8; ++provider) {
        TStorageConfig config = FConfig;
        config.S3Provider = static_cast<TS3Provider>(provider);
        EXPECT_TRUE(StoragePutText(config, "p.json", "x", error)) << provider << " " << error;
    }
}

TEST(S3Address, IsVirtualHostedExceptForAnIpLiteralHost) {
    struct TCase {
        const char* Endpoint;
        const char* Url;
        bool PathStyle;
    };
    const TCase cases[] = {
        {"s3.eu-west-3.amazonaws.com", "https://b.s3.eu-west-3.amazonaws.com/", false},
        {"http://minio.lan:9000/", "http://b.minio.lan:9000/", false},
        {"http://192.168.1.20:9000", "http://192.168.1.20:9000/b/", true},
        {"https://10.0.0.7", "https://10.0.0.7/b/", true},
        {"http://[::1]:9000", "http://[::1]:9000/b/", true},
        {"[fd00::20]", "https://[fd00::20]/b/", true},
        {"1.2.3.example.com", "https://b.1.2.3.example.com/", false},
        {"http://999.1.1.1:9000", "http://b.999.1.1.1:9000/", false},
    };
    for (const TCase& c : cases) {
        TStorageConfig config;
        config.S3Endpoint = c.Endpoint;
        config.S3Bucket = "b";
        EXPECT_EQ(S3AddressOf(config).PathStyle, c.PathStyle) << c.Endpoint;
        EXPECT_EQ(S3BucketUrl(config), c.Url) << c.Endpoint;
    }
}

TEST_P(StorageClient, AnEndpointTypedAsAnIpAddressReachesTheBucketInThePath) {
    TStorageConfig config = FConfig;
    // An IP literal endpoint puts the bucket in the path. The reads through FConfig below prove it
    // reaches the same bucket by name.
    config.S3Endpoint = "http://127.0.0.1:" + std::to_string(test::TestS3Port());
    std::string error;
    EXPECT_TRUE(StorageListObjects(config, error)) << error;
    ASSERT_TRUE(StoragePutText(config, "by-address.txt", "path-style", error)) << error;
    std::string text;
    ASSERT_TRUE(StorageGetText(FConfig, "by-address.txt", text)) << "the same bucket by name";
    EXPECT_EQ(text, "path-style");
    const auto local = FSandbox.Root() / "got.txt";
    ASSERT_TRUE(StorageGetFile(config, "by-address.txt", local, error)) << error;
    EXPECT_EQ(test::ReadFileBytes(local), "path-style");
    EXPECT_TRUE(StorageDeleteObject(config, "by-address.txt", error)) << error;
    EXPECT_FALSE(StorageGetText(FConfig, "by-address.txt", text));
}

// An S3 error document is the server's explanation, never the object's
// bytes: a download that meets a passing 503 hashes and counts only the
// object, whether it starts afresh or resumes a kept part.
TEST_P(StorageClient, AnErrorAnswersBodyNeverReachesTheFileOrItsObserver) {
    struct TCounter : THttpObserver {
        std::string Seen;
        int64_t Length = 0;
        void OnResponseLength(int64_t length) override { Length = length; }
        void OnReceived(const char* data, size_t size) override { Seen.append(data, size); }
    };
    std::string error;
    const std::string bytes = test::RandomBytes(300000, 5);
    const auto source = FSandbox.Root() / "object.bin";
    test::WriteFileBytes(source, bytes);
    ASSERT_TRUE(StoragePutFile(FConfig, "object.bin", source, error)) << error;
    for (const bool resume : {false, true}) {
        SCOPED_TRACE(resume ? "resumed" : "fresh");
        TCounter counter;
        const auto target = FSandbox.Root() / "back.bin";
        // For resume, the local file starts with the first 1000 bytes, so only the rest is
        // fetched.
        test::WriteFileBytes(target, resume ? bytes.substr(0, 1000) : std::string());
        // One 503 with retryAfter 0 on the GET. The get still succeeds, and the error body must
        // reach neither the file nor the observer.
        test::AddServerFault(R"({"method":"GET","key":"object.bin","action":"status","status":503,"retryAfter":"0"})");
        TObjectRequest request;
        request.Key = "object.bin";
        request.LocalFile = target;
        request.Observer = &counter;
        request.Resume = resume;
        ASSERT_TRUE(StorageGetFile(FConfig, request, error)) << error;
        EXPECT_TRUE(test::ReadFileBytes(target) == bytes);
        EXPECT_TRUE(counter.Seen == bytes.substr(resume ? 1000 : 0)) << counter.Seen.size() << " bytes seen";
        // Length is what remains to fetch: 300000 bytes fresh, 299000 bytes resumed.
        EXPECT_EQ(counter.Length, static_cast<int64_t>(bytes.size()) - (resume ? 1000 : 0));
    }
}
