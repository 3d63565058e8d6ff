#pragma once

#include <string>
#include <vector>

namespace kestrow {

// Starts args[0] (a full path) with the rest as its arguments in a new
// session, detached from this process (double fork: the program is not our
// child and outlives us), with its standard streams on /dev/null. True once
// the program was executed.
[[nodiscard]] bool SpawnDetached(const std::vector<std::string>& args);

} // namespace kestrow
