#include "services/StartupServices.h"

#include "services/FileVersion.h"

namespace kestrow {

bool StartupServicesWanted(int argc) {
    return argc <= 1;
}

void RunStartupServices(int argc, const TStartupSettings& settings) {
    if (!StartupServicesWanted(argc)) {
        return;
    }
    try {
        CheckForUpdate(UpdateInfUrl(settings.Update), settings.Update, settings.Run);
        const std::filesystem::path program =
            settings.Run.ProgramPath.empty() ? RunningProgramPath() : settings.Run.ProgramPath;
        SendAppOpenEvent(settings.AppName, FileVersionString(program), settings.ApiSecret, settings.Analytics);
    } catch (...) {
        // The start-up goes on whatever happened here.
    }
}

} // namespace kestrow
