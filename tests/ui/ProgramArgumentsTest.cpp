// What kestrow makes of its command line: paths, or its help or version.
#include "app/ProgramArguments.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

using TAction = TProgramArguments::TAction;

TEST(ReadProgramArguments, TellsOptionsFromPaths) {
    struct TCase {
        std::vector<std::string> Args;
        TAction Action;
        std::vector<std::string> Paths;
    };
    const TCase cases[] = {
        {{}, TAction::paRun, {}},
        {{"a.txt", "/b/c", "-", ""}, TAction::paRun, {"a.txt", "/b/c", "-", ""}},
        {{"--help"}, TAction::paHelp, {}},
        {{"a.txt", "-h", "-x"}, TAction::paHelp, {}},
        {{"--version"}, TAction::paVersion, {}},
        {{"-V", "a.txt"}, TAction::paVersion, {}},
        {{"--", "-a.txt", "--help", "--"}, TAction::paRun, {"-a.txt", "--help", "--"}},
        {{"a.txt", "--", "--version"}, TAction::paRun, {"a.txt", "--version"}},
        {{"--"}, TAction::paRun, {}},
        {{"-platform", "offscreen"}, TAction::paUsageError, {}},
        {{"a.txt", "--help=x"}, TAction::paUsageError, {}},
    };
    for (const TCase& c : cases) {
        const TProgramArguments arguments = ReadProgramArguments(c.Args);
        EXPECT_EQ(arguments.Action, c.Action) << testing::PrintToString(c.Args);
        EXPECT_EQ(arguments.Paths, c.Paths) << testing::PrintToString(c.Args);
        EXPECT_EQ(arguments.Error.empty(), c.Action != TAction::paUsageError) << arguments.Error;
    }
}

} // namespace
} // namespace kestrow
