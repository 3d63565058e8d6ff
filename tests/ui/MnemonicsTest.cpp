// Every dialog answers Alt and a letter: each button and each field's label
// has a mnemonic of its own, and the words stay those of the table.
#include "ui/Mnemonics.h"

#include "DesktopStandIn.h"
#include "ModalDriver.h"
#include "i18n/Translations.h"
#include "support/TestSupport.h"
#include "ui/ChangePassphraseDialog.h"
#include "ui/ConfigDialog.h"
#include "ui/DevicesListWindow.h"
#include "ui/DonationPromptWindow.h"
#include "ui/HelpWindow.h"
#include "ui/InformationWindow.h"
#include "ui/LabeledEdit.h"
#include "ui/LibrariesWindow.h"
#include "ui/ShareWindow.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <utility>

namespace kestrow {
namespace {

// The character each control is reached by, or a failure when a control has
// none or two have the same.
std::map<QString, QChar> Mnemonics(QWidget* window) {
    std::map<QString, QChar> found;
    std::map<QChar, QString> owners;
    for (QWidget* control : window->findChildren<QWidget*>()) {
        QString text;
        if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            text = button->text();
        } else if (auto* label = qobject_cast<QLabel*>(control); label && label->buddy()) {
            text = label->text();
        }
        if (text.isEmpty()) {
            continue;
        }
        const QString marked = QString(text).replace("&&", "");
        EXPECT_EQ(marked.count('&'), 1) << control->objectName().toStdString() << ": " << text.toStdString();
        const qsizetype at = marked.indexOf('&');
        if (at < 0 || at + 1 >= marked.size()) {
            continue;
        }
        const QChar key = marked[at + 1].toLower();
        EXPECT_TRUE(key.isLetterOrNumber()) << text.toStdString();
        EXPECT_FALSE(owners.count(key)) << "'" << QString(key).toStdString() << "' for both "
                                        << owners[key].toStdString() << " and " << text.toStdString();
        owners[key] = text;
        found[control->objectName()] = key;
    }
    return found;
}

struct TWindowCase {
    const char* Name;
    std::function<std::unique_ptr<QWidget>()> Make;
    std::vector<std::pair<const char*, QString>> Shown; // control and its text as shown
};

TEST(Mnemonics, EveryDialogHasOneForEachButtonAndFieldLabelAndNoneTwice) {
    test::TSandbox sandbox;
    test::TDesktopStandIn desktop;
    TInformation information;
    information.Text = "No file currently waiting in the Kestrow.";
    information.Recent = {{"14:05 \xC2\xB7 Received from PEERBOX", {"/home/ann/Downloads/a.txt"}}};
    const TWindowCase cases[] = {
        {"settings",
         [] { return std::make_unique<TfrmConfig>(); },
         {{"bbtOk", "OK"}, {"bbtCancel", "Cancel"}, {"ledtEndpointLabel", "Endpoint"}}},
        {"settings at the first start",
         [] {
             auto dialog = std::make_unique<TfrmConfig>();
             dialog->ShowWelcome();
             return dialog;
         },
         {{"bbtProviders", "Where to find them for each provider"}, {"bbtTestConnection", "Connection test"}}},
        {"change of passphrase",
         [] { return std::make_unique<TfrmChangePassphrase>(nullptr, std::vector<std::string>()); },
         {{"bbtOk", "Change"},
          {"bbtGeneratePassphrase", "Generate"},
          {"ledtOldPassphraseLabel", "Current passphrase"}}},
        {"registered devices",
         [] {
             auto dialog = std::make_unique<TfrmDevicesList>();
             dialog->ShowDevices({{"PC-A", "anna", ZeroDateTime()}, {"PC-B", "bob", ZeroDateTime()}});
             return dialog;
         },
         {{"bbtRemoveComputer1", "Remove"}, {"bbtRemoveComputer2", "Remove"}}},
        {"help", [] { return std::make_unique<TfrmHelp>(); }, {{"bbtClose", "Close"}}},
        {"libraries", [] { return std::make_unique<TfrmLibrairies>(); }, {{"bbtClose", "Close"}}},
        {"share a link",
         [] { return std::make_unique<TfrmShare>(test::TestS3Config(), std::vector<std::string>{"a.txt"}); },
         {{"bbtShare", "Share"}, {"bbtClose", "Close"}, {"lblLifetime", "The link works for"}}},
        {"information",
         [&] { return std::make_unique<TfrmInformation>(information); },
         {{"bbtShowFiles", "Show files"}, {"lblRecent", "Recent transfers"}}},
    };
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        SetCurrentLanguage(language);
        for (const TWindowCase& c : cases) {
            SCOPED_TRACE(c.Name);
            const std::unique_ptr<QWidget> window = c.Make();
            EXPECT_FALSE(Mnemonics(window.get()).empty());
            for (const auto& [name, text] : c.Shown) {
                auto* control = window->findChild<QWidget*>(name);
                ASSERT_NE(control, nullptr) << name;
                const QString shown = qobject_cast<QAbstractButton*>(control)
                                          ? qobject_cast<QAbstractButton*>(control)->text()
                                          : qobject_cast<QLabel*>(control)->text();
                if (language == TLanguage::lgEnglish) {
                    EXPECT_EQ(ShownText(shown), text) << name;
                }
            }
        }
    }
    SetCurrentLanguage(TLanguage::lgEnglish);

    // The donation prompt, which lives only while it is shown.
    std::map<QString, QChar> prompt;
    test::TModalDriver driver([&prompt](QWidget* window) {
        prompt = Mnemonics(window);
        window->close();
    });
    ShowDonationDialog(50, "EN");
    ASSERT_TRUE(driver.Seen());
    EXPECT_EQ(prompt.size(), 2u);
}

// Alt and a label's letter put the typing into its field; a switch of
// language gives the new words their own letters.
TEST(Mnemonics, AltAndALabelsLetterReachItsField) {
    test::TSandbox sandbox;
    TfrmConfig dialog;
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    std::map<QString, QChar> keys = Mnemonics(&dialog);
    for (const char* field : {"ledtBucket", "ledtSecretAccessKey", "ledtEndpoint"}) {
        const QString label = QString(field) + "Label";
        ASSERT_TRUE(keys.count(label)) << field;
        QTest::keyClick(&dialog, keys[label].toLatin1(), Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), dialog.findChild<TLabeledEdit*>(field)) << field;
    }
    for (const auto& [label, field] : {std::pair<const char*, const char*>{"lblUploadLimit", "seUploadLimit"},
                                       {"lblDownloadLimit", "seDownloadLimit"}}) {
        ASSERT_TRUE(keys.count(label)) << label;
        QTest::keyClick(&dialog, keys[label].toLatin1(), Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), dialog.findChild<QWidget*>(field)) << field;
    }
    dialog.sbLANGClick(dialog.findChild<QToolButton*>("sbFRA"));
    keys = Mnemonics(&dialog);
    EXPECT_EQ(ShownText(dialog.findChild<QPushButton*>("bbtCancel")->text()), "Annuler");
    SetCurrentLanguage(TLanguage::lgEnglish);
}

// Taking each text's first free letter in turn can leave a later text with
// none ("Ab" takes a, and "a" has nothing left); an earlier text then moves
// to another letter of its own, and a closing button keeps its first letter.
TEST(Mnemonics, AnEarlierTextGivesWayWhenALaterOneHasNoOtherLetter) {
    QWidget window;
    auto* ok = new QPushButton("OK", &window);
    ok->setObjectName("bbtOk");
    auto* ko = new QPushButton("Ko", &window);
    auto* ab = new QPushButton("Ab", &window);
    auto* a = new QPushButton("A", &window);
    AssignMnemonics(&window);
    EXPECT_EQ(ok->text(), "&OK");
    EXPECT_EQ(ko->text(), "&Ko");
    EXPECT_EQ(a->text(), "&A");
    EXPECT_EQ(ab->text(), "A&b");
}

TEST(Mnemonics, ShownTextDropsTheMarkerAndKeepsAnAmpersand) {
    EXPECT_EQ(ShownText("&OK"), "OK");
    EXPECT_EQ(ShownText("R&&D &notes"), "R&D notes");
    EXPECT_EQ(ShownText("plain"), "plain");
}

} // namespace
} // namespace kestrow
