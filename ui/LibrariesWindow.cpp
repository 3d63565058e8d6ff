#include "ui/LibrariesWindow.h"

#include "i18n/Translations.h"
#include "ui/Desktop.h"
#include "ui/Mnemonics.h"

#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

namespace kestrow {

namespace {

struct TCreditHeading {
    const char* Text;
    int Top;
};

const TCreditHeading CreditHeadings[] = {
    {"Development environment", 8},
    {"Additional libraries", 57},
    {"Graphic elements", 157},
    {"Debug", 231},
    {"Setup", 281},
};

struct TCreditLink {
    int Group; // 1-based, under CreditHeadings[Group - 1]
    const char* Name;
    const char* Address;
    int Top;
};

const TCreditLink CreditLinks[] = {
    {1, "Qt 6", "https://www.qt.io/", 32},
    {2, "libcurl", "https://curl.se/libcurl/", 82},
    {2, "OpenSSL", "https://www.openssl.org/", 107},
    {2, "RapidJSON", "https://rapidjson.org/", 132},
    {3, "Qt SVG", "https://doc.qt.io/qt-6/qtsvg-index.html", 182},
    {3, "libjpeg-turbo", "https://libjpeg-turbo.org/", 206},
    {4, "GoogleTest", "https://github.com/google/googletest", 256},
    {5, "CMake", "https://cmake.org/", 306},
    {5, "libarchive", "https://www.libarchive.org/", 331},
    {5, "zlib", "https://zlib.net/", 356},
};

} // namespace

TfrmLibrairies::TfrmLibrairies(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("frmLibrairies"));
    setFont(QFont(QStringLiteral("Segoe UI"), 9));
    setWindowTitle(QStringLiteral("Librairies"));
    setFixedSize(348, 423);

    QFont bold = font();
    bold.setBold(true);
    int groupNumber = 0;
    for (const TCreditHeading& heading : CreditHeadings) {
        ++groupNumber;
        auto* label = new QLabel(QString::fromUtf8(heading.Text), this);
        label->setObjectName(QStringLiteral("lblGroup%1").arg(groupNumber));
        label->setFont(bold);
        label->move(8, heading.Top);
    }

    int linksInGroup[std::size(CreditHeadings) + 1] = {};
    for (const TCreditLink& link : CreditLinks) {
        auto* label = new QLabel(this);
        label->setObjectName(QStringLiteral("lnkGroup%1_%2").arg(link.Group).arg(++linksInGroup[link.Group]));
        label->setTextFormat(Qt::RichText);
        label->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                           .arg(QString::fromUtf8(link.Address), QString::fromUtf8(link.Name).toHtmlEscaped()));
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        label->setOpenExternalLinks(false);
        label->move(24, link.Top);
        connect(label, &QLabel::linkActivated, this, &TfrmLibrairies::WebLinkClick);
    }

    auto* bbtClose = new QPushButton(QIcon(QStringLiteral(":/icons/close.svg")),
                                     QString::fromStdString(TranslateKey("bbtClose.Caption")), this);
    bbtClose->setObjectName(QStringLiteral("bbtClose"));
    bbtClose->setGeometry(8, 390, 329, 25);
    connect(bbtClose, &QPushButton::clicked, this, &QDialog::accept);
    AssignMnemonics(this);
}

void TfrmLibrairies::WebLinkClick(const QString& address) {
    Desktop().OpenUrl(QUrl(address));
}

void ShowLibrariesWindow(QWidget* parent) {
    TfrmLibrairies window(parent);
    window.exec();
}

} // namespace kestrow
