#include "ui/LibrariesWindow.h"

#include "DesktopStandIn.h"
#include "ModalDriver.h"
#include "ui/Mnemonics.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

QString Href(const QLabel* link) {
    static const QRegularExpression href(QStringLiteral("href=\"([^\"]+)\""));
    return href.match(link->text()).captured(1);
}

TEST(TfrmLibrairies, FiveHeadedGroupsWithTheirLinks) {
    TfrmLibrairies window;
    EXPECT_EQ(window.windowTitle(), "Librairies");
    EXPECT_EQ(window.size(), QSize(348, 423));

    const struct {
        const char* Heading;
        int Links;
    } groups[] = {{"Development environment", 1},
                  {"Additional libraries", 3},
                  {"Graphic elements", 2},
                  {"Debug", 1},
                  {"Setup", 3}};
    // Ten links in all, the sum 1+3+2+1+3 of the table above.
    const QList<QLabel*> links = window.findChildren<QLabel*>(QRegularExpression("^lnkGroup"));
    EXPECT_EQ(links.size(), 10);
    int previousBottom = 0;
    for (int g = 0; g < 5; ++g) {
        const auto* heading = window.findChild<QLabel*>(QStringLiteral("lblGroup%1").arg(g + 1));
        ASSERT_NE(heading, nullptr);
        EXPECT_EQ(heading->text(), groups[g].Heading);
        EXPECT_TRUE(heading->font().bold());
        // Each heading must lie lower than the one before it.
        EXPECT_GT(heading->y(), previousBottom);
        // The last group has no next heading, so it ends at a fixed y of 390.
        const int nextTop = g < 4 ? window.findChild<QLabel*>(QStringLiteral("lblGroup%1").arg(g + 2))->y() : 390;
        int under = 0;
        for (const QLabel* link : links) {
            // Strictly between the two tops: a link level with a heading is not counted under it.
            if (link->y() > heading->y() && link->y() < nextTop) {
                ++under;
                // All the links share the same indent, x = 24.
                EXPECT_EQ(link->x(), 24);
                EXPECT_TRUE(Href(link).startsWith("https://")) << link->text().toStdString();
                EXPECT_TRUE(link->objectName().startsWith(QStringLiteral("lnkGroup%1_").arg(g + 1)));
            }
        }
        EXPECT_EQ(under, groups[g].Links) << groups[g].Heading;
        previousBottom = heading->y();
    }
    EXPECT_EQ(ShownText(window.findChild<QPushButton*>("bbtClose")->text()), "Close");
}

// The credits name the libraries the program is built with, and no other.
TEST(TfrmLibrairies, AdditionalLibrariesAreTheOnesLinked) {
    TfrmLibrairies window;
    QStringList names;
    for (int i = 1; i <= 3; ++i) {
        const auto* link = window.findChild<QLabel*>(QStringLiteral("lnkGroup2_%1").arg(i));
        ASSERT_NE(link, nullptr);
        // Tags are stripped, so only the link's visible text is compared.
        names << QString(link->text()).remove(QRegularExpression("<[^>]*>"));
    }
    EXPECT_EQ(names, (QStringList{"libcurl", "OpenSSL", "RapidJSON"}));
}

TEST(TfrmLibrairies, LinkOpensItsAddress) {
    test::TDesktopStandIn desktop;
    TfrmLibrairies window;
    auto* link = window.findChild<QLabel*>("lnkGroup4_1");
    ASSERT_NE(link, nullptr);
    emit link->linkActivated(Href(link));
    ASSERT_EQ(desktop.OpenedUrls.size(), 1u);
    EXPECT_EQ(desktop.OpenedUrls[0].toString(), Href(link));
}

TEST(ShowLibrariesWindow, ClosesWithItsButton) {
    test::TModalDriver driver([](QWidget* window) {
        EXPECT_EQ(window->objectName(), "frmLibrairies");
        window->findChild<QPushButton*>("bbtClose")->click();
    });
    ShowLibrariesWindow();
    EXPECT_TRUE(driver.Seen());
}

} // namespace
} // namespace kestrow
