#pragma once

#include "bundle/RefusalNote.h"
#include "common/UtcTime.h"
#include "storage/StorageClient.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// What one look at this computer's manifest in the bucket found.
struct TOwnBundleLook {
    enum class TFound {
        fnPresent,
        fnMissing, // the bucket answered that there is none
        fnUnknown, // the read failed: nothing can be told
    };
    TFound Found = TFound::fnUnknown;
    std::optional<TUtcTime> UploadedAt;  // present, with a readable time
    std::optional<TToldRefusal> Refusal; // present, and refused by the other computer
    std::string KeyName;                 // of the computer's name when it looked
    // Missing because it was withdrawn with the computer it was for (removed
    // from the registry), not fetched.
    bool Withdrawn = false;
    // The words for each send of this computer that the look found
    // withdrawn so (told once).
    std::vector<std::string> WithdrawnTexts;
};

// The look that a read of the manifest gives: the outcome of StorageReadText
// and, when read, the manifest's text.
TOwnBundleLook OwnBundleLookOf(TTextReadOutcome outcome, const std::string& manifest);

// Looks at this computer's bundle (the caller's thread; never the window's):
// missing only once its manifest and its archive are both gone. A manifest
// that a receiver's clean-up took from a bundle it never fetched is written
// again (TendOwnBundle).
TOwnBundleLook LookAtOwnBundle(const TStorageConfig& config);

// Where this computer's last bundle stands, as its sender can tell.
struct TDeliveryStatus {
    enum class TState { dsNone, dsWaiting, dsDelivered, dsExpired, dsWithdrawn };
    TState State = TState::dsNone;
    std::optional<TUtcTime> UploadedAt; // waiting, when its time is readable
    TUtcTime At{};                      // delivered or removed: when that was seen
    // Waiting, and refused by the other computer: it stays until its expiry.
    std::optional<TToldRefusal> Refusal;
    std::string KeyName; // waiting: the key name it waits under
};

// Follows the bundle from look to look. A bundle that vanishes was fetched by
// the other computer, unless it was past its expiry and a purge of ours may
// have removed it. One that is missing under another key name (the computer
// was renamed) was not delivered: it is no longer followed.
class TDeliveryWatch {
public:
    // One look, in the order the looks were made. `purgeMayHaveRun`: an expiry
    // purge of ours ran since the look that last found the bundle. True when
    // this look found the bundle delivered.
    bool Observe(const TOwnBundleLook& look, TUtcTime now, bool purgeMayHaveRun);
    // A send of ours replaced the bundle, or took it away: start afresh.
    void Forget() { FStatus = TDeliveryStatus(); }
    const TDeliveryStatus& Status() const { return FStatus; }
    // A refusal seen since the last call, once per bundle: its words.
    std::optional<std::string> TakeNewRefusal();

private:
    TDeliveryStatus FStatus;
    std::string FToldRefusal; // the bundle whose refusal was told
};

// The status as one line in the current language, or empty text for none:
// "Waiting since 14:02, removed at 15:02 if not fetched", "Delivered at 14:05",
// "Refused by DESKTOP: sealed with another passphrase. ...".
std::string DeliveryStatusLine(const TDeliveryStatus& status, TUtcTime now);

// Whether the user wants to be told when the other computer fetched a bundle
// (kept in the per-user store; yes unless turned off), and the setting of it;
// false when the store cannot be written.
bool NotifyWhenDelivered();
[[nodiscard]] bool SetNotifyWhenDelivered(bool on);

// A moment on the user's clock: "14:02" on the day of `now`, else
// "2026-03-01 14:02".
std::string LocalClockText(TUtcTime time, TUtcTime now);

} // namespace kestrow
