#include "app/DeliveryWatch.h"

#include <algorithm>

#include "bundle/Expiry.h"
#include "bundle/Manifest.h"
#include "bundle/Tending.h"
#include "engine/OwnBundle.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "services/DonationPrompt.h"
#include "services/UserRegistry.h"

#include <cstdio>
#include <ctime>

namespace kestrow {

namespace {

// In the program's own key of the per-user store, beside its launch count.
const char* const NotifyDeliveredValue = "NotifyWhenDelivered";

std::tm LocalTime(TUtcTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

} // namespace

TOwnBundleLook OwnBundleLookOf(TTextReadOutcome outcome, const std::string& manifest) {
    TOwnBundleLook look;
    look.KeyName = ThisComputerKeyName();
    switch (outcome) {
    case TTextReadOutcome::trMissing:
        look.Found = TOwnBundleLook::TFound::fnMissing;
        break;
    case TTextReadOutcome::trRead:
    case TTextReadOutcome::trNotText: {
        look.Found = TOwnBundleLook::TFound::fnPresent;
        const TManifestView view = ReadManifest(manifest);
        TUtcTime uploadedAt{};
        if (view.UploadedAt && ParseIso8601Utc(*view.UploadedAt, uploadedAt)) {
            look.UploadedAt = uploadedAt;
        }
        break;
    }
    case TTextReadOutcome::trFailed:
        break;
    }
    return look;
}

TOwnBundleLook LookAtOwnBundle(const TStorageConfig& config) {
    // The bundle's own objects only: its manifest, and its archive while the
    // manifest is gone. A bundle counts as gone only once both are; a manifest
    // that a clean-up took from a bundle it never fetched is written again.
    TSweepOptions options;
    options.Listings = false;
    TOwnBundleLook look;
    look.KeyName = ThisComputerKeyName();
    const TOwnBundleState state = LookAfterOwnBundle(config, options);
    look.WithdrawnTexts = state.WithdrawnTexts;
    switch (state.Found) {
    case TOwnBundleState::TFound::fnWaiting:
        look.Found = TOwnBundleLook::TFound::fnPresent;
        look.UploadedAt = state.UploadedAt;
        look.Refusal = state.Refusal;
        break;
    case TOwnBundleState::TFound::fnGone:
        look.Found = TOwnBundleLook::TFound::fnMissing;
        look.Withdrawn = std::any_of(state.Withdrawn.begin(), state.Withdrawn.end(),
                                     [&](const TSentBundle& sent) { return sent.KeyName == look.KeyName; });
        break;
    case TOwnBundleState::TFound::fnUnknown:
        break;
    }
    return look;
}

bool TDeliveryWatch::Observe(const TOwnBundleLook& look, TUtcTime now, bool purgeMayHaveRun) {
    switch (look.Found) {
    case TOwnBundleLook::TFound::fnPresent:
        FStatus = TDeliveryStatus();
        FStatus.State = TDeliveryStatus::TState::dsWaiting;
        FStatus.UploadedAt = look.UploadedAt;
        FStatus.Refusal = look.Refusal;
        FStatus.KeyName = look.KeyName;
        return false;
    case TOwnBundleLook::TFound::fnMissing: {
        if (FStatus.State != TDeliveryStatus::TState::dsWaiting) {
            return false;
        }
        if (look.KeyName != FStatus.KeyName) {
            // Looked for under a new name: the bundle may wait on under the old one.
            FStatus = TDeliveryStatus();
            return false;
        }
        const bool expired = FStatus.UploadedAt && IsBundleExpired(*FStatus.UploadedAt, now);
        FStatus.State = look.Withdrawn               ? TDeliveryStatus::TState::dsWithdrawn
                        : purgeMayHaveRun && expired ? TDeliveryStatus::TState::dsExpired
                                                     : TDeliveryStatus::TState::dsDelivered;
        FStatus.At = now;
        return FStatus.State == TDeliveryStatus::TState::dsDelivered;
    }
    case TOwnBundleLook::TFound::fnUnknown:
        break;
    }
    return false;
}

std::optional<std::string> TDeliveryWatch::TakeNewRefusal() {
    if (FStatus.State != TDeliveryStatus::TState::dsWaiting || !FStatus.Refusal ||
        FStatus.Refusal->BundleId == FToldRefusal) {
        return std::nullopt;
    }
    FToldRefusal = FStatus.Refusal->BundleId;
    return RefusalText(*FStatus.Refusal);
}

bool NotifyWhenDelivered() {
    return ReadUserValue(LaunchCountKey(), NotifyDeliveredValue) != "0";
}

bool SetNotifyWhenDelivered(bool on) {
    return UpdateUserValue(LaunchCountKey(), NotifyDeliveredValue, [on](const auto&) { return on ? "1" : "0"; });
}

std::string LocalClockText(TUtcTime time, TUtcTime now) {
    const std::tm local = LocalTime(time);
    const std::tm today = LocalTime(now);
    char text[80];
    if (local.tm_year == today.tm_year && local.tm_yday == today.tm_yday) {
        std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min);
    }
    return text;
}

std::string DeliveryStatusLine(const TDeliveryStatus& status, TUtcTime now) {
    switch (status.State) {
    case TDeliveryStatus::TState::dsNone:
        break;
    case TDeliveryStatus::TState::dsWaiting:
        if (status.Refusal) {
            return RefusalText(*status.Refusal);
        }
        if (!status.UploadedAt) {
            return TranslateKey("MsgEnAttente");
        }
        return FillText(TranslateKey("MsgEnAttenteDepuis"), {LocalClockText(*status.UploadedAt, now),
                                                             LocalClockText(BundleExpiresAt(*status.UploadedAt), now)});
    case TDeliveryStatus::TState::dsDelivered:
        return FillText(TranslateKey("MsgLivreA"), {LocalClockText(status.At, now)});
    case TDeliveryStatus::TState::dsExpired:
        return FillText(TranslateKey("MsgExpireA"), {LocalClockText(status.At, now)});
    case TDeliveryStatus::TState::dsWithdrawn:
        return FillText(TranslateKey("MsgRetireA"), {LocalClockText(status.At, now)});
    }
    return std::string();
}

} // namespace kestrow
