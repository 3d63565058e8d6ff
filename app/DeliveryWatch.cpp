#include "app/DeliveryWatch.h"

#include "bundle/Expiry.h"
#include "bundle/Manifest.h"
#include "bundle/SentRecord.h"
#include "bundle/Tending.h"
#include "engine/OwnBundle.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "services/DonationPrompt.h"
#include "services/UserRegistry.h"

#include <algorithm>

namespace kestrow {

namespace {

// In the program's own key of the per-user store, beside its launch count.
const char* const NotifyDeliveredValue = "NotifyWhenDelivered";

} // namespace

TOwnBundleLook LookAtOwnBundle(const TStorageConfig& config) {
    // The bundles' own objects only: no listing. A bundle counts as gone only
    // once both its objects are; a manifest that a clean-up took from a
    // bundle it never fetched is written again.
    TSweepOptions options;
    options.Listings = false;
    TOwnBundleLook look;
    look.KeyName = ThisComputerKeyName();
    const TOwnBundleState state = LookAfterOwnBundle(config, options);
    look.WithdrawnTexts = state.WithdrawnTexts;
    if (state.Found == TOwnBundleState::TFound::fnUnknown) {
        return look;
    }
    look.Made = true;
    if (state.Found == TOwnBundleState::TFound::fnWaiting) {
        const std::optional<TSentBundle> record = LoadSentBundle(look.KeyName);
        look.Waiting.push_back({record ? record->TargetKeyName : std::string(), state.UploadedAt, state.Refusal});
    }
    for (const TLaneBundleState& lane : state.Lanes) {
        look.Waiting.push_back({lane.TargetKeyName, lane.UploadedAt, lane.Refusal});
    }
    look.Ended = LastEndedSends();
    return look;
}

std::vector<std::string> TDeliveryWatch::Observe(const TOwnBundleLook& look, TUtcTime now, bool purgeMayHaveRun) {
    std::vector<std::string> fetched;
    if (!look.Made) {
        return fetched;
    }
    if (look.KeyName != FKeyName) {
        // Looked for under a new name: what waits under the old one is no longer ours to follow.
        FTraffic.clear();
        FKeyName = look.KeyName;
    }
    std::vector<TComputerTraffic> before = FTraffic;
    for (TComputerTraffic& entry : FTraffic) {
        entry.ToIt.clear();
    }
    for (const TOwnBundleLook::TWaiting& waiting : look.Waiting) {
        auto entry = std::find_if(FTraffic.begin(), FTraffic.end(), [&](const TComputerTraffic& known) {
            return SameComputerName(known.Computer.KeyName, waiting.TargetKeyName);
        });
        if (entry == FTraffic.end()) {
            entry = FTraffic.insert(FTraffic.end(), TComputerTraffic());
            entry->Computer = {waiting.TargetKeyName, waiting.TargetKeyName};
        }
        TWaitingBundle bundle;
        bundle.KeyName = look.KeyName;
        bundle.Waiting = true;
        bundle.UploadedAt = waiting.UploadedAt;
        bundle.Refusal = waiting.Refusal;
        entry->ToIt.push_back(std::move(bundle));
    }
    for (size_t i = 0; i < before.size(); ++i) {
        TComputerTraffic& entry = FTraffic[i];
        if (before[i].ToIt.empty() || !entry.ToIt.empty()) {
            continue;
        }
        // Its records know an end other than a fetch; otherwise a purge of
        // ours may have removed what was past its time.
        using TLastSent = TComputerTraffic::TLastSent;
        TLastSent end = TLastSent::lsDelivered;
        for (const TSentBundle& record : look.Ended) {
            if (SameComputerName(record.TargetKeyName, entry.Computer.KeyName) &&
                EndOfSent(record) != TLastSent::lsDelivered) {
                end = EndOfSent(record);
            }
        }
        const bool expired = std::any_of(before[i].ToIt.begin(), before[i].ToIt.end(), [&](const TWaitingBundle& b) {
            return b.UploadedAt && IsBundleExpired(*b.UploadedAt, now);
        });
        if (end == TLastSent::lsDelivered && purgeMayHaveRun && expired) {
            end = TLastSent::lsExpired;
        }
        entry.LastSent = end;
        entry.LastSentAt = now;
        if (end == TLastSent::lsDelivered) {
            fetched.push_back(entry.Computer.KeyName);
        }
    }
    return fetched;
}

std::optional<std::string> TDeliveryWatch::TakeNewRefusal() {
    for (const TComputerTraffic& entry : FTraffic) {
        for (const TWaitingBundle& bundle : entry.ToIt) {
            if (bundle.Refusal && std::find(FToldRefusals.begin(), FToldRefusals.end(), bundle.Refusal->BundleId) ==
                                      FToldRefusals.end()) {
                FToldRefusals.push_back(bundle.Refusal->BundleId);
                return RefusalText(*bundle.Refusal);
            }
        }
    }
    return std::nullopt;
}

bool NotifyWhenDelivered() {
    return ReadUserValue(LaunchCountKey(), NotifyDeliveredValue) != "0";
}

bool SetNotifyWhenDelivered(bool on) {
    return UpdateUserValue(LaunchCountKey(), NotifyDeliveredValue, [on](const auto&) { return on ? "1" : "0"; });
}

} // namespace kestrow
