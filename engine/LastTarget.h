#pragma once

#include <string>
#include <vector>

namespace kestrow {

// The computer the user last chose to send to ("all" for every one), which
// the file manager's actions and a send without a choice go to. Kept in the
// private state folder; empty when none was chosen yet.
std::string LoadLastTarget();
// False when it could not be kept (the next send asks again).
bool SaveLastTarget(const std::string& keyName);

// The names of a bundle's files as one line: "a.txt, b.txt".
std::string JoinNames(const std::vector<std::string>& names);

} // namespace kestrow
