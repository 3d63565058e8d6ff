#include "services/InterfaceLanguage.h"

#include "common/Environment.h"
#include "services/DonationPrompt.h"
#include "services/UserRegistry.h"

#include <stdexcept>

namespace kestrow {

namespace {

// In the program's own key of the per-user store, beside its launch count.
const char* const LanguageValue = "Language";

} // namespace

TLanguage LocaleLanguage() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string value = EnvText(variable);
        if (!value.empty()) {
            return value.rfind("fr", 0) == 0 ? TLanguage::lgFrench : TLanguage::lgEnglish;
        }
    }
    return TLanguage::lgEnglish;
}

TLanguage StartLanguage() {
    try {
        const std::optional<std::string> chosen = ReadUserValue(LaunchCountKey(), LanguageValue);
        if (chosen == "FR") {
            return TLanguage::lgFrench;
        }
        if (chosen == "EN") {
            return TLanguage::lgEnglish;
        }
    } catch (const std::exception&) {
        // An unreadable store: the locale speaks.
    }
    return LocaleLanguage();
}

bool RememberLanguage(TLanguage language) {
    try {
        return UpdateUserValue(LaunchCountKey(), LanguageValue, [language](const std::optional<std::string>&) {
            return std::string(language == TLanguage::lgFrench ? "FR" : "EN");
        });
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace kestrow
