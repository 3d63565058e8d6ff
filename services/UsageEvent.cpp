/*
 * Decides whether the usage event may be sent, from the DO_NOT_TRACK variable and a per-user
 * "Enabled" value in the user store.
 */
#include "services/UsageEvent.h"

#include "services/UserRegistry.h"

#include <cstdlib>
#include <string>

namespace kestrow {

namespace {
constexpr const char* AnalyticsKey = "Software\\Vantrel\\Analytics";
constexpr const char* EnabledValue = "Enabled";
} // namespace

bool DoNotTrackAsked() {
    const char* value = std::getenv("DO_NOT_TRACK");
    // Unset, empty or "0" does not ask.
    return value && *value && std::string(value) != "0";
}

bool UsageEventSetting() {
    try {
        // A missing value compares unequal to "0", so the setting starts on; a store that throws
        // also counts as on.
        return ReadUserValue(AnalyticsKey, EnabledValue) != "0";
    } catch (const std::exception&) {
        return true;
    }
}

bool SetUsageEventSetting(bool on) {
    try {
        // The current value is ignored and overwritten.
        return UpdateUserValue(AnalyticsKey, EnabledValue,
                               [on](const std::optional<std::string>&) { return std::string(on ? "1" : "0"); });
    } catch (const std::exception&) {
        return false;
    }
}

bool UsageEventWanted() {
    return !DoNotTrackAsked() && UsageEventSetting();
}

} // namespace kestrow
