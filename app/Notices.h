#pragma once

#include "common/UtcTime.h"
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

// A send that went: "Sent: waiting for DESKTOP", what it sent, and when it
// leaves the bucket if not fetched.
TNotification SentNotice(const TJobReport& report, TUtcTime now);

// A receipt that is a text (TextNote): "Text from LAPTOP" and the text
// itself (its first lines), with "Copy" and, for a link alone, "Open", which
// opens it in the browser.
TNotification NoteNotice(const TJobReport& report);

// A bundle of ours that the other computer refused: what it said, and what to do.
TNotification RefusalNotice(const std::string& words);

} // namespace kestrow
