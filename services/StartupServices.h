#pragma once

#include "services/Analytics.h"
#include "services/AutoUpdate.h"
#include "services/UpdateServer.h"

#include <string>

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
bool StartupServicesWanted(int argc);

// The update check (which ends the process when it installs a release), then
// the usage event in the background. Silent; never throws.
void RunStartupServices(int argc, const TStartupSettings& settings);

} // namespace kestrow
