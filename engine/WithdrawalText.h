#pragma once

#include "bundle/Inbox.h"
#include "bundle/Removal.h"
#include "bundle/SentRecord.h"

#include <string>
#include <vector>

namespace kestrow {

// The words of what a withdrawal did: a replacing send's, and a computer's
// removal from the registry, for each party to it.

// What a replacing send took back: "a.txt was replaced before LAPTOP fetched
// it" (before any other computer, for a send that waited for the first to join).
std::string ReplacedText(const std::vector<std::string>& names, const std::string& targetKeyName);

// The question before a removal, one line each: the question, then what
// waits for the computer (or that nothing does).
std::vector<std::string> RemovalQuestionLines(const std::string& computerName,
                                              const std::vector<TWaitingForComputer>& waiting);

// What the removing computer is told once it is done.
std::string RemovedText(const std::string& computerName, const TWithdrawnBundles& withdrawn);

// What the removed computer is told: by whom, when (`when`, in local time),
// what was withdrawn, and whether it joined again.
std::string RemovedFromRegistryText(const TRemovalNote& note, const std::string& when, bool joinedAgain);

// What the sender of a bundle withdrawn with its computer is told; `names`
// are the bundle's files, as the history keeps them.
std::string WithdrawnSendText(const TSentBundle& sent, const std::vector<std::string>& names);
// The same as the history's outcome of the send: "withdrawn: ...".
std::string WithdrawnHistoryText(const TSentBundle& sent);

} // namespace kestrow
