/*
 * Tests the donation prompt's parts: which launch counts are milestones, which texts a country
 * code selects, the store key named after the test program's file, and how the launch counter is
 * created, raised and kept on bad or unwritable stores. Each counter test opens a TSandbox first,
 * so the store starts with no LaunchCount value; the two helpers below read and write that value
 * directly, without going through IncrementLaunchCount.
 */
#include "services/DonationPrompt.h"

#include "services/UserRegistry.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

// Gives nullopt while the counter has never been stored, which the first counter test relies on.
std::optional<std::string> StoredCount() {
    return ReadUserValue(LaunchCountKey(), "LaunchCount");
}

// The update callback ignores the old value and writes the given one; a failed write stops only
// this helper, since a fatal gtest assertion returns from the function it is in.
void StoreCount(const std::string& value) {
    ASSERT_TRUE(UpdateUserValue(LaunchCountKey(), "LaunchCount", [&](const auto&) { return value; }));
}

TEST(DonationPrompt, MilestonesAreTheSixFixedCounts) {
    // Being a multiple of 50 is not enough: 150, 4000 and -50 are not milestones, only 50, 100,
    // 200, 500, 1000 and 2000.
    const std::pair<int, bool> cases[] = {{0, false},   {1, false},   {49, false},   {50, true},    {51, false},
                                          {100, true},  {150, false}, {200, true},   {500, true},   {999, false},
                                          {1000, true}, {2000, true}, {2001, false}, {4000, false}, {-50, false}};
    for (const auto& [count, due] : cases) {
        EXPECT_EQ(IsDonationMilestone(count), due) << count;
    }
}

TEST(DonationPrompt, FrenchOnlyForFrInAnyCase) {
    for (const char* code : {"FR", "fr", "Fr"}) {
        const TDonationTexts texts = DonationTexts(code);
        EXPECT_EQ(texts.Title, "Merci d'utiliser cette application !") << code;
        EXPECT_EQ(texts.BtnDonate, "Faire un don");
        EXPECT_EQ(texts.BtnLater, "Plus tard");
        EXPECT_EQ(DonationMessage(texts, 100),
                  "Vous avez lance cette application 100 fois. Si elle vous est utile, pensez a faire un don pour "
                  "soutenir son developpement !");
    }
    // Only a two-letter code matching "fr" in any case selects French; "FRA" and the empty code
    // fall back to English.
    for (const char* code : {"DE", "EN", "en", "", "FRA"}) {
        const TDonationTexts texts = DonationTexts(code);
        EXPECT_EQ(texts.Title, "Thanks for using this application!") << code;
        EXPECT_EQ(texts.BtnDonate, "Donate");
        EXPECT_EQ(texts.BtnLater, "Later");
        EXPECT_EQ(DonationMessage(texts, 50),
                  "You've launched this application 50 times. If you find it useful, please consider making a "
                  "donation to support its development!");
    }
}

TEST(DonationPrompt, CounterKeyIsNamedAfterTheProgramFile) {
    EXPECT_EQ(ProgramFileBaseName(), "kestrow_core_tests");
    EXPECT_EQ(LaunchCountKey(), "Software\\Vantrel\\kestrow_core_tests");
}

TEST(DonationPrompt, CounterIsCreatedOnceThenIncremented) {
    test::TSandbox sandbox;
    EXPECT_FALSE(StoredCount().has_value());
    EXPECT_EQ(IncrementLaunchCount(), 1);
    EXPECT_EQ(StoredCount(), "1");
    EXPECT_EQ(IncrementLaunchCount(), 2);
    EXPECT_EQ(IncrementLaunchCount(), 3);
    EXPECT_EQ(StoredCount(), "3");
    // The store file holds one section for the key, one line for the value.
    const std::string text = test::ReadFileBytes(UserRegistryPath());
    EXPECT_NE(text.find("[Software\\Vantrel\\kestrow_core_tests]"), std::string::npos) << text;
    // The first and last match being the same means the name occurs once, so each increment
    // rewrites the line instead of adding one.
    EXPECT_EQ(text.find("LaunchCount"), text.rfind("LaunchCount")) << text;
}

TEST(DonationPrompt, CounterReachesTheFirstMilestoneFrom49) {
    test::TSandbox sandbox;
    StoreCount("49");
    const int count = IncrementLaunchCount();
    EXPECT_EQ(count, 50);
    EXPECT_TRUE(IsDonationMilestone(count));
    // The increment from 50 gives 51, which is no milestone, and 51 is what the store then holds.
    EXPECT_FALSE(IsDonationMilestone(IncrementLaunchCount()));
    EXPECT_EQ(StoredCount(), "51");
}

TEST(DonationPrompt, NonIntegerValueRaisesAndIsLeftAlone) {
    test::TSandbox sandbox;
    StoreCount("many");
    // A stored value that is not an integer makes the increment throw, and the store is not
    // overwritten.
    EXPECT_THROW((void)IncrementLaunchCount(), std::runtime_error);
    EXPECT_EQ(StoredCount(), "many");
}

TEST(DonationPrompt, UnwritableStoreGivesZeroAndStoresNothing) {
    test::TSandbox sandbox;
    // The settings root is a file, so the store's folder cannot be made.
    test::WriteFileBytes(sandbox.Root() / "blocked", "x");
    sandbox.SetEnv("APPDATA", (sandbox.Root() / "blocked").string());
    // A store that cannot be written gives 0 instead of throwing, and no value appears afterwards.
    EXPECT_EQ(IncrementLaunchCount(), 0);
    EXPECT_FALSE(StoredCount().has_value());
}

} // namespace
} // namespace kestrow
