// The information box: "Receive now" looks for what waits while the box stays
// open, so the user can read on and pick it again.
#include "ui/InformationWindow.h"

#include <QPushButton>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

TEST(InformationBox, ReceiveNowLooksAtOnceAndTheBoxStaysOpen) {
    int asked = 0;
    TInformation information;
    information.Text = QStringLiteral("Nothing waits for this computer.");
    information.ReceiveNow = [&asked] { ++asked; };
    TfrmInformation box(information);
    box.show();
    auto* receiveNow = box.findChild<QPushButton*>(QStringLiteral("bbtReceiveNow"));
    ASSERT_NE(receiveNow, nullptr);
    ASSERT_TRUE(receiveNow->isVisible());
    receiveNow->click();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(box.isVisible()) << "the box closed";
    EXPECT_EQ(box.result(), 0);
    receiveNow->click();
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(box.isVisible());
}

} // namespace
} // namespace kestrow
