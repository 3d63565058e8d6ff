#pragma once

namespace kestrow {

// Whether the usage event may go out at a start: not when DO_NOT_TRACK is set
// (to anything but "0" or nothing), not when the user turned it off.
bool UsageEventWanted();

// The user's setting, kept in the per-user store beside the client id; on
// until turned off.
bool UsageEventSetting();
// False when the store cannot be written.
[[nodiscard]] bool SetUsageEventSetting(bool on);

// True when the environment asks programs not to track (DO_NOT_TRACK).
bool DoNotTrackAsked();

} // namespace kestrow
