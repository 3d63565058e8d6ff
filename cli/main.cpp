// kestrow-cli: the desktop program's sends and receives from a terminal, a
// script or a user service, over the same settings and the same core.
#include "cli/CommandHelp.h"
#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/ExitCodes.h"
#include "i18n/Translations.h"
#include "services/FileVersion.h"
#include "services/InterfaceLanguage.h"

#include <exception>
#include <string>
#include <vector>

namespace {

// The messages' language follows the locale, as a terminal user expects
// (the desktop program starts in the language last chosen in its settings).
void ChooseLanguage() {
    kestrow::SetCurrentLanguage(kestrow::LocaleLanguage());
}

} // namespace

int main(int argc, char** argv) {
    using namespace kestrow;
    using namespace kestrow::cli;

    ChooseLanguage();
    WatchInterrupts();
    TArguments arguments;
    std::string error;
    if (!ParseArguments(std::vector<std::string>(argv + 1, argv + argc), arguments, error)) {
        Err(error);
        Err(TranslateKey("MsgCliVoirAide"));
        return ecUsage;
    }
    try {
        switch (arguments.Command) {
        case TCommand::cmHelp:
            Out(arguments.HelpTopic ? CommandHelpText(*arguments.HelpTopic) : ProgramHelpText());
            return ecSuccess;
        case TCommand::cmVersion:
            Out("kestrow-cli " + FileVersionString(RunningProgramPath()));
            return ecSuccess;
        case TCommand::cmSend:
            return RunSend(arguments);
        case TCommand::cmReceive:
            return RunReceive(arguments);
        case TCommand::cmStatus:
            return RunStatus(arguments);
        case TCommand::cmDevices:
            return RunDevices(arguments);
        case TCommand::cmConfig:
            return RunConfig(arguments);
        case TCommand::cmHistory:
            return RunHistory(arguments);
        case TCommand::cmShare:
            return RunShare(arguments);
        case TCommand::cmShares:
            return RunShares(arguments);
        case TCommand::cmDrop:
            return RunDrop(arguments);
        case TCommand::cmDrops:
            return RunDrops(arguments);
        }
    } catch (const std::exception& e) {
        // A settings folder that cannot be made, a damaged registry: said in
        // its own words, as the windows' general error display does.
        Err(e.what());
        return ecStorage;
    }
    return ecUsage;
}
