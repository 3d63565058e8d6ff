#include "ui/DevicesListWindow.h"

#include "ModalDriver.h"
#include "i18n/Translations.h"
#include "support/TestSupport.h"
#include "ui/Mnemonics.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <gtest/gtest.h>

#include <ctime>

namespace kestrow {
namespace {

TUtcTime Utc(const std::string& iso) {
    TUtcTime time;
    EXPECT_TRUE(ParseIso8601Utc(iso, time)) << iso;
    return time;
}

TDeviceList ThreeDevices() {
    return {{"PC-ANNA", "anna", Utc("2026-03-01T09:15:02.123Z")},
            {"laptop-bob", "bob", Utc("2026-02-14T18:00:00.000Z")},
            {"THIRD-PC", "carol", Utc("2026-01-01T12:00:00.000Z")}};
}

QString LabelText(QWidget* window, const char* name) {
    auto* label = window->findChild<QLabel*>(QString::fromLatin1(name));
    EXPECT_NE(label, nullptr) << name;
    return label ? label->text() : QString();
}

// Local time of a given zone and the British formats (dd/MM/yyyy HH:mm:ss),
// so expected texts are exact.
class TLocalFormats {
public:
    explicit TLocalFormats(test::TSandbox& sandbox, const char* zone) {
        sandbox.SetEnv("TZ", std::string(zone));
        tzset();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    }
    ~TLocalFormats() { QLocale::setDefault(QLocale::system()); }
};

struct TCloseCase {
    const char* Name;
    std::function<void(QWidget*)> Close;
    int Expected;
};

TEST(ChooseDeviceToRemove, ReturnsThePositionOfTheRemovedEntryOrMinusOne) {
    const auto click = [](const char* button) {
        return [button](QWidget* window) {
            auto* b = window->findChild<QPushButton*>(QString::fromLatin1(button));
            ASSERT_NE(b, nullptr) << button;
            b->click();
        };
    };
    const TCloseCase cases[] = {
        {"remove in group 1", click("bbtRemoveComputer1"), 0},
        {"remove in group 2", click("bbtRemoveComputer2"), 1},
        {"remove in group 3", click("bbtRemoveComputer3"), 2},
        {"cancel", click("bbtCancel"), -1},
        {"escape", [](QWidget* window) { test::PressKey(window, Qt::Key_Escape); }, -1},
        {"close box", [](QWidget* window) { window->close(); }, -1},
    };
    for (const TCloseCase& c : cases) {
        test::TModalDriver driver([&](QWidget* window) {
            EXPECT_EQ(window->objectName(), "frmDevicesList");
            c.Close(window);
        });
        EXPECT_EQ(ChooseDeviceToRemove(ThreeDevices()), c.Expected) << c.Name;
        EXPECT_TRUE(driver.Seen()) << c.Name;
    }
}

// Every entry of the registry has its group, with its Remove button; the
// third and later have numbered titles in the user's language.
TEST(TfrmDevicesList, ShowsEveryEntry) {
    test::TSandbox sandbox;
    TLocalFormats formats(sandbox, "UTC0");
    TfrmDevicesList dialog;
    dialog.ShowDevices(ThreeDevices());
    EXPECT_EQ(LabelText(&dialog, "lblComputerName1"), "PC-ANNA");
    EXPECT_EQ(LabelText(&dialog, "lblUserName1"), "anna");
    EXPECT_EQ(LabelText(&dialog, "lblRegisteredAt1"), "01/03/2026 09:15:02");
    EXPECT_EQ(LabelText(&dialog, "lblComputerName2"), "laptop-bob");
    EXPECT_EQ(LabelText(&dialog, "lblUserName2"), "bob");
    EXPECT_EQ(LabelText(&dialog, "lblComputerName3"), "THIRD-PC");
    EXPECT_EQ(LabelText(&dialog, "lblUserName3"), "carol");
    EXPECT_EQ(dialog.findChild<QGroupBox*>("gbComputer1")->title(), "First computer");
    EXPECT_EQ(dialog.findChild<QGroupBox*>("gbComputer3")->title(), "Computer 3");
    EXPECT_EQ(dialog.findChildren<QPushButton*>().size(), 4);
    EXPECT_EQ(dialog.findChild<QGroupBox*>("gbComputer4"), nullptr);

    dialog.ShowDevices({{"ONLY-ONE", "user", ZeroDateTime()}});
    EXPECT_EQ(LabelText(&dialog, "lblComputerName1"), "ONLY-ONE");
    EXPECT_EQ(dialog.findChild<QGroupBox*>("gbComputer2"), nullptr);
}

// A computer that joins reads the whole of why it is shown the list, above
// the list, in both languages; and it finds itself marked among the others.
TEST(TfrmDevicesList, TheJoinsWordsShowWholeAndThisComputerIsMarked) {
    test::TSandbox sandbox;
    sandbox.SetEnv("COMPUTERNAME", std::string("THIRD-PC"));
    sandbox.SetEnv("USERNAME", std::string("carol"));
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        SetCurrentLanguage(language);
        TfrmDevicesList dialog(nullptr, TfrmDevicesList::TPurpose::dpJoining);
        dialog.ShowDevices(ThreeDevices());
        SetCurrentLanguage(TLanguage::lgEnglish);
        auto* words = dialog.findChild<QLabel*>("lblExplanation");
        const QRect list = dialog.findChild<QWidget*>("saComputers")->geometry();
        const QRect cancel = dialog.findChild<QPushButton*>("bbtCancel")->geometry();
        EXPECT_GE(words->height(), words->heightForWidth(words->width()));
        EXPECT_LE(words->geometry().bottom(), list.top());
        EXPECT_LE(list.bottom(), cancel.top());
        EXPECT_LE(cancel.bottom(), dialog.height());
        // Each Remove shows its words whole.
        for (const char* remove : {"bbtRemoveComputer1", "bbtRemoveComputer3"}) {
            auto* button = dialog.findChild<QPushButton*>(remove);
            const int icon = button->icon().isNull() ? 0 : button->iconSize().width() + 4;
            EXPECT_LE(button->fontMetrics().horizontalAdvance(QString(button->text()).remove('&')) + icon + 8,
                      button->width())
                << remove;
        }
        EXPECT_EQ(LabelText(&dialog, "lblComputerName1"), "PC-ANNA");
        EXPECT_EQ(LabelText(&dialog, "lblComputerName3"),
                  language == TLanguage::lgEnglish ? "THIRD-PC (this computer)" : "THIRD-PC (cet ordinateur)");
    }
}

TEST(TfrmDevicesList, FrenchFieldNamesUnderEnglishGroupTitles) {
    SetCurrentLanguage(TLanguage::lgFrench);
    TfrmDevicesList dialog;
    dialog.ShowDevices(ThreeDevices());
    SetCurrentLanguage(TLanguage::lgEnglish);
    for (const char* n : {"1", "2"}) {
        EXPECT_EQ(LabelText(&dialog, (std::string("lblComputerName") + n + "_").c_str()), "Nom de l'ordinateur");
        EXPECT_EQ(LabelText(&dialog, (std::string("lblUserName") + n + "_").c_str()), "Utilisateur");
        EXPECT_EQ(LabelText(&dialog, (std::string("lblRegisteredAt") + n + "_").c_str()), "Date d'enregistrement");
    }
    EXPECT_EQ(dialog.findChild<QGroupBox*>("gbComputer1")->title(), "First computer");
    EXPECT_EQ(dialog.findChild<QGroupBox*>("gbComputer2")->title(), "Second computer");
    EXPECT_EQ(dialog.findChild<QGroupBox*>("gbComputer3")->title(), "Ordinateur 3");
    EXPECT_EQ(ShownText(dialog.findChild<QPushButton*>("bbtRemoveComputer1")->text()), "Supprimer");
    EXPECT_EQ(ShownText(dialog.findChild<QPushButton*>("bbtCancel")->text()), "Annuler");
}

TEST(FormatRegistrationTime, ShowsLocalTimeAndTheDateAloneAtMidnight) {
    test::TSandbox sandbox;
    TLocalFormats formats(sandbox, "Europe/Paris");
    const std::pair<const char*, const char*> cases[] = {
        {"2025-12-31T23:30:00.000Z", "01/01/2026 00:30:00"},
        {"2025-12-31T23:00:00.000Z", "01/01/2026"},
        {"2025-12-31T23:00:00.001Z", "01/01/2026 00:00:00"},
        {"2026-07-14T10:05:09.000Z", "14/07/2026 12:05:09"},
    };
    for (const auto& [utc, shown] : cases) {
        EXPECT_EQ(FormatRegistrationTime(Utc(utc)), shown) << utc;
    }
}

TEST(FormatRegistrationTime, ZeroDateTimeIsShiftedToLocalTime) {
    test::TSandbox sandbox;
    // One hour ahead of UTC all year round.
    TLocalFormats formats(sandbox, "XXX-1");
    EXPECT_EQ(FormatRegistrationTime(ZeroDateTime()), "30/12/1899 01:00:00");
    TfrmDevicesList dialog;
    dialog.ShowDevices({{"A", "a", ZeroDateTime()}, {"B", "b", Utc("2025-12-31T23:30:00.000Z")}});
    EXPECT_EQ(LabelText(&dialog, "lblRegisteredAt1"), "30/12/1899 01:00:00");
    EXPECT_EQ(LabelText(&dialog, "lblRegisteredAt2"), "01/01/2026 00:30:00");
}

} // namespace
} // namespace kestrow
