#pragma once

#include "engine/TransferEngine.h"
#include "ui/Desktop.h"

#include <string>

namespace kestrow {

// The notices the window gives of transfers that ended, in the current
// language.

// A receipt: "3 files received from LAPTOP (12.4 MB)", the names received
// beneath (the first few), how many files were replaced, and "Open folder",
// which shows the received items in the file manager.
TNotification ReceiptNotice(const TJobReport& report, const std::string& folder);

// A failure: the title of its kind (send, receive, registration...) and the
// error's words, as a warning.
TNotification FailureNotice(const char* titleKey, const std::string& text);

} // namespace kestrow
