// kestrow-cli on a link where each request costs a round trip: a start asks
// nothing that the bucket's record knows, the sweeps keep their schedule,
// every request of a run goes on kept connections, and the rate limit.
#include "CliTestSupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <set>
#include <tuple>

namespace kestrow::test {

namespace {

class RoundTripCli : public TCliFixture {};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string Listed(const std::vector<TServerRequest>& log) {
    std::string text;
    for (const TServerRequest& request : log) {
        text +=
            request.Method + " " + request.Key + request.Query + " (port " + std::to_string(request.ClientPort) + ")\n";
    }
    return text;
}

// The second start of the same computer: no listing to find the bucket's
// addressing, no question of its versioning, no write of the registry, no
// sweep of the corner swept a moment ago; and its requests share one
// connection.
TEST_F(RoundTripCli, ASecondStartAsksNothingTheBucketsRecordKnows) {
    PairCli();
    ClearServerRequestLog();
    const TCliRun run = RunCli(FAlpha, {"status"});
    ASSERT_EQ(run.Code, 0) << run.Err;
    const std::vector<TServerRequest> log = ServerRequestLog();
    std::set<int> connections;
    for (const TServerRequest& request : log) {
        EXPECT_FALSE(Has(request.Query, "max-keys=1")) << "addressing probed again\n" << Listed(log);
        EXPECT_FALSE(Has(request.Query, "versioning")) << "versioning asked again\n" << Listed(log);
        EXPECT_FALSE(Has(request.Query, "uploads")) << "swept again\n" << Listed(log);
        EXPECT_FALSE(request.Method == "PUT" && request.Key == "devices.json") << "registry written\n" << Listed(log);
        connections.insert(request.ClientPort);
    }
    EXPECT_EQ(connections.size(), 1u) << Listed(log);
}

// A send and the receive that takes it: each run's first reads go together,
// each on a connection of its own (the registry, this computer's manifest,
// and for a send the archive of its last bundle and the note beside it; for
// a receive the doorbell and the peer's manifest), and every request after
// them goes on one of those kept connections; neither writes the registry.
TEST_F(RoundTripCli, ASendAndAReceiveKeepTheirConnections) {
    PairCli();
    const auto file = Write("a.txt", "hello");
    for (const auto& [computer, args, together] :
         std::vector<std::tuple<const TCliComputer*, std::vector<std::string>, size_t>>{
             {&FAlpha, {"send", file.string()}, 4}, {&FBravo, {"receive", "--once"}, 3}}) {
        ClearServerRequestLog();
        const TCliRun run = RunCli(*computer, args);
        ASSERT_EQ(run.Code, 0) << run.Err;
        const std::vector<TServerRequest> log = ServerRequestLog();
        std::set<int> connections;
        for (const TServerRequest& request : log) {
            EXPECT_FALSE(request.Method == "PUT" && request.Key == "devices.json") << Listed(log);
            // The archive's and the manifest's requests come once the first
            // reads have answered: on a connection those opened.
            const bool archiveOrCommit =
                request.Key.find("_upload-") != std::string::npos ||
                (request.Method != "GET" && request.Key.find("_manifest") != std::string::npos);
            if (archiveOrCommit) {
                EXPECT_TRUE(connections.count(request.ClientPort)) << args[0] << "\n" << Listed(log);
            }
            connections.insert(request.ClientPort);
        }
        EXPECT_LE(connections.size(), together) << args[0] << "\n" << Listed(log);
        EXPECT_LT(connections.size(), log.size()) << args[0] << "\n" << Listed(log);
    }
}

// The rate limit holds each way, measured over 20 seconds: a send whose
// archive's three parts go at once shares it, and a receive takes it.
TEST_F(RoundTripCli, TheRateLimitHoldsUpAndDown) {
    PairCli();
    constexpr int64_t Limit = 1200 * 1024;
    constexpr int64_t Size = 24'000'000; // three parts: 20 s at the limit
    std::string bytes(Size, '\0');
    uint32_t state = 12345;
    for (char& c : bytes) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    const auto file = Write("large.bin", bytes);
    const auto rateOf = [&](const TCliComputer& computer, const std::vector<std::string>& args) {
        const auto start = std::chrono::steady_clock::now();
        const TCliRun run = RunCli(computer, args);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.Code, 0) << run.Err;
        return static_cast<double>(Size) / seconds;
    };
    const double up = rateOf(FAlpha, {"send", "--limit-rate", "1200k", file.string()});
    const double down =
        rateOf(FBravo, {"receive", "--once", "--limit-rate", "1200k", "--into", (FSandbox.Root() / "in").string()});
    for (const auto& [way, rate] : {std::pair<const char*, double>{"up", up}, {"down", down}}) {
        EXPECT_LE(rate, Limit * 1.1) << way << ": " << rate << " bytes/s";
        EXPECT_GE(rate, Limit * 0.9) << way << ": " << rate << " bytes/s";
    }
}

// A rate that is none is refused in words, and nothing goes.
TEST_F(RoundTripCli, ARateThatIsNoneIsRefused) {
    PairCli();
    for (const char* rate : {"fast", "12q", "5k:", "-1"}) {
        const TCliRun run = RunCli(FAlpha, {"send", "--limit-rate", rate, "--text", "hello"});
        EXPECT_EQ(run.Code, 1) << rate;
        EXPECT_NE(run.Err.find("Not a rate"), std::string::npos) << run.Err;
    }
}

} // namespace

} // namespace kestrow::test
