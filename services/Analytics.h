#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace kestrow {

// Where the usage event goes. Only app/ fills it from the build settings;
// tests point it at a loopback server.
struct TAnalyticsEndpoint {
    std::string BaseUrl; // https://host/ ; the event is posted to mp/collect
    std::string MeasurementId;
    std::string CaFile; // extra trusted authority (tests), empty for the system's
};

inline constexpr const char* BuildConfigName = "Release";

// The per-user client identifier, a braced upper-case GUID created on first
// use and kept in the per-user store; empty text when the store cannot be
// written.
std::string AnalyticsClientId();

// The event's compact, pure-ASCII JSON body.
std::string AppOpenEventBody(const std::string& clientId, const std::string& AAppName, const std::string& AAppVersion,
                             const std::string& os);

// The collection address: BaseUrl, "mp/collect", and the measurement id and
// API secret inserted as they are.
std::string AppOpenEventUrl(const TAnalyticsEndpoint& endpoint, const std::string& AApiSecret);

// The report itself, on the calling thread: true when a request was sent and
// answered (whatever its status). Nothing is sent when the user asked for no
// usage event (UsageEventWanted). `stop`, when given, abandons the request
// within about a second once it says so. Never throws.
bool ReportAppOpen(const std::string& AAppName, const std::string& AAppVersion, const std::string& AApiSecret,
                   const TAnalyticsEndpoint& endpoint, const std::atomic<bool>* stop = nullptr);

// The report of one start, sent on a thread of its own. The program keeps it
// while it runs: its end abandons a request still under way and waits for the
// thread, so that no request is left running while the program's libraries
// are torn down at exit.
class TAppOpenReport {
public:
    TAppOpenReport(const std::string& AAppName, const std::string& AAppVersion, const std::string& AApiSecret,
                   const TAnalyticsEndpoint& endpoint);
    ~TAppOpenReport();
    TAppOpenReport(const TAppOpenReport&) = delete;
    TAppOpenReport& operator=(const TAppOpenReport&) = delete;

private:
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Starts the report in the background and returns at once; null when the user
// asked for no usage event or no thread could be started.
[[nodiscard]] std::unique_ptr<TAppOpenReport> SendAppOpenEvent(const std::string& AAppName,
                                                               const std::string& AAppVersion,
                                                               const std::string& AApiSecret,
                                                               const TAnalyticsEndpoint& endpoint);

} // namespace kestrow
