/*
 * Tests the usage event end to end: the JSON body and collect URL, the client identifier kept in
 * the per-user store, posting it over HTTPS to a local test server, sending it on a background
 * thread that must stop when its handle is destroyed, and the start-up services that run the
 * update check and then the event. The AnalyticsReport fixture gives each test a sandbox and an
 * HTTPS server trusted only through the server's own CA file. StartupServicesTest adds a signing
 * key and settings that point both services at one base URL.
 */
#include "services/Analytics.h"
#include "services/HttpsTestServer.h"
#include "services/OsDescription.h"
#include "services/StartupServices.h"
#include "services/UsageEvent.h"
#include "services/UserRegistry.h"
#include "support/TestSupport.h"

#include "common/TempFolder.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kestrow {
namespace {

TEST(Analytics, AppOpenEventBody_IsCompactAsciiInTheFixedOrder) {
    const std::string body =
        AppOpenEventBody("{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}", "Kestrow \xC3\xA9t\xC3\xA9", // été
                         "1.0.0.0 \"\xCE\xB2\"/\\", "Debian\t12\x01 \xF0\x9F\x98\x80");         // β, U+1F600
    EXPECT_EQ(body, "{\"client_id\":\"{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}\",\"events\":[{\"name\":\"app_open\","
                    "\"params\":{\"app_name\":\"Kestrow \\u00E9t\\u00E9\",\"app_version\":\"1.0.0.0 "
                    "\\\"\\u03B2\\\"/\\\\\",\"build_config\":\"Release\",\"os\":\"Debian\\t12\\u0001 "
                    "\\uD83D\\uDE00\"}}]}");
}

// The secret is not percent-encoded, so its + and / reach the query unchanged, and mp/collect is
// appended straight after the base URL's trailing slash.
TEST(Analytics, AppOpenEventUrl_InsertsIdAndSecretAsTheyAre) {
    TAnalyticsEndpoint endpoint;
    endpoint.BaseUrl = "https://collect.example/";
    endpoint.MeasurementId = "G-QHT4MXRB7W";
    EXPECT_EQ(AppOpenEventUrl(endpoint, "Hm7T+zR/3"),
              "https://collect.example/mp/collect?measurement_id=G-QHT4MXRB7W&api_secret=Hm7T+zR/3");
}

// The identifier is a braced GUID in uppercase hex; the second call must read back the stored
// value instead of making a new one.
TEST(Analytics, ClientId_IsCreatedOnceAndReused) {
    test::TSandbox sandbox;
    const std::string first = AnalyticsClientId();
    EXPECT_TRUE(
        std::regex_match(first, std::regex("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}")))
        << first;
    EXPECT_EQ(ReadUserValue("Software\\Vantrel\\Analytics", "ClientId"), first);
    EXPECT_EQ(AnalyticsClientId(), first);
    // An empty value is replaced by a new identifier.
    test::WriteFileBytes(UserRegistryPath(), "[Software\\Vantrel\\Analytics]\r\nClientId=\r\n");
    const std::string second = AnalyticsClientId();
    // 38 characters are 32 hex digits, 4 dashes and 2 braces.
    EXPECT_EQ(second.size(), 38u);
    EXPECT_NE(second, first);
    EXPECT_EQ(ReadUserValue("Software\\Vantrel\\Analytics", "ClientId"), second);
}

TEST(Analytics, ClientId_IsEmptyWhenTheStoreCannotBeWritten) {
    test::TSandbox sandbox;
    // The settings root is a file: no folder, no store.
    test::WriteFileBytes(sandbox.Root() / "blocked", "");
    // With the store's root pointed at this file, the identifier cannot be kept, and the call
    // gives empty text rather than failing.
    sandbox.SetEnv("APPDATA", (sandbox.Root() / "blocked").string());
    EXPECT_EQ(AnalyticsClientId(), "");
}

// The sandbox is declared before the server because the server is built from sandbox.Root(), and
// members are initialized in declaration order.
class AnalyticsReport : public ::testing::Test {
protected:
    test::TSandbox sandbox;
    test::THttpsTestServer server{sandbox.Root()};
    TAnalyticsEndpoint Endpoint() const {
        TAnalyticsEndpoint e;
        e.BaseUrl = server.BaseUrl();
        e.MeasurementId = "G-TEST1234";
        e.CaFile = server.CaFile();
        return e;
    }
};

TEST_F(AnalyticsReport, ReportAppOpen_PostsTheBodyWithOnlyTheContentType) {
    ASSERT_TRUE(ReportAppOpen("Kestrow", "1.0.0.0", "s3cr3t", Endpoint()));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Path, "/mp/collect?measurement_id=G-TEST1234&api_secret=s3cr3t");
    // The expected body can be rebuilt here only because AnalyticsClientId() returns the
    // identifier the report already stored.
    EXPECT_EQ(requests[0].Body, AppOpenEventBody(AnalyticsClientId(), "Kestrow", "1.0.0.0", OsDescription()));
    std::set<std::string> names;
    // Every header name is collected, so the set comparison below rejects any header beyond the
    // four listed.
    for (const auto& [name, value] : requests[0].Headers) {
        names.insert(name);
        if (name == "Content-Type") {
            EXPECT_EQ(value, "application/json");
        }
    }
    // Host, Accept and Content-Length are the HTTP client's own.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Accept", "Content-Type", "Content-Length"}));
}

TEST_F(AnalyticsReport, SendAppOpenEvent_ReportsInTheBackground) {
    const auto start = std::chrono::steady_clock::now();
    const auto report = SendAppOpenEvent("Kestrow", "1.0.0.0", "s3cr3t", Endpoint());
    ASSERT_NE(report, nullptr);
    // The call must hand back its handle within 500 ms; the request itself runs on another thread.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    const auto requests = server.WaitForRequests(1, 15);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    // The same client identifier on the next start.
    const std::string id = *ReadUserValue("Software\\Vantrel\\Analytics", "ClientId");
    ASSERT_TRUE(ReportAppOpen("Kestrow", "1.0.0.0", "s3cr3t", Endpoint()));
    const auto again = server.Requests();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_NE(again[0].Body.find(id), std::string::npos);
    EXPECT_NE(again[1].Body.find(id), std::string::npos);
}

// A program that ends while its report waits for a server that does not
// answer leaves no request running: the report is abandoned, and its thread
// waited for, before the program's libraries are torn down at exit.
TEST_F(AnalyticsReport, AReportStillWaitingEndsWithItsOwner) {
    // The socket is bound to port 0 so the kernel picks a free port, which getsockname then reads
    // back. It listens but never accepts, so the client's TLS handshake waits with no reply.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The connection is taken by the kernel; nobody ever answers on it.
    TAnalyticsEndpoint silent = Endpoint();
    silent.BaseUrl = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    // Each entry under /proc/self/task is one thread of this process.
    const auto threads = [] {
        return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
    };
    const auto before = threads();
    auto report = SendAppOpenEvent("Kestrow", "1.0.0.0", "s3cr3t", silent);
    ASSERT_NE(report, nullptr);
    // Exactly one thread is added for the report.
    EXPECT_EQ(threads(), before + 1);
    // The pause lets the report's thread block on the silent server before the handle is dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    // Destroying the handle must abandon the request and wait for its thread to finish.
    report.reset();
    // Well before the request's own 6 s would have ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(threads(), before) << "the report's thread has ended";
    ::close(listener);
}

TEST_F(AnalyticsReport, NoNetworkOrUntrustedServer_EndsSilently) {
    TAnalyticsEndpoint closed = Endpoint();
    closed.BaseUrl = "https://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/";
    const auto start = std::chrono::steady_clock::now();
    // A closed port refuses the connection, so the failure has to come back well within the
    // request's own time limit.
    EXPECT_FALSE(ReportAppOpen("Kestrow", "1.0.0.0", "s3cr3t", closed));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
    TAnalyticsEndpoint untrusted = Endpoint();
    // Without the CA file the server's certificate cannot be verified. The handshake fails before
    // any HTTP request, so the server records none from either case.
    untrusted.CaFile.clear();
    EXPECT_FALSE(ReportAppOpen("Kestrow", "1.0.0.0", "s3cr3t", untrusted));
    EXPECT_TRUE(server.Requests().empty());
}

class StartupServicesTest : public AnalyticsReport {
protected:
    // Update and analytics share one base URL. EndProcess fails the test if an install is ever
    // attempted.
    TStartupSettings Settings(const std::string& baseUrl) {
        TStartupSettings s;
        s.Update.BaseUrl = baseUrl;
        s.Update.PublicKeyPem = signer.PublicKeyPem();
        s.Update.CaFile = server.CaFile();
        s.Analytics = Endpoint();
        s.Analytics.BaseUrl = baseUrl;
        s.ApiSecret = "s3cr3t";
        // A program file of the sandbox, never the test program itself.
        s.Run.ProgramPath = sandbox.Root() / "prog" / "kupdtarget";
        test::WriteFileBytes(s.Run.ProgramPath, "#!/bin/sh\n");
        s.Run.EndProcess = [] { ADD_FAILURE() << "nothing may be installed"; };
        return s;
    }
    // The usage thread has stored its identifier: it touches no file afterwards.
    bool WaitForClientId() {
        // Polls every 25 ms, 200 times, so it gives up after about 5 s.
        for (int i = 0; i < 200; ++i) {
            if (ReadUserValue("Software\\Vantrel\\Analytics", "ClientId")) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // The key's files go under the sandbox, which the base fixture has already built.
    test::TSigningKey signer{sandbox.Root()};
};

TEST_F(StartupServicesTest, StartWithArguments_SendsNoRequestAtAll) {
    EXPECT_FALSE(StartupServicesWanted({"/home/me/report.pdf"}));
    // A start with a file argument runs no service. It returns no handle, sends no request within
    // 1.5 s, and does not even create the per-user store file.
    EXPECT_EQ(RunStartupServices({"/home/me/report.pdf"}, Settings(server.BaseUrl())), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(fs::exists(UserRegistryPath()));
}

TEST_F(StartupServicesTest, StartWithoutArguments_ChecksThenReports) {
    EXPECT_TRUE(StartupServicesWanted({}));
    const auto report = RunStartupServices({}, Settings(server.BaseUrl()));
    const auto requests = server.WaitForRequests(2, 15);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Method, "GET");
    // The update check's INF request comes before the usage event's POST.
    EXPECT_EQ(requests[0].Path, "/files/vntKestrow.inf");
    EXPECT_EQ(requests[1].Method, "POST");
    // The stand-in program file has no version: the event says so with empty text.
    EXPECT_NE(requests[1].Body.find("\"app_name\":\"Kestrow\",\"app_version\":\"\","), std::string::npos)
        << requests[1].Body;
}

// Asked not to, by the environment or by the setting: no event goes out, not
// even from a start that runs the other services, and no client id is made.
TEST_F(StartupServicesTest, DoNotTrackAndTheSetting_KeepTheEventAtHome) {
    struct TCase {
        std::optional<std::string> DoNotTrack;
        bool Setting;
        bool Sent;
    };
    // The event is sent only when the setting is on and DO_NOT_TRACK is not 1. An empty or unset
    // variable, or 0, does not stop it.
    const TCase cases[] = {
        {"1", true, false}, {std::nullopt, false, false}, {"1", false, false}, {"0", true, true},
        {"", true, true},   {std::nullopt, true, true},
    };
    for (const TCase& c : cases) {
        const std::string name =
            "DO_NOT_TRACK=" + c.DoNotTrack.value_or("(unset)") + " setting " + (c.Setting ? "on" : "off");
        // The server keeps requests from earlier cases, so only those after this count belong to
        // this case.
        const size_t before = server.Requests().size();
        // Removing the store ensures that a ClientId found afterwards was made in this case.
        fs::remove(UserRegistryPath());
        sandbox.SetEnv("DO_NOT_TRACK", c.DoNotTrack);
        ASSERT_TRUE(SetUsageEventSetting(c.Setting)) << name;
        EXPECT_EQ(UsageEventSetting(), c.Setting) << name;
        EXPECT_EQ(UsageEventWanted(), c.Sent) << name;
        EXPECT_EQ(ReportAppOpen("Kestrow", "1.0.0.0", "s3cr3t", Endpoint()), c.Sent) << name;
        const auto report = RunStartupServices({}, Settings(server.BaseUrl()));
        EXPECT_EQ(report != nullptr, c.Sent) << name;
        // The update check's GET always goes; the reports only when wanted.
        (void)server.WaitForRequests(before + (c.Sent ? 3 : 1), 15);
        // Time for an event that should not come to arrive anyway.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.Sent ? 0 : 1500));
        const auto requests = server.Requests();
        size_t posts = 0;
        for (size_t i = before; i < requests.size(); ++i) {
            posts += requests[i].Method == "POST" ? 1 : 0;
        }
        // The two POSTs are the direct report and the background one.
        EXPECT_EQ(posts, c.Sent ? 2u : 0u) << name;
        EXPECT_EQ(ReadUserValue("Software\\Vantrel\\Analytics", "ClientId").has_value(), c.Sent) << name;
    }
}

TEST_F(StartupServicesTest, NoNetwork_StartUpGoesOnUnharmed) {
    const auto start = std::chrono::steady_clock::now();
    const auto report =
        RunStartupServices({}, Settings("https://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort()) + "/"));
    // Against a closed port the start-up call must return within 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(WaitForClientId());
    // The failed check leaves its temporary update folder empty.
    EXPECT_TRUE(fs::is_empty(UserTempFolder() / "vntTempUpdatePrgm"));
}

} // namespace
} // namespace kestrow
