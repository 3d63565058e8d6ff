/*
 * Tests the transfer history store and how the transfer engine feeds it. The plain tests call
 * RecordTransfer, ReadTransferHistory, TransferHistoryPath and TransferRecordText directly inside
 * a sandbox. They check the exact JSON written, the file's permissions, the record cap, concurrent
 * writers, recovery from damaged files and the rendered text in two languages. The engine tests
 * run real send, receive and tend jobs between two sandboxed computers, then read each side's
 * history. They wait on the engine's finished event through a mutex and condition variable, so
 * history is only read after a job has ended, and test::BeComputer switches which computer's state
 * folder the history calls see.
 */
#include "support/TransferTestSupport.h"

#include "common/TempFolder.h"
#include "engine/TransferEngine.h"
#include "engine/TransferHistory.h"
#include "i18n/Translations.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

// Builds a distinct received record from a number: the time is a fixed base plus that many
// minutes, Files is the number and Bytes a thousand times it, so Record(2) lands two minutes after
// the base with 2 files and 2000 bytes. Equal numbers give equal records, which the tests rely on
// when comparing what is read back against a freshly built Record(n).
TTransferRecord Record(int number) {
    TTransferRecord record;
    record.At = test::UtcAt("2026-03-01T09:15:02.123Z") + std::chrono::minutes(number);
    record.Direction = TTransferRecord::TDirection::tdReceived;
    record.Computer = "PEERBOX";
    record.Files = number;
    record.Bytes = 1000 * number;
    record.Names = {"file" + std::to_string(number) + ".txt"};
    record.Folder = "/home/ann/Downloads";
    return record;
}

// The history path resolves under this fixture's sandbox root, as the first test checks.
class TransferHistory : public ::testing::Test {
protected:
    test::TSandbox FSandbox;
};

// An engine that runs as ALPHA or BRAVO, each with a state folder of its own.
class TransferHistoryEngine : public test::TTransferFixture {
protected:
    // Runs one job on a fresh engine and blocks until its etFinished event arrives, returning that
    // event's report. The event may come from another thread, so the report is stored and
    // signalled under the mutex. Waiting on report.has_value() also covers a notify that fires
    // before the wait begins, and spurious wakeups. The value returned by the queue callback is
    // not used here.
    TJobReport Run(const std::function<uint64_t(TTransferEngine&)>& queue) {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<TJobReport> report;
        TTransferEngine engine([&](const TEngineEvent& event) {
            if (event.Type == TEngineEvent::TType::etFinished) {
                std::lock_guard lock(mutex);
                report = event.Report;
                ended.notify_all();
            }
        });
        queue(engine);
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return report.has_value(); });
        return *report;
    }
};

} // namespace

TEST_F(TransferHistory, RecordsReadBackAsWrittenAndTheFileIsPrivate) {
    TTransferRecord sent;
    sent.At = test::UtcAt("2026-03-01T09:15:02.123Z");
    sent.Computer = "PEERBOX";
    sent.Files = 3;
    sent.Bytes = 12400000;
    sent.Names = {"report.pdf", "Photos", "\xC3\xA9t\xC3\xA9.txt"};
    TTransferRecord refused = Record(2);
    refused.Outcome = TJobOutcome::joRefused;
    refused.ErrorText = "MD5 incorrect";
    refused.Files = 0;
    refused.Bytes = 0;
    refused.Names.clear();
    RecordTransfer(sent);
    RecordTransfer(refused);

    EXPECT_EQ(ReadTransferHistory(), (std::vector<TTransferRecord>{sent, refused}));
    const fs::path path = TransferHistoryPath();
    EXPECT_EQ(path, FSandbox.Root() / "home" / ".local" / "state" / "kestrow" / "history.json");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the owner's read and write bits may be set; group and others get nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(test::ReadFileBytes(path),
              "{\"transfers\":[{\"at\":\"2026-03-01T09:15:02.123Z\",\"direction\":\"sent\",\"computer\":\"PEERBOX\","
              "\"files\":3,\"bytes\":12400000,\"names\":[\"report.pdf\",\"Photos\",\"\\u00E9t\\u00E9.txt\"],"
              "\"outcome\":\"done\",\"error\":\"\",\"folder\":\"\"},{\"at\":\"2026-03-01T09:17:02.123Z\","
              "\"direction\":\"received\",\"computer\":\"PEERBOX\",\"files\":0,\"bytes\":0,\"names\":[],"
              "\"outcome\":\"refused\",\"error\":\"MD5 incorrect\",\"folder\":\"/home/ann/Downloads\"}]}");
}

// Adding 105 records keeps only the latest MaxHistoryRecords, dropping the oldest first: with 100
// kept, records 1 to 5 go, leaving Record(6) first and Record(105) last.
TEST_F(TransferHistory, KeepsTheLatestHundredAndNoTemporaryFile) {
    for (int number = 1; number <= 105; ++number) {
        RecordTransfer(Record(number));
    }
    const std::vector<TTransferRecord> records = ReadTransferHistory();
    ASSERT_EQ(records.size(), MaxHistoryRecords);
    EXPECT_EQ(records.front(), Record(6));
    EXPECT_EQ(records.back(), Record(105));
    std::vector<std::string> names;
    // The state folder must hold only the history and its lock file afterwards, so nothing
    // temporary is left behind by any of the 105 writes.
    for (const auto& entry : fs::directory_iterator(TransferHistoryPath().parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"history.json", "history.lock"}));
}

// Two threads each add 25 records at once, writer 0 numbering 0 to 24 and writer 1 numbering 100
// to 124, so no two records are equal. All 50 must survive, which fails if one writer's read,
// change and rewrite overwrites the other's. Fifty is under the cap, so no trimming hides a loss.
TEST_F(TransferHistory, TwoProgramsRecordingAtOnceLoseNothing) {
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 2; ++writer) {
        writers.emplace_back([writer] {
            for (int i = 0; i < 25; ++i) {
                RecordTransfer(Record(writer * 100 + i));
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(ReadTransferHistory().size(), 50u);
}

// Four kinds of damage are tried: text that is not JSON, a transfers member that is not a list, a
// top-level list, and two raw bytes. Each must read as an empty history and must not block the
// next record, after which the file holds that one record only.
TEST_F(TransferHistory, ADamagedFileReadsAsEmptyAndIsReplacedAtTheNextRecord) {
    for (const std::string& damaged :
         {std::string("not json"), std::string("{\"transfers\":7}"), std::string("[1,2]"), std::string("\xFF\xFE")}) {
        SCOPED_TRACE(damaged);
        test::WriteFileBytes(TransferHistoryPath(), damaged);
        EXPECT_TRUE(ReadTransferHistory().empty());
        RecordTransfer(Record(1));
        EXPECT_EQ(ReadTransferHistory(), std::vector<TTransferRecord>{Record(1)});
    }
    // Entries that cannot be read are skipped, the others kept.
    test::WriteFileBytes(TransferHistoryPath(),
                         "{\"transfers\":[5,{\"at\":\"yesterday\",\"direction\":\"sent\"},{\"at\":\"2026-03-01T09:"
                         "16:02.123Z\",\"direction\":\"received\",\"computer\":\"PEERBOX\",\"files\":1,\"bytes\":1000,"
                         "\"names\":[\"file1.txt\"],\"outcome\":\"done\",\"folder\":\"/home/ann/Downloads\"}]}");
    // Of a bare number, an entry whose time does not parse, and one full entry, only the full
    // entry survives. It equals Record(1) although it has no error key, so a missing error reads
    // as empty.
    EXPECT_EQ(ReadTransferHistory(), std::vector<TTransferRecord>{Record(1)});
}

// One row of the rendering table: a label printed on failure, the record, the language to render
// in and the exact text expected.
struct TRecordTextCase {
    const char* Name;
    TTransferRecord Record;
    TLanguage Language;
    std::string Expected;
};

// The expected texts show the rules: French uses a decimal comma and its own units, and sizes are
// decimal, so 12400000 gives 12.4 MB and 1000 gives 1.0 kB. A record with no computer drops the
// peer from its heading, and a refusal with no files omits count and names. The last case holds
// MaxHistoryNames names for 30 files, yet the text lists twenty and ends with a closing mark.
TEST_F(TransferHistory, ARecordReadsInTheUsersWords) {
    TTransferRecord sent;
    sent.Computer = "PEERBOX";
    sent.Files = 3;
    sent.Bytes = 12400000;
    sent.Names = {"report.pdf", "Photos"};
    TTransferRecord failed = sent;
    failed.Computer.clear();
    failed.Outcome = TJobOutcome::joFailed;
    failed.ErrorText = "HTTP 503: Service Unavailable";
    TTransferRecord cancelled = sent;
    cancelled.Outcome = TJobOutcome::joCancelled;
    TTransferRecord one = Record(1);
    TTransferRecord refused = Record(0);
    refused.Outcome = TJobOutcome::joRefused;
    refused.ErrorText = "MD5 incorrect";
    refused.Names.clear();
    TTransferRecord many = Record(30);
    many.Names.assign(MaxHistoryNames, "x");
    // Separator that the expected texts place between the parts of a rendered record.
    const std::string dot = " \xC2\xB7 ";
    const TRecordTextCase cases[] = {
        {"a send", sent, TLanguage::lgEnglish,
         "Sent to PEERBOX" + dot + "3 files, 12.4 MB" + dot + "report.pdf, Photos"},
        {"a send in French", sent, TLanguage::lgFrench,
         "Envoyé à PEERBOX" + dot + "3 fichiers, 12,4 Mo" + dot + "report.pdf, Photos"},
        {"a failed send", failed, TLanguage::lgEnglish,
         "Not sent" + dot + "3 files, 12.4 MB" + dot + "report.pdf, Photos" + dot +
             "failed: HTTP 503: Service Unavailable"},
        {"a cancelled send", cancelled, TLanguage::lgFrench,
         "Non envoyé" + dot + "3 fichiers, 12,4 Mo" + dot + "report.pdf, Photos" + dot + "annulé"},
        {"a receipt of one file", one, TLanguage::lgEnglish,
         "Received from PEERBOX" + dot + "1 file, 1.0 kB" + dot + "file1.txt" + dot + "in /home/ann/Downloads"},
        {"a refused receipt", refused, TLanguage::lgFrench, "Non reçu de PEERBOX" + dot + "refusé : MD5 incorrect"},
        {"more names than kept", many, TLanguage::lgEnglish,
         "Received from PEERBOX" + dot + "30 files, 30.0 kB" + dot +
             "x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, \xE2\x80\xA6" + dot +
             "in /home/ann/Downloads"},
    };
    // The language is process-wide, so each case sets it before rendering, and English is restored
    // after the loop for the tests that follow.
    for (const TRecordTextCase& c : cases) {
        SetCurrentLanguage(c.Language);
        EXPECT_EQ(TransferRecordText(c.Record), c.Expected) << c.Name;
    }
    SetCurrentLanguage(TLanguage::lgEnglish);
}

// Both computers keep their side: the sender what it sent and to whom, the
// receiver what came, from whom and where it went. Nothing of the settings'
// secret reaches the file. Polls that find nothing, and a refusal met again,
// add nothing.
TEST_F(TransferHistoryEngine, TheEngineRecordsSendsAndReceiptsOnce) {
    // Gives the secret a recognisable value so that the end of the test can search both history
    // files for it.
    FConfig.S3SecretKey = "S3RVER";
    PairAlphaAndBravo();
    fs::create_directories(FSandbox.Root() / "src" / "Photos");
    Write("Photos/a.jpg", "aaaa");
    Write("Photos/2024/b.jpg", "bbbbbb");
    const fs::path note = Write("note.txt", "note");
    // Sends the Photos folder, which holds two files with one nested, plus note.txt. That makes a
    // single entry whose names are the chosen top-level items, while Files counts 3 and Bytes sums
    // 4 + 6 + 4 = 14.
    ASSERT_EQ(Run([&](TTransferEngine& engine) {
                  return engine.QueueSend(FConfig, {(FSandbox.Root() / "src" / "Photos").string(), note.string()});
              }).Outcome,
              TJobOutcome::joDone);
    const std::vector<TTransferRecord> sent = ReadTransferHistory();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Direction, TTransferRecord::TDirection::tdSent);
    EXPECT_EQ(sent[0].Computer, "BRAVO");
    EXPECT_EQ(sent[0].Files, 3);
    EXPECT_EQ(sent[0].Bytes, 14);
    EXPECT_EQ(sent[0].Names, (std::vector<std::string>{"Photos", "note.txt"}));
    EXPECT_EQ(sent[0].Outcome, TJobOutcome::joDone);
    EXPECT_LE(sent[0].At, UtcNow());

    test::BeComputer(FSandbox, "BRAVO");
    EXPECT_TRUE(ReadTransferHistory().empty()) << "the other computer's history is its own";
    ASSERT_EQ(Run([&](TTransferEngine& engine) { return engine.QueueReceive(FConfig, FInbox.string()); }).Outcome,
              TJobOutcome::joDone);
    // The second receive finds nothing and must add no record, which the single-entry check below
    // confirms.
    ASSERT_EQ(Run([&](TTransferEngine& engine) { return engine.QueueReceive(FConfig, FInbox.string()); }).Outcome,
              TJobOutcome::joNothingToDo);
    const std::vector<TTransferRecord> received = ReadTransferHistory();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].Direction, TTransferRecord::TDirection::tdReceived);
    EXPECT_EQ(received[0].Computer, "ALPHA");
    EXPECT_EQ(received[0].Files, 3);
    EXPECT_EQ(received[0].Bytes, 14);
    EXPECT_EQ(received[0].Names, (std::vector<std::string>{"Photos", "note.txt"}));
    EXPECT_EQ(received[0].Folder, FInbox.string());

    // A damaged bundle: refused once, recorded once, however often the
    // engine meets it again.
    PutAlphaBundle("[{\"name\":\"a.txt\",\"data\":\"a\"}]", "00000000000000000000000000000000");
    // This engine gets an injected clock, so the test can move time a minute forward between polls
    // without sleeping.
    auto now = std::chrono::steady_clock::now();
    TEngineOptions options;
    options.Clock = [&now] { return now; };
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<TJobReport> reports;
    TTransferEngine engine(
        [&](const TEngineEvent& event) {
            if (event.Type == TEngineEvent::TType::etFinished) {
                std::lock_guard lock(mutex);
                reports.push_back(event.Report);
                ended.notify_all();
            }
        },
        options);
    // Each poll waits until reports holds exactly that many entries, so the second poll's result
    // cannot be taken for the first's.
    for (size_t poll = 1; poll <= 2; ++poll) {
        engine.QueueReceive(FConfig, FInbox.string());
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return reports.size() == poll; });
        EXPECT_EQ(reports.back().Outcome, TJobOutcome::joRefused);
        now += std::chrono::minutes(1);
    }
    // Two refusals grow the history from one entry to two, so meeting the same refusal again adds
    // nothing.
    const std::vector<TTransferRecord> after = ReadTransferHistory();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].Outcome, TJobOutcome::joRefused);
    EXPECT_FALSE(after[1].ErrorText.empty());
    // The secret's text must appear in neither computer's history file.
    for (const char* side : {"ALPHA", "BRAVO"}) {
        test::BeComputer(FSandbox, side);
        EXPECT_EQ(test::ReadFileBytes(TransferHistoryPath()).find(FConfig.S3SecretKey.View()), std::string::npos);
    }
}

// A send that the other computer refused reads "refused" from the look at
// which its sender learns of it, once, whoever made that look.
TEST_F(TransferHistoryEngine, ASendRefusedLaterReadsRefusedOnceTheSenderLearnsIt) {
    // ALPHA's send first reads done. BRAVO, configured for sealed bundles, then refuses it.
    // ALPHA's tend jobs must turn that same record into a refusal rather than add one, and the
    // rendered text appends BRAVO's reason after "refused:" and shows 2 bytes as "2 bytes".
    PairAlphaAndBravo();
    ASSERT_EQ(Run([&](TTransferEngine& engine) {
                  return engine.QueueSend(FConfig, {Write("a.txt", "ab").string()});
              }).Outcome,
              TJobOutcome::joDone);
    ASSERT_EQ(ReadTransferHistory().size(), 1u);
    EXPECT_EQ(ReadTransferHistory()[0].Outcome, TJobOutcome::joDone);

    // BRAVO takes sealed bundles only: the plain one is refused, and its sender told.
    test::BeComputer(FSandbox, "BRAVO");
    const TStorageConfig sealed = test::SealedWithTestKey(FConfig);
    ASSERT_EQ(Run([&](TTransferEngine& engine) { return engine.QueueReceive(sealed, FInbox.string()); }).Outcome,
              TJobOutcome::joRefused);

    test::BeComputer(FSandbox, "ALPHA");
    // Two looks: the first learns of the refusal, and the second must neither add a record nor
    // change the one already updated.
    for (int look = 0; look < 2; ++look) {
        ASSERT_EQ(Run([&](TTransferEngine& engine) { return engine.QueueTend(FConfig); }).Outcome, TJobOutcome::joDone);
        const std::vector<TTransferRecord> history = ReadTransferHistory();
        ASSERT_EQ(history.size(), 1u) << "look " << look;
        EXPECT_EQ(history[0].Outcome, TJobOutcome::joRefused) << "look " << look;
        EXPECT_EQ(history[0].Computer, "BRAVO");
        const std::string dot = " \xC2\xB7 ";
        EXPECT_EQ(
            TransferRecordText(history[0]),
            "Sent to BRAVO" + dot + "1 file, 2 bytes" + dot + "a.txt" + dot +
                "refused: Refused by BRAVO: not sealed, and BRAVO takes sealed bundles only. Set the passphrase of "
                "BRAVO here, then send again.")
            << "look " << look;
    }
}
