// A versioned bucket keeps what a plain DELETE takes and what a PUT replaces.
// On the RADOS Gateway, which keeps versions (s3rver does not), no version
// and no delete marker of a bundle's keys may stay after it leaves the
// bucket, and a key that may not remove versions is told in words.
#include "support/TransferTestSupport.h"

#include "bundle/Expiry.h"
#include "bundle/Receive.h"
#include "bundle/Removal.h"
#include "bundle/Send.h"
#include "engine/FileSender.h"
#include "engine/JobContext.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "storage/BucketCheck.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

// Chooses the gateway before the transfer fixture makes its settings.
struct TOnTheGateway {
    TOnTheGateway() { test::UseBackend(test::TBackend::rgw); }
    ~TOnTheGateway() { test::UseBackend(test::TBackend::s3rver); }
};

// The versions and markers of the bucket whose keys begin with the prefix.
std::vector<std::string> VersionsUnder(const std::string& bucket, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& version : test::BucketVersions(bucket)) {
        if (version.rfind(prefix, 0) == 0) {
            found.push_back(version);
        }
    }
    return found;
}

struct TVersioningCase {
    const char* Name;
    // The states the bucket goes through before the computers start: the
    // last one is what they learn.
    std::vector<std::string> States;
    // What may stay of ALPHA's keys once its bundles left, after the receive
    // and after the expiry: while versioning is suspended, the markers of id
    // "null" that the deletes of keys written again left (the manifest; the
    // refusal note and the fixed archive key of earlier versions, which the
    // expiry deletes whether or not they stand). They hold no bytes, and the
    // next write of the key takes their place; deleting one by id could take
    // an object written that moment under the same id.
    std::vector<std::string> LeftAfterReceive;
    std::vector<std::string> LeftAfterExpiry;
};

void PrintTo(const TVersioningCase& row, std::ostream* out) {
    *out << row.Name;
}

class VersionedBucket : public TOnTheGateway,
                        public test::TTransferFixture,
                        public ::testing::WithParamInterface<TVersioningCase> {
protected:
    void SetUp() override {
        TTransferFixture::SetUp();
        FBucket = test::MakeTestBucket(std::string("versions-") + GetParam().Name);
        FConfig.S3Bucket = FBucket;
    }
    // A computer's start: it learns the bucket's versioning, then registers.
    void Start(const std::string& computer) {
        test::BeComputer(FSandbox, computer);
        ASSERT_TRUE(KeepsVersions(LearnBucketVersioning(FConfig)));
        std::string message;
        ASSERT_TRUE(JoinRegistry(FConfig, message, [](const TDeviceList&) { return -1; })) << message;
    }
    void Send(const std::string& name, const std::string& bytes) {
        test::BeComputer(FSandbox, "ALPHA");
        std::string error;
        ASSERT_TRUE(test::SendFilesReplacing(FConfig, {Write(name, bytes).string()}, error)) << error;
    }
    // The id of the doorbell's one version: "null" while versioning is suspended.
    std::string DoorbellVersion() const {
        const std::vector<std::string> versions = VersionsUnder(FBucket, "inbox/BRAVO/doorbell");
        return versions.size() == 1 ? versions[0].substr(std::string("inbox/BRAVO/doorbell ").size()) : "?";
    }
    std::string FBucket;
};

TEST_P(VersionedBucket, NoVersionOfABundleStaysAfterItsReceiveOrItsExpiry) {
    // A registry written while versioning was on, whatever comes after,
    // by a computer that knew nothing of it yet.
    test::SetBucketVersioning(FBucket, "Enabled");
    Register("ALPHA");
    for (const std::string& state : GetParam().States) {
        test::SetBucketVersioning(FBucket, state);
    }
    Start("ALPHA");
    Start("BRAVO");
    // The registry's superseded versions go once a write of it succeeded.
    ASSERT_EQ(VersionsUnder(FBucket, test::Devices).size(), 1u)
        << ::testing::PrintToString(test::BucketVersions(FBucket));

    // Two sends, the second replacing the first, then the receive.
    Send("first.txt", "the first bundle");
    Send("second.txt", test::RandomBytes(12 << 20, 7)); // in parts
    test::BeComputer(FSandbox, "BRAVO");
    TJobContext context;
    const TReceiveResult received =
        ReceiveBundle(FConfig, FInbox.string(), context, TBundleGate(), MaxBundleSize + ReceivedBundleMargin);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "second.txt"), test::RandomBytes(12 << 20, 7));
    EXPECT_EQ(VersionsUnder(FBucket, "ALPHA_"), GetParam().LeftAfterReceive);

    // A bundle nobody fetched, removed by its sender's expiry.
    Send("third.txt", "the third bundle");
    ASSERT_FALSE(VersionsUnder(FBucket, "ALPHA_").empty());
    test::SetServerBehaviour(R"({"clockOffsetMs":3660000})", FBucket);
    test::BeComputer(FSandbox, "ALPHA");
    PurgeExpiredBundles(FConfig);
    EXPECT_EQ(VersionsUnder(FBucket, "ALPHA_"), GetParam().LeftAfterExpiry);
    EXPECT_EQ(VersionsUnder(FBucket, test::Devices).size(), 1u);
}

// Queued bundles wait in lanes whose keys are written once: once they left,
// nothing of them stays, not even the markers of a suspended bucket. A
// removed computer's doorbell, its note told, goes the same way.
TEST_P(VersionedBucket, NothingOfAQueuedBundleOrARemovedComputersDoorbellStays) {
    test::SetBucketVersioning(FBucket, "Enabled");
    for (const std::string& state : GetParam().States) {
        test::SetBucketVersioning(FBucket, state);
    }
    Start("ALPHA");
    Start("BRAVO");
    test::BeComputer(FSandbox, "ALPHA");
    for (const std::string name : {"one.txt", "two.txt", "three.txt"}) {
        TJobContext context;
        std::string error;
        ASSERT_EQ(SendBundle(FConfig, {Write(name, name).string()}, context, error), TJobOutcome::joDone) << error;
    }
    test::BeComputer(FSandbox, "BRAVO");
    for (int poll = 0; poll < 3; ++poll) {
        TJobContext context;
        const TReceiveResult received = ReceiveBundle(FConfig, FInbox.string(), context);
        ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    }
    // The doorbell stays with its computer, rung anew over its one version.
    EXPECT_EQ(VersionsUnder(FBucket, "inbox/"), std::vector<std::string>{"inbox/BRAVO/doorbell " + DoorbellVersion()});

    test::BeComputer(FSandbox, "ALPHA");
    int removed = 0;
    TWithdrawnBundles withdrawn;
    std::string error;
    ASSERT_TRUE(RemoveComputer(FConfig, "BRAVO", removed, withdrawn, error)) << error;
    Start("BRAVO"); // told, and joins again: its doorbell goes
    EXPECT_EQ(VersionsUnder(FBucket, "inbox/"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rgw, VersionedBucket,
                         ::testing::Values(TVersioningCase{"on", {}, {}, {}},
                                           TVersioningCase{"suspended",
                                                           {"Suspended"},
                                                           {"ALPHA_manifest.json null marker"},
                                                           {"ALPHA_manifest.json null marker",
                                                            "ALPHA_refusal.json null marker",
                                                            "ALPHA_upload.zip null marker"}}),
                         [](const auto& rowInfo) { return std::string(rowInfo.param.Name); });

class VersionRights : public TOnTheGateway, public ::testing::Test {
protected:
    test::TSandbox FSandbox;
    TStorageConfig FOwner = test::TestS3Config(test::MakeTestBucket("rights"));
};

// A key's deletes for good never take the object that stands now: only what
// it replaced, and the markers over what is gone.
TEST_F(VersionRights, DeletingForGoodKeepsTheCurrentObject) {
    test::SetBucketVersioning(FOwner.S3Bucket, "Enabled");
    const TBucketRecord record = LearnBucketVersioning(FOwner);
    std::string error;
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_TRUE(StoragePutText(FOwner, "ALPHA_manifest.json", text, error)) << error;
    }
    ASSERT_TRUE(StoragePutText(FOwner, "ALPHA_manifest.json.bak", "another key", error)) << error;
    ASSERT_TRUE(DeleteForGood(FOwner, record, "ALPHA_manifest.json", error)) << error;
    EXPECT_EQ(VersionsUnder(FOwner.S3Bucket, "ALPHA_manifest.json ").size(), 1u);
    std::string text;
    ASSERT_TRUE(StorageGetText(FOwner, "ALPHA_manifest.json", text));
    EXPECT_EQ(text, "three");
    // A longer key that the prefix also lists is another object.
    EXPECT_EQ(VersionsUnder(FOwner.S3Bucket, "ALPHA_manifest.json.bak ").size(), 1u);

    ASSERT_TRUE(StorageDeleteObjectForGood(FOwner, "ALPHA_manifest.json", error)) << error;
    EXPECT_EQ(VersionsUnder(FOwner.S3Bucket, "ALPHA_manifest.json "), std::vector<std::string>());
}

// The gateway's second user, allowed by the bucket's policy all that the
// protocol needs but the deletion of versions: told in words, in the
// connection test and by status, and nothing comes back from a delete.
TEST_F(VersionRights, AKeyThatMayNotDeleteVersionsIsToldInWords) {
    const std::string bucket = FOwner.S3Bucket;
    test::SetBucketVersioning(bucket, "Enabled");
    test::SetBucketPolicy(bucket, R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                                  R"("Principal":{"AWS":["arn:aws:iam:::user/outsider"]},)"
                                  R"("Action":["s3:GetObject","s3:PutObject","s3:DeleteObject","s3:ListBucket",)"
                                  R"("s3:ListBucketVersions","s3:GetBucketVersioning","s3:ListBucketMultipartUploads",)"
                                  R"("s3:AbortMultipartUpload"],)"
                                  R"("Resource":["arn:aws:s3:::)" +
                                      bucket + R"(","arn:aws:s3:::)" + bucket + R"(/*"]}]})");
    TStorageConfig outsider = FOwner;
    std::tie(outsider.S3AccessKey, outsider.S3SecretKey) = test::RgwOutsiderKeys();
    EXPECT_EQ(VersionRightsText(LearnBucketVersioning(outsider)), "");

    std::string error;
    ASSERT_TRUE(StoragePutText(outsider, "ALPHA_refusal.json", "{}", error)) << error;
    ASSERT_TRUE(StorageDeleteObjectForGood(outsider, "ALPHA_refusal.json", error)) << error;
    const std::string words = TranslateKey("MsgVersionsSuppressionRefusee");
    EXPECT_EQ(VersionRightsText(BucketRecordOf(outsider)), words);
    // The version stays under its marker: it never becomes current again.
    std::string text;
    EXPECT_FALSE(StorageGetText(outsider, "ALPHA_refusal.json", text));

    TProbeLimits limits;
    const TBucketCheck check = CheckBucket(outsider, limits);
    const std::vector<std::string> lines = BucketCheckLines(check);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), words), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(check.Record.DeleteVersions, TFinding::fdNo);
    EXPECT_EQ(check.Record.ListVersions, TFinding::fdYes);
}

} // namespace
