#pragma once

#include <string>

namespace kestrow::cli {

// The text of the desktop's clipboard, read through the tool the session has:
// wl-paste under Wayland, else xclip or xsel under X11 (each run by its
// name from PATH, with fixed arguments, never through a shell). False with
// the reason, in the current language, when none answers: the display
// variables as they are, and what each tool tried did.
[[nodiscard]] bool ReadClipboardText(std::string& text, std::string& errorText);

} // namespace kestrow::cli
