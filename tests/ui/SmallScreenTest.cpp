// The settings on a laptop's screen of 1280 by 720 (the platform's screen in
// this executable): the first window a new user meets.
#include "DesktopStandIn.h"
#include "i18n/Translations.h"
#include "support/TestSupport.h"
#include "ui/ConfigDialog.h"
#include "ui/FormTranslation.h"
#include "ui/LabeledEdit.h"
#include "ui/ShareWindow.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

class SmallScreen : public ::testing::Test {
protected:
    void TearDown() override { SetWindowsLanguage(TLanguage::lgEnglish); }

    test::TSandbox FSandbox;
    test::TDesktopStandIn FDesktop;
};

template <typename T> T* Control(QWidget* dialog, const char* name) {
    auto* control = dialog->findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
}

TLabeledEdit* Edit(QWidget* dialog, const char* name) {
    return Control<TLabeledEdit>(dialog, name);
}

// The first window a new user meets fits a laptop's screen in both
// languages, welcome and all: its fields scroll between the language and the
// buttons, OK, Cancel and Help stay in view, every message can be scrolled
// to, and the window can be resized.
TEST_F(SmallScreen, TheSettingsFitInBothLanguagesWithEveryMessageAtHand) {
    for (const bool welcome : {true, false}) {
        for (const char* language : {"sbENG", "sbFRA"}) {
            SCOPED_TRACE(std::string(welcome ? "first start, " : "later, ") + language);
            TfrmConfig dialog;
            if (welcome) {
                dialog.ShowWelcome();
            }
            dialog.LoadFrom(TStorageConfig());
            Control<QToolButton>(&dialog, language)->click();
            dialog.show();
            const QRect screen = dialog.screen()->availableGeometry();
            ASSERT_LE(screen.width(), 1280);
            ASSERT_LE(screen.height(), 720);
            EXPECT_LE(dialog.frameGeometry().height(), screen.height());
            EXPECT_LE(dialog.frameGeometry().width(), screen.width());
            EXPECT_TRUE(screen.contains(dialog.frameGeometry())) << "placed off the screen";
            for (const char* button : {"bbtOk", "bbtCancel", "bbtHelp"}) {
                auto* control = Control<QPushButton>(&dialog, button);
                EXPECT_TRUE(control->isVisible()) << button;
                EXPECT_TRUE(dialog.rect().contains(QRect(control->mapTo(&dialog, QPoint(0, 0)), control->size())))
                    << button;
            }
            // A wrong endpoint's words, and the connection test's answer: in the fields' scroll.
            Edit(&dialog, "ledtEndpoint")->setText("exa mple.com");
            auto* scroll = Control<QScrollArea>(&dialog, "sbxFields");
            ASSERT_NE(scroll, nullptr);
            QCoreApplication::processEvents();
            EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << "the fields are as wide as the window";
            for (const char* message : {"lblSettingsCheck", "lblTestResult"}) {
                auto* label = Control<QLabel>(&dialog, message);
                ASSERT_TRUE(scroll->widget()->isAncestorOf(label)) << message;
                scroll->ensureWidgetVisible(label);
                QCoreApplication::processEvents();
                EXPECT_FALSE(label->visibleRegion().isEmpty()) << message;
            }
            EXPECT_TRUE(Control<QLabel>(&dialog, "lblSettingsCheck")->isVisible());
            // Resizable: taller shows more of the fields, smaller scrolls more of them.
            const QSize before = dialog.size();
            EXPECT_LT(dialog.height(), dialog.maximumHeight());
            dialog.resize(before.width(), before.height() - 100);
            EXPECT_EQ(dialog.height(), before.height() - 100);
        }
    }
}

// The share window names what it shares before "Share", and once the link
// and its code show, the grown window still stands whole on a laptop's
// screen, in both languages, wherever it was opened.
TEST_F(SmallScreen, TheShareWindowNamesItsFileAndStaysOnTheScreen) {
    TStorageConfig config;
    config.S3Endpoint = "s3.eu-west-3.amazonaws.com";
    config.S3Bucket = "my-kestrow-bucket";
    TShare share;
    share.Name = "Holiday 2026.zip";
    share.ExpiresAt = UtcNow() + std::chrono::hours(24);
    // As long as a presigned link from a provider with long host names.
    share.Url = "https://my-kestrow-bucket.0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com/share/"
                "5f0c1d9e7a2b4c3d8e9f00112233aabb/Holiday%202026.zip?X-Amz-Algorithm=AWS4-HMAC-SHA256&"
                "X-Amz-Credential=0123456789abcdef0123456789abcdef%2F20261214%2Fauto%2Fs3%2Faws4_request&" +
                std::string(300, 'x');
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        SCOPED_TRACE(language == TLanguage::lgEnglish ? "English" : "French");
        SetWindowsLanguage(language);
        TfrmShare window(config, {"/home/ann/Pictures/Holiday 2026", "/home/ann/notes.txt"});
        window.show();
        QCoreApplication::processEvents();
        auto* state = Control<QLabel>(&window, "lblState");
        EXPECT_TRUE(state->isVisible());
        EXPECT_TRUE(state->text().contains("Holiday 2026 (+1)")) << state->text().toStdString();
        // Opened low on the screen, as over a main window near its bottom.
        const QRect screen = window.screen()->availableGeometry();
        window.move(screen.center().x() - window.frameGeometry().width() / 2,
                    screen.bottom() - window.frameGeometry().height() - 20);
        QCoreApplication::processEvents();
        window.ShowShare(share);
        QCoreApplication::processEvents();
        EXPECT_TRUE(screen.contains(window.frameGeometry()))
            << window.frameGeometry().y() << "+" << window.frameGeometry().height();
    }
}

} // namespace
} // namespace kestrow
