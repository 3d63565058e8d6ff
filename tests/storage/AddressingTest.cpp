#include "storage/Addressing.h"
#include "engine/FileSender.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"
#include "support/TransferTestSupport.h"

#include <gtest/gtest.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

// The tests below run on the RADOS Gateway, whose doors are the servers a
// user meets: one that takes the bucket from <bucket>.s3.localhost (its DNS
// name), one with no DNS name that serves path-style alone, and the first
// one again under a name that is not its DNS name.
class TOnTheGateway {
public:
    TOnTheGateway() { test::UseBackend(test::TBackend::rgw); }
    ~TOnTheGateway() { test::UseBackend(test::TBackend::s3rver); }
};

class AddressingTable : public TOnTheGateway, public test::TTransferFixture {
protected:
    TStorageConfig At(const std::string& endpoint, TS3Addressing addressing) {
        TStorageConfig config = FConfig;
        config.S3Endpoint = endpoint;
        config.S3Addressing = addressing;
        return config;
    }
};

struct TAddressingCase {
    const char* Name;
    std::string Endpoint;
    TS3Addressing Addressing;
    bool Reached;        // the connection test's verdict
    bool PathStyle;      // the form it found
    size_t FormsTried;   // and how many it tried
    std::string LastTry; // what the last form tried got
    std::string Failure; // the start of what a failed send and receive say
};

} // namespace

// In each case the connection test's verdict is what a registration, a send
// and a receive then do: all work in the form the test found, or all fail
// saying why, and nothing is made in the bucket (nor a bucket of its own) by
// a request sent in the wrong form.
TEST_F(AddressingTable, TheConnectionTestsVerdictIsWhatASendAndAReceiveThenDo) {
    const std::string vhost = std::to_string(test::RgwVirtualHostPort());
    const std::string pathOnly = std::to_string(test::RgwPathOnlyPort());
    // With no form found, requests go virtual-hosted; this server takes the
    // whole host name for the bucket's.
    const std::string tookHost = "HTTP 404: Not Found. The server took " + FConfig.S3Bucket +
                                 ".gw.localhost for the bucket's name, not " + FConfig.S3Bucket +
                                 ": check the endpoint and the addressing in the settings (NoSuchBucket).";
    const std::vector<TAddressingCase> cases{
        {"an IP literal", "http://127.0.0.1:" + vhost, TS3Addressing::saAuto, true, true, 1, "the bucket answered", ""},
        {"a host name on a server with virtual hosts", "http://s3.localhost:" + vhost, TS3Addressing::saAuto, true,
         false, 1, "the bucket answered", ""},
        {"a host name on a server that serves path-style alone", "http://s3.localhost:" + pathOnly,
         TS3Addressing::saAuto, true, true, 2, "the bucket answered", ""},
        {"a DNS name set to another host", "http://gw.localhost:" + vhost, TS3Addressing::saAuto, false, false, 2,
         "HTTP 404: Not Found (NoSuchBucket)", tookHost},
        {"virtual-hosted forced, on a server with virtual hosts", "http://s3.localhost:" + vhost,
         TS3Addressing::saVirtualHosted, true, false, 1, "the bucket answered", ""},
        {"virtual-hosted forced, on a server that serves path-style alone", "http://s3.localhost:" + pathOnly,
         TS3Addressing::saVirtualHosted, false, false, 1,
         "the list of your buckets came back, not the bucket: this server does not take the bucket from the host "
         "name",
         "HTTP 404: Not Found. The server took devices.json for the bucket's name, not " + FConfig.S3Bucket +
             ": check the endpoint and the addressing in the settings (NoSuchBucket)."},
        {"path-style forced, on a server with virtual hosts", "http://s3.localhost:" + vhost,
         TS3Addressing::saPathStyle, true, true, 1, "the bucket answered", ""},
        {"path-style forced, on a server that serves path-style alone", "http://s3.localhost:" + pathOnly,
         TS3Addressing::saPathStyle, true, true, 1, "the bucket answered", ""},
        {"virtual-hosted forced, on an IP literal: still path-style", "http://127.0.0.1:" + pathOnly,
         TS3Addressing::saVirtualHosted, true, true, 1, "the bucket answered", ""},
    };
    for (const TAddressingCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::EmptyTestBucket();
        fs::remove_all(FInbox);
        const TStorageConfig config = At(c.Endpoint, c.Addressing);
        TProbeLimits limits;
        limits.Attempts = 1;
        const TAddressProbe probe = ProbeAddressing(config, limits);
        EXPECT_EQ(probe.Found, c.Reached) << ConnectionTestText(config, probe);
        ASSERT_EQ(probe.Tries.size(), c.FormsTried) << ConnectionTestText(config, probe);
        EXPECT_EQ(probe.Tries.back().Outcome, c.LastTry);
        if (c.Reached) {
            EXPECT_EQ(probe.Address.PathStyle, c.PathStyle);
        }

        test::BeComputer(FSandbox, "ALPHA");
        std::string error;
        const bool registered = RegisterThisComputer(config, error, [](const TDeviceList&) { return -1; });
        EXPECT_EQ(registered, c.Reached) << error;
        if (!c.Reached) {
            EXPECT_EQ(error, c.Failure);
            // What the information box shows: a bucket not reached is no missing object.
            std::string text;
            EXPECT_EQ(StorageReadText(config, "devices.json", text, error), TTextReadOutcome::trFailed);
            EXPECT_EQ(error, c.Failure);
        }
        const bool sent = SendFiles(config, {Write("note.txt", c.Name).string()}, error);
        EXPECT_EQ(sent, c.Reached) << error;
        EXPECT_EQ(error.empty(), c.Reached) << error;
        test::BeComputer(FSandbox, "BRAVO");
        if (c.Reached) {
            ASSERT_TRUE(RegisterThisComputer(config, error, [](const TDeviceList&) { return -1; })) << error;
            ASSERT_TRUE(ReceiveBundles(config, FInbox.string(), error)) << error;
            EXPECT_EQ(test::ReadFileBytes(FInbox / "note.txt"), c.Name);
            EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{test::Devices}));
        } else {
            EXPECT_FALSE(ReceiveBundles(config, FInbox.string(), error));
            EXPECT_FALSE(fs::exists(FInbox / "note.txt"));
            EXPECT_TRUE(test::BucketKeys().empty()) << "nothing was put in the bucket";
        }
    }
    // Tests running beside this one make their own buckets; nothing else may.
    for (const std::string& name : test::RgwBucketNames()) {
        EXPECT_EQ(name.rfind("kestrow-test-", 0), 0u) << "a request made the bucket " << name;
    }
}

// Once found, a form is kept for the settings' later requests; when it stops
// reaching the bucket, it is found again and the request goes in the new one.
TEST_F(AddressingTable, TheFormFoundIsKeptAndFoundAgainWhenItStopsWorking) {
    std::string error;
    ForgetFoundAddressing(FConfig);
    ASSERT_TRUE(StoragePutText(FConfig, "first.txt", "1", error)) << error;
    ASSERT_TRUE(StoragePutText(FConfig, "second.txt", "2", error)) << error;
    auto log = test::ServerRequestLog();
    ASSERT_EQ(log.size(), 3u) << "one listing finds the form, for both requests";
    EXPECT_EQ(log[0].Key, "");
    EXPECT_FALSE(log[1].PathStyle);
    EXPECT_FALSE(log[2].PathStyle);

    // The server no longer takes the bucket from the host name.
    test::AddServerFault(R"({"style":"virtual","action":"status","status":404,"code":"NoSuchBucket","times":-1})");
    test::ClearServerRequestLog();
    ASSERT_TRUE(StoragePutText(FConfig, "third.txt", "3", error)) << error;
    log = test::ServerRequestLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].Key, "third.txt");
    EXPECT_FALSE(log[0].PathStyle);
    EXPECT_EQ(log[1].Key, "");
    EXPECT_FALSE(log[1].PathStyle);
    EXPECT_EQ(log[2].Key, "");
    EXPECT_TRUE(log[2].PathStyle);
    EXPECT_EQ(log[3].Key, "third.txt");
    EXPECT_TRUE(log[3].PathStyle);
    EXPECT_TRUE(S3AddressOf(FConfig).PathStyle);
    std::string text;
    EXPECT_TRUE(StorageGetText(FConfig, "third.txt", text));
    EXPECT_EQ(text, "3");
    ForgetFoundAddressing(FConfig);
}

// A server of its own region (MinIO with MINIO_REGION, an Amazon bucket
// outside us-east-1) refuses a signature for another one and names its own:
// the request is signed again for it, and so are the later ones.
TEST_F(AddressingTable, ARegionTheServerNamesIsSignedForFromThenOn) {
    test::AddServerFault(R"({"action":"region","region":"eu-central-1","times":-1})");
    std::string error;
    ASSERT_TRUE(StoragePutText(FConfig, "regional.txt", "here", error)) << error;
    std::string text;
    ASSERT_TRUE(StorageGetText(FConfig, "regional.txt", text));
    EXPECT_EQ(text, "here");
    const auto log = test::ServerRequestLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].Region, "us-east-1");
    for (size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(log[i].Region, "eu-central-1") << log[i].Method << " " << log[i].Key;
    }
}

// The connection test's words: the most useful answer first, a success
// without the forms that did not reach the bucket, and the library's own
// words once.
TEST_F(AddressingTable, TheConnectionTestLeadsWithTheMostUsefulAnswerAndSaysEachThingOnce) {
    const std::string pathOnly = std::to_string(test::RgwPathOnlyPort());
    TProbeLimits limits;
    limits.Attempts = 1;

    // A wrong bucket on a strict server: its name for the fault in the
    // virtual host's answer comes first, whatever the path form got.
    test::AddServerFault(R"({"method":"GET","style":"virtual","action":"status","status":404,"code":"NoSuchBucket"})");
    test::AddServerFault(R"({"method":"GET","style":"path","action":"status","status":400,"code":"InvalidRequest"})");
    // Through the faults, in front of the gateway's door with virtual hosts.
    const TStorageConfig wrong = FConfig;
    const std::string wrongText = ConnectionTestText(wrong, ProbeAddressing(wrong, limits));
    test::ClearServerFaults();
    const std::string headline = wrongText.substr(0, wrongText.find('\n'));
    EXPECT_EQ(headline, "Connection failed: HTTP 404: Not Found. The bucket " + FConfig.S3Bucket +
                            " does not exist at this endpoint: check its name, or the addressing in the settings "
                            "(NoSuchBucket).")
        << wrongText;

    // A success says the form that reached the bucket, not the one that did not.
    const TStorageConfig pathServer = At("http://s3.localhost:" + pathOnly, TS3Addressing::saAuto);
    const TAddressProbe found = ProbeAddressing(pathServer, limits);
    ASSERT_TRUE(found.Found);
    ASSERT_EQ(found.Tries.size(), 2u);
    EXPECT_EQ(ConnectionTestText(pathServer, found),
              "Connection successful.\nAddressing: path-style, http://s3.localhost:" + pathOnly + "/" +
                  FConfig.S3Bucket + "/");

    // Nothing listens: the library's words come once.
    const TStorageConfig nobody =
        At("http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()), TS3Addressing::saAuto);
    const TAddressProbe refused = ProbeAddressing(nobody, limits);
    ASSERT_FALSE(refused.Found);
    ASSERT_EQ(refused.Tries.size(), 1u);
    const std::string refusedText = ConnectionTestText(nobody, refused);
    // libcurl's own words for a refused connection.
    const std::string library = "Failed to connect";
    EXPECT_NE(refusedText.find(library), std::string::npos) << refusedText;
    EXPECT_EQ(refusedText.find(library, refusedText.find(library) + library.size()), std::string::npos) << refusedText;
}
