#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrow::cli {

enum class TCommand {
    cmHelp,
    cmVersion,
    cmSend,
    cmReceive,
    cmStatus,
    cmDevices,
    cmConfig,
    cmHistory,
    cmShare,
    cmShares,
    cmDrop,
    cmDrops
};

// What the command line asks for.
struct TArguments {
    TCommand Command = TCommand::cmHelp;
    std::optional<TCommand> HelpTopic; // help: the command asked about; none for the list of commands
    std::vector<std::string> Paths;    // send, share
    std::optional<std::string> Text;   // send --text
    bool Clipboard = false;            // send --clipboard
    std::optional<std::string> To;     // send --to NAME|all
    bool Replace = false;              // send --replace
    bool Once = false;                 // receive: --once (the default)
    bool Watch = false;                // receive: --watch
    std::optional<std::string> Into;   // receive
    bool Json = false;                 // status, devices, config, history
    std::optional<std::string> Remove; // devices
    std::optional<std::string> Endpoint, AccessKey, Bucket;
    std::optional<std::string> Addressing; // config: "auto", "virtual" or "path"
    bool SecretKeyFromStdin = false;       // config
    bool PassphraseFromStdin = false;      // config
    bool NoPassphrase = false;             // config
    bool ChangePassphrase = false;         // config
    bool GeneratePassphrase = false;       // config
    bool ResetSealing = false;             // config
    bool Yes = false;                      // config: --reset-sealing confirmed; devices: --remove confirmed
    std::optional<std::string> UsageEvent; // config: "on" or "off"
    bool Test = false;                     // config
    std::optional<std::string> ComputerName, ReceiveFolder;
    std::optional<std::string> SameNames; // config: "replace" or "keep-both"
    std::optional<std::string> For;       // share: "1h", "1d" or "7d"; drop: "10m", "1h" or "1d"
    std::optional<std::string> Max;       // drop: the most it takes, "500M", "2G"
    bool Plain = false;                   // share: go on, unsealed, while sealing is on
    std::optional<std::string> Stop;      // share, drop: the id of the share or drop to stop
    std::optional<std::string> LimitRate; // send, receive, config: RATE or UP:DOWN

    bool ChangesSettings() const {
        return Endpoint || AccessKey || Bucket || Addressing || SecretKeyFromStdin || PassphraseFromStdin ||
               NoPassphrase || ComputerName || ReceiveFolder || SameNames || ChangePassphrase || ResetSealing ||
               LimitRate;
    }
};

// What an option's value or a command's operands are, so that the shells
// complete them: free text, files and folders, folders, a command's name, a
// computer of the registry as this computer last read it (KnownComputers),
// or such a computer or "all".
enum class TValueKind { vkText, vkPath, vkFolder, vkCommand, vkComputer, vkComputerOrAll };

// One option: everything the parser, the help, the man page and the shell
// completions know of it. A new option is one row in its command's list
// (CommandLine.cpp) and its texts in the translation table.
struct TOptionRow {
    std::string Name;      // "--into"
    std::string ShortName; // "-h", or empty
    std::string ValueKey;  // the value's placeholder ("MsgCliMetaDossier"); empty for a flag
    TValueKind Kind = TValueKind::vkText;
    std::vector<std::string> Choices; // the only values it takes, when the list is not empty
    std::string HelpKey;              // what it does, in one line
    bool TArguments::*Flag = nullptr;
    std::optional<std::string> TArguments::*Value = nullptr;
};

struct TCommandRow {
    std::string Name; // "receive"
    TCommand Command = TCommand::cmHelp;
    std::string SummaryKey;     // its line in the list of commands
    std::string DescriptionKey; // the paragraph of its own help
    std::string OperandKey;     // the operands' placeholder ("MsgCliMetaChemins"); empty when it takes none
    TValueKind OperandKind = TValueKind::vkText;
    std::vector<TOptionRow> Options; // --help, which every command takes, is not listed
};

// The commands in the order the help lists them.
const std::vector<TCommandRow>& CommandTable();
// -h/--help (also after a command) and -V/--version (before any command).
const TOptionRow& HelpOption();
const TOptionRow& VersionOption();

struct TExitCodeRow {
    int Code;
    std::string HelpKey;
};
// The exit codes, as the help and the man page list them.
const std::vector<TExitCodeRow>& ExitCodeTable();

// The value placeholder as the help shows it: "DIR", or "auto|virtual|path".
std::string ValueText(const TOptionRow& option);

// Reads the arguments (without the program's name); false with the reason,
// in the current language, when they are not a valid command line.
[[nodiscard]] bool ParseArguments(const std::vector<std::string>& args, TArguments& arguments, std::string& error);
// The same against another list of commands, for tests.
[[nodiscard]] bool ParseArguments(const std::vector<std::string>& args, const std::vector<TCommandRow>& commands,
                                  TArguments& arguments, std::string& error);

} // namespace kestrow::cli
