// The bundle protocol's invariants under chance: rounds of sends and receives
// between computers that run kestrow-cli, with kills and signals at random
// moments, server faults (5xx, resets in bodies, slow bodies, lost answers,
// failing deletes, held requests), servers that honour If-Match or not, a
// receiving file system that fills up, sends that replace what waits, and a
// registry that changes while bundles are on their way: a third computer
// joins, is removed, is renamed, and the second is removed (and joins again
// at its next start). After each round every computer runs again with the
// faults gone, and the invariants are checked:
//   1. a send that ended 0 was delivered whole to the computer it was for,
//      unless a later replacing send for that computer went, or that
//      computer left the registry or was renamed meanwhile; a send that
//      failed or was cancelled is never delivered;
//   2. no manifest stays without its archive, or with another archive;
//   3. no bundle is placed twice;
//   4. a bundle's files are all in place, or none; none reaches a computer
//      it was not sent to;
//   5. nothing half-made stays in the bucket (uploads, archives, manifests),
//      but the upload of a send killed on its way, for a day;
//   6. a receive never reports "nothing waits" while a bundle waits;
//   7. a sender's bundles are placed in the order sent: the last one placed
//      at a computer is of the latest round delivered there.
// Seeded and replayable: KESTROW_INVARIANT_SEED and KESTROW_INVARIANT_ROUNDS
// choose the run; the seed and each round's plan are printed.
#include "CliTestSupport.h"

#include "bundle/Manifest.h"
#include "common/FileDigest.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace kestrow::test {

namespace fs = std::filesystem;

namespace {

unsigned EnvNumber(const char* name, unsigned fallback) {
    const char* value = std::getenv(name);
    return value && *value ? static_cast<unsigned>(std::strtoul(value, nullptr, 10)) : fallback;
}

// Faults the server applies during a round; those without a count last until
// the round ends.
const char* const Faults[] = {
    R"({"method":"PUT","keyPrefix":"ALPHA_upload","action":"status","status":503,"retryAfter":"0","times":2})",
    R"({"method":"PUT","key":"ALPHA_manifest.json","action":"lose-answer","times":1})",
    R"({"method":"PUT","key":"ALPHA_manifest.json","action":"status","status":500,"times":-1})",
    R"({"method":"GET","keyPrefix":"ALPHA_upload","action":"reset","afterBytes":3000,"times":2})",
    R"({"method":"GET","keyPrefix":"ALPHA_upload","ranged":false,"action":"throttle","bytesPerSecond":400000})",
    R"({"method":"DELETE","key":"ALPHA_manifest.json","action":"status","status":500,"times":-1})",
    R"({"method":"DELETE","keyPrefix":"ALPHA_upload","action":"status","status":503,"retryAfter":"0","times":-1})",
    R"({"method":"GET","key":"ALPHA_manifest.json","action":"status","status":503,"retryAfter":"0","times":4})",
    R"({"method":"POST","query":"uploadId","action":"lose-answer","times":1})",
    R"({"method":"DELETE","key":"ALPHA_manifest.json","action":"hold","ms":1500})",
    R"({"method":"DELETE","keyPrefix":"inbox/","action":"status","status":503,"retryAfter":"0","times":-1})",
    R"({"method":"PUT","keyPrefix":"inbox/","action":"lose-answer","times":1})",
    R"({"method":"GET","key":"ALPHA_manifest.json","action":"throttle","bytesPerSecond":200})",
};

// What a round does to the registry, beside its sends.
enum class TRegistryAction { raNone, raJoinThird, raRemoveThird, raRenameThird, raRemoveSecond };

const char* ActionName(TRegistryAction action) {
    switch (action) {
    case TRegistryAction::raNone:
        return "";
    case TRegistryAction::raJoinThird:
        return ", the third computer joins";
    case TRegistryAction::raRemoveThird:
        return ", ALPHA removes the third computer";
    case TRegistryAction::raRenameThird:
        return ", the third computer is renamed";
    case TRegistryAction::raRemoveSecond:
        return ", BRAVO is removed";
    }
    return "";
}

struct TSend {
    int Round = 0;
    std::string Target;                       // "BRAVO" or "THIRD": the computer it was for
    bool Replace = false;                     // --replace
    std::map<std::string, std::string> Files; // name in the inbox -> bytes
    std::string Mark;                         // what it writes into order.txt
    int Code = -1;                            // the exit code; -1: killed
};

class BundleInvariants : public TCliFixture {
protected:
    fs::path Inbox() const { return FSandbox.Root() / "disk" / "inbox"; }
    fs::path ThirdInbox() const { return FSandbox.Root() / "third-inbox"; }
};

} // namespace

TEST_F(BundleInvariants, HoldUnderRandomKillsFaultsAndRaces) {
    const unsigned seed = EnvNumber("KESTROW_INVARIANT_SEED", 1213);
    const unsigned rounds = EnvNumber("KESTROW_INVARIANT_ROUNDS", 60);
    std::printf("BundleInvariants: seed %u, %u rounds (KESTROW_INVARIANT_SEED, KESTROW_INVARIANT_ROUNDS)\n", seed,
                rounds);
    std::mt19937 random(seed);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
    auto pick = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };

    PairCli();
    // The third computer takes its name from its settings, so that it can be
    // renamed: CHARLIE, then CHARLIE2, and back.
    TCliComputer third = FCharlie;
    third.NameInEnvironment = false;
    Configure(third);
    ASSERT_EQ(RunCli(third, {"config", "--computer-name", "CHARLIE"}).Code, 0);
    std::string thirdName = "CHARLIE";
    bool thirdListed = false; // third.Name stays "CHARLIE": its home; thirdName is its name
    TSmallDisk disk(FSandbox.Root() / "disk", "200m");
    fs::create_directories(Inbox());
    fs::create_directories(ThirdInbox());
    const fs::path filler = FSandbox.Root() / "disk" / "filler";
    std::vector<TSend> sends;
    std::map<std::string, std::map<std::string, std::string>> placed; // inbox -> what it holds, marked once seen
    // Rounds from which on a computer's bundles need not arrive: it left the
    // registry, or was renamed, while they were on their way.
    std::map<std::string, int> leftAt;
    int64_t clockOffsetMs = 0;

    for (unsigned round = 1; round <= rounds; ++round) {
        // The round's plan, drawn before anything runs.
        const int sendCount = chance(0.1) ? 0 : chance(0.2) ? 2 : 1;
        const bool receiveDuring = chance(0.6);
        const int fault = chance(0.35) ? -1 : pick(0, static_cast<int>(std::size(Faults)) - 1);
        const int killWhom = chance(0.4) ? 0 : pick(1, 2); // 1: a send, 2: the receive
        const int killSignal = chance(0.7) ? SIGKILL : SIGINT;
        const int killAfterMs = pick(0, 1500);
        const bool honourIfMatch = chance(0.5);
        const bool fill = disk.Mounted() && receiveDuring && chance(0.15);
        const int fillAfterMs = pick(0, 800);
        TRegistryAction action = TRegistryAction::raNone;
        if (chance(0.2)) {
            action = !thirdListed  ? TRegistryAction::raJoinThird
                     : chance(0.4) ? TRegistryAction::raRenameThird
                     : chance(0.5) ? TRegistryAction::raRemoveThird
                                   : TRegistryAction::raRemoveSecond;
        }
        std::vector<std::pair<std::string, bool>> targets; // each send's computer, and whether it replaces
        for (int s = 0; s < sendCount; ++s) {
            targets.emplace_back(thirdListed && chance(0.3) ? "THIRD" : "BRAVO", chance(0.15));
        }
        std::string plan = "round " + std::to_string(round) + ": " + std::to_string(sendCount) + " send(s)";
        for (const auto& [target, replace] : targets) {
            plan += std::string(" to ") + (target == "THIRD" ? thirdName : target) + (replace ? " (--replace)" : "");
        }
        plan += (receiveDuring ? ", a receive" : "") +
                (fault >= 0 ? std::string(", fault ") + Faults[fault] : std::string()) +
                (killWhom ? std::string(", ") + (killSignal == SIGKILL ? "SIGKILL" : "SIGINT") + " to the " +
                                (killWhom == 1 ? "send" : "receive") + " after " + std::to_string(killAfterMs) + " ms"
                          : std::string()) +
                (honourIfMatch ? ", If-Match honoured" : "") + (fill ? ", the disk fills up" : "") + ActionName(action);
        std::printf("%s\n", plan.c_str());
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + plan);

        // Each round starts with the server's clock on time: the server judges
        // a bundle's age by it, and its objects are dated by the real one.
        clockOffsetMs = 0;
        SetServerBehaviour(std::string("{\"honourIfMatch\":") + (honourIfMatch ? "true" : "false") +
                           ",\"clockOffsetMs\":0}");
        if (fault >= 0) {
            AddServerFault(Faults[fault]);
        }
        std::vector<size_t> roundSends;
        std::vector<std::unique_ptr<TCliProcess>> sending;
        for (int s = 0; s < sendCount; ++s) {
            TSend send;
            send.Round = static_cast<int>(round);
            send.Target = targets[static_cast<size_t>(s)].first;
            send.Replace = targets[static_cast<size_t>(s)].second;
            send.Mark = "r" + std::to_string(round) + "s" + std::to_string(s);
            std::vector<std::string> args{"send", "--to", send.Target == "THIRD" ? thirdName : "BRAVO"};
            if (send.Replace) {
                args.push_back("--replace");
            }
            const int files = pick(1, 4);
            for (int f = 0; f < files; ++f) {
                const std::string name =
                    send.Mark + "-" + std::to_string(f) + (f == 0 && chance(0.1) ? ".bin" : ".txt");
                const std::string bytes =
                    name.size() > 4 && name.substr(name.size() - 4) == ".bin"
                        ? RandomBytes(static_cast<size_t>(pick(9, 12)) << 20, seed + round * 16 + f)
                        : name + "\n" + std::string(static_cast<size_t>(pick(1, 40000)), static_cast<char>('a' + f));
                send.Files[name] = bytes;
                args.push_back(
                    Write("round" + std::to_string(round) + "/s" + std::to_string(s) + "/" + name, bytes).string());
            }
            // Every bundle of ALPHA's writes order.txt: the last placed at a
            // computer tells which came last.
            args.push_back(
                Write("round" + std::to_string(round) + "/s" + std::to_string(s) + "/order.txt", send.Mark).string());
            roundSends.push_back(sends.size());
            sends.push_back(send);
            sending.push_back(std::make_unique<TCliProcess>(FAlpha, args));
        }
        std::unique_ptr<TCliProcess> receiving;
        if (receiveDuring) {
            receiving = std::make_unique<TCliProcess>(
                FBravo, std::vector<std::string>{"receive", "--once", "--into", Inbox().string()});
        }
        // The registry changes while the sends are on their way.
        std::unique_ptr<TCliProcess> changing;
        switch (action) {
        case TRegistryAction::raNone:
            break;
        case TRegistryAction::raJoinThird:
            changing = std::make_unique<TCliProcess>(third, std::vector<std::string>{"status"});
            thirdListed = true;
            break;
        case TRegistryAction::raRemoveThird:
            changing = std::make_unique<TCliProcess>(
                FAlpha, std::vector<std::string>{"devices", "--remove", thirdName, "--yes"});
            leftAt["THIRD"] = static_cast<int>(round);
            thirdListed = false;
            break;
        case TRegistryAction::raRenameThird:
            thirdName = thirdName == "CHARLIE" ? "CHARLIE2" : "CHARLIE";
            changing =
                std::make_unique<TCliProcess>(third, std::vector<std::string>{"config", "--computer-name", thirdName});
            break;
        case TRegistryAction::raRemoveSecond:
            changing =
                std::make_unique<TCliProcess>(third, std::vector<std::string>{"devices", "--remove", "BRAVO", "--yes"});
            leftAt["BRAVO"] = static_cast<int>(round);
            break;
        }
        const auto started = std::chrono::steady_clock::now();
        bool killed = killWhom == 0, filled = !fill;
        while (!killed || !filled) {
            const auto elapsed = std::chrono::steady_clock::now() - started;
            if (!killed && elapsed >= std::chrono::milliseconds(killAfterMs)) {
                killed = true;
                if (killWhom == 1 && !sending.empty()) {
                    sending[static_cast<size_t>(pick(0, static_cast<int>(sending.size()) - 1))]->Signal(killSignal);
                } else if (killWhom == 2 && receiving) {
                    receiving->Signal(killSignal);
                }
            }
            if (!filled && elapsed >= std::chrono::milliseconds(fillAfterMs)) {
                filled = true;
                std::string output;
                (void)RunCommand("fallocate -l $(($(stat -f -c '%a*%S' " + ShellQuote(Inbox().string()) +
                                     ") - 200000)) " + ShellQuote(filler.string()) + " 2>&1",
                                 output);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (size_t s = 0; s < sending.size(); ++s) {
            sends[roundSends[s]].Code = sending[s]->Wait(120);
        }
        if (receiving) {
            const int code = receiving->Wait(120);
            EXPECT_TRUE(code != -1 || killWhom == 2) << "a receive that did not end by itself";
        }
        if (changing) {
            EXPECT_EQ(changing->Wait(120), 0) << "the registry's change failed: " << changing->Err();
            if (action == TRegistryAction::raRenameThird) {
                leftAt["THIRD"] = static_cast<int>(round);
            }
        }

        // The next run of each computer, without faults: ALPHA tends its
        // bundles (two looks apart, by the server's clock), the others
        // receive until nothing waits (BRAVO, removed, joins again).
        ClearServerFaults();
        fs::remove(filler);
        clockOffsetMs += 15 * 60 * 1000;
        SetServerBehaviour("{\"clockOffsetMs\":" + std::to_string(clockOffsetMs) + "}");
        EXPECT_EQ(RunCli(FAlpha, {"status"}).Code, 0);
        clockOffsetMs += 3 * 60 * 1000;
        SetServerBehaviour("{\"clockOffsetMs\":" + std::to_string(clockOffsetMs) + "}");
        const TCliRun tended = RunCli(FAlpha, {"status"});
        EXPECT_EQ(tended.Code, 0) << tended.Err;
        std::string receiveOutputs;
        const auto receiveAll = [&](const TCliComputer& computer, const fs::path& inbox) {
            for (int attempt = 0; attempt < 5; ++attempt) {
                const TCliRun received = RunCli(computer, {"receive", "--once", "--into", inbox.string()});
                receiveOutputs += received.Out + received.Err;
                if (received.Code == 0 && received.Out.find("Nothing waits") != std::string::npos) {
                    break;
                }
            }
        };
        receiveAll(FBravo, Inbox());
        if (thirdListed) {
            receiveAll(third, ThirdInbox());
        }
        // What waits for a computer that left, or under a name it gave up,
        // leaves at its expiry.
        if (action != TRegistryAction::raNone) {
            clockOffsetMs += 61 * 60 * 1000;
            SetServerBehaviour("{\"clockOffsetMs\":" + std::to_string(clockOffsetMs) + "}");
            EXPECT_EQ(RunCli(FAlpha, {"status"}).Code, 0);
        }

        // 2, 5, 6: the bucket holds the registry and nothing else.
        // (The inboxes' doorbells stay with their computers.)
        std::vector<std::string> keys = BucketKeys();
        keys.erase(std::remove_if(keys.begin(), keys.end(),
                                  [](const std::string& key) {
                                      return key.size() > 9 && key.compare(key.size() - 9, 9, "/doorbell") == 0;
                                  }),
                   keys.end());
        EXPECT_EQ(keys, std::vector<std::string>{"devices.json"}) << receiveOutputs;
        // An unfinished upload stays only while a send of the same files may
        // take it up: one of a send killed this round, kept a day by the
        // server's clock; ALPHA's run past that day aborts it.
        if (!UnfinishedUploads().empty()) {
            EXPECT_TRUE(killWhom == 1 && killSignal == SIGKILL) << "an upload left by a send that was not killed";
            clockOffsetMs += 25 * 3600 * 1000;
            SetServerBehaviour("{\"clockOffsetMs\":" + std::to_string(clockOffsetMs) + "}");
            EXPECT_EQ(RunCli(FAlpha, {"status"}).Code, 0);
        }
        EXPECT_TRUE(UnfinishedUploads().empty());
        const std::map<std::string, fs::path> inboxes = {{"BRAVO", Inbox()}, {"THIRD", ThirdInbox()}};
        for (const auto& [computer, inbox] : inboxes) {
            // 3: every file seen before is as it was then (a second placing
            // would have replaced the mark).
            for (const auto& [name, bytes] : placed[computer]) {
                EXPECT_EQ(ReadFileBytes(inbox / name), bytes) << name << " placed again at " << computer;
            }
            const std::vector<std::string> present = FilesBelow(inbox);
            // 4: nothing reaches a computer it was not sent to.
            for (const std::string& name : present) {
                if (name == "order.txt") {
                    continue;
                }
                EXPECT_TRUE(std::any_of(
                    sends.begin(), sends.end(),
                    [&](const TSend& send) { return send.Target == computer && send.Files.count(name) > 0; }))
                    << name << " reached " << computer << ", which it was not sent to";
            }
        }
        // 4 and 1, for the sends of this round; 7 for every computer.
        std::map<size_t, bool> deliveredSends;
        for (size_t index = 0; index < sends.size(); ++index) {
            const TSend& send = sends[index];
            const fs::path inbox = inboxes.at(send.Target);
            size_t there = 0;
            for (const auto& [name, bytes] : send.Files) {
                if (fs::exists(inbox / name)) {
                    ++there;
                    EXPECT_TRUE(ReadFileBytes(inbox / name).rfind(bytes, 0) == 0) << name << " placed torn";
                }
            }
            EXPECT_TRUE(there == 0 || there == send.Files.size()) << "half a bundle in place: " << there;
            deliveredSends[index] = there == send.Files.size();
        }
        for (size_t index : roundSends) {
            const TSend& send = sends[index];
            const bool delivered = deliveredSends[index];
            const auto left = leftAt.find(send.Target);
            const bool targetLeft = left != leftAt.end() && left->second >= send.Round;
            if (send.Code == 0 && !delivered && !targetLeft) {
                // Replaced by a replacing send of this round or a later one
                // to the same computer, that ended 0 or arrived.
                const bool replaced = std::any_of(sends.begin(), sends.end(), [&](const TSend& other) {
                    if (&other == &send || other.Round < send.Round || !other.Replace || other.Target != send.Target) {
                        return false;
                    }
                    const auto it = deliveredSends.find(static_cast<size_t>(&other - sends.data()));
                    return other.Code == 0 || (it != deliveredSends.end() && it->second);
                });
                EXPECT_TRUE(replaced) << "a send that ended 0 was neither delivered nor replaced";
            }
            if (send.Code > 0) {
                EXPECT_FALSE(delivered) << "a send that ended " << send.Code << " was delivered";
            }
        }
        for (const auto& [computer, inbox] : inboxes) {
            int latest = 0;
            for (size_t index = 0; index < sends.size(); ++index) {
                if (sends[index].Target == computer && deliveredSends[index]) {
                    latest = std::max(latest, sends[index].Round);
                }
            }
            if (latest > 0 && fs::exists(inbox / "order.txt")) {
                const std::string mark = ReadFileBytes(inbox / "order.txt");
                EXPECT_EQ(mark.rfind("r" + std::to_string(latest) + "s", 0), 0u)
                    << "7: " << mark << " was placed at " << computer << " after a bundle of round " << latest;
            }
        }
        // Mark what is there now: a later placing of the same files would
        // show as the mark gone.
        for (const auto& [computer, inbox] : inboxes) {
            for (const std::string& name : FilesBelow(inbox)) {
                if (name != "order.txt" && !placed[computer].count(name)) {
                    WriteFileBytes(inbox / name, ReadFileBytes(inbox / name) + "|seen");
                    placed[computer][name] = ReadFileBytes(inbox / name);
                }
            }
        }
        if (HasFailure()) {
            break;
        }
    }
}

} // namespace kestrow::test
