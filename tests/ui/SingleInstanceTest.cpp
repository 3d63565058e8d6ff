// One Kestrow per user and session: a later start hands its paths to the
// running one, here a window of this test process, and ends.
#include "app/SingleInstance.h"
#include "MainWindowFixture.h"
#include "bundle/Manifest.h"
#include "storage/StorageClient.h"

#include <QProcess>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;
using test::ThisComputer;

class SecondStart : public test::TMainWindowFixture {
protected:
    // Starts the real program with the arguments in the folder, and turns
    // this process's events until it ends; its exit code, or -1. Its outputs
    // go to `output` when given.
    int RunProgram(const QStringList& arguments, const fs::path& folder, QString* output = nullptr) {
        QProcess program;
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.setProcessEnvironment(ProgramEnvironment());
        program.setWorkingDirectory(QString::fromStdString(folder.string()));
        program.start(KESTROW_PROGRAM_FILE, arguments);
        if (!program.waitForStarted(10000)) {
            return -1;
        }
        if (!test::TurnEventsUntil([&] { return program.state() == QProcess::NotRunning; })) {
            program.kill();
            program.waitForFinished();
            return -1;
        }
        if (output) {
            *output = QString::fromUtf8(program.readAll());
        }
        return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    }
};

TEST_F(SecondStart, HandsItsPathsToTheRunningWindowAndEnds) {
    SaveTestSettings();
    TSingleInstance instance;
    ASSERT_EQ(instance.Start({}), TSingleInstance::TRole::irFirst);
    auto window = CreateWindow();
    QObject::connect(&instance, &TSingleInstance::PathsHandedOver, window.get(), &TfrmMain::TakeHandedOverPaths);
    const fs::path one = WriteFile("sub/one.txt", "1");
    const fs::path two = WriteFile("two.txt", "2");

    // Relative to the second start's own working folder.
    EXPECT_EQ(RunProgram({"./sub/one.txt", "two.txt"}, two.parent_path()), 0);
    window->WaitForTransfers();
    std::string manifest;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), ManifestObjectKey(ThisComputer), manifest));
    EXPECT_EQ(ReadManifest(manifest).Paths, (std::vector<std::string>{one.string(), two.string()}));
    EXPECT_TRUE(FDesktop->Messages.empty());
}

TEST_F(SecondStart, WithoutPathsBringsTheWindowForward) {
    TSingleInstance instance;
    ASSERT_EQ(instance.Start({}), TSingleInstance::TRole::irFirst);
    test::TTrayWindow window({}, TUpdateServer());
    QObject::connect(&instance, &TSingleInstance::PathsHandedOver, &window, &TfrmMain::TakeHandedOverPaths);
    window.show();
    window.sbHideClick();
    ASSERT_FALSE(window.isVisible());

    EXPECT_EQ(RunProgram({}, FSandbox.Root()), 0);
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.IsHiddenByHideCommand());
}

TEST_F(SecondStart, AnswersHelpAndVersionItselfAndHandsOverPathsAfterTheDashes) {
    TSingleInstance instance;
    ASSERT_EQ(instance.Start({}), TSingleInstance::TRole::irFirst);
    std::vector<std::vector<std::string>> handedOver;
    QObject::connect(&instance, &TSingleInstance::PathsHandedOver,
                     [&](const std::vector<std::string>& paths) { handedOver.push_back(paths); });
    const fs::path folder = FSandbox.Root();

    struct TCase {
        QStringList Arguments;
        int Code;
        QString OutputStart;
    };
    const TCase cases[] = {
        {{"--version"}, 0, "kestrow 1.0.0.0\n"},
        {{"-V"}, 0, "kestrow 1.0.0.0\n"},
        {{"--help"}, 0, "Usage: kestrow [--] [PATH...]\n"},
        {{"report.pdf", "-h"}, 0, "Usage: kestrow"},
        {{"-x"}, 1, "kestrow: Unknown option: -x. To send a file whose name begins with -, put -- before it"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Arguments.join(' ').toStdString());
        QString output;
        EXPECT_EQ(RunProgram(c.Arguments, folder, &output), c.Code);
        EXPECT_TRUE(output.startsWith(c.OutputStart)) << output.toStdString();
    }
    test::SpinEvents(50);
    EXPECT_TRUE(handedOver.empty()) << handedOver.size();

    EXPECT_EQ(RunProgram({"--", "-dash.txt", "--help"}, folder), 0);
    ASSERT_TRUE(test::TurnEventsUntil([&] { return !handedOver.empty(); }));
    EXPECT_EQ(handedOver.front(),
              (std::vector<std::string>{(folder / "-dash.txt").string(), (folder / "--help").string()}));
}

// A session that ends sends SIGTERM: the program ends as by its Exit command,
// and a later start finds no Kestrow left to hand its paths to.
TEST_F(SecondStart, EndsAsByItsExitCommandOnSigterm) {
    QProcess first;
    first.setProcessEnvironment(ProgramEnvironment());
    first.start(KESTROW_PROGRAM_FILE, QStringList());
    ASSERT_TRUE(first.waitForStarted(10000));
    const fs::path socket = TSingleInstance::Folder() / "kestrow-desktop.socket";
    ASSERT_TRUE(test::TurnEventsUntil([&] { return fs::exists(socket); }));
    // A second start is answered only once the first runs its window's events.
    ASSERT_EQ(RunProgram({}, FSandbox.Root()), 0);
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(10000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);

    TSingleInstance instance;
    EXPECT_EQ(instance.Start({}), TSingleInstance::TRole::irFirst);
}

// The socket lives in the runtime folder only when that folder is private.
TEST_F(SecondStart, TheSocketFolderIsPrivate) {
    const fs::path runtime = FSandbox.Root() / "run";
    EXPECT_EQ(TSingleInstance::Folder(), runtime);
    fs::permissions(runtime, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    EXPECT_EQ(TSingleInstance::Folder(), FSandbox.Root() / "cache" / "Vantrel" / "tmp");
}

TEST(InstanceMessage, PathsMadeAbsoluteAndCarriedWhole) {
    EXPECT_EQ(AbsolutePaths({"a.txt", "./b/../c", "/abs/d", "", "x/./y/"}, "/home/ann/work"),
              (std::vector<std::string>{"/home/ann/work/a.txt", "/home/ann/work/b/../c", "/abs/d", "",
                                        "/home/ann/work/x/y"}));

    // Names are bytes: any of them, in any number, arrive as sent.
    const std::vector<std::string> paths = {"/a/caf\xC3\xA9", std::string("/b/\x01\xFF new\nline", 16), ""};
    const QByteArray message = PathsMessage(paths);
    bool malformed = true;
    EXPECT_EQ(ReadPathsMessage(message, malformed), paths);
    EXPECT_FALSE(malformed);
    for (qsizetype cut = 0; cut < message.size(); ++cut) {
        EXPECT_FALSE(ReadPathsMessage(message.left(cut), malformed)) << cut;
        EXPECT_FALSE(malformed) << "an incomplete message waits for more, at " << cut;
    }
    const QByteArray wrong[] = {QByteArray("GET / HTTP/1.1\r\n"), message + "x",
                                QByteArray("KESTROW-PATHS/1\n\xFF\xFF\xFF\xFF", 20)};
    for (const QByteArray& bytes : wrong) {
        EXPECT_FALSE(ReadPathsMessage(bytes, malformed));
        EXPECT_TRUE(malformed) << bytes.toStdString();
    }
}

} // namespace
} // namespace kestrow
