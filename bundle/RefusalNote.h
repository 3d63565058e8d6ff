#pragma once

#include "bundle/BundleObjects.h"
#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <optional>
#include <string>

namespace kestrow {

// The refusal note: a small object that a receiver which refused a bundle
// leaves for its sender, under "<SENDER KEY NAME>_refusal.json". It names the
// refused bundle (StoredManifestId) and the reason, as a code:
//   {"Bundle":"<32 hex digits>","Reason":"other-passphrase"}
// When both computers hold the same sealing key, the note is sealed, as
// {"Sealed":"<base64 of a sealed stream bound to the note's key>"}, and its
// plain JSON may add "Detail", the receiver's own words. Plain, it holds
// nothing else: the provider learns that a bundle was refused, and why.
// The sender reads it at its looks, keeps what it says in its state folder,
// and removes it; the expiry removes it with the bundle.

enum class TRefusalReason {
    rrNone,
    rrOtherPassphrase, // sealed with another passphrase
    rrNoPassphrase,    // sealed, and the receiver has no passphrase
    rrNotSealed,       // plain, and the receiver takes sealed bundles only
    rrDamaged,         // damaged or tampered with on its way
    rrDigest,          // its MD5 differs from the manifest's
    rrChecks,          // the checks before unpacking refused it (room, names, methods)
    rrManifest,        // its manifest could not be read, or names no archive of the sender's
    rrEarlierFormat,   // sealed by an earlier version, which carries no sequence
    // Told to a sealing sender by a plain note: the receiver could not open
    // the bundle, and anyone who can write to the bucket could have written
    // the note, so nothing else of it is believed.
    rrUnopened,
};

std::string RefusalNoteKey(const std::string& senderKeyName);

// "other-passphrase", "no-passphrase", "not-sealed", "damaged", "digest",
// "checks", "manifest", "earlier-format"; and back (rrNone for a code unknown to this version).
std::string RefusalReasonCode(TRefusalReason reason);
TRefusalReason RefusalReasonOfCode(const std::string& code);

// The receiver's side: leaves the note for the sender's bundle. Sealed when
// the receiver's sealing key opened the bundle (`sealedWithOurKey`), which
// the sender then holds too. False with the storage client's text.
[[nodiscard]] bool LeaveRefusalNote(const TStorageConfig& config, const std::string& senderKeyName,
                                    const std::string& bundleId, TRefusalReason reason, bool sealedWithOurKey,
                                    const std::string& detail, std::string& errorText);

// What the sender was told of a refusal, as its state folder keeps it.
struct TToldRefusal {
    std::string BundleId;
    TRefusalReason Reason = TRefusalReason::rrNone;
    std::string By;     // the key name of the computer that refused it
    std::string Detail; // its words, when the note was sealed
    TUtcTime At{};      // when the sender read the note
};

// The sender's look, beside its bundle's manifest as stored now: reads the
// note; one for this bundle is kept in the state folder (By: the registry's
// other computer), and any note is then removed. A plain note never gives
// words of the receiver's; to a sender that seals, it says only that the
// bundle could not be opened (rrUnopened), whatever reason it names. Returns what is kept for
// this bundle, if anything. A note that cannot be read or opened is left
// alone; one that names another bundle is removed.
std::optional<TToldRefusal> LookForRefusal(const TStorageConfig& config, const std::string& keyName,
                                           const TManifestRead& manifest);

// The note beside the key name's manifest as read (its text when trRead).
struct TRefusalNoteRead {
    TTextReadOutcome Outcome = TTextReadOutcome::trFailed;
    std::string Text;
};
TRefusalNoteRead ReadRefusalNote(const TStorageConfig& config, const std::string& keyName);
// LookForRefusal with the note read already (alongside the manifest).
std::optional<TToldRefusal> LookForRefusal(const TStorageConfig& config, const std::string& keyName,
                                           const TManifestRead& manifest, const TRefusalNoteRead& note);

// What the state folder keeps for this bundle, without asking the bucket.
std::optional<TToldRefusal> ToldRefusalFor(const std::string& keyName, const TManifestRead& manifest);

// Removes the note of the key name, if any (the expiry, with the bundle).
void RemoveRefusalNote(const TStorageConfig& config, const std::string& keyName);

// The receiver's side, once it placed a bundle from the sender's place: the
// note it left there for an earlier bundle goes. Asks the bucket nothing
// when this computer left none there.
void RemoveRefusalNoteLeft(const TStorageConfig& config, const std::string& senderKeyName);

// The sender's words: "Refused by DESKTOP: sealed with another passphrase.
// Set the same passphrase on both computers, then send again."
std::string RefusalText(const TToldRefusal& refusal);

} // namespace kestrow
