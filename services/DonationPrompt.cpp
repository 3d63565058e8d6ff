#include "services/DonationPrompt.h"

#include "services/UserRegistry.h"

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kestrow {

namespace {

constexpr const char* LaunchCountValue = "LaunchCount";
constexpr int Milestones[] = {50, 100, 200, 500, 1000, 2000};

const TDonationTexts FrenchTexts{
    "Merci d'utiliser cette application !",
    "Vous avez lance cette application %d fois. Si elle vous est utile, pensez a faire un don pour soutenir son "
    "developpement !",
    "Faire un don", "Plus tard"};

const TDonationTexts EnglishTexts{
    "Thanks for using this application!",
    "You've launched this application %d times. If you find it useful, please consider making a donation to support "
    "its development!",
    "Donate", "Later"};

bool ParseStoredInteger(const std::string& text, std::int32_t& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

} // namespace

TDonationTexts DonationTexts(const std::string& languageCode) {
    const bool french = languageCode.size() == 2 && (languageCode[0] == 'F' || languageCode[0] == 'f') &&
                        (languageCode[1] == 'R' || languageCode[1] == 'r');
    return french ? FrenchTexts : EnglishTexts;
}

std::string DonationMessage(const TDonationTexts& texts, int count) {
    std::string message = texts.Msg;
    const size_t at = message.find("%d");
    if (at != std::string::npos) {
        message.replace(at, 2, std::to_string(count));
    }
    return message;
}

std::string ProgramFileBaseName() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("kestrow") : program.stem().string();
}

std::string LaunchCountKey() {
    return "Software\\Vantrel\\" + ProgramFileBaseName();
}

int IncrementLaunchCount() {
    std::int32_t count = 0;
    bool badValue = false;
    const bool stored = UpdateUserValue(LaunchCountKey(), LaunchCountValue, [&](const std::optional<std::string>& old) {
        std::int32_t previous = 0;
        if (old && !ParseStoredInteger(*old, previous)) {
            badValue = true;
            throw std::runtime_error("not an integer");
        }
        // A double word wraps rather than overflowing.
        count = static_cast<std::int32_t>(static_cast<std::uint32_t>(previous) + 1u);
        return std::to_string(count);
    });
    if (badValue) {
        throw std::runtime_error(std::string("Invalid data type for '") + LaunchCountValue + "'");
    }
    return stored ? count : 0;
}

bool IsDonationMilestone(int count) {
    for (int milestone : Milestones) {
        if (count == milestone) {
            return true;
        }
    }
    return false;
}

} // namespace kestrow
