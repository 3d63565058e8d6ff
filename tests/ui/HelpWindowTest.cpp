/*
 * Tests the help window, which shows Help_EN.html or Help_FR.html from a help folder according to
 * the current language, in a QTextBrowser named EdgeBrowser. WritePage and HelpFolder build a
 * sandbox help folder with small marked pages. OpenHelp drives the modal window: it records the
 * title, source and text, closes the window with bbtClose, and reports whether a window appeared
 * at all. TLanguageScope sets a language for one block and restores English when the block ends.
 * The shipped pages are checked as well, including opening at a named section.
 */
#include "ui/HelpWindow.h"

#include "ModalDriver.h"
#include "i18n/Translations.h"
#include "support/TestSupport.h"

#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

// Sets the language for its lifetime and puts English back in the destructor, so an early return
// from an ASSERT does not leave French set for later tests.
class TLanguageScope {
public:
    explicit TLanguageScope(TLanguage language) { SetCurrentLanguage(language); }
    ~TLanguageScope() { SetCurrentLanguage(TLanguage::lgEnglish); }
};

// Each page is a bare HTML body whose heading is the marker, so the shown text tells which file
// was loaded.
void WritePage(const test::TSandbox& sandbox, const char* name, const char* marker) {
    test::WriteFileBytes(sandbox.Root() / "program" / "help" / name,
                         std::string("<html><body><h1>") + marker + "</h1></body></html>");
}

QString HelpFolder(const test::TSandbox& sandbox) {
    return QString::fromStdString((sandbox.Root() / "program" / "help").string());
}

struct TShownPage {
    bool Seen = false;
    QString Title;
    QString Source;
    QString Text;
};

// Seen stays false when no modal window opened, which is how a missing page is detected.
TShownPage OpenHelp(const QString& helpFolder) {
    TShownPage shown;
    test::TModalDriver driver([&](QWidget* window) {
        shown.Title = window->windowTitle();
        auto* browser = window->findChild<QTextBrowser*>("EdgeBrowser");
        // Without the browser, Source and Text stay empty and the expectations on them fail.
        if (browser) {
            shown.Source = browser->source().toLocalFile();
            shown.Text = browser->toPlainText();
        }
        auto* close = window->findChild<QPushButton*>("bbtClose");
        ASSERT_NE(close, nullptr);
        close->click();
    });
    ShowHelpWindowFrom(helpFolder);
    // Events are turned so that the modal window has been handled before Seen is read.
    test::SpinEvents(50);
    shown.Seen = driver.Seen();
    return shown;
}

TEST(ShowHelpWindow, OpensThePageOfTheCurrentLanguage) {
    test::TSandbox sandbox;
    WritePage(sandbox, "Help_EN.html", "English page");
    WritePage(sandbox, "Help_FR.html", "Page en francais");
    {
        // The scope ends at the closing brace, so the second OpenHelp below runs in English.
        TLanguageScope french(TLanguage::lgFrench);
        const TShownPage shown = OpenHelp(HelpFolder(sandbox));
        ASSERT_TRUE(shown.Seen);
        EXPECT_EQ(shown.Title, "Aide");
        // toLocalFile yields a path, and endsWith lets the sandbox root differ from run to run.
        EXPECT_TRUE(shown.Source.endsWith("/program/help/Help_FR.html")) << shown.Source.toStdString();
        EXPECT_TRUE(shown.Text.contains("Page en francais")) << shown.Text.toStdString();
    }
    const TShownPage shown = OpenHelp(HelpFolder(sandbox));
    ASSERT_TRUE(shown.Seen);
    EXPECT_EQ(shown.Title, "Help");
    EXPECT_TRUE(shown.Text.contains("English page")) << shown.Text.toStdString();
}

TEST(ShowHelpWindow, OpensNothingWhenThePageOfTheLanguageIsMissing) {
    test::TSandbox sandbox;
    WritePage(sandbox, "Help_EN.html", "English page");
    TLanguageScope french(TLanguage::lgFrench);
    // Only the English page exists, so in French no window opens at all; there is no fallback to
    // English.
    EXPECT_FALSE(OpenHelp(HelpFolder(sandbox)).Seen);
}

TEST(ShowHelpWindow, ShippedPagesOpenInBothLanguages) {
    const QString resources = QStringLiteral(KESTROW_TEST_SOURCE_DIR "/../resources/help");
    const TShownPage english = OpenHelp(resources);
    ASSERT_TRUE(english.Seen);
    EXPECT_TRUE(english.Text.contains("Downloads")) << english.Text.toStdString();
    EXPECT_TRUE(english.Text.contains("COMPUTERNAME"));
    TLanguageScope french(TLanguage::lgFrench);
    const TShownPage page = OpenHelp(resources);
    ASSERT_TRUE(page.Seen);
    EXPECT_TRUE(page.Text.contains(QStringLiteral("T\u00e9l\u00e9chargements"))) << page.Text.toStdString();
    EXPECT_TRUE(page.Text.contains("60 minutes"));
}

// The settings' first-start link opens the help at its table of providers,
// in either language.
TEST(ShowHelpWindow, OpensAtTheSectionAsked) {
    const QString help = QStringLiteral(KESTROW_TEST_SOURCE_DIR "/../resources/help");
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        TLanguageScope scope(language);
        QUrl source;
        // Starts at -1, so a handler that never ran cannot pass EXPECT_GT.
        int scrolled = -1;
        test::TModalDriver driver([&](QWidget* window) {
            auto* browser = window->findChild<QTextBrowser*>("EdgeBrowser");
            // Pending events are turned before the scroll position is read.
            test::SpinEvents(50);
            source = browser->source();
            scrolled = browser->verticalScrollBar()->value();
            window->findChild<QPushButton*>("bbtClose")->click();
        });
        ShowHelpWindowFrom(help, nullptr, "providers");
        ASSERT_TRUE(driver.Seen());
        EXPECT_EQ(source.fragment(), "providers");
        // A value above 0 means the view moved down from the top of the page.
        EXPECT_GT(scrolled, 0) << "the page opens at the providers, not at its top";
    }
}

TEST(ShowHelpWindow, TakesThePageOfTheLanguageFromTheHelpFolder) {
    TLanguageScope french(TLanguage::lgFrench);
    // Only the path is built here: the folder need not exist, and the French page name is appended
    // to it.
    EXPECT_EQ(HelpFilePath("/usr/share/kestrow/help"), "/usr/share/kestrow/help/Help_FR.html");
}

} // namespace
} // namespace kestrow
