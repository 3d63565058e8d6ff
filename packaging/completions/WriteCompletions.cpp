// Writes kestrow-cli's completion script for bash, zsh or fish from the
// program's own table of commands and options, so that the completions offer
// exactly what the parser takes:
//   kestrow_write_completions bash|zsh|fish OUTPUT
#include "cli/CommandLine.h"
#include "i18n/Translations.h"
#include "pairing/KnownComputers.h"

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace kestrow;
using namespace kestrow::cli;

// Puts the separator only between words, so {"a","b"} with " " gives "a b" and an empty vector
// gives "". Because the test is on the text built so far, an empty first word adds no separator:
// {"", "a"} gives "a".
std::string Join(const std::vector<std::string>& words, const std::string& separator) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : separator) + word;
    }
    return text;
}

// Command names in the order of CommandTable(), used wherever a shell must offer or recognise a
// command word.
std::vector<std::string> CommandNames() {
    std::vector<std::string> names;
    for (const TCommandRow& command : CommandTable()) {
        names.push_back(command.Name);
    }
    return names;
}

// Every option of a command as it is typed, --help included.
std::vector<std::string> OptionWords(const TCommandRow& command) {
    std::vector<std::string> words;
    for (const TOptionRow& option : command.Options) {
        words.push_back(option.Name);
    }
    // The help option is added to every command here, so each command's completions offer it even
    // though it is not in the command's own Options.
    words.insert(words.end(), {HelpOption().ShortName, HelpOption().Name});
    // "--" is offered only for a command that takes an operand, since only then does it have
    // something to separate.
    if (!command.OperandKey.empty()) {
        words.push_back("--");
    }
    return words;
}

// Nothing in this program calls SetCurrentLanguage, so by the header's rule the descriptions come
// out in English. A key missing from the table shows as "[key]".
std::string Describe(const std::string& key) {
    return TranslateKey(key);
}

// The file of the computers this computer last read in the registry: local,
// so a completion never waits on the network.
std::string KnownComputers() {
    // "$HOME" stays literal so that the shell expands it when completing, on the user's machine,
    // rather than at build time.
    return std::string("$HOME/") + KnownComputersInHome;
}

// ---- bash

// The words that complete a value or an operand of this kind.
std::string BashCompletionOf(TValueKind kind, const std::vector<std::string>& choices) {
    // A fixed list of choices wins over the value kind. Text values and kinds without a case fall
    // through to an empty COMPREPLY, offering nothing.
    if (!choices.empty()) {
        return "_kestrow_cli_words '" + Join(choices, " ") + "'";
    }
    switch (kind) {
    case TValueKind::vkPath:
        return "_kestrow_cli_files -f";
    case TValueKind::vkFolder:
        return "_kestrow_cli_files -d";
    case TValueKind::vkCommand:
        return "_kestrow_cli_words '" + Join(CommandNames(), " ") + "'";
    case TValueKind::vkComputer:
        return "_kestrow_cli_computers";
    case TValueKind::vkComputerOrAll:
        return "_kestrow_cli_computers all";
    case TValueKind::vkText:
        break;
    }
    return "COMPREPLY=()";
}

// The script is raw-string shell text spliced with table data in three generated case blocks:
// option values keyed by "command:previous word", option words keyed by command, and operands
// keyed by command. Each block returns on a match, so a value completion is never mixed with
// option names.
std::string Bash() {
    std::string text = R"(# bash completion for kestrow-cli                      -*- shell-script -*-
# Written by the build from kestrow-cli's table of commands and options.

_kestrow_cli_words()
{
    mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
}

_kestrow_cli_files()
{
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen "$1" -- "$cur")
}

# The computers as this computer last read the registry, then the words given.
_kestrow_cli_computers()
{
    local name
    COMPREPLY=()
    if [[ -r )" + KnownComputers() +
                       R"( ]]; then
        while IFS= read -r name; do
            [[ -n $name && $name == "$cur"* ]] && COMPREPLY+=("$name")
        done <)" + KnownComputers() +
                       R"(
    fi
    for name in "$@"; do
        [[ $name == "$cur"* ]] && COMPREPLY+=("$name")
    done
}

_kestrow_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev='' command='' operands=0 i word
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # "--name=value" reaches us as three words: --name, =, value.
    if [[ $cur == = ]]; then
        cur=''
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -z $command ]]; then
            [[ $word == -* ]] || command=$word
        elif [[ $word == -- ]]; then
            operands=1
        fi
    done
    if [[ -z $command && $cur == -* ]]; then
        _kestrow_cli_words ')" +
                       HelpOption().ShortName + " " + HelpOption().Name + " " + VersionOption().ShortName + " " +
                       VersionOption().Name + R"('
        return
    elif [[ -z $command ]]; then
        _kestrow_cli_words ')" +
                       Join(CommandNames(), " ") + R"('
        return
    fi
    case $command:$prev in
)";
    // Only options that take a value get an arm such as "name:--option". After such an option the
    // word being typed is completed as its value, and flags fall through to the option list.
    for (const TCommandRow& command : CommandTable()) {
        for (const TOptionRow& option : command.Options) {
            if (option.Value) {
                text += "    " + command.Name + ":" + option.Name + ")\n        " +
                        BashCompletionOf(option.Kind, option.Choices) + "\n        return\n        ;;\n";
            }
        }
    }
    // Once "--" has been seen, operands is 1 and words starting with "-" are no longer completed
    // as options.
    text += R"(    esac
    if [[ $cur == -* && $operands == 0 ]]; then
        case $command in
)";
    // Every command gets an arm, since OptionWords always holds at least the help option.
    for (const TCommandRow& command : CommandTable()) {
        text += "        " + command.Name + ") _kestrow_cli_words '" + Join(OptionWords(command), " ") + "' ;;\n";
    }
    text += R"(        esac
        return
    fi
    case $command in
)";
    // Commands without an operand have no arm and reach "*)", which offers nothing.
    for (const TCommandRow& command : CommandTable()) {
        if (!command.OperandKey.empty()) {
            text += "        " + command.Name + ") " + BashCompletionOf(command.OperandKind, {}) + " ;;\n";
        }
    }
    text += R"(        *) COMPREPLY=() ;;
    esac
} &&
    complete -F _kestrow_cli kestrow-cli
)";
    return text;
}

// ---- zsh

// Text inside single quotes and, within the descriptions of _arguments, brackets and colons.
std::string ZshQuoted(const std::string& text) {
    // A single quote closes the quoting, adds an escaped quote and reopens it. Brackets, colons
    // and backslashes are escaped because _arguments reads them as field delimiters: "a:b" becomes
    // "a\:b".
    std::string quoted;
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            if (c == '[' || c == ']' || c == ':' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
    }
    return quoted;
}

// Choices and command names become a literal "(a b)" list. Braces make zsh run the computers
// function while completing. The single space used for text is the _arguments action that shows
// the message but completes nothing.
std::string ZshAction(TValueKind kind, const std::vector<std::string>& choices) {
    if (!choices.empty()) {
        return "(" + Join(choices, " ") + ")";
    }
    switch (kind) {
    case TValueKind::vkPath:
        return "_files";
    case TValueKind::vkFolder:
        return "_files -/";
    case TValueKind::vkCommand:
        return "(" + Join(CommandNames(), " ") + ")";
    case TValueKind::vkComputer:
        return "{_kestrow_cli_computers}";
    case TValueKind::vkComputerOrAll:
        return "{_kestrow_cli_computers all}";
    case TValueKind::vkText:
        break;
    }
    return " ";
}

// An option with a short name gets the "(- *)" exclusion, so once it is typed nothing else is
// completed; its value, if any, is not described. A value option is written "--name=", so zsh
// accepts the value either after "=" or as the next word.
std::string ZshOption(const TOptionRow& option) {
    const std::string description = "[" + ZshQuoted(Describe(option.HelpKey)) + "]";
    if (!option.ShortName.empty()) {
        return "'(- *)'{" + option.ShortName + "," + option.Name + "}'" + description + "'";
    }
    if (option.Flag) {
        return "'" + option.Name + description + "'";
    }
    return "'" + option.Name + "=" + description + ":" + ZshQuoted(TranslateKey(option.ValueKey)) + ":" +
           ZshAction(option.Kind, option.Choices) + "'";
}

// The commands array of "name:summary" feeds _describe. The first _arguments handles help, version
// and the command position, and the per-command _arguments runs on the remaining words under a
// context named after the command.
std::string Zsh() {
    std::string text = R"zsh(#compdef kestrow-cli
# zsh completion for kestrow-cli.
# Written by the build from kestrow-cli's table of commands and options.

local curcontext=$curcontext state line ret=1
local -a commands

# The computers as this computer last read the registry, then the words given.
_kestrow_cli_computers() {
  local -a computers
  computers=(${(f)"$(cat -- )zsh" +
                       KnownComputers() + R"zsh( 2>/dev/null)"})
  compadd -a computers
  (( $# )) && compadd -- "$@"
}

commands=(
)zsh";
    for (const TCommandRow& command : CommandTable()) {
        text += "  '" + command.Name + ":" + ZshQuoted(Describe(command.SummaryKey)) + "'\n";
    }
    text += R"()

_arguments -C \
  )" + ZshOption(HelpOption()) +
            " \\\n  " + ZshOption(VersionOption()) + R"( \
  '1:command:->command' \
  '*::argument:->argument' && ret=0

case $state in
  command)
    _describe -t commands 'kestrow-cli command' commands && ret=0
    ;;
  argument)
    curcontext=${curcontext%:*:*}:kestrow-cli-$words[1]:
    case $words[1] in
)";
    for (const TCommandRow& command : CommandTable()) {
        // -S makes "--" end option completion for this command, matching the bash script's
        // operands check.
        text += "      " + command.Name + ")\n        _arguments -S \\\n";
        for (const TOptionRow& option : command.Options) {
            text += "          " + ZshOption(option) + " \\\n";
        }
        text += "          " + ZshOption(HelpOption());
        if (!command.OperandKey.empty()) {
            const std::string operand = ZshQuoted(TranslateKey(command.OperandKey));
            // Path operands may repeat ("*"); any other operand fills only the first position
            // ("1").
            text += std::string(" \\\n          '") + (command.OperandKind == TValueKind::vkPath ? "*" : "1") + ":" +
                    operand + ":" + ZshAction(command.OperandKind, {}) + "'";
        }
        text += " && ret=0\n        ;;\n";
    }
    text += R"(    esac
    ;;
esac

return ret
)";
    return text;
}

// ---- fish

std::string FishQuoted(const std::string& text) {
    // Inside fish single quotes only a quote and a backslash need escaping, so "it's" becomes
    // 'it\'s'.
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "'";
}

std::string FishOption(const std::string& condition, const TOptionRow& option) {
    std::string line = "complete -c kestrow-cli -n " + FishQuoted(condition);
    if (!option.ShortName.empty()) {
        // The substr calls drop the leading "-" and "--", so table names must carry exactly those
        // prefixes.
        line += " -s " + option.ShortName.substr(1);
    }
    line += " -l " + option.Name.substr(2);
    // -f turns off file completion for the value, so -f is left off only where files are wanted
    // (paths, and kinds with no branch here).
    if (option.Value) {
        line += " -r";
        if (!option.Choices.empty()) {
            line += " -f -a " + FishQuoted(Join(option.Choices, " "));
        } else if (option.Kind == TValueKind::vkFolder) {
            line += " -f -a '(__fish_complete_directories)'";
        } else if (option.Kind == TValueKind::vkComputer || option.Kind == TValueKind::vkComputerOrAll) {
            // The computers as this computer last read the registry.
            line += " -f -a " + FishQuoted("(cat -- " + KnownComputers() + " 2>/dev/null)" +
                                           (option.Kind == TValueKind::vkComputerOrAll ? " all" : ""));
        } else if (option.Kind == TValueKind::vkText) {
            line += " -f";
        }
    }
    return line + " -d " + FishQuoted(Describe(option.HelpKey)) + "\n";
}

std::string Fish() {
    // The joined names serve twice: in the condition that no command has been typed yet, and as
    // the operand list for commands whose operand is itself a command.
    const std::string names = Join(CommandNames(), " ");
    const std::string noCommand = "not __fish_seen_subcommand_from " + names;
    std::string text = R"(# fish completion for kestrow-cli.
# Written by the build from kestrow-cli's table of commands and options.

# Files only where a command takes them.
complete -c kestrow-cli -f
)";
    // A command name is offered only until one of them has been typed.
    for (const TCommandRow& command : CommandTable()) {
        text += "complete -c kestrow-cli -n " + FishQuoted(noCommand) + " -a " + command.Name + " -d " +
                FishQuoted(Describe(command.SummaryKey)) + "\n";
    }
    text += FishOption(noCommand, HelpOption()) + FishOption(noCommand, VersionOption());
    for (const TCommandRow& command : CommandTable()) {
        const std::string in = "__fish_seen_subcommand_from " + command.Name;
        text += "\n";
        for (const TOptionRow& option : command.Options) {
            text += FishOption(in, option);
        }
        text += FishOption(in, HelpOption());
        // Only path operands get files (-F) and only command operands get command names. Any other
        // operand kind adds nothing beyond the file-less default set at the top.
        if (command.OperandKind == TValueKind::vkPath) {
            text += "complete -c kestrow-cli -n " + FishQuoted(in) + " -F\n";
        } else if (command.OperandKind == TValueKind::vkCommand) {
            text += "complete -c kestrow-cli -n " + FishQuoted(in) + " -a " + FishQuoted(names) + "\n";
        }
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    // Requiring exactly three arguments also guarantees that argv[2] exists before it is opened.
    const std::string shell = argc == 3 ? argv[1] : "";
    if (shell != "bash" && shell != "zsh" && shell != "fish") {
        std::cerr << "usage: kestrow_write_completions bash|zsh|fish OUTPUT\n";
        return 2;
    }
    // Truncating replaces any older script completely, so a shorter one leaves no tail.
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << (shell == "bash" ? Bash() : shell == "zsh" ? Zsh() : Fish());
    out.close();
    // The stream's state after close() shows whether opening, writing or closing failed, giving
    // exit status 1 for any of them. Usage errors return 2.
    return out ? 0 : 1;
}
