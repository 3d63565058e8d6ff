// Writes kestrow-cli's man page source (scdoc) from its template, putting in
// the commands, options and exit codes from the program's own table, so that
// the man page says what --help says:
//   kestrow_write_man_page TEMPLATE OUTPUT VERSION
// The template's lines @COMMANDS@, @OPTIONS@ and @EXIT_STATUS@ are replaced,
// and @VERSION@ wherever it stands.
#include "cli/CommandLine.h"
#include "i18n/Translations.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

using namespace kestrow;
using namespace kestrow::cli;

// Plain text in scdoc: its markup characters escaped.
std::string Plain(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '*' || c == '_' || c == '`') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// A help line as a sentence: "show this help" gives "Show this help."
std::string Sentence(const std::string& text) {
    std::string sentence = Plain(text);
    if (sentence.empty()) {
        return sentence;
    }
    if (sentence[0] >= 'a' && sentence[0] <= 'z') {
        sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    }
    return sentence.back() == '.' ? sentence : sentence + ".";
}

std::string OptionTerm(const TOptionRow& option) {
    std::string term = "*" + Plain(option.Name) + "*";
    if (!option.ShortName.empty()) {
        term = "*" + Plain(option.ShortName) + "*, " + term;
    }
    const std::string value = ValueText(option);
    return value.empty() ? term : term + " _" + Plain(value) + "_";
}

std::string OptionEntry(const TOptionRow& option) {
    return OptionTerm(option) + "\n\t" + Sentence(TranslateKey(option.HelpKey)) + "\n\n";
}

std::string Commands() {
    std::string text;
    for (const TCommandRow& command : CommandTable()) {
        text += "## " + command.Name + "\n\n*kestrow-cli " + command.Name + "*";
        if (!command.Options.empty()) {
            text += " [_" + Plain(TranslateKey("MsgCliMetaOptions")) + "_]";
        }
        if (!command.OperandKey.empty()) {
            text += " _" + Plain(TranslateKey(command.OperandKey)) + "_";
        }
        text += "\n\n" + Plain(TranslateKey(command.DescriptionKey)) + "\n\n";
        for (const TOptionRow& option : command.Options) {
            text += OptionEntry(option);
        }
        text += OptionEntry(HelpOption());
    }
    return text;
}

std::string Options() {
    return OptionEntry(HelpOption()) + OptionEntry(VersionOption());
}

std::string ExitStatus() {
    std::string text;
    for (const TExitCodeRow& code : ExitCodeTable()) {
        text += "*" + std::to_string(code.Code) + "*\n\t" + Sentence(TranslateKey(code.HelpKey)) + "\n\n";
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: kestrow_write_man_page TEMPLATE OUTPUT VERSION\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream page;
    std::string line;
    while (std::getline(in, line)) {
        if (line == "@COMMANDS@") {
            page << Commands();
        } else if (line == "@OPTIONS@") {
            page << Options();
        } else if (line == "@EXIT_STATUS@") {
            page << ExitStatus();
        } else {
            for (size_t at = line.find("@VERSION@"); at != std::string::npos; at = line.find("@VERSION@", at)) {
                line.replace(at, 9, argv[3]);
            }
            page << line << "\n";
        }
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << page.str();
    out.close();
    return out ? 0 : 1;
}
