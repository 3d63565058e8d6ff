/*
 * Defines the table of commands and options that the parser and the help share, and parses an
 * argument vector against it. Each TOptionRow holds a pointer to the TArguments member it sets: a
 * bool for a flag, an optional string for a valued option. ParseArguments writes through that
 * pointer rather than having code for each option. Parsing is one pass: the first operand picks
 * the command, and later options are looked up only in that command's list. After the whole line
 * is read, a series of checks rejects conflicting or missing choices, with errors translated by
 * Fail.
 */
#include "cli/CommandLine.h"

#include "cli/ExitCodes.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kestrow::cli {

namespace {

// A flag row has no ValueKey, so ValueText shows nothing. Only Flag is set, which tells the parser
// that the option takes no value.
TOptionRow Flag(std::string name, std::string helpKey, bool TArguments::*field) {
    TOptionRow option;
    option.Name = std::move(name);
    option.HelpKey = std::move(helpKey);
    option.Flag = field;
    return option;
}

// A valued row sets Value and leaves Flag null; the parser tests Flag to choose between the two
// kinds.
TOptionRow Valued(std::string name, std::string valueKey, TValueKind kind, std::string helpKey,
                  std::optional<std::string> TArguments::*field) {
    TOptionRow option;
    option.Name = std::move(name);
    option.ValueKey = std::move(valueKey);
    option.Kind = kind;
    option.HelpKey = std::move(helpKey);
    option.Value = field;
    return option;
}

TOptionRow Choice(std::string name, std::string valueKey, std::vector<std::string> choices, std::string helpKey,
                  std::optional<std::string> TArguments::*field) {
    // A text option whose value must match one entry exactly, e.g. "--addressing path" but not
    // "Path".
    TOptionRow option = Valued(std::move(name), std::move(valueKey), TValueKind::vkText, std::move(helpKey), field);
    option.Choices = std::move(choices);
    return option;
}

// Rows used by several commands, each command's list holding its own copy.
const TOptionRow JsonOption = Flag("--json", "MsgCliOptJson", &TArguments::Json);
const TOptionRow LimitRateOption =
    Valued("--limit-rate", "MsgCliMetaDebit", TValueKind::vkText, "MsgCliOptLimitRate", &TArguments::LimitRate);

// Always returns false, so callers can write "return Fail(...)". The values fill the translated
// message's placeholders in order.
bool Fail(std::string& error, const char* key, std::initializer_list<std::string> values) {
    error = FillText(TranslateKey(key), values);
    return false;
}

// "--name value" or "--name=value"; the value must not be empty, and must be
// one of the choices when the option has any.
bool TakeValue(const std::vector<std::string>& args, size_t& i, const TOptionRow& option,
               const std::optional<std::string>& attached, std::optional<std::string>& value, std::string& error) {
    // An attached value is used as given, so "--to=" is empty and fails. Otherwise the next
    // argument is taken whatever it looks like, so "--to --json" sets To to "--json".
    if (attached) {
        value = attached;
    } else if (i + 1 < args.size()) {
        // Advances i past the consumed value, so the parser's loop resumes after it.
        value = args[++i];
    }
    if (!value || value->empty()) {
        return Fail(error, "MsgCliValeurManquante", {option.Name});
    }
    // The error lists the allowed values through ValueText, e.g. "auto|virtual|path".
    if (!option.Choices.empty() &&
        std::find(option.Choices.begin(), option.Choices.end(), *value) == option.Choices.end()) {
        return Fail(error, "MsgCliValeurInvalide", {option.Name, ValueText(option)});
    }
    return true;
}

const TCommandRow* FindCommand(const std::vector<TCommandRow>& commands, const std::string& name) {
    const auto it =
        std::find_if(commands.begin(), commands.end(), [&](const TCommandRow& c) { return c.Name == name; });
    // An exact, case-sensitive match, or nullptr when no command has that name.
    return it == commands.end() ? nullptr : &*it;
}

} // namespace

const std::vector<TCommandRow>& CommandTable() {
    // Built once on the first call and kept for the program's life, so the references handed out
    // stay valid. Share and drop both fill TArguments::For with different choice lists, so its
    // allowed values depend on the command.
    static const std::vector<TCommandRow> commands{
        {"send",
         TCommand::cmSend,
         "MsgCliResumeSend",
         "MsgCliDescSend",
         "MsgCliMetaChemins",
         TValueKind::vkPath,
         {Valued("--text", "MsgCliMetaTexte", TValueKind::vkText, "MsgCliOptTexte", &TArguments::Text),
          Flag("--clipboard", "MsgCliOptPressePapiers", &TArguments::Clipboard),
          Valued("--to", "MsgCliMetaNom", TValueKind::vkComputerOrAll, "MsgCliOptTo", &TArguments::To),
          Flag("--replace", "MsgCliOptReplace", &TArguments::Replace), LimitRateOption}},
        {"receive",
         TCommand::cmReceive,
         "MsgCliResumeReceive",
         "MsgCliDescReceive",
         "",
         TValueKind::vkText,
         {Flag("--once", "MsgCliOptOnce", &TArguments::Once), Flag("--watch", "MsgCliOptWatch", &TArguments::Watch),
          Valued("--into", "MsgCliMetaDossier", TValueKind::vkFolder, "MsgCliOptInto", &TArguments::Into),
          LimitRateOption}},
        {"status", TCommand::cmStatus, "MsgCliResumeStatus", "MsgCliDescStatus", "", TValueKind::vkText, {JsonOption}},
        {"devices",
         TCommand::cmDevices,
         "MsgCliResumeDevices",
         "MsgCliDescDevices",
         "",
         TValueKind::vkText,
         {Valued("--remove", "MsgCliMetaNom", TValueKind::vkComputer, "MsgCliOptRemove", &TArguments::Remove),
          Flag("--yes", "MsgCliOptOui", &TArguments::Yes), JsonOption}},
        {"config",
         TCommand::cmConfig,
         "MsgCliResumeConfig",
         "MsgCliDescConfig",
         "",
         TValueKind::vkText,
         {Valued("--endpoint", "MsgCliMetaHote", TValueKind::vkText, "MsgCliOptEndpoint", &TArguments::Endpoint),
          Valued("--access-key", "MsgCliMetaId", TValueKind::vkText, "MsgCliOptAccessKey", &TArguments::AccessKey),
          Valued("--bucket", "MsgCliMetaNom", TValueKind::vkText, "MsgCliOptBucket", &TArguments::Bucket),
          Choice("--addressing", "MsgCliMetaForme", {"auto", "virtual", "path"}, "MsgCliOptAddressing",
                 &TArguments::Addressing),
          Flag("--secret-key-stdin", "MsgCliOptSecretStdin", &TArguments::SecretKeyFromStdin),
          Flag("--passphrase-stdin", "MsgCliOptPassphrase", &TArguments::PassphraseFromStdin),
          Flag("--no-passphrase", "MsgCliOptNoPassphrase", &TArguments::NoPassphrase),
          Flag("--change-passphrase", "MsgCliOptChangePassphrase", &TArguments::ChangePassphrase),
          Flag("--generate-passphrase", "MsgCliOptGeneratePassphrase", &TArguments::GeneratePassphrase),
          Flag("--reset-sealing", "MsgCliOptResetSealing", &TArguments::ResetSealing),
          Flag("--yes", "MsgCliOptYes", &TArguments::Yes),
          Choice("--usage-event", "MsgCliMetaEtat", {"on", "off"}, "MsgCliOptUsageEvent", &TArguments::UsageEvent),
          Valued("--computer-name", "MsgCliMetaNom", TValueKind::vkText, "MsgCliOptNomOrdinateur",
                 &TArguments::ComputerName),
          Valued("--receive-folder", "MsgCliMetaDossier", TValueKind::vkFolder, "MsgCliOptDossierReception",
                 &TArguments::ReceiveFolder),
          Choice("--same-names", "MsgCliMetaChoix", {"replace", "keep-both"}, "MsgCliOptMemesNoms",
                 &TArguments::SameNames),
          LimitRateOption, Flag("--test", "MsgCliOptTest", &TArguments::Test), JsonOption}},
        {"history",
         TCommand::cmHistory,
         "MsgCliResumeHistory",
         "MsgCliDescHistory",
         "",
         TValueKind::vkText,
         {JsonOption}},
        {"share",
         TCommand::cmShare,
         "MsgCliResumeShare",
         "MsgCliDescShare",
         "MsgCliMetaChemins",
         TValueKind::vkPath,
         {Choice("--for", "MsgCliMetaDuree", {"1h", "1d", "7d"}, "MsgCliOptFor", &TArguments::For),
          Flag("--plain", "MsgCliOptPlain", &TArguments::Plain),
          Valued("--stop", "MsgCliMetaId", TValueKind::vkText, "MsgCliOptStop", &TArguments::Stop)}},
        {"shares", TCommand::cmShares, "MsgCliResumeShares", "MsgCliDescShares", "", TValueKind::vkText, {JsonOption}},
        {"drop",
         TCommand::cmDrop,
         "MsgCliResumeDrop",
         "MsgCliDescDrop",
         "",
         TValueKind::vkText,
         {Choice("--for", "MsgCliMetaDuree", {"10m", "1h", "1d"}, "MsgCliOptDropFor", &TArguments::For),
          Valued("--max", "MsgCliMetaTaille", TValueKind::vkText, "MsgCliOptDropMax", &TArguments::Max),
          Valued("--stop", "MsgCliMetaId", TValueKind::vkText, "MsgCliOptDropStop", &TArguments::Stop)}},
        {"drops", TCommand::cmDrops, "MsgCliResumeDrops", "MsgCliDescDrops", "", TValueKind::vkText, {JsonOption}},
        {"help", TCommand::cmHelp, "MsgCliResumeHelp", "MsgCliDescHelp", "MsgCliMetaSujet", TValueKind::vkCommand, {}},
    };
    return commands;
}

const TOptionRow& HelpOption() {
    // Kept out of every command's Options: the parser compares each argument with its Name and
    // ShortName directly.
    static const TOptionRow option = [] {
        TOptionRow help;
        help.Name = "--help";
        help.ShortName = "-h";
        help.HelpKey = "MsgCliOptHelp";
        return help;
    }();
    return option;
}

const TOptionRow& VersionOption() {
    // Honoured only before a command; after one, -V reaches the option lookup and fails.
    static const TOptionRow option = [] {
        TOptionRow version;
        version.Name = "--version";
        version.ShortName = "-V";
        version.HelpKey = "MsgCliOptVersion";
        return version;
    }();
    return option;
}

const std::vector<TExitCodeRow>& ExitCodeTable() {
    // Listed in the order in which the help prints them.
    static const std::vector<TExitCodeRow> codes{
        {ecSuccess, "MsgCliSortie0"}, {ecUsage, "MsgCliSortie1"},   {ecNotConfigured, "MsgCliSortie2"},
        {ecStorage, "MsgCliSortie3"}, {ecRefused, "MsgCliSortie4"}, {ecCancelled, "MsgCliSortie5"},
    };
    return codes;
}

std::string ValueText(const TOptionRow& option) {
    // An option with choices shows them joined by "|", ignoring ValueKey. Otherwise it shows its
    // translated placeholder, or nothing for a flag.
    if (option.Choices.empty()) {
        return option.ValueKey.empty() ? std::string() : TranslateKey(option.ValueKey);
    }
    std::string text;
    for (const std::string& choice : option.Choices) {
        // The separator goes before every choice but the first: {"on", "off"} gives "on|off".
        text += (text.empty() ? "" : "|") + choice;
    }
    return text;
}

bool ParseArguments(const std::vector<std::string>& args, TArguments& arguments, std::string& error) {
    return ParseArguments(args, CommandTable(), arguments, error);
}

bool ParseArguments(const std::vector<std::string>& args, const std::vector<TCommandRow>& commands,
                    TArguments& arguments, std::string& error) {
    // Reset first, so nothing from an earlier parse into the same object survives, even when this
    // parse fails.
    arguments = TArguments();
    const TCommandRow* command = nullptr;
    bool version = false;
    bool operandsOnly = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An operand is an empty argument, one not starting with "-", a lone "-", or anything
        // after "--".
        if (operandsOnly || arg.empty() || arg[0] != '-' || arg == "-") {
            // -V before a command takes no operand, so "kestrow-cli -V send" fails.
            if (version) {
                return Fail(error, "MsgCliArgumentInconnu", {arg});
            }
            // The first operand names the command. Any option before it has already failed, as
            // there was no option list to search.
            if (!command) {
                command = FindCommand(commands, arg);
                if (!command) {
                    return Fail(error, "MsgCliCommandeInconnue", {arg});
                }
            } else if (command->Command == TCommand::cmSend || command->Command == TCommand::cmShare) {
                // send and share take any number of operands, kept in order as paths.
                arguments.Paths.push_back(arg);
            } else if (command->Command == TCommand::cmHelp && !arguments.HelpTopic) {
                // help takes one topic, which must name a command. A second operand reaches the
                // unknown-argument branch because HelpTopic is then set.
                const TCommandRow* topic = FindCommand(commands, arg);
                if (!topic) {
                    return Fail(error, "MsgCliCommandeInconnue", {arg});
                }
                arguments.HelpTopic = topic->Command;
            } else {
                // Every other command takes no operands.
                return Fail(error, "MsgCliArgumentInconnu", {arg});
            }
            continue;
        }
        // Asking for help wins over everything else on the line.
        if (arg == HelpOption().Name || arg == HelpOption().ShortName) {
            // Discards everything parsed so far and stops reading, so later arguments go
            // unchecked. Earlier invalid ones have already failed. After "--" it would be a path,
            // since the operand branch comes first. With a command it asks for that command's
            // help; before one, for the program's.
            arguments = TArguments();
            arguments.Command = TCommand::cmHelp;
            if (command) {
                arguments.HelpTopic = command->Command;
            }
            return true;
        }
        // "--" counts only for commands that take operands. For others it reaches the option
        // lookup and fails as unknown.
        if (arg == "--" && command && !command->OperandKey.empty()) {
            operandsOnly = true;
            continue;
        }
        // -V is recognised only before a command; after one it is looked up among that command's
        // options and fails.
        if (!command && (arg == VersionOption().Name || arg == VersionOption().ShortName)) {
            version = true;
            continue;
        }
        // Split at the first "=", so "--to=a=b" gives the name "--to" and the value "a=b".
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const std::optional<std::string> attached =
            equals == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(equals + 1));
        // Matched on the name alone, before the option lookup, so both "--secret-key x" and
        // "--secret-key=x" get this message rather than "unknown argument".
        if (command && command->Command == TCommand::cmConfig && name == "--secret-key") {
            // A secret in the arguments would show in the process list and
            // the shell's history.
            return Fail(error, "MsgCliSecretEnArgument", {});
        }
        // Same rule for the passphrase; the value itself is never read.
        if (command && command->Command == TCommand::cmConfig && name == "--passphrase") {
            return Fail(error, "MsgCliPhraseEnArgument", {});
        }
        const TOptionRow* option = nullptr;
        if (command) {
            // Only the current command's list is searched, so another command's option, such as
            // --watch under send, is unknown.
            for (const TOptionRow& candidate : command->Options) {
                if (candidate.Name == name) {
                    option = &candidate;
                }
            }
        }
        // A flag given a value, like "--json=1", is rejected as unknown.
        if (!option || (option->Flag && attached)) {
            return Fail(error, "MsgCliArgumentInconnu", {arg});
        }
        if (option->Flag) {
            // Writes through the member pointer; repeating a flag sets it again.
            arguments.*(option->Flag) = true;
        } else if (!TakeValue(args, i, *option, attached, arguments.*(option->Value), error)) {
            return false;
        }
    }
    // Version comes before the missing-command check, since -V only counts when no command was
    // given.
    if (version) {
        arguments.Command = TCommand::cmVersion;
        return true;
    }
    if (!command) {
        return Fail(error, "MsgCliCommandeManquante", {});
    }
    arguments.Command = command->Command;
    // These checks run after the whole line is read, so option order does not matter; each returns
    // at the first conflict found.
    if (arguments.Once && arguments.Watch) {
        return Fail(error, "MsgCliOptionsIncompatibles", {"--once", "--watch"});
    }
    if (arguments.Test && arguments.Json) {
        return Fail(error, "MsgCliOptionsIncompatibles", {"--test", "--json"});
    }
    // One passphrase step at a time, and a reset only before a new set-up.
    const std::pair<bool, const char*> passphraseSteps[] = {{arguments.PassphraseFromStdin, "--passphrase-stdin"},
                                                            {arguments.NoPassphrase, "--no-passphrase"},
                                                            {arguments.ChangePassphrase, "--change-passphrase"}};
    // Pairs are tested in list order, so with all three flags the message names --passphrase-stdin
    // and --no-passphrase.
    for (size_t i = 0; i < std::size(passphraseSteps); ++i) {
        for (size_t j = i + 1; j < std::size(passphraseSteps); ++j) {
            if (passphraseSteps[i].first && passphraseSteps[j].first) {
                return Fail(error, "MsgCliOptionsIncompatibles",
                            {passphraseSteps[i].second, passphraseSteps[j].second});
            }
        }
    }
    if (arguments.ResetSealing && arguments.ChangePassphrase) {
        return Fail(error, "MsgCliOptionsIncompatibles", {"--reset-sealing", "--change-passphrase"});
    }
    if (arguments.GeneratePassphrase && arguments.NoPassphrase) {
        return Fail(error, "MsgCliOptionsIncompatibles", {"--generate-passphrase", "--no-passphrase"});
    }
    if (arguments.Command == TCommand::cmSend) {
        // send needs exactly one source: paths, --text or --clipboard. "send a.txt --clipboard"
        // counts 2 and fails.
        const int given = (arguments.Paths.empty() ? 0 : 1) + (arguments.Text ? 1 : 0) + (arguments.Clipboard ? 1 : 0);
        if (given == 0) {
            return Fail(error, "MsgCliAucunChemin", {});
        }
        if (given > 1) {
            return Fail(error, "MsgCliTexteEtChemins", {});
        }
    }
    if (arguments.Command == TCommand::cmShare) {
        // share needs paths unless it is stopping an existing share.
        if (arguments.Paths.empty() && !arguments.Stop) {
            return Fail(error, "MsgCliPartageAucunChemin", {});
        }
        // The message names the first conflict in the order --for, --plain, then the first path.
        if (arguments.Stop && (!arguments.Paths.empty() || arguments.For || arguments.Plain)) {
            return Fail(error, "MsgCliOptionsIncompatibles",
                        {"--stop", arguments.For     ? "--for"
                                   : arguments.Plain ? "--plain"
                                                     : arguments.Paths.front()});
        }
    }
    // With --stop, drop refuses --for and --max, naming --for first when both are given.
    if (arguments.Command == TCommand::cmDrop && arguments.Stop && (arguments.For || arguments.Max)) {
        return Fail(error, "MsgCliOptionsIncompatibles", {"--stop", arguments.For ? "--for" : "--max"});
    }
    return true;
}

} // namespace kestrow::cli
