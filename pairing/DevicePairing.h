#pragma once

#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <functional>
#include <string>
#include <vector>

namespace kestrow {

// One registered computer.
struct TDeviceInfo {
    std::string ComputerName; // as read from the environment, not made safe
    std::string UserName;
    TUtcTime RegisteredAt = ZeroDateTime();
    bool operator==(const TDeviceInfo&) const = default;
};

using TDeviceList = std::vector<TDeviceInfo>;

// The user's choice of the entry to give up: 0 or 1, or -1 for none. The
// windows provide it; the core only calls it.
using TChooseDeviceToRemove = std::function<int(const TDeviceList& devices)>;

std::string ThisComputerName();
std::string ThisUserName();
std::string SanitizeKeyName(const std::string& name);
std::string ThisComputerKeyName();
// Throws std::runtime_error for a registry holding an element that is not an object.
std::string PeerComputerKeyName(const TStorageConfig& config);

// Throws std::runtime_error for an array element that is not an object.
TDeviceList DevicesFromJson(const std::string& text);
std::string DevicesToJson(const TDeviceList& devices);
int IndexOfDevice(const TDeviceList& devices, const std::string& computerName, const std::string& userName);

// Records this computer in devices.json. The chooser is asked only when two
// other computers already hold the places.
[[nodiscard]] bool RegisterThisComputer(const TStorageConfig& config, std::string& message,
                                        const TChooseDeviceToRemove& chooseDeviceToRemove);
// The same with the registration time given, so a caller (a test) controls
// the clock.
[[nodiscard]] bool RegisterThisComputer(const TStorageConfig& config, std::string& message,
                                        const TChooseDeviceToRemove& chooseDeviceToRemove, TUtcTime registeredAt);

} // namespace kestrow
