#pragma once

#include <string>

namespace kestrow {

// The prompt's texts in one language.
struct TDonationTexts {
    std::string Title;
    std::string Msg; // holds %d where the launch count goes
    std::string BtnDonate;
    std::string BtnLater;
};

// French for "FR" in any letter case, English for every other code.
TDonationTexts DonationTexts(const std::string& languageCode);

// `Msg` with %d replaced by the count.
std::string DonationMessage(const TDonationTexts& texts, int count);

// The page that the Donate button opens.
inline constexpr const char* DonationPageUrl = "https://www.vantrel.com/donate";

// The program file's name without its extension ("kestrow" for the program).
std::string ProgramFileBaseName();

// "Software\Vantrel\" followed by the program file's name without extension,
// so renaming the program starts a new count.
std::string LaunchCountKey();

// Adds one to "LaunchCount" in the per-user store and returns the new count,
// or 0 (storing nothing) when the store cannot be written. A value that is not
// an integer throws std::runtime_error and is left as it is.
int IncrementLaunchCount();

// True for 50, 100, 200, 500, 1000 and 2000.
bool IsDonationMilestone(int count);

} // namespace kestrow
