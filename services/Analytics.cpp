/*
 * Sends one app-open usage event as a JSON POST, optionally from a background thread whose
 * lifetime an object controls. AnalyticsClientId reads or creates the per-user id,
 * AppOpenEventBody and AppOpenEventUrl build the request, and ReportAppOpen sends it through
 * HttpPerform with a TStopWatch observer that reads a shared stop flag. TAppOpenReport runs
 * ReportAppOpen on its own thread and, when destroyed, sets that flag and joins the thread, so
 * destruction waits until the request ends or is abandoned. The user's consent is checked before a
 * thread is started, and checked again before anything is sent.
 */
#include "services/Analytics.h"

#include "common/Guid.h"
#include "common/HttpTransport.h"
#include "common/JsonText.h"
#include "services/OsDescription.h"
#include "services/UsageEvent.h"
#include "services/UserRegistry.h"

#include <thread>

namespace kestrow {

namespace {
constexpr const char* kAnalyticsKey = "Software\\Vantrel\\Analytics";
constexpr const char* kClientIdValue = "ClientId";
constexpr long kConnectTimeoutMs = 3000;
constexpr long kResponseTimeoutMs = 3000;
} // namespace

std::string AnalyticsClientId() {
    try {
        // A stored but empty value counts as missing and is replaced below.
        if (std::optional<std::string> stored = ReadUserValue(kAnalyticsKey, kClientIdValue);
            stored && !stored->empty()) {
            return *stored;
        }
        std::string id;
        // Another thread may have created it meanwhile; the one stored first wins.
        const bool stored = UpdateUserValue(
            kAnalyticsKey, kClientIdValue,
            [](const std::optional<std::string>& current) {
                // The update keeps whatever value is already stored and writes a new braced GUID
                // only when there is none, so two threads racing here both end up with the same
                // id.
                return current && !current->empty() ? *current : "{" + NewGuidText() + "}";
            },
            &id);
        // When the value cannot be stored, the result is empty, and ReportAppOpen then sends
        // nothing.
        return stored ? id : std::string();
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string AppOpenEventBody(const std::string& clientId, const std::string& AAppName, const std::string& AAppVersion,
                             const std::string& os) {
    rapidjson::Document body(rapidjson::kObjectType);
    auto& alloc = body.GetAllocator();
    // Copies each string into the document's allocator, so the JSON does not depend on the
    // lifetime of the caller's strings.
    auto text = [&](const std::string& s) {
        return rapidjson::Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), alloc);
    };
    rapidjson::Value params(rapidjson::kObjectType);
    params.AddMember("app_name", text(AAppName), alloc);
    params.AddMember("app_version", text(AAppVersion), alloc);
    params.AddMember("build_config", text(BuildConfigName), alloc);
    params.AddMember("os", text(os), alloc);
    rapidjson::Value event(rapidjson::kObjectType);
    event.AddMember("name", "app_open", alloc);
    event.AddMember("params", params, alloc);
    rapidjson::Value events(rapidjson::kArrayType);
    events.PushBack(event, alloc);
    body.AddMember("client_id", text(clientId), alloc);
    body.AddMember("events", events, alloc);
    return ToCompactAsciiJson(body);
}

std::string AppOpenEventUrl(const TAnalyticsEndpoint& endpoint, const std::string& AApiSecret) {
    // The secret and the measurement id are concatenated unencoded, so they must already be valid
    // in a query string.
    return endpoint.BaseUrl + "mp/collect?measurement_id=" + endpoint.MeasurementId + "&api_secret=" + AApiSecret;
}

namespace {

// Tells the transport to abandon the request once the report must end.
class TStopWatch final : public THttpObserver {
public:
    explicit TStopWatch(const std::atomic<bool>* stop) : FStop(stop) {}
    // With no stop flag the request is never cancelled by this observer and runs until its
    // timeouts.
    bool Cancelled() override { return FStop && FStop->load(); }

private:
    const std::atomic<bool>* FStop;
};

} // namespace

bool ReportAppOpen(const std::string& AAppName, const std::string& AAppVersion, const std::string& AApiSecret,
                   const TAnalyticsEndpoint& endpoint, const std::atomic<bool>* stop) {
    try {
        // Asked not to: nothing is sent, and no client id is made.
        if (!UsageEventWanted()) {
            return false;
        }
        // The id is read or created only after consent, so a user who opted out never gets one
        // stored.
        const std::string clientId = AnalyticsClientId();
        if (clientId.empty()) {
            return false;
        }
        THttpRequest request;
        request.Method = "POST";
        request.Url = AppOpenEventUrl(endpoint, AApiSecret);
        request.Headers = {"Content-Type: application/json"};
        request.BodyText = AppOpenEventBody(clientId, AAppName, AAppVersion, OsDescription());
        request.HttpsOnly = true;
        request.CaFile = endpoint.CaFile;
        request.ConnectTimeoutMs = kConnectTimeoutMs;
        // The connection and then the answer each get their own 3 s.
        request.TotalTimeoutMs = kConnectTimeoutMs + kResponseTimeoutMs;
        request.AbortWhenStalled = false;
        TStopWatch watch(stop);
        request.Observer = &watch;
        THttpResponse ignoredResponse;
        std::string ignoredError;
        // The response and error are discarded; true means only that the request was performed.
        return HttpPerform(request, ignoredResponse, ignoredError);
    } catch (...) {
        return false;
    }
}

TAppOpenReport::TAppOpenReport(const std::string& AAppName, const std::string& AAppVersion,
                               const std::string& AApiSecret, const TAnalyticsEndpoint& endpoint)
    : FThread([=, this] { (void)ReportAppOpen(AAppName, AAppVersion, AApiSecret, endpoint, &FStop); }) {}

TAppOpenReport::~TAppOpenReport() {
    // Setting the flag first lets the observer cancel a request still under way, so the join does
    // not wait out the full timeout.
    FStop = true;
    FThread.join();
}

std::unique_ptr<TAppOpenReport> SendAppOpenEvent(const std::string& AAppName, const std::string& AAppVersion,
                                                 const std::string& AApiSecret, const TAnalyticsEndpoint& endpoint) {
    // Checked here as well, so no thread is created when the user opted out.
    if (!UsageEventWanted()) {
        return nullptr;
    }
    try {
        // std::thread throws std::system_error when it cannot start a thread; that case is caught
        // below.
        return std::make_unique<TAppOpenReport>(AAppName, AAppVersion, AApiSecret, endpoint);
    } catch (...) {
        // No thread: no report, and the start-up goes on.
        return nullptr;
    }
}

} // namespace kestrow
