// The bucket check of the connection test: its lines on each server, as it
// is and with the behaviours the test launchers switch on, and the record
// it keeps for the protocol.
#include "support/TestSupport.h"

#include "i18n/Translations.h"
#include "storage/BucketCheck.h"
#include "storage/BucketVersions.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace kestrow;

namespace {

struct TCheckCase {
    const char* Name;
    test::TBackend Backend;
    const char* Behaviour;  // the server's settings for the bucket (tests/s3-faults.js)
    const char* Versioning; // set on the bucket first, when not empty
    const char* Lifecycle;  // the same
    std::vector<std::string> Lines;
};

void PrintTo(const TCheckCase& row, std::ostream* out) {
    *out << row.Name;
}

const std::string ClockRight = "Clock: this computer's clock agrees with the server's (0 s apart).";
const std::string RightsAll = "Rights: this key may read, write, list and delete in the bucket.";
const std::string MultipartYes = "Multipart uploads: accepted; large bundles go up in parts.";
// Both servers open a link signed in its query string (s3rver without
// checking its signature).
const std::string LinksOpen = "Shared links: a link signed for an object of the bucket opens from a browser.";
// Both serve a page with the content type asked for, and take an upload
// through a link signed for its length and type.
const std::string PagesServed = "Phone pages: a page of the bucket opens as a page in a browser and may upload; "
                                "\"Receive from a phone\" works.";
const std::string NoRule = "Unfinished uploads: no lifecycle rule aborts them; Kestrow aborts its own, and your "
                           "provider advises a rule that aborts them after a day.";
const std::string VersioningOff = "Versioning: off; a deleted bundle is gone for good.";
// s3rver knows neither versioning nor lifecycle rules.
const std::string VersioningUntold =
    "Versioning: the server does not say (it answers GetBucketVersioning with no versioning state).";
const std::string RulesUnread =
    "Unfinished uploads: the bucket's lifecycle rules could not be read (HTTP 501: Not Implemented).";

std::string Honoured(const std::string& condition) {
    return condition + ": honoured.";
}
std::string Ignored(const std::string& condition) {
    return condition + ": ignored; Kestrow reads back what it wrote instead.";
}
std::string Refused(const std::string& condition) {
    return condition + ": refused even when it holds; Kestrow writes again without it and reads back.";
}
const std::string IfAbsentPut = "If-None-Match: * on writes";
const std::string IfMatchPut = "If-Match on writes";
const std::string IfMatchDelete = "If-Match on deletes";

class BucketCheck : public ::testing::TestWithParam<TCheckCase> {
protected:
    BucketCheck() { test::UseBackend(GetParam().Backend); }
    ~BucketCheck() override { test::UseBackend(test::TBackend::s3rver); }
    test::TSandbox FSandbox;
};

TEST_P(BucketCheck, SaysInWordsWhatTheServerHonoursAndKeepsIt) {
    const TCheckCase& row = GetParam();
    const std::string bucket = test::MakeTestBucket(std::string("check-") + row.Name);
    if (*row.Versioning) {
        test::SetBucketVersioning(bucket, row.Versioning);
    }
    if (*row.Lifecycle) {
        test::SetBucketLifecycle(bucket, row.Lifecycle);
    }
    test::SetServerBehaviour(row.Behaviour, bucket);
    const TStorageConfig config = test::TestS3Config(bucket);
    TProbeLimits limits;
    const kestrow::TBucketCheck check = CheckBucket(config, limits);
    ASSERT_TRUE(check.Checked) << check.Probe.Error;
    // The server's Date is told in whole seconds: its clock and this
    // computer's may read a second apart on the same machine.
    std::vector<std::string> lines = BucketCheckLines(check);
    if (!lines.empty() && lines[0] == "Clock: this computer's clock agrees with the server's (1 s apart).") {
        lines[0] = ClockRight;
    }
    EXPECT_EQ(lines, row.Lines);
    // The connection test's text: the addressing first, then the lines.
    const std::string text = BucketCheckText(config, check);
    EXPECT_EQ(text.rfind("Connection successful.\nAddressing: ", 0), 0u) << text;
    EXPECT_NE(text.find(row.Lines.back()), std::string::npos) << text;
    // Kept for the protocol, and the probe key gone in every version.
    EXPECT_EQ(BucketRecordOf(config), check.Record);
    EXPECT_TRUE(test::BucketKeys(bucket).empty()) << ::testing::PrintToString(test::BucketKeys(bucket));
    if (*row.Versioning) {
        EXPECT_TRUE(test::BucketVersions(bucket).empty()) << ::testing::PrintToString(test::BucketVersions(bucket));
    }
    // In French too, every verdict.
    SetCurrentLanguage(TLanguage::lgFrench);
    const std::vector<std::string> french = BucketCheckLines(check);
    SetCurrentLanguage(TLanguage::lgEnglish);
    ASSERT_EQ(french.size(), row.Lines.size());
    for (size_t i = 0; i < french.size(); ++i) {
        EXPECT_NE(french[i], row.Lines[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, BucketCheck,
    ::testing::Values(
        // Stock s3rver ignores both conditions.
        TCheckCase{"s3rver", test::TBackend::s3rver, "{}", "", "", test::S3rverCheckLines()},
        TCheckCase{"s3rver-honouring",
                   test::TBackend::s3rver,
                   R"({"honourIfMatch":true,"honourIfNoneMatch":true,"clockOffsetMs":600000})",
                   "",
                   "",
                   {"Clock: this computer's clock is 600 s off the server's; past 15 minutes every request is "
                    "refused. Set the clock, or turn on automatic time.",
                    RightsAll, MultipartYes, VersioningUntold, Honoured(IfAbsentPut), Honoured(IfMatchPut),
                    Honoured(IfMatchDelete), RulesUnread, LinksOpen, PagesServed}},
        // The gateway (Ceph 16) refuses If-Match on a write even when it holds,
        // and ignores it on a delete.
        TCheckCase{"rgw",
                   test::TBackend::rgw,
                   "{}",
                   "",
                   "",
                   {ClockRight, RightsAll, MultipartYes, VersioningOff, Honoured(IfAbsentPut), Refused(IfMatchPut),
                    Ignored(IfMatchDelete), NoRule, LinksOpen, PagesServed}},
        TCheckCase{"rgw-ignoring",
                   test::TBackend::rgw,
                   R"({"ignoreConditions":true})",
                   "",
                   "",
                   {ClockRight, RightsAll, MultipartYes, VersioningOff, Ignored(IfAbsentPut), Ignored(IfMatchPut),
                    Ignored(IfMatchDelete), NoRule, LinksOpen, PagesServed}},
        // The gateway writes a new version over a standing object whatever
        // If-None-Match says, once the bucket keeps versions.
        TCheckCase{"rgw-versioned",
                   test::TBackend::rgw,
                   "{}",
                   "Enabled",
                   "",
                   {ClockRight, RightsAll, MultipartYes,
                    "Versioning: on; Kestrow deletes each version of its own objects by its id, so none stays stored.",
                    Ignored(IfAbsentPut), Refused(IfMatchPut), Ignored(IfMatchDelete), NoRule, LinksOpen, PagesServed}},
        // A rule that aborts unfinished uploads, beside one that does not.
        TCheckCase{"rgw-lifecycle",
                   test::TBackend::rgw,
                   "{}",
                   "",
                   "<LifecycleConfiguration><Rule><ID>old</ID><Filter><Prefix>old/</Prefix></Filter>"
                   "<Status>Enabled</Status><Expiration><Days>30</Days></Expiration></Rule>"
                   "<Rule><ID>parts</ID><Filter><Prefix></Prefix></Filter><Status>Enabled</Status>"
                   "<AbortIncompleteMultipartUpload><DaysAfterInitiation>1</DaysAfterInitiation>"
                   "</AbortIncompleteMultipartUpload></Rule></LifecycleConfiguration>",
                   {ClockRight, RightsAll, MultipartYes, VersioningOff, Honoured(IfAbsentPut), Refused(IfMatchPut),
                    Ignored(IfMatchDelete), "Unfinished uploads: a lifecycle rule of the bucket aborts them.",
                    LinksOpen, PagesServed}}),
    [](const auto& rowInfo) {
        std::string name = rowInfo.param.Name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

} // namespace
