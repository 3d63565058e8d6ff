/*
 * Tests TranslateForm, which gives the named controls inside a form their caption, title or hint
 * from keys made of the form name, the control name and Caption or Hint. Keys without a
 * translation come back bracketed, such as "[frmTest.lblX.Caption]", so the tests read which key
 * was looked up, while frmConfig's known keys return real English or French text. Panels add
 * nothing to a key, a hint is looked up only where a tooltip was set, a labelled edit's caption
 * goes to its label and never to its text, and a widget with no children is left as it is.
 */
#include "ui/FormTranslation.h"

#include "i18n/Translations.h"
#include "ui/LabeledEdit.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

// Creates a T as a child of parent, so Qt's parent ownership frees it with the form, and gives it
// the object name that TranslateForm keys on.
template <typename T> T* Named(QWidget* parent, const char* name) {
    auto* widget = new T(parent);
    widget->setObjectName(name);
    return widget;
}

TEST(TranslateForm, KeysALabelInsideAPanelByWindowAndLabelNameOnly) {
    QWidget form;
    // pnlA and pnlB must not show in the keys: the expected texts hold only the form and label
    // names.
    auto* panel = Named<QWidget>(&form, "pnlA");
    auto* inner = Named<QWidget>(panel, "pnlB");
    auto* label = Named<QLabel>(panel, "lblX");
    auto* deepLabel = Named<QLabel>(inner, "lblY");

    TranslateForm(&form, "frmTest");

    EXPECT_EQ(label->text(), "[frmTest.lblX.Caption]");
    EXPECT_EQ(deepLabel->text(), "[frmTest.lblY.Caption]");
}

TEST(TranslateForm, LooksUpAHintOnlyForButtonsThatHaveOne) {
    QWidget form;
    auto* withHint = Named<QPushButton>(&form, "bbtWithHint");
    // Only the buttons whose tooltip was set beforehand get a Hint key; the buttons without one
    // must keep an empty tooltip.
    withHint->setToolTip("old hint");
    auto* withoutHint = Named<QPushButton>(&form, "bbtWithoutHint");
    auto* speedWithHint = Named<QToolButton>(&form, "sbWithHint");
    speedWithHint->setToolTip("old hint");
    auto* speedWithoutHint = Named<QToolButton>(&form, "sbWithoutHint");

    TranslateForm(&form, "frmTest");

    EXPECT_EQ(withHint->text(), "[frmTest.bbtWithHint.Caption]");
    EXPECT_EQ(withHint->toolTip(), "[frmTest.bbtWithHint.Hint]");
    EXPECT_EQ(withoutHint->text(), "[frmTest.bbtWithoutHint.Caption]");
    EXPECT_TRUE(withoutHint->toolTip().isEmpty());
    EXPECT_EQ(speedWithHint->text(), "[frmTest.sbWithHint.Caption]");
    EXPECT_EQ(speedWithHint->toolTip(), "[frmTest.sbWithHint.Hint]");
    EXPECT_TRUE(speedWithoutHint->toolTip().isEmpty());
}

TEST(TranslateForm, ReachesALabelledEditsCaptionOnlyThroughTheField) {
    QWidget form;
    auto* group = Named<QGroupBox>(&form, "gbLangue");
    auto* edit = Named<TLabeledEdit>(group, "ledtEndpoint");
    // The inner label has a name of its own, yet the expected "Endpoint" shows its caption is
    // found through the edit's name.
    edit->EditLabel()->setObjectName("ledtEndpointLabel");
    // The typed text must survive, like the plain QLineEdit's: translation sets the label, never
    // an edit's contents.
    edit->setText("typed text");
    auto* plainEdit = Named<QLineEdit>(&form, "edtPlain");
    plainEdit->setText("untouched");

    TranslateForm(&form, "frmConfig");

    EXPECT_EQ(group->title(), "Language");
    EXPECT_EQ(edit->EditLabel()->text(), "Endpoint");
    EXPECT_EQ(edit->text(), "typed text");
    EXPECT_EQ(plainEdit->text(), "untouched");

    // English is set back right after, so the tests that follow run in English.
    SetCurrentLanguage(TLanguage::lgFrench);
    TranslateForm(&form, "frmConfig");
    SetCurrentLanguage(TLanguage::lgEnglish);
    EXPECT_EQ(group->title(), "Langue");
}

TEST(TranslateForm, LeavesAControlWithoutChildrenAlone) {
    // A lone control with no children is not translated itself; otherwise its text would become
    // "[frmTest.lblLonely.Caption]".
    QLabel lonely;
    lonely.setObjectName("lblLonely");
    lonely.setText("as it was");
    TranslateForm(&lonely, "frmTest");
    EXPECT_EQ(lonely.text(), "as it was");
}

} // namespace
} // namespace kestrow
