#include "services/StartupServices.h"

#include "services/FileVersion.h"

namespace kestrow {

bool StartupServicesWanted(const std::vector<std::string>& paths) {
    return paths.empty();
}

std::unique_ptr<TAppOpenReport> RunStartupServices(const std::vector<std::string>& paths,
                                                   const TStartupSettings& settings) {
    if (!StartupServicesWanted(paths)) {
        return nullptr;
    }
    try {
        CheckForUpdate(UpdateInfUrl(settings.Update), settings.Update, settings.Run);
        const std::filesystem::path program =
            settings.Run.ProgramPath.empty() ? RunningProgramPath() : settings.Run.ProgramPath;
        return SendAppOpenEvent(settings.AppName, FileVersionString(program), settings.ApiSecret, settings.Analytics);
    } catch (...) {
        // The start-up goes on whatever happened here.
        return nullptr;
    }
}

} // namespace kestrow
