// The start-up sequence: every command-line argument is a path to send (but
// --help, --version and the "--" before a path that begins with "-"). When
// Kestrow already runs for this user, the paths go to it and this start ends.
// Otherwise, with no paths, the start-up services run; then the main window
// until it closes.
#include "app/BuildSettings.h"
#include "app/KestrowApplication.h"
#include "app/MainWindow.h"
#include "app/ProgramArguments.h"
#include "app/SingleInstance.h"
#include "app/TerminationSignal.h"
#include "i18n/Translations.h"
#include "services/FileVersion.h"
#include "services/InterfaceLanguage.h"
#include "services/StartupServices.h"
#include "services/UpdateServer.h"

#include <QIcon>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace kestrow;

    // Taken before Qt sees the command line, and before a running Kestrow
    // could be handed "--help" as a path to send.
    // The language chosen last in the settings, else the locale's.
    SetCurrentLanguage(StartLanguage());
    const TProgramArguments arguments = ReadProgramArguments({argv + 1, argv + argc});
    switch (arguments.Action) {
    case TProgramArguments::TAction::paHelp:
        std::printf("%s\n", TranslateKey("MsgAppAide").c_str());
        return 0;
    case TProgramArguments::TAction::paVersion:
        std::printf("kestrow %s\n", FileVersionString(RunningProgramPath()).c_str());
        return 0;
    case TProgramArguments::TAction::paUsageError:
        std::fprintf(stderr, "kestrow: %s\n", arguments.Error.c_str());
        return 1;
    case TProgramArguments::TAction::paRun:
        break;
    }
    const std::vector<std::string>& paths = arguments.Paths;

    int toolkitArgc = 1;
    TKestrowApplication app(toolkitArgc, argv);
    QApplication::setApplicationName("kestrow");
    QApplication::setApplicationDisplayName("Kestrow File transfert");
    QApplication::setDesktopFileName(KESTROW_APP_ID);
    QApplication::setWindowIcon(QIcon(":/icons/kestrow.svg"));
    // The main window may be hidden to the tray while a dialog closes: only
    // the main window's own closing ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    // Before anything else talks to the outside: a second start only hands
    // over its paths.
    TSingleInstance instance;
    switch (instance.Start(paths)) {
    case TSingleInstance::TRole::irHandedOver:
        return 0;
    case TSingleInstance::TRole::irNoAnswer:
        std::fprintf(stderr, "%s\n", TranslateKey("MsgInstanceMuette").c_str());
        return 1;
    case TSingleInstance::TRole::irFirst:
        break;
    }

    const TUpdateServer updateServer{build::UpdateHost, build::UpdatePublicKey, std::string()};

    // Start-up services of an ordinary start only, in this order: the update
    // check (may install a newer release and end the program), then the usage
    // event (returns at once, sends in the background; its report is kept,
    // and so waited for, until the window is gone).
    TStartupSettings services;
    services.Update = updateServer;
    services.Analytics = {build::AnalyticsBaseUrl, build::AnalyticsMeasurementId, std::string()};
    services.ApiSecret = build::AnalyticsApiSecret;
    const std::unique_ptr<TAppOpenReport> report = RunStartupServices(paths, services);

    TfrmMain frmMain(paths, updateServer);
    QObject::connect(&instance, &TSingleInstance::PathsHandedOver, &frmMain, &TfrmMain::TakeHandedOverPaths);
    // A start from now on must not hand its paths to a program that ends.
    QObject::connect(&frmMain, &TfrmMain::FormClosed, &instance, &TSingleInstance::Stop);
    QObject::connect(
        &frmMain, &TfrmMain::FormClosed, &app, [] { QApplication::exit(0); }, Qt::QueuedConnection);
    const TTerminationSignal termination([&frmMain] { frmMain.sbExitClick(); });
    frmMain.show();
    return QApplication::exec();
}
