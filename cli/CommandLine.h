#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrow::cli {

enum class TCommand { cmHelp, cmVersion, cmSend, cmReceive, cmStatus, cmDevices, cmConfig };

// What the command line asks for.
struct TArguments {
    TCommand Command = TCommand::cmHelp;
    std::vector<std::string> Paths;    // send
    bool Watch = false;                // receive: --watch (else once)
    std::optional<std::string> Into;   // receive
    bool Json = false;                 // status, devices, config
    std::optional<std::string> Remove; // devices
    std::optional<std::string> Endpoint, AccessKey, Bucket;
    std::optional<std::string> Addressing; // config: "auto", "virtual" or "path"
    bool SecretKeyFromStdin = false;       // config
    bool Test = false;                     // config

    bool ChangesSettings() const { return Endpoint || AccessKey || Bucket || Addressing || SecretKeyFromStdin; }
};

// Reads the arguments (without the program's name); false with the reason,
// in the current language, when they are not a valid command line.
[[nodiscard]] bool ParseArguments(const std::vector<std::string>& args, TArguments& arguments, std::string& error);

} // namespace kestrow::cli
