// The settings on a laptop's screen of 1280 by 720 (the platform's screen in
// this executable): the first window a new user meets.
#include "DesktopStandIn.h"
#include "i18n/Translations.h"
#include "support/TestSupport.h"
#include "ui/ConfigDialog.h"
#include "ui/FormTranslation.h"
#include "ui/LabeledEdit.h"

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

} // namespace
} // namespace kestrow
