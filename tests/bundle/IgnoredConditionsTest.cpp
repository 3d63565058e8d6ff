// The protocol on a server that ignores If-Match and If-None-Match: the
// gateway, with the conditions taken off every request on its way there
// (tests/s3-faults.js). Registration, sealing set-up and change, sends
// replacing each other and the receive's clean-up keep to their read-backs.
#include "support/TransferTestSupport.h"

#include "bundle/Receive.h"
#include "engine/FileSender.h"
#include "engine/JobContext.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealingKey.h"
#include "storage/BucketCheck.h"

#include <gtest/gtest.h>

using namespace kestrow;

namespace {

struct TOnTheGateway {
    TOnTheGateway() { test::UseBackend(test::TBackend::rgw); }
    ~TOnTheGateway() { test::UseBackend(test::TBackend::s3rver); }
};

class IgnoredConditions : public TOnTheGateway, public test::TTransferFixture {
protected:
    void SetUp() override {
        TTransferFixture::SetUp();
        test::SetServerBehaviour(R"({"ignoreConditions":true})");
    }
};

TEST_F(IgnoredConditions, TheProtocolKeepsToItsReadBacks) {
    // The check finds the server as it now is.
    const kestrow::TBucketCheck check = CheckBucket(FConfig, TProbeLimits());
    ASSERT_TRUE(check.Checked);
    EXPECT_EQ(check.Record.IfNoneMatchOnPut, TConditionHonour::chIgnored);
    EXPECT_EQ(check.Record.IfMatchOnPut, TConditionHonour::chIgnored);

    PairAlphaAndBravo();
    TPassphraseResult created = SetUpPassphrase(FConfig, test::TestPassphrase);
    ASSERT_EQ(created.Outcome, TPassphraseOutcome::poCreated) << created.ErrorText;
    const TPassphraseResult changed =
        ChangePassphrase(FConfig, test::TestPassphrase, "copper meadow lighthouse ninety");
    ASSERT_EQ(changed.Outcome, TPassphraseOutcome::poChanged) << changed.ErrorText;
    UseSealingKey(FConfig, changed.SealingKey, changed.KeyFileId);

    std::string error;
    test::BeComputer(FSandbox, "ALPHA");
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, {Write("first.txt", "first").string()}, error)) << error;
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, {Write("second.txt", "second").string()}, error)) << error;
    test::BeComputer(FSandbox, "BRAVO");
    TJobContext context;
    const TReceiveResult received = ReceiveBundle(FConfig, FInbox.string(), context);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(test::FilesBelow(FInbox), std::vector<std::string>{"second.txt"});
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{test::BravoPlaced, test::Devices, test::KeyFile}));
}

} // namespace
