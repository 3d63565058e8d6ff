#pragma once

#include "common/UtcTime.h"
#include "pairing/DevicePairing.h"

#include <chrono>
#include <string>
#include <vector>

namespace kestrow {

// The key names this computer had before it was renamed, kept in the private
// state folder for as long as a bundle sent to them may still wait (past the
// senders' expiry): what was sent to the computer under its former name still
// reaches it, and no other computer.
inline constexpr auto FormerNameKeptFor = std::chrono::hours(2);

// The former key names still kept at `now`.
std::vector<std::string> FormerKeyNames(TUtcTime now = UtcNow());

// Keeps a key name this computer gave up, from `now`. False when it could not
// be written (bundles sent to the former name then wait until their expiry).
bool RememberFormerKeyName(const std::string& keyName, TUtcTime now = UtcNow());

// The former key names that are this computer's still, by the registry as
// read: none that another computer registered since.
std::vector<std::string> FormerKeyNamesIn(const TDeviceList& devices, TUtcTime now = UtcNow());

} // namespace kestrow
