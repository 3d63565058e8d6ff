#pragma once

#include "common/UtcTime.h"
#include "storage/StorageConfig.h"

#include <functional>
#include <optional>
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

// The registry holds this many entries at most; a computer joins by being
// appended, and gives up no other's place unless the user chooses to.
inline constexpr size_t MaxRegisteredDevices = 16;

// Another computer of the registry that bundles can be sent to.
struct TTargetComputer {
    std::string ComputerName; // as registered
    std::string KeyName;      // its key name: where its bundles are found
    bool operator==(const TTargetComputer&) const = default;
};

// The user's choice of the entry to give up (its position), or -1 for none:
// offered when a computer joins a registry of two or more, and needed only
// when the registry is full. The
// windows provide it; the core only calls it.
using TChooseDeviceToRemove = std::function<int(const TDeviceList& devices)>;

// COMPUTERNAME when set, else the name kept in the settings, else the host
// name (HostComputerName).
std::string ThisComputerName();
// The host name, or "(unknown computer)".
std::string HostComputerName();
std::string ThisUserName();
std::string SanitizeKeyName(const std::string& name);
std::string ThisComputerKeyName();
// Throws std::runtime_error for a registry holding an element that is not an object.
std::string PeerComputerKeyName(const TStorageConfig& config);

// The same, telling a registry that cannot be read from one that names no
// other computer: true with the key name (empty text for none), false with
// the storage client's text, or with the words for a registry in which two
// entries of different computers share one key name (ambiguous: refused).
// Entries are told apart by key name, letter case aside, as their places in
// the bucket are: one whose key name is this computer's is this computer.
// Throws as PeerComputerKeyName does.
[[nodiscard]] bool ReadPeerComputerKeyName(const TStorageConfig& config, std::string& keyName, std::string& errorText);

// The same on a registry read already. The peer is the other computer of
// the registry's first two (told apart by key name): those two exchange
// bundles under the key names alone, as a program that knows nothing of
// addressed bundles does. A computer listed further down has no such peer;
// one not listed takes the first other computer, as that program would.
[[nodiscard]] bool PeerKeyNameIn(const TDeviceList& devices, std::string& keyName, std::string& errorText);

// The other computers of the registry, once each (by key name), in its order.
std::vector<TTargetComputer> OtherComputers(const TDeviceList& devices);
// The same read from the bucket; false with the storage client's text.
[[nodiscard]] bool ReadOtherComputers(const TStorageConfig& config, std::vector<TTargetComputer>& computers,
                                      std::string& errorText);
// The computer of that name or key name (letter case aside), if listed.
std::optional<TTargetComputer> FindTargetComputer(const std::vector<TTargetComputer>& computers,
                                                  const std::string& name);
// Whether this computer (its name and user) has an entry.
bool IsThisComputerListed(const TDeviceList& devices);
// Whether its entry is there as it is (the same letters of its name and
// user) and no other computer's name gives its key name: a registration
// would write nothing.
bool IsThisComputerListedAsItIs(const TDeviceList& devices);
// Keeps in the bucket's record whether the registry as read lists this
// computer as it is, so that a start knows it without asking; and reads it
// back.
void NoteRegistration(const TStorageConfig& config, const TDeviceList& devices);
bool RegisteredByRecord(const TStorageConfig& config);

// Registers this computer when the registry as read lacks it and has room
// for it: a registration that another computer's write dropped (on a server
// that ignores conditional writes) is made again at the next poll. Nothing
// is asked: a computer whose place the user gave to another stays out.
// False with the words when the registration failed.
[[nodiscard]] bool RegisterThisComputerIfRoom(const TStorageConfig& config, const TDeviceList& devices,
                                              std::string& errorText);

// The key name (letter case aside) that two entries of different computers
// share, or empty text when each computer has its own. One computer listed
// for two users is no such pair.
std::string SharedKeyName(const TDeviceList& devices);

// Whether two computer names (or key names) are one, compared as the
// registry compares them: ASCII letters without regard to their case.
bool SameComputerName(const std::string& a, const std::string& b);
// Whether a key name (of a bundle's sealed sender, say) is this computer's,
// letter case aside.
bool IsThisComputerKeyName(const std::string& keyName);

// Throws std::runtime_error for an array element that is not an object.
TDeviceList DevicesFromJson(const std::string& text);
std::string DevicesToJson(const TDeviceList& devices);
int IndexOfDevice(const TDeviceList& devices, const std::string& computerName, const std::string& userName);

// The registry's entries, in order; a missing or damaged devices.json reads
// as none. False with the storage client's text when it cannot be read.
// Throws as DevicesFromJson does.
[[nodiscard]] bool ReadRegisteredDevices(const TStorageConfig& config, TDeviceList& devices, std::string& errorText);

// Takes the entries of the computer of that name (compared as names are, for
// every user) out of devices.json, which is written back, or deleted when no
// entry is left. removed counts them; none is no failure and writes nothing.
// False with the storage client's text when the registry cannot be read or
// written.
[[nodiscard]] bool RemoveRegisteredDevice(const TStorageConfig& config, const std::string& computerName, int& removed,
                                          std::string& errorText);

// Records this computer in devices.json. The chooser is asked only when two
// other computers already hold the places. Refused, with the words, when
// another computer's name gives this computer's key name. The write is
// conditional on the registry as read (If-Match, or If-None-Match: * where
// there is none), read again and redone when another computer wrote it
// meanwhile, and read back: this computer is registered once it is listed.
// A computer listed already under the same names writes nothing: the
// registry is written only when something in it changes.
[[nodiscard]] bool RegisterThisComputer(const TStorageConfig& config, std::string& message,
                                        const TChooseDeviceToRemove& chooseDeviceToRemove);
// The same with the registration time given, so a caller (a test) controls
// the clock.
[[nodiscard]] bool RegisterThisComputer(const TStorageConfig& config, std::string& message,
                                        const TChooseDeviceToRemove& chooseDeviceToRemove, TUtcTime registeredAt);

} // namespace kestrow
