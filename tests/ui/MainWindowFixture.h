#pragma once

#include "DesktopStandIn.h"
#include "ModalDriver.h"
#include "app/MainWindow.h"
#include "support/TestSupport.h"

#include <QProcessEnvironment>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kestrow::test {

inline const char* const ThisComputer = "HEREBOX";
inline const char* const PeerComputer = "PEERBOX";

// A sandboxed user whose settings reach the loopback bucket, on a computer
// named HEREBOX, in a session of its own (runtime folder, no bus, clock in
// UTC); the desktop is a stand-in that records what it is asked.
class TMainWindowFixture : public ::testing::Test {
protected:
    void SetUp() override;

    void SaveTestSettings();
    // Registers the peer computer in the bucket, as if it had started first.
    void RegisterPeer();
    void PutText(const std::string& key, const std::string& text);
    bool ObjectExists(const std::string& key);
    std::filesystem::path WriteFile(const std::string& name, const std::string& bytes);
    // Runs `work` as the peer computer would (its name in COMPUTERNAME).
    void AsPeer(const std::function<void()>& work);
    // A bundle of the peer whose digest is right and whose data is not.
    void PutDamagedPeerBundle();

    // The main window of an ordinary start, its timer stopped: tests tick it.
    std::unique_ptr<TfrmMain> CreateWindow(std::vector<std::string> paths = {});
    // Thirty ticks, a receive poll and a look at this computer's bundle.
    static void Poll(TfrmMain& window);
    // The program's environment for a start of the real program: this sandbox,
    // offscreen.
    QProcessEnvironment ProgramEnvironment() const;
    // Notifications and the file manager go to this bus from now on.
    void UseBus(const QDBusConnection& bus);

    std::filesystem::path Downloads() const { return FSandbox.Root() / "home" / "Downloads"; }

    TSandbox FSandbox;
    std::unique_ptr<TDesktopStandIn> FDesktop = std::make_unique<TDesktopStandIn>();
};

// A main window on a desktop that has a notification area.
class TTrayWindow : public TfrmMain {
public:
    using TfrmMain::TfrmMain;

protected:
    bool TrayAvailable() const override { return true; }
};

} // namespace kestrow::test
