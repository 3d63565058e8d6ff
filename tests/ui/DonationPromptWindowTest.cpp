#include "ui/DonationPromptWindow.h"

#include "DesktopStandIn.h"
#include "ModalDriver.h"
#include "services/DonationPrompt.h"
#include "services/UserRegistry.h"
#include "support/TestSupport.h"
#include "ui/Mnemonics.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

void StoreCount(int count) {
    ASSERT_TRUE(UpdateUserValue(LaunchCountKey(), "LaunchCount", [&](const auto&) { return std::to_string(count); }));
}

struct TPrompt {
    bool Seen = false;
    QString Title, Message, Donate, Later;
    QSize Size;
    QRect MessageGeometry, DonateGeometry, LaterGeometry;
    bool DonateIsDefault = false;
};

// Shows the prompt if due, reads it and closes it with `close`.
TPrompt RunPrompt(const QString& language, const std::function<void(QWidget*)>& close) {
    TPrompt prompt;
    test::TModalDriver driver([&](QWidget* window) {
        prompt.Title = window->windowTitle();
        prompt.Size = window->size();
        auto* message = window->findChild<QLabel*>("lblMessage");
        auto* donate = window->findChild<QPushButton*>("btnDonate");
        auto* later = window->findChild<QPushButton*>("btnLater");
        if (message && donate && later) {
            prompt.Message = message->text();
            prompt.MessageGeometry = message->geometry();
            prompt.Donate = ShownText(donate->text());
            prompt.DonateGeometry = donate->geometry();
            prompt.DonateIsDefault = donate->isDefault();
            prompt.Later = ShownText(later->text());
            prompt.LaterGeometry = later->geometry();
        }
        close(window);
    });
    ShowDonationPromptIfDue(language);
    test::SpinEvents(50);
    prompt.Seen = driver.Seen();
    return prompt;
}

void ClickDonate(QWidget* window) {
    window->findChild<QPushButton*>("btnDonate")->click();
}

TEST(ShowDonationPromptIfDue, PromptsAtFiftyAndOpensThePageOnDonate) {
    test::TSandbox sandbox;
    test::TDesktopStandIn pages;
    StoreCount(49);
    const TPrompt prompt = RunPrompt("EN", ClickDonate);
    ASSERT_TRUE(prompt.Seen);
    EXPECT_EQ(prompt.Title, "Thanks for using this application!");
    EXPECT_EQ(prompt.Message, "You've launched this application 50 times. If you find it useful, please consider "
                              "making a donation to support its development!");
    EXPECT_EQ(prompt.Donate, "Donate");
    EXPECT_EQ(prompt.Later, "Later");
    EXPECT_EQ(prompt.Size, QSize(420, 190));
    EXPECT_EQ(prompt.MessageGeometry, QRect(20, 20, 380, 100));
    EXPECT_EQ(prompt.DonateGeometry, QRect(90, 135, 150, 32));
    EXPECT_EQ(prompt.LaterGeometry, QRect(250, 135, 150, 32));
    EXPECT_TRUE(prompt.DonateIsDefault);
    ASSERT_EQ(pages.OpenedUrls.size(), 1u);
    EXPECT_EQ(pages.OpenedUrls[0], QUrl(QString::fromUtf8(DonationPageUrl)));

    // 51: counted, nothing shown.
    EXPECT_FALSE(RunPrompt("EN", ClickDonate).Seen);
    EXPECT_EQ(ReadUserValue(LaunchCountKey(), "LaunchCount"), "51");
    EXPECT_EQ(pages.OpenedUrls.size(), 1u);
}

TEST(ShowDonationPromptIfDue, FirstLaunchCountsOneAndShowsNothing) {
    test::TSandbox sandbox;
    test::TDesktopStandIn pages;
    EXPECT_FALSE(RunPrompt("EN", ClickDonate).Seen);
    EXPECT_EQ(ReadUserValue(LaunchCountKey(), "LaunchCount"), "1");
}

TEST(ShowDonationPromptIfDue, LaterEscapeAndCloseBoxOpenNothing) {
    test::TSandbox sandbox;
    test::TDesktopStandIn pages;
    const std::pair<int, std::function<void(QWidget*)>> closes[] = {
        {99, [](QWidget* w) { w->findChild<QPushButton*>("btnLater")->click(); }},
        {199, [](QWidget* w) { test::PressKey(w, Qt::Key_Escape); }},
        {499, [](QWidget* w) { w->close(); }},
        {999,
         [](QWidget* w) {
             auto* later = w->findChild<QPushButton*>("btnLater");
             later->setFocus();
             test::PressKey(later, Qt::Key_Return);
         }},
    };
    for (const auto& [before, close] : closes) {
        StoreCount(before);
        EXPECT_TRUE(RunPrompt("EN", close).Seen) << before;
    }
    EXPECT_TRUE(pages.OpenedUrls.empty());
}

TEST(ShowDonationPromptIfDue, FrenchForLowerCaseFrEnglishForOtherCodes) {
    test::TSandbox sandbox;
    test::TDesktopStandIn pages;
    const auto later = [](QWidget* w) { w->findChild<QPushButton*>("btnLater")->click(); };
    StoreCount(999);
    const TPrompt french = RunPrompt("fr", later);
    ASSERT_TRUE(french.Seen);
    EXPECT_EQ(french.Title, "Merci d'utiliser cette application !");
    EXPECT_EQ(french.Message, "Vous avez lance cette application 1000 fois. Si elle vous est utile, pensez a faire "
                              "un don pour soutenir son developpement !");
    EXPECT_EQ(french.Donate, "Faire un don");
    EXPECT_EQ(french.Later, "Plus tard");

    StoreCount(1999);
    const TPrompt german = RunPrompt("DE", later);
    ASSERT_TRUE(german.Seen);
    EXPECT_EQ(german.Title, "Thanks for using this application!");
    EXPECT_TRUE(german.Message.contains("2000 times"));

    // Past the last milestone the prompt never returns.
    StoreCount(3999);
    EXPECT_FALSE(RunPrompt("EN", later).Seen);
}

} // namespace
} // namespace kestrow
