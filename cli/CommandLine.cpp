#include "cli/CommandLine.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/StorageConfig.h"

#include <map>

namespace kestrow::cli {

namespace {

const std::map<std::string, TCommand> Commands{
    {"send", TCommand::cmSend},       {"receive", TCommand::cmReceive}, {"status", TCommand::cmStatus},
    {"devices", TCommand::cmDevices}, {"config", TCommand::cmConfig},
};

// The options that take a value, by command.
using TValueOption = std::optional<std::string> TArguments::*;
const std::map<std::pair<TCommand, std::string>, TValueOption> ValueOptions{
    {{TCommand::cmReceive, "--into"}, &TArguments::Into},
    {{TCommand::cmDevices, "--remove"}, &TArguments::Remove},
    {{TCommand::cmConfig, "--endpoint"}, &TArguments::Endpoint},
    {{TCommand::cmConfig, "--access-key"}, &TArguments::AccessKey},
    {{TCommand::cmConfig, "--bucket"}, &TArguments::Bucket},
    {{TCommand::cmConfig, "--addressing"}, &TArguments::Addressing},
};

bool Fail(std::string& error, const char* key, std::initializer_list<std::string> values) {
    error = FillText(TranslateKey(key), values);
    return false;
}

// "--name value" or "--name=value"; the value must not be empty.
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name, const std::string& attached,
               bool hasAttached, std::optional<std::string>& value, std::string& error) {
    if (hasAttached) {
        value = attached;
    } else if (i + 1 < args.size()) {
        value = args[++i];
    }
    if (!value || value->empty()) {
        return Fail(error, "MsgCliValeurManquante", {name});
    }
    return true;
}

} // namespace

bool ParseArguments(const std::vector<std::string>& args, TArguments& arguments, std::string& error) {
    arguments = TArguments();
    std::optional<TCommand> command;
    bool once = false;
    bool pathsOnly = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (pathsOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            if (!command) {
                const auto it = Commands.find(arg);
                if (it == Commands.end()) {
                    return Fail(error, "MsgCliCommandeInconnue", {arg});
                }
                command = it->second;
            } else if (*command == TCommand::cmSend) {
                arguments.Paths.push_back(arg);
            } else {
                return Fail(error, "MsgCliArgumentInconnu", {arg});
            }
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            arguments = TArguments();
            arguments.Command = TCommand::cmHelp;
            return true;
        }
        if (arg == "--" && command == TCommand::cmSend) {
            pathsOnly = true;
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const std::string attached = equals == std::string::npos ? std::string() : arg.substr(equals + 1);
        const bool hasAttached = equals != std::string::npos;
        const TCommand current = command.value_or(TCommand::cmHelp);
        const bool flag = !hasAttached;
        if (const auto option = ValueOptions.find({current, name}); option != ValueOptions.end()) {
            if (!TakeValue(args, i, name, attached, hasAttached, arguments.*(option->second), error)) {
                return false;
            }
        } else if (!command && name == "--version" && flag) {
            command = TCommand::cmVersion;
        } else if (current == TCommand::cmReceive && name == "--once" && flag) {
            once = true;
        } else if (current == TCommand::cmReceive && name == "--watch" && flag) {
            arguments.Watch = true;
        } else if ((current == TCommand::cmStatus || current == TCommand::cmDevices || current == TCommand::cmConfig) &&
                   name == "--json" && flag) {
            arguments.Json = true;
        } else if (current == TCommand::cmConfig && name == "--secret-key-stdin" && flag) {
            arguments.SecretKeyFromStdin = true;
        } else if (current == TCommand::cmConfig && name == "--secret-key") {
            // A secret in the arguments would show in the process list and
            // the shell's history.
            return Fail(error, "MsgCliSecretEnArgument", {});
        } else if (current == TCommand::cmConfig && name == "--test" && flag) {
            arguments.Test = true;
        } else {
            return Fail(error, "MsgCliArgumentInconnu", {arg});
        }
    }
    if (!command) {
        return Fail(error, "MsgCliCommandeManquante", {});
    }
    arguments.Command = *command;
    if (once && arguments.Watch) {
        return Fail(error, "MsgCliOptionsIncompatibles", {"--once", "--watch"});
    }
    if (arguments.Test && arguments.Json) {
        return Fail(error, "MsgCliOptionsIncompatibles", {"--test", "--json"});
    }
    TS3Addressing addressing;
    if (arguments.Addressing && !AddressingFromName(*arguments.Addressing, addressing)) {
        return Fail(error, "MsgCliAdressageInconnu", {*arguments.Addressing});
    }
    if (arguments.Command == TCommand::cmSend && arguments.Paths.empty()) {
        return Fail(error, "MsgCliAucunChemin", {});
    }
    return true;
}

} // namespace kestrow::cli
