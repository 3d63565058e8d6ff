#pragma once

#include "pairing/DevicePairing.h"

#include <filesystem>

namespace kestrow {

// The other computers of the registry as this computer last read it, one
// name a line, in the private state folder: the shells' completions offer
// them (for `send --to`) without asking the bucket. A name that a shell
// could read as more than a word is kept as its key name, which `--to`
// takes too.
std::filesystem::path KnownComputersFile();
// Where that is below the home folder, for the completions to read.
inline constexpr const char* KnownComputersInHome = ".local/state/kestrow/computers";

// Keeps the registry's other computers there, when they changed since.
// Nothing is told when it cannot be written: it only spares some typing.
void RememberComputers(const TDeviceList& devices);

} // namespace kestrow
