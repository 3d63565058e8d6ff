#pragma once

#include "bundle/RefusalNote.h"
#include "bundle/SentRecord.h"
#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <chrono>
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

} // namespace kestrow
