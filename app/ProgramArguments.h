#pragma once

#include <string>
#include <vector>

namespace kestrow {

// What `kestrow` is asked on its command line: paths to send, or its help or
// its version. A path that begins with "-" is sent when it follows "--".
struct TProgramArguments {
    enum class TAction { paRun, paHelp, paVersion, paUsageError };
    TAction Action = TAction::paRun;
    std::vector<std::string> Paths; // paRun: the paths to send, in their order
    std::string Error;              // paUsageError: what to say, in the current language
};

TProgramArguments ReadProgramArguments(const std::vector<std::string>& args);

} // namespace kestrow
