/*
 * Builds the translated help texts from the command table of CommandLine. The program help lists
 * every command, the two global options and the exit codes; a command's help gives its usage,
 * description and options. TermList lays rows of term and description out in an aligned column.
 * WrapText breaks every paragraph so lines keep within LineWidth. RowOf and Usage find and format
 * a command's synopsis for both texts.
 */
#include "cli/CommandHelp.h"

#include "cli/Console.h"
#include "i18n/Translations.h"

#include <algorithm>
#include <sstream>
#include <utility>
#include <vector>

namespace kestrow::cli {

namespace {

// The line width the help aims for. Description text gets this minus the column it starts in.
constexpr size_t LineWidth = 80;
// A cap on the description column, so one long option term cannot push every description far to
// the right.
constexpr size_t MaxTermWidth = 24;
const char* const Program = "kestrow-cli";

// "  term    description", the descriptions of a list starting in one column;
// a term too long for it puts its description on the next line.
std::string TermList(const std::vector<std::pair<std::string, std::string>>& rows) {
    // The column is the widest term plus 2 leading and 2 separating blanks, capped at
    // MaxTermWidth. For the command list, "receive" (7) gives 11.
    size_t column = 0;
    for (const auto& row : rows) {
        column = std::max(column, DisplayWidth(row.first) + 4);
    }
    column = std::min(column, MaxTermWidth);
    std::string text;
    for (const auto& [term, description] : rows) {
        std::string line = "  " + term;
        // A term needs 2 blanks before its description. When "  term" plus 2 exceeds the column,
        // the term takes its own line and the description is padded from an empty start on the
        // next line.
        if (DisplayWidth(line) + 2 > column) {
            text += line + "\n";
            line.clear();
        }
        // The wrap width subtracts the column and the indent equals it, so continuation lines
        // start under the first description line.
        text += PadToWidth(line, column) + WrapText(description, LineWidth - column, column) + "\n";
    }
    return text;
}

std::string OptionTerm(const TOptionRow& option) {
    // Gives "-h, --help" when there is a short name, then the value placeholder after a blank,
    // e.g. "--for 1h|1d|7d".
    std::string term = option.ShortName.empty() ? option.Name : option.ShortName + ", " + option.Name;
    const std::string value = ValueText(option);
    return value.empty() ? term : term + " " + value;
}

const TCommandRow& RowOf(TCommand command) {
    const auto& commands = CommandTable();
    // A linear search of the table by enum value; the command is expected to be in the table.
    return *std::find_if(commands.begin(), commands.end(), [&](const TCommandRow& c) { return c.Command == command; });
}

std::string Usage(const TCommandRow& command) {
    // Options show as one bracketed placeholder and operands as the translated OperandKey; a
    // command with neither shows just the program and its name.
    std::string usage = std::string(Program) + " " + command.Name;
    if (!command.Options.empty()) {
        usage += " [" + TranslateKey("MsgCliMetaOptions") + "]";
    }
    if (!command.OperandKey.empty()) {
        usage += " " + TranslateKey(command.OperandKey);
    }
    return usage;
}

} // namespace

std::string WrapText(const std::string& text, size_t width, size_t indent) {
    std::istringstream words(text);
    std::string word;
    std::string wrapped;
    size_t used = 0;
    // used is the width of the text on the current line, without the indent, so width bounds only
    // the text after the indent.
    while (words >> word) {
        // French puts a blank before ":" and ";": they stay on their word's line.
        const bool sticks = word == ":" || word == ";" || word == "!" || word == "?";
        // The first word of a line is never moved, so a word wider than width stands whole on a
        // line of its own.
        if (used > 0 && !sticks && used + 1 + DisplayWidth(word) > width) {
            wrapped += "\n" + std::string(indent, ' ');
            used = 0;
        } else if (used > 0) {
            wrapped += ' ';
            ++used;
        }
        wrapped += word;
        used += DisplayWidth(word);
    }
    return wrapped;
}

std::string ProgramHelpText() {
    const std::string usage = TranslateKey("MsgCliUsage") + " ";
    // The second synopsis line is padded by the width of the translated usage label, so both
    // synopses start in one column.
    std::string text =
        usage + Program + " " + TranslateKey("MsgCliMetaCommande") + " [" + TranslateKey("MsgCliMetaOptions") + "]\n" +
        std::string(DisplayWidth(usage), ' ') + Usage(RowOf(TCommand::cmHelp)) + "\n\n" +
        WrapText(TranslateKey("MsgCliPresentation"), LineWidth, 0) + "\n\n" + TranslateKey("MsgCliCommandes") + "\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const TCommandRow& command : CommandTable()) {
        rows.emplace_back(command.Name, TranslateKey(command.SummaryKey));
    }
    text += TermList(rows) + "\n" + TranslateKey("MsgCliOptions") + "\n";
    rows.clear();
    // -h/--help and -V/--version belong to no command's option list, so the global list names them
    // directly.
    for (const TOptionRow* option : {&HelpOption(), &VersionOption()}) {
        rows.emplace_back(OptionTerm(*option), TranslateKey(option->HelpKey));
    }
    text += TermList(rows) + "\n" + WrapText(TranslateKey("MsgCliAideCommande"), LineWidth, 0) + "\n" +
            WrapText(TranslateKey("MsgCliEnregistrementPrealable"), LineWidth, 0) + "\n\n" +
            TranslateKey("MsgCliCodesSortie") + "\n";
    for (const TExitCodeRow& code : ExitCodeTable()) {
        // Each line starts with "  N  ", five columns for a one-digit code, hence width LineWidth
        // - 5 and indent 5 for the wrapped text.
        text += "  " + std::to_string(code.Code) + "  " + WrapText(TranslateKey(code.HelpKey), LineWidth - 5, 5) + "\n";
    }
    // Drops the final newline left by the exit-code loop, so the text ends on its last line.
    text.pop_back();
    return text;
}

std::string CommandHelpText(TCommand command) {
    const TCommandRow& row = RowOf(command);
    std::string text = TranslateKey("MsgCliUsage") + " " + Usage(row) + "\n\n" +
                       WrapText(TranslateKey(row.DescriptionKey), LineWidth, 0) + "\n\n" +
                       TranslateKey("MsgCliOptions") + "\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const TOptionRow& option : row.Options) {
        rows.emplace_back(OptionTerm(option), TranslateKey(option.HelpKey));
    }
    // --help is never in a command's Options, so it is added to each command's list; for the help
    // command it is the only row.
    rows.emplace_back(OptionTerm(HelpOption()), TranslateKey(HelpOption().HelpKey));
    text += TermList(rows);
    text.pop_back();
    return text;
}

} // namespace kestrow::cli
