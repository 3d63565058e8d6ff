// kestrow-cli on a link where each request costs a round trip: a start asks
// nothing that the bucket's record knows, the sweeps keep their schedule,
// every request of a run goes on kept connections, and the rate limit.
#include "CliTestSupport.h"

#include <gtest/gtest.h>
#include <set>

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

// A send and the receive that takes it: each run's requests go on one kept
// connection, and neither writes the registry.
TEST_F(RoundTripCli, ASendAndAReceiveKeepOneConnectionEach) {
    PairCli();
    const auto file = Write("a.txt", "hello");
    for (const auto& [computer, args] : std::vector<std::pair<const TCliComputer*, std::vector<std::string>>>{
             {&FAlpha, {"send", file.string()}}, {&FBravo, {"receive", "--once"}}}) {
        ClearServerRequestLog();
        const TCliRun run = RunCli(*computer, args);
        ASSERT_EQ(run.Code, 0) << run.Err;
        const std::vector<TServerRequest> log = ServerRequestLog();
        std::set<int> connections;
        for (const TServerRequest& request : log) {
            EXPECT_FALSE(request.Method == "PUT" && request.Key == "devices.json") << Listed(log);
            connections.insert(request.ClientPort);
        }
        EXPECT_EQ(connections.size(), 1u) << args[0] << "\n" << Listed(log);
    }
}

} // namespace

} // namespace kestrow::test
