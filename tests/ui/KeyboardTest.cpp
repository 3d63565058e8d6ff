// The main window without a mouse: Tab reaches every button in reading
// order, each says what it is to a screen reader, Enter and Space press it,
// and each shortcut reaches its command.
#include "MainWindowFixture.h"
#include "ModalDriver.h"
#include "i18n/Translations.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>

namespace kestrow {
namespace {

using test::TTrayWindow;

// Provides a window that is shown and active, with its timer stopped, so key presses reach it and
// no tick acts while they do.
class Keyboard : public test::TMainWindowFixture {
protected:
    // The window in front with the keyboard's focus, as after a start.
    std::unique_ptr<TTrayWindow> ActiveWindow() {
        auto window = std::make_unique<TTrayWindow>(std::vector<std::string>{}, TUpdateServer());
        // The stopped timer keeps ticks from polling or opening dialogs between key presses;
        // WaitForTransfers then lets the work already under way finish.
        window->findChild<QTimer*>("Timer")->stop();
        window->WaitForTransfers();
        window->show();
        QApplication::setActiveWindow(window.get());
        // qWaitForWindowActive waits until the window system has made the window active; if it
        // never does, the EXPECT records the failure.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return window;
    }
};

// One line per accessible object: its role, name and description, indented
// by depth. Printed, so that the run shows what a screen reader is given.
void DumpTree(QAccessibleInterface* node, int depth, std::string& dump, std::vector<QAccessibleInterface*>& all) {
    // A null or invalid interface ends that branch of the walk without being added to the dump.
    if (!node || !node->isValid()) {
        return;
    }
    // all keeps every node visited, so the button checks below can go over the whole tree.
    all.push_back(node);
    // The role is printed as its number, after two spaces per level of depth: a button at depth 2
    // prints four spaces, the role number, then its name and description in quotes.
    dump += std::string(static_cast<size_t>(depth) * 2, ' ') + std::to_string(node->role()) + " \"" +
            node->text(QAccessible::Name).toStdString() + "\" \"" + node->text(QAccessible::Description).toStdString() +
            "\"" + (node->state().invisible ? " (invisible)" : "") + "\n";
    for (int i = 0; i < node->childCount(); ++i) {
        DumpTree(node->child(i), depth + 1, dump, all);
    }
}

TEST_F(Keyboard, EveryButtonIsReachedByTabInReadingOrderAndNamedForScreenReaders) {
    auto window = ActiveWindow();
    // Focus starts on sbExit, so the first Tab has to wrap round to sbConfig and six presses come
    // back to sbExit.
    const QStringList expected = {"sbConfig", "sbUpload", "sbInfo", "sbAbout", "sbHide", "sbExit"};
    window->findChild<QToolButton*>("sbExit")->setFocus(Qt::TabFocusReason);
    QStringList reached;
    for (int press = 0; press < expected.size(); ++press) {
        // Each press goes to whatever holds the focus at that moment, so a widget outside the list
        // would show up in reached.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString());
    }
    EXPECT_EQ(reached, expected);
    // After six presses the focus is on sbExit again, and one Backtab moves it to sbHide.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "sbHide") << "Shift+Tab goes back";

    std::string dump;
    std::vector<QAccessibleInterface*> all;
    DumpTree(QAccessible::queryAccessibleInterface(window.get()), 0, dump, all);
    std::cout << dump;
    const std::map<QString, QString> names = {{"sbConfig", "Settings"},  {"sbUpload", "Send files"},
                                              {"sbInfo", "Information"}, {"sbAbout", "About"},
                                              {"sbHide", "Hide"},        {"sbExit", "Quit"}};
    int buttons = 0;
    for (QAccessibleInterface* node : all) {
        // Both the Button and the PushButton roles count as buttons.
        if (node->role() != QAccessible::Button && node->role() != QAccessible::PushButton) {
            continue;
        }
        // Every button, hidden ones included, needs a name and a description; only the visible
        // ones are counted and matched by object name.
        EXPECT_FALSE(node->text(QAccessible::Name).isEmpty()) << "an unnamed button";
        EXPECT_FALSE(node->text(QAccessible::Description).isEmpty()) << node->text(QAccessible::Name).toStdString();
        if (node->state().invisible) {
            continue;
        }
        ++buttons;
        const QString name = node->object() ? node->object()->objectName() : QString();
        // ASSERT ends the test on a button missing from the map, before names.at could throw.
        ASSERT_TRUE(names.count(name)) << name.toStdString();
        EXPECT_EQ(node->text(QAccessible::Name), names.at(name));
        EXPECT_TRUE(node->state().focusable) << name.toStdString();
    }
    EXPECT_EQ(buttons, 6);
    // Nothing visible changes: no caption, no hint.
    for (const QString& name : expected) {
        auto* button = window->findChild<QToolButton*>(name);
        // The accessible names checked above are therefore not taken from a caption or a tooltip,
        // since both stay empty.
        EXPECT_TRUE(button->text().isEmpty() && button->toolTip().isEmpty()) << name.toStdString();
    }

    // The names follow the language.
    SetCurrentLanguage(TLanguage::lgFrench);
    // The settings open in French and close at once; sbExit still reads Quitter after English is
    // set back, so the name is not read again from the language each time.
    test::TModalDriver settings([](QWidget* dialog) { dialog->close(); });
    window->sbConfigClick();
    SetCurrentLanguage(TLanguage::lgEnglish);
    EXPECT_EQ(window->findChild<QToolButton*>("sbExit")->accessibleName(), "Quitter");
}

TEST_F(Keyboard, EnterAndSpacePressTheButtonThatHasTheFocus) {
    // A new window for each key, since every press hides the window.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
        auto window = ActiveWindow();
        auto* hide = window->findChild<QToolButton*>("sbHide");
        hide->setFocus(Qt::TabFocusReason);
        QTest::keyClick(hide, key);
        test::SpinEvents(20);
        EXPECT_TRUE(window->IsHiddenByHideCommand()) << key;
    }
}

struct TShortcutCase {
    const char* Name;
    QKeySequence Keys;
    std::function<void(test::TDesktopStandIn& desktop)> Prepare;
    std::function<bool(TfrmMain& window, test::TDesktopStandIn& desktop, bool modalSeen, const QString& modal)> Reached;
};

TEST_F(Keyboard, EachShortcutReachesItsCommand) {
    // Saved settings make the window configured, so the sending shortcuts do not open the
    // first-start settings.
    SaveTestSettings();
    // The empty file and folder answers cancel the choice, and AllAnswersUsed then shows that the
    // shortcut did ask for one.
    const TShortcutCase cases[] = {
        {"Ctrl+O sends files", QKeySequence(Qt::CTRL | Qt::Key_O),
         [](test::TDesktopStandIn& desktop) { desktop.ChooseNextFiles({}); },
         [](TfrmMain&, test::TDesktopStandIn& desktop, bool, const QString&) { return desktop.AllAnswersUsed(); }},
        {"Ctrl+Shift+O sends a folder", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O),
         [](test::TDesktopStandIn& desktop) { desktop.ChooseNextFolder(QString()); },
         [](TfrmMain&, test::TDesktopStandIn& desktop, bool, const QString&) { return desktop.AllAnswersUsed(); }},
        {"Ctrl+, opens the settings", QKeySequence(Qt::CTRL | Qt::Key_Comma), nullptr,
         [](TfrmMain&, test::TDesktopStandIn&, bool seen, const QString& modal) {
             return seen && modal == "frmConfig";
         }},
        {"Ctrl+I opens the information box", QKeySequence(Qt::CTRL | Qt::Key_I), nullptr,
         [](TfrmMain& window, test::TDesktopStandIn& desktop, bool, const QString&) {
             window.WaitForTransfers();
             return desktop.Informations.size() == 1;
         }},
        {"F1 opens the help", QKeySequence(Qt::Key_F1), nullptr,
         [](TfrmMain&, test::TDesktopStandIn&, bool seen, const QString& modal) { return seen && modal == "frmHelp"; }},
        {"Esc hides the window", QKeySequence(Qt::Key_Escape), nullptr,
         [](TfrmMain& window, test::TDesktopStandIn&, bool, const QString&) { return window.IsHiddenByHideCommand(); }},
        {"Ctrl+Q quits", QKeySequence(Qt::CTRL | Qt::Key_Q), nullptr,
         [](TfrmMain& window, test::TDesktopStandIn&, bool, const QString&) { return !window.isVisible(); }},
    };
    // Each case gets a fresh active window, since Esc hides it and Ctrl+Q closes it.
    for (const TShortcutCase& c : cases) {
        auto window = ActiveWindow();
        if (c.Prepare) {
            c.Prepare(*FDesktop);
        }
        QString modal;
        // Any modal that a shortcut opens is named and closed, so the next case is not held up by
        // it.
        test::TModalDriver driver([&modal](QWidget* dialog) {
            modal = dialog->objectName();
            dialog->close();
        });
        QTest::keySequence(window.get(), c.Keys);
        test::SpinEvents(50);
        EXPECT_TRUE(c.Reached(*window, *FDesktop, driver.Seen(), modal)) << c.Name;
    }
}

} // namespace
} // namespace kestrow
