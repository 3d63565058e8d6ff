/*
 * Declares one entry point per subcommand; each takes the parsed TArguments and returns the
 * process exit code, so the caller can hand that result straight back to the shell.
 */
#pragma once

#include "cli/CommandLine.h"

namespace kestrow::cli {

// The commands; each returns the program's exit code.
int RunSend(const TArguments& arguments);
int RunReceive(const TArguments& arguments);
int RunStatus(const TArguments& arguments);
int RunDevices(const TArguments& arguments);
int RunConfig(const TArguments& arguments);
int RunHistory(const TArguments& arguments);
int RunShare(const TArguments& arguments);
int RunShares(const TArguments& arguments);
int RunDrop(const TArguments& arguments);
int RunDrops(const TArguments& arguments);

} // namespace kestrow::cli
