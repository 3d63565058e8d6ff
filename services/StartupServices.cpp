#include "services/StartupServices.h"

#include "services/FileVersion.h"

namespace kestrow {

bool StartupServicesWanted(const std::vector<std::string>& paths) {
    return paths.empty();
}

void RunStartupServices(const std::vector<std::string>& paths, const TStartupSettings& settings) {
    if (!StartupServicesWanted(paths)) {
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
