// A drop from the computer's side, on both servers: what a page sends through
// the link is placed byte for byte, only once complete, under names that pass
// the archive's rules and within the drop's limit; nothing rung costs one
// conditional read; a stopped or ended drop takes nothing and leaves nothing.
// The page itself is the browser test's (tests/pages/drop_browser_test.py);
// here a stand-in sends as it does.
#include "common/TempFolder.h"
#include "engine/JobContext.h"
#include "pages/ChunkStream.h"
#include "share/DropObjects.h"
#include "share/DropReceive.h"
#include "share/Dropping.h"
#include "share/ShareObjects.h"
#include "storage/BucketCheck.h"
#include "storage/BucketRecord.h"
#include "storage/StorageClient.h"
#include "support/DropPageStandIn.h"
#include "support/TestSupport.h"
#include "support/TransferTestSupport.h"

#include <gtest/gtest.h>

using namespace kestrow;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

class Drops : public test::TOnEachServer, public ::testing::Test {
protected:
    void SetUp() override {
        test::EmptyTestBucket();
        test::BeComputer(FSandbox, "ALPHA");
    }
    void TearDown() override { test::ClearServerBehaviour(); }

    TDrop Open(const TStorageConfig& config, uint64_t maxBytes = 20000000, seconds lifetime = hours(1),
               std::optional<TUtcTime> signedAt = std::nullopt) {
        TDropRequest request;
        request.Lifetime = lifetime;
        request.MaxBytes = maxBytes;
        request.ComputerName = "ALPHA";
        request.SignedAt = signedAt;
        TDrop drop;
        std::string error;
        EXPECT_TRUE(OpenDrop(config, request, drop, error)) << error;
        return drop;
    }
    TDropReceipt Receive(const TStorageConfig& config) {
        TJobContext context;
        return ReceiveDrops(config, FInbox.string(), context);
    }
    std::vector<std::string> DropKeys(const std::string& id) {
        std::vector<std::string> leaves;
        for (const std::string& key : test::BucketKeys()) {
            if (key.rfind(DropPrefix + id + "/", 0) == 0) {
                leaves.push_back(key.substr(std::string(DropPrefix).size() + 33));
            }
        }
        return leaves;
    }

    test::TSandbox FSandbox;
    TStorageConfig FConfig = test::TestS3Config();
    fs::path FInbox = FSandbox.Root() / "Downloads";
};

const std::vector<std::string> OpenDropObjects = {"bell", "index.html", "ticket.json"};

} // namespace

INSTANTIATE_TEST_SUITE_P(Servers, Drops, test::EachServer, test::ServerName);

TEST_P(Drops, WhatThePageSendsIsPlacedByteForByteSealedOrNot) {
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        fs::remove_all(FInbox);
        const TStorageConfig config = sealed ? test::SealedWithTestKey(FConfig) : FConfig;
        const TDrop drop = Open(config);
        EXPECT_EQ(drop.Sealed, sealed);
        EXPECT_EQ(drop.Url.find("&k=") != std::string::npos, sealed) << "the key rides in the fragment alone";
        test::TDropPageStandIn page(drop.Url);
        ASSERT_EQ(page.Error(), "");
        const struct {
            std::string Name;
            std::string Bytes;
            std::string PlacedAs;
        } files[] = {
            {"Photo d'été 写真.jpg", test::RandomBytes(300 * 1024 + 5, 1), "Photo d'été 写真.jpg"},
            {"video.mp4", test::RandomBytes(5 * 1024 * 1024 + 12345, 2), "video.mp4"},
            {"vide.txt", "", "vide.txt"},
            {"image.jpg", "first image", "image.jpg"},
            {"image.jpg", "second image", "image (2).jpg"},
        };
        for (const auto& file : files) {
            ASSERT_EQ(page.Send(file.Name, file.Bytes), "") << file.Name;
        }
        const TDropReceipt receipt = Receive(config);
        ASSERT_EQ(receipt.Outcome, TJobOutcome::joDone) << receipt.ErrorText;
        EXPECT_EQ(receipt.Items.Files, 5);
        for (const auto& file : files) {
            EXPECT_TRUE(test::ReadFileBytes(FInbox / file.PlacedAs) == file.Bytes) << file.PlacedAs;
        }
        EXPECT_EQ(test::FilesBelow(FInbox).size(), 5u) << "no part file left";
        // Placed and gone from the bucket: only what the open drop needs stays.
        EXPECT_EQ(DropKeys(drop.Id), OpenDropObjects);
        EXPECT_EQ(Receive(config).Outcome, TJobOutcome::joNothingToDo) << "placed once";
        std::string error;
        ASSERT_TRUE(StopDrop(config, drop.Id, error)) << error;
    }
}

TEST_P(Drops, NothingRungCostsOneConditionalReadAndNoDropNothing) {
    TJobContext context;
    test::ClearServerRequestLog();
    (void)ReceiveDrops(FConfig, FInbox.string(), context);
    EXPECT_TRUE(test::ServerRequestLog().empty()) << "no drop, no request";

    const TDrop drop = Open(FConfig);
    test::TDropPageStandIn page(drop.Url);
    ASSERT_EQ(page.Send("a.txt", "a"), "");
    ASSERT_EQ(Receive(FConfig).Outcome, TJobOutcome::joDone);
    test::ClearServerRequestLog();
    EXPECT_EQ(Receive(FConfig).Outcome, TJobOutcome::joNothingToDo);
    const std::vector<test::TServerRequest> log = test::ServerRequestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].Method, "GET");
    EXPECT_EQ(log[0].Key, DropKey(drop.Id, "bell"));
    EXPECT_NE(log[0].IfNoneMatch, "");
    EXPECT_EQ(log[0].Status, 304);
}

TEST_P(Drops, AFileIsPlacedOnlyOnceItsUploadIsComplete) {
    const TDrop drop = Open(FConfig);
    test::TDropPageStandIn page(drop.Url);
    // Every byte up, but no record: the page has not said it is done.
    test::TDropPageStandIn::TSendOptions noRecord;
    noRecord.WriteRecord = false;
    ASSERT_EQ(page.Send("half.bin", test::RandomBytes(3 << 20, 4), noRecord), "");
    ASSERT_EQ(page.Send("rung.txt", "rung"), "");
    // A record whose objects are not all there yet (a retry on its way).
    ASSERT_EQ(page.Send("late.bin", test::RandomBytes(2 << 20, 5)), "");
    // half.bin took block 0, late.bin block 1.
    std::string error;
    ASSERT_TRUE(StorageDeleteObject(FConfig, DropKey(drop.Id, "b1"), error)) << error;
    const TDropReceipt receipt = Receive(FConfig);
    ASSERT_EQ(receipt.Outcome, TJobOutcome::joDone) << receipt.ErrorText;
    EXPECT_EQ(test::FilesBelow(FInbox), std::vector<std::string>{"rung.txt"});
    EXPECT_TRUE(receipt.Refusals.empty());
}

TEST_P(Drops, NamesFromThePageFollowTheArchivesRules) {
    const TDrop drop = Open(FConfig);
    test::TDropPageStandIn page(drop.Url);
    for (const std::string& name :
         std::vector<std::string>{"../escape.txt", "a/b.txt", "..", ".kestrow-0123.part", "bell\x07.txt", ""}) {
        ASSERT_EQ(page.Send(name, "hostile"), "") << name;
    }
    ASSERT_EQ(page.Send("notes.txt", "kept"), "");
    const TDropReceipt receipt = Receive(FConfig);
    ASSERT_EQ(receipt.Outcome, TJobOutcome::joDone) << receipt.ErrorText;
    EXPECT_EQ(receipt.Refusals.size(), 6u);
    EXPECT_EQ(test::FilesBelow(FInbox), std::vector<std::string>{"notes.txt"});
    EXPECT_FALSE(fs::exists(FSandbox.Root() / "escape.txt"));
    // A refused file's objects go with its refusal: it is never looked at again.
    EXPECT_EQ(DropKeys(drop.Id), OpenDropObjects);
}

TEST_P(Drops, TheLimitHoldsInTheTicketAndBeforePlacing) {
    const TDrop drop = Open(FConfig, 1000000);
    test::TDropPageStandIn page(drop.Url);
    ASSERT_EQ(page.Send("first.bin", test::RandomBytes(600000, 6)), "");
    // A page that does not keep count: the computer does.
    ASSERT_EQ(page.Send("second.bin", test::RandomBytes(600000, 7)), "");
    const TDropReceipt receipt = Receive(FConfig);
    EXPECT_EQ(test::FilesBelow(FInbox), std::vector<std::string>{"first.bin"});
    ASSERT_EQ(receipt.Refusals.size(), 1u);
    EXPECT_NE(receipt.Refusals[0].find("second.bin"), std::string::npos) << receipt.Refusals[0];
    // Each link takes the length it was signed for, and no other: where the
    // server checks the signature, a longer body is refused.
    if (test::CurrentBackend() == test::TBackend::rgw) {
        EXPECT_EQ(page.PutThroughLink("b0", std::string(DropBlockBytes + 1, 'x')), 403);
        EXPECT_EQ(page.PutThroughLink("b0", std::string(DropBlockBytes, 'x')), 200);
    }
}

TEST_P(Drops, AStoppedDropTakesNothingMore) {
    const TDrop drop = Open(FConfig);
    test::TDropPageStandIn page(drop.Url);
    ASSERT_EQ(page.Error(), "");
    std::string error;
    ASSERT_TRUE(StopDrop(FConfig, drop.Id, error)) << error;
    EXPECT_TRUE(DropKeys(drop.Id).empty());
    EXPECT_EQ(page.Send("late.txt", "late"), "stopped");
    EXPECT_TRUE(DropKeys(drop.Id).empty());
    EXPECT_EQ(test::TDropPageStandIn(drop.Url).Error(), "HTTP 404") << "the ticket is gone";
    // Kept, stopped, until its time: what its links still let through is swept then.
    ASSERT_EQ(LoadDrops().size(), 1u);
    EXPECT_TRUE(LoadDrops()[0].Stopped);
    EXPECT_FALSE(StopDrop(FConfig, NewShareId(), error));
}

TEST_P(Drops, ADropPastItsTimeTakesNothingAndIsSwept) {
    // Opened two hours ago for an hour: its links died an hour ago.
    const TDrop ended = Open(FConfig, 20000000, hours(1), UtcNow() - hours(2));
    EXPECT_EQ(test::TDropPageStandIn(ended.Url).Error(), "HTTP 403");
    EXPECT_EQ(Receive(FConfig).Outcome, TJobOutcome::joNothingToDo);
    EXPECT_TRUE(DropKeys(ended.Id).empty()) << "its last look empties it";
    EXPECT_TRUE(LoadDrops().empty());

    // Another computer's sweep, an hour after the drop's end by the server's clock.
    const TDrop open = Open(FConfig, 20000000, minutes(10));
    int removed = -1;
    std::string error;
    ASSERT_TRUE(SweepExpiredDrops(FConfig, removed, error)) << error;
    EXPECT_EQ(removed, 0);
    test::SetServerBehaviour("{\"clockOffsetMs\":4200000}");
    ASSERT_TRUE(SweepExpiredDrops(FConfig, removed, error)) << error;
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(DropKeys(open.Id).empty());
}

TEST_P(Drops, ATamperedFileIsRefusedAndNothingOfItPlaced) {
    const TStorageConfig config = test::SealedWithTestKey(FConfig);
    const TDrop drop = Open(config);
    test::TDropPageStandIn page(drop.Url);
    // A record that names another salt: the file's key is not the one it was sealed under.
    test::TDropPageStandIn::TSendOptions otherSalt;
    otherSalt.RecordText = "{\"v\":1,\"first\":0,\"sealed\":" + std::to_string(SealedStreamLength(2 + 5 + 4)) +
                           ",\"salt\":\"AAAAAAAAAAAAAAAAAAAAAA==\"}";
    ASSERT_EQ(page.Send("a.txt", "abcd", otherSalt), "");
    const TDropReceipt receipt = Receive(config);
    EXPECT_EQ(receipt.Outcome, TJobOutcome::joRefused);
    EXPECT_EQ(receipt.Refusals.size(), 1u);
    EXPECT_TRUE(test::FilesBelow(FInbox).empty());
}

TEST_P(Drops, ABucketThatServesNoPageIsNotOffered) {
    test::SetServerBehaviour("{\"forceDownload\":true}");
    std::string words;
    EXPECT_EQ(CheckDropPages(FConfig, words), TFinding::fdNo);
    EXPECT_NE(words.find("application/octet-stream"), std::string::npos) << words;
    EXPECT_EQ(BucketRecordOf(FConfig).DropPages, TFinding::fdNo);
    TDropRequest request;
    TDrop drop;
    std::string error;
    EXPECT_FALSE(OpenDrop(FConfig, request, drop, error));
    EXPECT_NE(error.find("Receive from a phone"), std::string::npos) << error;
    EXPECT_TRUE(test::BucketKeys().empty()) << "probes removed, nothing opened";
    test::ClearServerBehaviour();
    EXPECT_EQ(CheckDropPages(FConfig, words), TFinding::fdYes) << words;
}
