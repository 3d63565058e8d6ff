#pragma once

#include <string>
#include <vector>

namespace kestrow {

// The computer the user last chose to send to ("all" for every one), which
// the file manager's actions and a send without a choice go to. Kept in the
// private state folder with the other computers known at that moment (their
// key names); empty when none was chosen yet.
std::string LoadLastTarget();
// False when it could not be kept (the next send asks again).
bool SaveLastTarget(const std::string& keyName, const std::vector<std::string>& knownKeyNames);

// Whether one of these computers (key names) joined since the last choice:
// it was not known when the choice was made. True when the choice was kept
// without what was known (by an earlier version), or none was made.
bool JoinedSinceLastChoice(const std::vector<std::string>& keyNames);

// The names of a bundle's files as one line: "a.txt, b.txt".
std::string JoinNames(const std::vector<std::string>& names);

} // namespace kestrow
