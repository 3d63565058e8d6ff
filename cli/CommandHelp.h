#pragma once

#include "cli/CommandLine.h"

#include <string>

namespace kestrow::cli {

// The help, in the current language, drawn from the table of commands and
// options: the list of commands, or one command's usage and options.
std::string ProgramHelpText();
std::string CommandHelpText(TCommand command);

// The text cut into lines of at most `width` characters at blanks, each line
// after the first starting with `indent` blanks.
std::string WrapText(const std::string& text, size_t width, size_t indent);

} // namespace kestrow::cli
