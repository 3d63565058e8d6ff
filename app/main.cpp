// The start-up sequence: every command-line argument is a path to send. When
// Kestrow already runs for this user, the paths go to it and this start ends.
// Otherwise, with no paths, the start-up services run; then the main window
// until it closes.
#include "app/BuildSettings.h"
#include "app/KestrowApplication.h"
#include "app/MainWindow.h"
#include "app/SingleInstance.h"
#include "i18n/Translations.h"
#include "services/StartupServices.h"
#include "services/UpdateServer.h"

#include <QIcon>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace kestrow;

    // Taken before Qt sees the command line, which has no options of its own:
    // a file named like a toolkit option is still a file to send.
    const std::vector<std::string> paths(argv + 1, argv + argc);

    int toolkitArgc = 1;
    TKestrowApplication app(toolkitArgc, argv);
    QApplication::setApplicationName("kestrow");
    QApplication::setApplicationDisplayName("Kestrow File transfert");
    QApplication::setDesktopFileName("kestrow");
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
    // event (returns at once, sends in the background).
    TStartupSettings services;
    services.Update = updateServer;
    services.Analytics = {build::AnalyticsBaseUrl, build::AnalyticsMeasurementId, std::string()};
    services.ApiSecret = build::AnalyticsApiSecret;
    RunStartupServices(paths, services);

    TfrmMain frmMain(paths, updateServer);
    QObject::connect(&instance, &TSingleInstance::PathsHandedOver, &frmMain, &TfrmMain::TakeHandedOverPaths);
    // A start from now on must not hand its paths to a program that ends.
    QObject::connect(&frmMain, &TfrmMain::FormClosed, &instance, &TSingleInstance::Stop);
    QObject::connect(
        &frmMain, &TfrmMain::FormClosed, &app, [] { QApplication::exit(0); }, Qt::QueuedConnection);
    frmMain.show();
    return QApplication::exec();
}
