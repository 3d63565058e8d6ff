/*
 * Builds and runs a fixed-size About dialog and the helpers it uses. The constructor places
 * widgets at fixed coordinates, then FormCreate fills them. It downloads the news INF named after
 * the running program into a temporary file and parses it into the news text, a setup file name
 * and a version. The "new version" link is shown only when that version is greater. FitLabel wraps
 * long lines and pushes the widgets beneath down, growing the box. Clicks on link labels reach the
 * dialog through its event filter and, like the two download menu items, are told apart by a "tag"
 * property; a chosen file is saved to the user's Downloads folder.
 */
#include "ui/About102.h"

#include "i18n/Translations.h"

#include "common/FileBytes.h"
#include "common/FileNames.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "common/UrlDownload.h"
#include "i18n/Translations.h"
#include "services/DonationPrompt.h"
#include "services/FileVersion.h"
#include "services/OsDescription.h"
#include "services/ShellKnownPath.h"
#include "services/UpdateInf.h"
#include "ui/Desktop.h"
#include "ui/Mnemonics.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QStyle>
#include <QtGlobal>

#include <stdexcept>
#include <unistd.h>

namespace kestrow {

namespace {

// The right edge shared by right-aligned labels and wrapped text: the dialog is 484 wide and the
// news box spans 8 to 8 + 468 = 476, leaving an 8-pixel margin on each side.
constexpr int kRightEdge = 476;
constexpr const char* kDownloadFailed = "Unable to download the new version";

// A decimal integer as the news version takes it, or 0.
quint16 NewsComponent(const QString& piece) {
    // toInt fails on empty or non-decimal text, giving 0; a value that fits an int keeps only its
    // low 16 bits, so "70000" gives 70000 & 0xFFFF = 4464 and "-1" gives 65535.
    bool ok = false;
    const int value = piece.toInt(&ok, 10);
    return ok ? static_cast<quint16>(static_cast<unsigned>(value) & 0xFFFFu) : 0;
}

// The news file's text as UTF-8: a UTF-16 byte-order mark decides its
// encoding; without one it is read as UTF-8, the system's own encoding.
std::string NewsFileText(const std::string& bytes) {
    // Only the first two bytes are looked at, and they are skipped before decoding so the mark
    // does not reach the text; without a UTF-16 mark the bytes are returned unchanged, any UTF-8
    // mark included.
    const bool little = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
    const bool big = bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF';
    if (!little && !big) {
        return bytes;
    }
    QStringDecoder decode(little ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
    const QString text = decode(QByteArrayView(bytes.data() + 2, static_cast<qsizetype>(bytes.size() - 2)));
    return text.toStdString();
}

// The name part alone, without its folder; the news and cabinet names are derived from it.
QString ProgramFileName() {
    return QString::fromStdString(RunningProgramPath().filename().string());
}

// Only the first space-separated word of the compiler's __VERSION__ string is kept; the running Qt
// is appended only when its version text differs from the one the headers gave.
QString BuildInfoLine() {
    const QString compiled = QStringLiteral("Built with GCC %1 and Qt %2")
                                 .arg(QStringLiteral(__VERSION__).section(' ', 0, 0), QStringLiteral(QT_VERSION_STR));
    // The run-time library may be newer than the one the program was built with.
    if (QLatin1String(qVersion()) == QLatin1String(QT_VERSION_STR)) {
        return compiled;
    }
    return compiled + QStringLiteral(", running on Qt %1").arg(QLatin1String(qVersion()));
}

// adjustSize first so the width is the text's own; the label then ends exactly at kRightEdge, so a
// 120-wide label goes to x = 356.
void PlaceRightAligned(QLabel* label, int top) {
    label->adjustSize();
    label->move(kRightEdge - label->width(), top);
}

} // namespace

// Drawn at the screen's own pixel density, so that at a scale factor of 2 it
// is as sharp as at 1.
QPixmap DonateButtonPicture(qreal pixelRatio) {
    // The picture is 74 by 21 logical pixels; its buffer is that size times pixelRatio (148 by 42
    // at ratio 2), and setDevicePixelRatio lets painting and layout keep using the logical size.
    QPixmap picture(QSize(74, 21) * pixelRatio);
    picture.setDevicePixelRatio(pixelRatio);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0xFF, 0xC4, 0x39));
    painter.setPen(QColor(0xE0, 0xA0, 0x20));
    // Offset by half a pixel so the one-pixel outline falls on whole pixels; 73 by 20 keeps the
    // outline inside the 74 by 21 picture.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 73, 20), 9, 9);
    QFont font("Tahoma", 8);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(0x25, 0x3B, 0x80));
    painter.drawText(QRectF(0, 0, 74, 21), Qt::AlignCenter, "Donate");
    return picture;
}

TNewsVersion ParseNewsVersion(const QString& text) {
    TNewsVersion version{0, 0, 0, 0};
    QString rest = text;
    for (int i = 0; i < 3; ++i) {
        const qsizetype dot = rest.indexOf('.');
        if (dot >= 0) {
            version[static_cast<size_t>(i)] = NewsComponent(rest.left(dot));
            rest.remove(0, dot + 1);
        }
    }
    version[3] = NewsComponent(rest);
    return version;
}

QString DecodeNewsLineBreaks(const QString& text) {
    QString out = text;
    // Case-insensitive, so backslash-n and backslash-N both become one line feed; any other
    // backslash stays as it is.
    out.replace(QStringLiteral("\\n"), QStringLiteral("\n"), Qt::CaseInsensitive);
    return out;
}

// Example: "Tool_Debug.exe" becomes "Tool_Debug.INF", then "Tool.INF", so a debug build fetches
// the same news file as the plain one.
QString NewsInfName(const QString& programFileName) {
    QString name = QString::fromStdString(ReplaceExtension(programFileName.toStdString(), ".INF"));
    name.remove(QStringLiteral("_debug"), Qt::CaseInsensitive);
    return name;
}

// Unlike NewsInfName, any "_debug" in the name is kept.
QString CabinetFileName(const QString& programFileName) {
    return QString::fromStdString(ReplaceExtension(programFileName.toStdString(), ".CAB"));
}

// Neither FormCreate nor LoadUpdateNews catches the exception, so it leaves the constructor.
QString AppVersionString() {
    const std::string version = FileVersionString(RunningProgramPath());
    if (version.empty()) {
        throw std::runtime_error("The program file carries no version information");
    }
    return QString::fromStdString(version);
}

// Only places widgets at fixed coordinates on a 484 by 333 white box and connects them;
// FormCreate, called last, gives them their contents and may change the box's height.
TfrmAbout102::TfrmAbout102(const TUpdateServer& server, QWidget* parent) : QDialog(parent), FServer(server) {
    setObjectName("frmAbout102");
    setWindowTitle("About");
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFixedSize(484, 333);
    setFont(QFont("Tahoma", 8));
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);

    // Each label is a child of the dialog, which deletes it with itself.
    auto makeLabel = [this](const char* name, const QString& text, int left, int top) {
        auto* label = new QLabel(this);
        label->setObjectName(name);
        // Texts read from the system or a server are shown as written.
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
        label->move(left, top);
        return label;
    };
    // The link look is only the pointing cursor and the palette's highlight color as text; the
    // click itself arrives through eventFilter.
    auto makeLink = [](QLabel* label) {
        label->setCursor(Qt::PointingHandCursor);
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, p.color(QPalette::Highlight));
        label->setPalette(p);
    };

    // Kept in the layout but hidden by FormCreate, which moves the title and version to its x.
    imgBug = makeLabel("imgBug", QString(), 8, 8);
    imgBug->resize(47, 47);
    imgBug->setToolTip("Version debug !!!");
    lblApplicationTitle = makeLabel("lblApplicationTitle", QString(), 64, 8);
    QFont titleFont = font();
    titleFont.setPointSize(16);
    lblApplicationTitle->setFont(titleFont);
    lblVersion = makeLabel("lblVersion", QString(), 64, 36);
    QFont versionFont = font();
    versionFont.setPointSize(12);
    lblVersion->setFont(versionFont);
    lblVersionHistory = makeLabel("lblVersionHistory", "Version History", 8, 61);
    // Created at x 0 only to be measured; PlaceRightAligned then moves it to end at kRightEdge.
    lblNewVersion = makeLabel("lblNewVersion", "New version available", 0, 61);
    makeLink(lblNewVersion);
    PlaceRightAligned(lblNewVersion, 61);
    // QLabel has no click signal, so releases on this label, lblWebSite and imgDonate are caught
    // by eventFilter.
    lblNewVersion->installEventFilter(this);

    memNews = new QPlainTextEdit(this);
    memNews->setObjectName("memNews");
    memNews->setGeometry(8, 80, 468, 160);
    memNews->setReadOnly(true);
    memNews->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    lblAnalytics = makeLabel("lblAnalytics", "This program sends anonymous usage statistics (see E.U.L.A.)", 8, 248);
    lblWindowsVersion = makeLabel("lblWindowsVersion", QString(), 8, 267);
    lblWindowsVersion->setWordWrap(true);
    // Sized to one line before FitLabel, so FitLabel measures its growth from one line.
    lblWindowsVersion->resize(kRightEdge - lblWindowsVersion->x(), lblWindowsVersion->fontMetrics().height());
    lblBuildInfo = makeLabel("lblBuildInfo", QString(), 8, 286);

    // Only the host part of the server's base URL is shown; its tag 1 makes a left click open the
    // wiki start page in WebLinkClick.
    lblWebSite = makeLabel("lblWebSite", QUrl(QString::fromStdString(FServer.BaseUrl)).host(), 0, 283);
    lblWebSite->setProperty("tag", 1);
    QFont underlined = font();
    underlined.setUnderline(true);
    lblWebSite->setFont(underlined);
    makeLink(lblWebSite);
    PlaceRightAligned(lblWebSite, 283);
    lblWebSite->installEventFilter(this);

    // Tag 2 in WebLinkClick opens the donation page.
    imgDonate = makeLabel("imgDonate", QString(), 205, 302);
    imgDonate->setProperty("tag", 2);
    imgDonate->resize(74, 21);
    imgDonate->setPixmap(DonateButtonPicture(devicePixelRatioF()));
    imgDonate->setCursor(Qt::PointingHandCursor);
    imgDonate->installEventFilter(this);

    bbtEula = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogInfoView), "E.U.L.A.", this);
    bbtEula->setObjectName("bbtEula");
    // The button calls WebLinkClick(3) directly, so its tag property is not read on this path.
    bbtEula->setProperty("tag", 3);
    bbtEula->setGeometry(8, 302, 90, 25);
    connect(bbtEula, &QPushButton::clicked, this, [this] { WebLinkClick(3); });

    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton), "&Close", this);
    BitBtn1->setObjectName("BitBtn1");
    BitBtn1->setGeometry(386, 302, 90, 25);
    // Closes without setting an accept or reject result.
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::close);

    pmNewVersion = new QMenu(this);
    pmNewVersion->setObjectName("pmNewVersion");
    // The menu items' tags choose the file in menNewVersionClick: 1 the setup program named by the
    // news, 2 the cabinet named after the program.
    menSetup = pmNewVersion->addAction("Installation program");
    menSetup->setObjectName("menSetup");
    menSetup->setProperty("tag", 1);
    menCAB = pmNewVersion->addAction("Executable only");
    menCAB->setObjectName("menCAB");
    menCAB->setProperty("tag", 2);
    connect(menSetup, &QAction::triggered, this, &TfrmAbout102::menNewVersionClick);
    connect(menCAB, &QAction::triggered, this, &TfrmAbout102::menNewVersionClick);
    // Called once all captions exist, so mnemonics are chosen over the full set.
    AssignMnemonics(this);

    FormCreate();
}

// LoadUpdateNews must run before the link's visibility, the news text and the installer item's
// state are taken from its results; lblAnalytics is fitted before the system line, so that line's
// own fitting starts from its already-moved place.
void TfrmAbout102::FormCreate() {
    imgBug->hide();
    lblApplicationTitle->move(imgBug->x(), lblApplicationTitle->y());
    lblVersion->move(imgBug->x(), lblVersion->y());
    lblApplicationTitle->setText(QApplication::applicationDisplayName());
    lblApplicationTitle->adjustSize();
    lblVersion->setText("Version " + AppVersionString());
    lblVersion->adjustSize();
    LoadUpdateNews();
    lblNewVersion->setVisible(FNewVersionAvalaible);
    memNews->setPlainText(FNews);
    // The statistics' sentence, then how to turn them off.
    lblAnalytics->setText(lblAnalytics->text() + "\n" +
                          QString::fromStdString(TranslateKey("MsgStatistiquesDesactiver")));
    // Back to one line height so FitLabel's growth counts only the lines beyond the first.
    lblAnalytics->resize(lblAnalytics->width(), lblAnalytics->fontMetrics().height());
    FitLabel(lblAnalytics);
    ShowSystemLine(QString::fromStdString(OsDescription()));
    lblBuildInfo->setText(BuildInfoLine());
    lblBuildInfo->adjustSize();
    // The installer item needs a setup name from the news; without a fetched INF it stays empty
    // and the item disabled.
    menSetup->setEnabled(!FExeSetup.isEmpty());
}

void TfrmAbout102::ShowSystemLine(const QString& text) {
    lblWindowsVersion->setText(text);
    lblWindowsVersion->setToolTip(text);
    FitLabel(lblWindowsVersion);
}

// Width runs from the label's x to kRightEdge and the height is at least one line. grown is the
// new height minus the old and may be negative, in which case the widgets beneath move up and the
// box shrinks. Example: a 13-pixel label that wraps to 26 gives grown 13, so each direct child
// whose top is below the label's moves down 13 and the fixed height goes from 333 to 346.
void TfrmAbout102::FitLabel(QLabel* label) {
    label->setWordWrap(true);
    const int width = kRightEdge - label->x();
    const int height = std::max(label->fontMetrics().height(), label->heightForWidth(width));
    const int grown = height - label->height();
    // What stands beneath moves down, and the box grows, rather than the text being cut.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Widgets beside the label at the same top, or above it, stay where they are.
        if (child != label && !child->isWindow() && child->y() > label->y()) {
            child->move(child->x(), child->y() + grown);
        }
    }
    label->resize(width, height);
    setFixedSize(this->width(), this->height() + grown);
}

// Joined by plain concatenation, so BaseUrl has to end with a slash for "files/" to be a path
// segment.
QUrl TfrmAbout102::DownloadFolderUrl(const QString& fileName) const {
    return QUrl(QString::fromStdString(FServer.BaseUrl) + "files/" + fileName);
}

// The flag starts false and only a fetched INF can set it; without one FNews keeps its earlier
// text and no new version is offered.
void TfrmAbout102::LoadUpdateNews() {
    FNewVersionAvalaible = false;
    const QString infUrl = DownloadFolderUrl(NewsInfName(ProgramFileName())).toString();
    std::string bytes;
    bool fetched = false;
    try {
        // mkstemps keeps the last 4 characters (".tmp"), replaces the six X's and creates the
        // file; the descriptor is closed at once because FetchUrlToFile is given only the path.
        std::string pattern = (UserTempFolder() / "XXXXXX.tmp").string();
        const int fd = ::mkstemps(pattern.data(), 4);
        if (fd >= 0) {
            ::close(fd);
            // The guard exists only once the file does and is scoped to this block, so the bytes
            // are read into memory before the block ends.
            TTempFileGuard guard(pattern);
            TDownloadSettings settings;
            settings.CaFile = FServer.CaFile;
            // The INF has its own time and size limits, separate from those of a release download.
            settings.TotalTimeoutMs = FServer.Limits.InfTimeoutMs;
            settings.MaxBytes = FServer.Limits.MaxInfBytes;
            if (FetchUrlToFile(infUrl.toStdString(), pattern, settings)) {
                (void)ReadWholeFile(pattern, bytes);
                fetched = true;
            }
        }
    } catch (const std::exception&) {
        // No temporary folder: the box opens without news, like without network.
        fetched = false;
    }
    if (fetched) {
        // Descr becomes the news, RunBefore the setup name behind the installer item, and
        // NewVersion is compared with the running version; std::array compares element by element,
        // so {1,2,0,0} is greater than {1,1,9,9}.
        const TUpdateInf inf = ParseUpdateInf(NewsFileText(bytes), std::string());
        FNews = QString::fromStdString(inf.Descr);
        FExeSetup = QString::fromStdString(inf.RunBefore);
        const TNewsVersion current = ParseNewsVersion(AppVersionString());
        const TNewsVersion candidate = ParseNewsVersion(QString::fromStdString(inf.NewVersion));
        FNewVersionAvalaible = candidate > current;
    }
    // Applied even without a download, on whatever FNews holds.
    FNews = DecodeNewsLineBreaks(FNews);
}

// Only button releases are handled: the new-version label reacts to left and right buttons, the
// site and donate labels to the left one only; returning true keeps the label from handling the
// release itself.
bool TfrmAbout102::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (watched == lblNewVersion && (mouse->button() == Qt::LeftButton || mouse->button() == Qt::RightButton)) {
            lblNewVersionClick();
            return true;
        }
        if ((watched == lblWebSite || watched == imgDonate) && mouse->button() == Qt::LeftButton) {
            WebLinkClick(watched->property("tag").toInt());
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmAbout102::lblNewVersionClick() {
    // Opens the menu just below the label's bottom-left corner, mapped to screen coordinates.
    pmNewVersion->popup(lblNewVersion->mapToGlobal(QPoint(0, lblNewVersion->height())));
}

void TfrmAbout102::menNewVersionClick() {
    // The tag comes from the QAction that emitted triggered; a direct call has no sender, gets tag
    // 0 and returns.
    const int tag = sender() ? sender()->property("tag").toInt() : 0;
    QString fileName;
    if (tag == 1) {
        // Only the file name part of the server's RunBefore path is kept.
        fileName = QString::fromStdString(FileNamePart(FExeSetup.toStdString()));
    } else if (tag == 2) {
        fileName = CabinetFileName(ProgramFileName());
    } else {
        return;
    }
    // An empty folder path or a name with folder parts leaves downloaded false, so both end in the
    // same error message.
    const std::string folder = GetKnownFolderPath(FOLDERID_Downloads);
    bool downloaded = false;
    std::filesystem::path target;
    // The name comes from the server: only a plain name may join the folder.
    if (!folder.empty() && IsPlainFileName(fileName.toStdString())) {
        std::error_code ignored;
        // Errors are ignored here; a folder that could not be made lets the download fail instead.
        std::filesystem::create_directories(folder, ignored);
        target = std::filesystem::path(folder) / fileName.toStdString();
        TDownloadSettings settings;
        settings.CaFile = FServer.CaFile;
        settings.TotalTimeoutMs = FServer.Limits.ReleaseTimeoutMs;
        settings.MaxBytes = FServer.Limits.MaxReleaseBytes;
        // Release downloads get their own timeout and size limit, and the file is written straight
        // to its final place in the Downloads folder.
        downloaded = FetchUrlToFile(DownloadFolderUrl(fileName).toString().toStdString(), target, settings);
    }
    if (!downloaded) {
        Desktop().ShowMessage(this, TMessageKind::mkError, kDownloadFailed);
        return;
    }
    // Asked only after success; ShowItems is given the downloaded file's full path.
    if (Desktop().AskYesNo(this, "File downloaded successfuly.\nOpen the download folder ?")) {
        Desktop().ShowItems({QString::fromStdString(target.string())});
    }
}

void TfrmAbout102::WebLinkClick(int tag) {
    const QString base = QString::fromStdString(FServer.BaseUrl);
    // Tags: 1 the wiki start page, 2 the donation page, 3 the EULA page of the wiki; any other
    // value does nothing.
    switch (tag) {
    case 1:
        Desktop().OpenUrl(QUrl(base + "wiki/doku.php"));
        break;
    case 2:
        Desktop().OpenUrl(QUrl(QString::fromUtf8(DonationPageUrl)));
        break;
    case 3:
        Desktop().OpenUrl(QUrl(base + "wiki/doku.php?id=start:utils:eula"));
        break;
    default:
        break;
    }
}

// The dialog lives on the stack: exec blocks until it closes, and the box is destroyed when this
// function returns.
void ShowAboutBox(const TUpdateServer& server, QWidget* parent) {
    TfrmAbout102 box(server, parent);
    box.exec();
}

} // namespace kestrow
