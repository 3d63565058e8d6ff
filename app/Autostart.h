#pragma once

#include <filesystem>
#include <string>

namespace kestrow {

// The XDG autostart entry that starts Kestrow with the user's session:
// <XDG_CONFIG_HOME, else ~/.config>/autostart/kestrow.desktop. Receiving only
// happens while Kestrow runs, so this is how an unattended computer receives.
std::filesystem::path AutostartEntryPath();

bool IsAutostartOn();

// Writes the entry, which starts `program`, or removes it. False with the
// reason when the entry cannot be written or removed.
[[nodiscard]] bool SetAutostart(bool on, const std::filesystem::path& program, std::string& errorText);

// The entry's text.
std::string AutostartEntryText(const std::filesystem::path& program);

// One argument of a desktop entry's Exec key, quoted as the Desktop Entry
// rules want when it holds a reserved character, and written as a string
// value of the file (backslashes doubled again, "%" as "%%").
std::string DesktopExecArgument(const std::string& argument);

} // namespace kestrow
