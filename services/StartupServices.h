#pragma once

#include "services/Analytics.h"
#include "services/AutoUpdate.h"
#include "services/UpdateServer.h"

#include <string>
#include <vector>

namespace kestrow {

// What the start-up services need; app/ fills it from the build settings.
struct TStartupSettings {
    TUpdateServer Update;
    TAnalyticsEndpoint Analytics;
    std::string ApiSecret;
    std::string AppName = "Kestrow";
    TUpdateRun Run; // tests only: another program file, no process end
};

// Only a start without command-line arguments runs the services; a start
// with paths to send talks to nobody but the bucket.
bool StartupServicesWanted(const std::vector<std::string>& paths);

// When wanted, the update check (which ends the process when it installs a
// release), then the usage event in the background, whose report the caller
// keeps until the program ends (null: none). Silent; never throws.
[[nodiscard]] std::unique_ptr<TAppOpenReport> RunStartupServices(const std::vector<std::string>& paths,
                                                                 const TStartupSettings& settings);

} // namespace kestrow
