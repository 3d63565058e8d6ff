#pragma once

#include "bundle/RefusalNote.h"
#include "bundle/SentRecord.h"
#include "common/UtcTime.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageConfig.h"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

struct TSweepOptions {
    // Unfinished uploads and archives that no manifest names are left alone
    // this young: a send of ours may be between its archive and its manifest.
    std::chrono::seconds MinimumAge = std::chrono::minutes(10);
    // A receiver passes, for a moment, through a state where the manifest is
    // gone and the archive still there; a state that lasts this long (two
    // looks at least this far apart) was left by a clean-up that took the
    // manifest of a bundle it never fetched.
    std::chrono::seconds HealAfter = std::chrono::minutes(2);
    // Also list the corner of the bucket (unfinished uploads, archives that
    // no manifest names, a manifest whose archive is gone); without, only
    // the bundle's own objects are looked at.
    bool Listings = true;
    // An archive that a manifest elsewhere names (the key name's, for a
    // bundle moved there from its lane): never swept with its lane.
    std::string NamedElsewhere;
    // Also remove a bundle of ours that the look finds past its time by the
    // server's clock (Expiry), as the expiry would.
    bool Expire = false;
    // The caller holds the send lock: the look does not take it.
    bool LockHeld = false;
    // The registry as the run reads it alongside the look (its start's join),
    // when it does: what the look asks of it is not asked of the bucket again.
    std::shared_future<TDeviceList> Registry;
};

// A bundle of this computer's waiting in another computer's inbox.
struct TLaneBundleState {
    std::string Lane;
    std::string TargetKeyName;
    std::optional<TUtcTime> UploadedAt;
    std::optional<TToldRefusal> Refusal;
};

// Where this computer's own bundle stands.
struct TOwnBundleState {
    enum class TFound {
        fnWaiting, // its manifest is there, or was written again
        fnGone,    // none waits: fetched, expired, or never sent
        fnUnknown, // the bucket could not be read, or a send of ours runs
    };
    TFound Found = TFound::fnUnknown;
    std::optional<TUtcTime> UploadedAt;  // waiting, when its time is readable
    bool Healed = false;                 // the manifest was written again
    std::string ErrorText;               // unknown for a failure
    std::optional<TToldRefusal> Refusal; // waiting: the receiver refused it (RefusalNote)
    // Its bundles waiting in other computers' inboxes, oldest first.
    std::vector<TLaneBundleState> Lanes;
    // This look found it gone (fetched, or withdrawn by another computer).
    bool WentNow = false;
    // Bundles of this computer that this look found withdrawn, because the
    // computer they were for was removed from the registry (WithdrawnBy
    // names who removed it): each told once.
    std::vector<TSentBundle> Withdrawn;
    // The words for each, once the engine's look has kept them in the
    // history (LookAfterOwnBundle).
    std::vector<std::string> WithdrawnTexts;
    // This computer's key name's manifest as the look read it, when the look
    // wrote and removed nothing there after: with the send lock held on, a
    // send that follows chooses its place by it (TSendStart::Standing).
    std::optional<TManifestRead> KeyNameStanding;
};

// Looks after this computer's corner of the bucket, as each start and the
// periodic look do. Unless a send of this computer runs (then nothing is
// done), it writes the manifest of the last bundle sent again when a
// receiver's clean-up took it but left its archive (the bundle was not
// fetched) and the state has lasted; and, with listings, it aborts unfinished
// multipart uploads of this computer's, deletes archives of this computer's
// that no manifest names, and deletes a manifest of this computer's whose
// archive has gone for as long. Ages are told by the server's clock. A
// refusal note the receiver left for the bundle is read, kept and removed.
TOwnBundleState TendOwnBundle(const TStorageConfig& config, const TSweepOptions& options = TSweepOptions());

// The upload that the record of a send cut short names (UnfinishedSend),
// looked at alone, in one listing: kept while a send of the same files may
// take it up (ResumableFor, by the server's clock), else aborted like any
// leftover; the record goes once nothing of it stays. Nothing is done while
// a send of this computer runs.
void TendUnfinishedSend(const TStorageConfig& config, const TSweepOptions& options = TSweepOptions());

} // namespace kestrow
