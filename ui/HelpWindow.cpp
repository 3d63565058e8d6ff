/*
 * Shows a modal help window: a text browser above a Close button, loading a local HTML page picked
 * by the current language. ShowHelpWindowFrom builds the page's path and returns without showing
 * anything when that file is missing. Otherwise, it sets FHelpFile, with an optional anchor, and
 * runs the dialog. showEvent then loads FHelpFile, so FHelpFile must be set before the window is
 * shown. ShowHelpWindow takes the help folder from the program's data folder.
 */
#include "ui/HelpWindow.h"

#include "i18n/Translations.h"
#include "services/DataFolder.h"
#include "services/FileVersion.h"
#include "ui/Mnemonics.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace kestrow {

TfrmHelp::TfrmHelp(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmHelp"));
    setFont(QFont(QStringLiteral("Segoe UI"), 9));
    setWindowTitle(QString::fromStdString(TranslateKey("frmHelp.Caption")));
    resize(624, 441);

    auto* pnlClient = new QWidget(this);
    pnlClient->setObjectName(QStringLiteral("pnlClient"));
    auto* clientLayout = new QVBoxLayout(pnlClient);
    clientLayout->setContentsMargins(4, 4, 4, 4);
    EdgeBrowser = new QTextBrowser(pnlClient);
    EdgeBrowser->setObjectName(QStringLiteral("EdgeBrowser"));
    // Links to the web leave the help window for the user's browser.
    EdgeBrowser->setOpenExternalLinks(true);
    clientLayout->addWidget(EdgeBrowser);

    auto* pnlBottom = new QWidget(this);
    pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
    // The expanding Close button fills this strip apart from its 4-pixel margins, leaving it 33
    // pixels high.
    pnlBottom->setFixedHeight(41);
    auto* bottomLayout = new QVBoxLayout(pnlBottom);
    bottomLayout->setContentsMargins(4, 4, 4, 4);
    auto* bbtClose = new QPushButton(QIcon(QStringLiteral(":/icons/close.svg")),
                                     QString::fromStdString(TranslateKey("bbtClose.Caption")), pnlBottom);
    bbtClose->setObjectName(QStringLiteral("bbtClose"));
    bbtClose->setIconSize(QSize(24, 24));
    bbtClose->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    bottomLayout->addWidget(bbtClose);
    connect(bbtClose, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnlClient, 1);
    layout->addWidget(pnlBottom);
    AssignMnemonics(this);
}

void TfrmHelp::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Loading only when the address differs keeps a repeated show from loading the page again.
    if (EdgeBrowser->source() != FHelpFile) {
        EdgeBrowser->setSource(FHelpFile);
    }
}

QString HelpFilePath(const QString& helpFolder) {
    const QString fileName =
        CurrentLanguage() == TLanguage::lgFrench ? QStringLiteral("Help_FR.html") : QStringLiteral("Help_EN.html");
    return QDir(helpFolder).filePath(fileName);
}

void ShowHelpWindowFrom(const QString& helpFolder, QWidget* parent, const QString& section) {
    TfrmHelp window(parent);
    const QString path = HelpFilePath(helpFolder);
    // No page in this language: nothing opens, and the other language's page
    // is not offered instead.
    if (!QFileInfo(path).isFile()) {
        return;
    }
    // The absolute path turns a relative help folder into a complete file URL.
    window.FHelpFile = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    if (!section.isEmpty()) {
        // A section such as "install" becomes the fragment "#install", which the browser goes to.
        window.FHelpFile.setFragment(section);
    }
    window.exec();
}

void ShowHelpWindow(QWidget* parent, const QString& section) {
    // The help folder is the "help" data folder that belongs to the running program's path.
    ShowHelpWindowFrom(QString::fromStdString(ProgramDataFolder(RunningProgramPath(), "help").string()), parent,
                       section);
}

} // namespace kestrow
