#include "app/ProgramArguments.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

namespace kestrow {

TProgramArguments ReadProgramArguments(const std::vector<std::string>& args) {
    TProgramArguments result;
    bool pathsOnly = false;
    for (const std::string& arg : args) {
        if (pathsOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            result.Paths.push_back(arg);
        } else if (arg == "--") {
            pathsOnly = true;
        } else if (arg == "--help" || arg == "-h") {
            // Help wins over everything else on the line, as --help does everywhere.
            return {TProgramArguments::TAction::paHelp, {}, {}};
        } else if (arg == "--version" || arg == "-V") {
            result.Action = TProgramArguments::TAction::paVersion;
        } else if (result.Error.empty()) {
            result.Error = FillText(TranslateKey("MsgAppOptionInconnue"), {arg});
        }
    }
    if (!result.Error.empty()) {
        return {TProgramArguments::TAction::paUsageError, {}, result.Error};
    }
    if (result.Action == TProgramArguments::TAction::paVersion) {
        result.Paths.clear();
    }
    return result;
}

} // namespace kestrow
