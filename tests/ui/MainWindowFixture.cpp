/*
 * Gives each main-window test a sandboxed user and a loopback bucket, and helpers that act on
 * both. SetUp first empties the test bucket and clears injected server faults and behaviour, so
 * nothing from an earlier test leaks in. It then sets the sandbox environment: this computer's
 * name, a private runtime folder, a session bus path inside the sandbox, and UTC as the time zone.
 * The other helpers write to the bucket through the test storage config, run work under the peer's
 * name, and build windows whose timer the test ticks by hand.
 */
#include "MainWindowFixture.h"

#include "bundle/Manifest.h"
#include "common/FileDigest.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"
#include "support/TransferTestSupport.h"

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <ctime>

namespace kestrow::test {

namespace fs = std::filesystem;

void TMainWindowFixture::SetUp() {
    EmptyTestBucket();
    ClearServerFaults();
    ClearServerBehaviour();
    FSandbox.SetEnv("COMPUTERNAME", std::string(ThisComputer));
    const fs::path runtime = FSandbox.Root() / "run";
    fs::create_directories(runtime);
    // Owner-only permissions (0700), the mode a runtime folder is expected to have; a looser mode
    // can make desktop libraries reject the folder.
    fs::permissions(runtime, fs::perms::owner_all);
    FSandbox.SetEnv("XDG_RUNTIME_DIR", runtime.string());
    FSandbox.SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (FSandbox.Root() / "no-bus").string());
    // tzset makes the C library reread TZ; without it, local-time conversions in this process keep
    // the zone they started with, and the shown times would not be in UTC.
    FSandbox.SetEnv("TZ", std::string("UTC"));
    tzset();
}

void TMainWindowFixture::SaveTestSettings() {
    SaveStorageConfig(TestS3Config());
}

void TMainWindowFixture::RegisterPeer() {
    // The device-list callback answers -1 to whatever list it is handed. Because the ASSERT sits
    // inside the lambda, a failure returns only from the lambda, and AsPeer still restores this
    // computer's name.
    AsPeer([] {
        std::string message;
        ASSERT_TRUE(RegisterThisComputer(TestS3Config(), message, [](const TDeviceList&) { return -1; })) << message;
    });
}

void TMainWindowFixture::PutText(const std::string& key, const std::string& text) {
    std::string error;
    ASSERT_TRUE(StoragePutText(TestS3Config(), key, text, error)) << error;
}

// Any failed read counts as absent, so an unreachable server also gives false.
bool TMainWindowFixture::ObjectExists(const std::string& key) {
    std::string text;
    return StorageGetText(TestS3Config(), key, text);
}

// Files go under the sandbox's files folder, and a name with slashes lands in a subfolder. For
// example, "peer/b.txt" becomes <root>/files/peer/b.txt.
fs::path TMainWindowFixture::WriteFile(const std::string& name, const std::string& bytes) {
    const fs::path path = FSandbox.Root() / "files" / name;
    WriteFileBytes(path, bytes);
    return path;
}

// The name is always set back to ThisComputer afterwards, not to whatever was there before, so
// calls to AsPeer do not nest.
void TMainWindowFixture::AsPeer(const std::function<void()>& work) {
    FSandbox.SetEnv("COMPUTERNAME", std::string(PeerComputer));
    work();
    FSandbox.SetEnv("COMPUTERNAME", std::string(ThisComputer));
}

void TMainWindowFixture::PutDamagedPeerBundle() {
    const fs::path archive = FSandbox.Root() / "damaged.zip";
    // Stored, so that a byte a third of the way in is the file's own.
    const fs::path source = WriteFile("a.txt", RandomBytes(4000, 10));
    std::string output;
    ASSERT_EQ(RunCommand("cd " + ShellQuote(source.parent_path().string()) + " && zip -q -0 " +
                             ShellQuote(archive.string()) + " a.txt",
                         output),
              0);
    // A stored zip opens with a local header of a few dozen bytes, then the 4000 data bytes.
    // Size/3 is about 1350, well inside a.txt's data, so XOR 0x55 changes a content byte and
    // leaves the zip's structure readable.
    std::string bytes = ReadFileBytes(archive);
    bytes[bytes.size() / 3] ^= 0x55;
    WriteFileBytes(archive, bytes);
    std::string error;
    ASSERT_TRUE(StoragePutFile(TestS3Config(), UploadObjectKey(PeerComputer), archive, error)) << error;
    // The digest is taken over the damaged bytes, so the manifest's Md5 matches the stored object
    // and only the zip's own check of the data can fail. Files is empty, and the archive is named
    // under the peer's upload key.
    PutText(ManifestObjectKey(PeerComputer), "{\"ObjectKey\":\"PEERBOX_upload.zip\",\"Md5\":\"" + Md5Hex(bytes) +
                                                 "\",\"UploadedAt\":\"2026-03-01T09:15:02.123Z\",\"Files\":[]}");
}

std::unique_ptr<TfrmMain> TMainWindowFixture::CreateWindow(std::vector<std::string> paths) {
    auto window = std::make_unique<TfrmMain>(std::move(paths), TUpdateServer());
    // The timer is stopped so that only the test's own TimerTimer calls advance the window's tick
    // count.
    window->findChild<QTimer*>("Timer")->stop();
    window->WaitForTransfers(); // the registration at creation
    return window;
}

void TMainWindowFixture::Poll(TfrmMain& window) {
    // The thirtieth tick is the one that polls for a received bundle. WaitForTransfers then lets
    // the poll, and any job it starts, finish before the caller checks the results.
    for (int tick = 0; tick < 30; ++tick) {
        window.TimerTimer();
    }
    window.WaitForTransfers();
}

QProcessEnvironment TMainWindowFixture::ProgramEnvironment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Offscreen lets the real program start without a display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    return environment;
}

void TMainWindowFixture::UseBus(const QDBusConnection& bus) {
    FDesktop.reset();
    FDesktop = std::make_unique<TDesktopStandIn>(bus);
}

} // namespace kestrow::test
