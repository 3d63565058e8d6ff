#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kestrow::test {

// The configuration of a private session bus that listens on one socket and
// starts nothing by itself: a keyring or notification server installed on
// the machine must not answer for the test's own.
std::string PrivateBusConfig(const std::filesystem::path& socket);

// A session of the test's own for the desktop's keyring: a private
// dbus-daemon --session on a socket in the folder, and on it, when asked, a
// real gnome-keyring-daemon (its secrets component) keeping its keyrings
// below the folder, unlocked by the test with a password, or left locked.
// DBUS_SESSION_BUS_ADDRESS names the bus while the object lives; everything
// it started ends with it.
class TSecretServiceSession {
public:
    explicit TSecretServiceSession(const std::filesystem::path& folder);
    ~TSecretServiceSession();
    TSecretServiceSession(const TSecretServiceSession&) = delete;
    TSecretServiceSession& operator=(const TSecretServiceSession&) = delete;

    bool BusStarted() const { return !FAddress.empty(); }
    const std::string& Address() const { return FAddress; }

    // Starts the keyring daemon: with `unlock`, its login keyring is made (or
    // opened) with the password and unlocked; without, an existing one stays
    // locked. Waits until it answers on the bus.
    bool StartKeyring(bool unlock, const std::string& password = "kestrow-test");
    // Ends the keyring daemon (the keyrings stay on disk).
    void StopKeyring();
    // Stops the keyring daemon where it stands: it keeps its name on the
    // bus and answers nothing, as one whose prompt shows nowhere.
    void FreezeKeyring();

private:
    std::filesystem::path FFolder;
    std::string FAddress;
    std::string FSavedAddress;
    bool FHadAddress = false;
    pid_t FBus = -1;
    pid_t FKeyring = -1;
};

} // namespace kestrow::test
