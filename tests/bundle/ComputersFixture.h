#pragma once

// Several computers sharing one bucket, each in turn in this process (its
// name, home and records set by BeComputer): what the tests of many
// computers, of the order of bundles and of registry changes share.
#include "support/TransferTestSupport.h"

#include "bundle/Receive.h"
#include "bundle/Send.h"
#include "engine/JobContext.h"

#include <gtest/gtest.h>

namespace kestrow::test {

class TComputersFixture : public TOnEachServer, public TTransferFixture {
public:
    using TTransferFixture::FConfig;
    using TTransferFixture::FSandbox;

    void RegisterAll(const std::vector<std::string>& computers) {
        for (const std::string& computer : computers) {
            Register(computer);
        }
    }

    std::filesystem::path InboxOf(const std::string& computer) const {
        return FSandbox.Root() / (computer + "-Downloads");
    }

    // Sends one file of that name and content as the computer.
    TJobOutcome SendAs(const std::string& computer, const std::string& name, const std::string& bytes,
                       const TSendTarget& target = TSendTarget(), TSentTo* sentTo = nullptr) {
        return SendPathsAs(computer, {Write(computer + "/" + name, bytes).string()}, target, sentTo);
    }

    TJobOutcome SendPathsAs(const std::string& computer, const std::vector<std::string>& paths,
                            const TSendTarget& target = TSendTarget(), TSentTo* sentTo = nullptr) {
        BeComputer(FSandbox, computer);
        TJobContext context;
        std::string error;
        const TJobOutcome outcome = SendBundle(FConfig, paths, context, error, MaxBundleSize, nullptr, target, sentTo);
        EXPECT_EQ(outcome, TJobOutcome::joDone) << error;
        return outcome;
    }

    // Polls as the computer until nothing more waits; the results, in order.
    std::vector<TReceiveResult> ReceiveAllAs(const std::string& computer) {
        BeComputer(FSandbox, computer);
        std::vector<TReceiveResult> results;
        for (int poll = 0; poll < 10; ++poll) {
            TJobContext context;
            TReceiveResult result = ReceiveBundle(FConfig, InboxOf(computer).string(), context);
            const bool more = result.MoreWaiting;
            const TJobOutcome outcome = result.Outcome;
            if (outcome != TJobOutcome::joNothingToDo) {
                results.push_back(std::move(result));
            }
            if (!more && outcome != TJobOutcome::joDone) {
                break;
            }
        }
        return results;
    }

    // The bucket's keys as BucketShape gives them, without the inboxes'
    // doorbells, which stay with their computers.
    static std::vector<std::string> ShapeWithoutDoorbells() {
        std::vector<std::string> keys = BucketShape();
        keys.erase(std::remove_if(keys.begin(), keys.end(),
                                  [](const std::string& key) { return key.find("/doorbell") != std::string::npos; }),
                   keys.end());
        return keys;
    }

    std::vector<std::string> Received(const std::string& computer) const { return FilesBelow(InboxOf(computer)); }
};

} // namespace kestrow::test
