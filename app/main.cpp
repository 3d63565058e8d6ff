// The start-up sequence: every command-line argument is a path to send; with
// none, the start-up services run, then the main window until it closes.
#include "app/BuildSettings.h"
#include "app/KestrowApplication.h"
#include "app/MainWindow.h"
#include "services/StartupServices.h"
#include "services/UpdateServer.h"

#include <QIcon>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace kestrow;

    // Taken before Qt sees the command line, which has no options of its own:
    // a file named like a toolkit option is still a file to send.
    const std::vector<std::string> paths(argv + 1, argv + argc);

    const TUpdateServer updateServer{build::UpdateHost, build::UpdatePublicKey, std::string()};

    // Start-up services of an ordinary start only, in this order: the update
    // check (may install a newer release and end the program), then the usage
    // event (returns at once, sends in the background).
    TStartupSettings services;
    services.Update = updateServer;
    services.Analytics = {build::AnalyticsBaseUrl, build::AnalyticsMeasurementId, std::string()};
    services.ApiSecret = build::AnalyticsApiSecret;
    RunStartupServices(paths, services);

    int toolkitArgc = 1;
    TKestrowApplication app(toolkitArgc, argv);
    QApplication::setApplicationName("kestrow");
    QApplication::setApplicationDisplayName("Kestrow File transfert");
    QApplication::setDesktopFileName("kestrow");
    QApplication::setWindowIcon(QIcon(":/icons/kestrow.svg"));
    // The main window may be hidden to the tray while a dialog closes: only
    // the main window's own closing ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    TfrmMain frmMain(paths, updateServer);
    QObject::connect(
        &frmMain, &TfrmMain::FormClosed, &app, [] { QApplication::exit(0); }, Qt::QueuedConnection);
    frmMain.show();
    return QApplication::exec();
}
