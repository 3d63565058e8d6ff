/*
 * Takes back this computer's bundles from the bucket and tallies what went: WithdrawQueuedBefore
 * chooses the lanes, WithdrawInto withdraws one place through WithdrawBundle and counts it, and
 * AddFileNamesOf gathers the file names of the manifests involved. A failed withdrawal marks the
 * tally incomplete and keeps its text, while the loop goes on with the other lanes.
 */
#include "bundle/Withdrawal.h"

#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "bundle/SentRecord.h"
#include "pairing/DevicePairing.h"

#include <algorithm>
#include <filesystem>

namespace kestrow {

// Only a manifest read as text adds names. Each is the path's last component, kept once across
// every call on the same vector: "a/report.txt" and "b/report.txt" add "report.txt" once.
void AddFileNamesOf(const TManifestRead& manifest, std::vector<std::string>& names) {
    if (manifest.Outcome != TTextReadOutcome::trRead) {
        return;
    }
    for (const std::string& path : ReadManifest(manifest.Opened.Json).Paths) {
        const std::string name = std::filesystem::path(path).filename().string();
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
}

// A failed withdrawal's files go to LeftNames, since that bundle stays; a later failure's text
// overwrites an earlier one.
void WithdrawInto(const TStorageConfig& config, const std::string& place, TWithdrawnBundles& tally) {
    const TWithdrawal withdrawal = WithdrawBundle(config, place);
    switch (withdrawal.Outcome) {
    case TWithdrawal::TOutcome::wdWithdrawn:
        ++tally.Count;
        AddFileNamesOf(withdrawal.Manifest, tally.Names);
        break;
    case TWithdrawal::TOutcome::wdNothingWaits:
        break;
    case TWithdrawal::TOutcome::wdFailed:
        tally.Complete = false;
        tally.ErrorText = withdrawal.ErrorText;
        AddFileNamesOf(withdrawal.Manifest, tally.LeftNames);
        break;
    }
}

TWithdrawnBundles WithdrawQueuedBefore(const TStorageConfig& config, const std::string& targetKeyName,
                                       bool unaddressedToo, uint64_t sequence) {
    TWithdrawnBundles tally;
    const std::string keyName = ThisComputerKeyName();
    std::vector<TInboxLane> queued;
    std::vector<TInboxLane> lanes;
    std::string error;
    // A listing that fails ends the call before anything is withdrawn, with Complete false.
    if (!targetKeyName.empty()) {
        if (!ListInbox(config, targetKeyName, lanes, error)) {
            tally.Complete = false;
            tally.ErrorText = error;
            return tally;
        }
        queued = lanes;
    }
    if (unaddressedToo) {
        if (!ListUnaddressedLanes(config, keyName, lanes, error)) {
            tally.Complete = false;
            tally.ErrorText = error;
            return tally;
        }
        queued.insert(queued.end(), lanes.begin(), lanes.end());
    }
    for (const TInboxLane& lane : queued) {
        // Only this computer's lanes ordered before the replacing send go: with sequence 7, lanes
        // of order 3 and 6 are withdrawn, 7 and later stay.
        if (!IsThisComputerKeyName(lane.SenderKeyName) || lane.Order >= sequence) {
            continue;
        }
        const int before = tally.Count;
        WithdrawInto(config, lane.Lane, tally);
        // The lane's sent record goes only when this withdrawal counted; a lane where nothing
        // waited or the withdrawal failed keeps its record.
        if (tally.Count > before) {
            (void)RemoveSentBundle(lane.Lane);
        }
    }
    return tally;
}

} // namespace kestrow
