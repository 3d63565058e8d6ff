#include "engine/TextNote.h"

#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/JsonText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <cctype>
#include <ctime>
#include <stdexcept>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string Trimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsBlank(text[first])) {
        ++first;
    }
    while (last > first && IsBlank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

// "2026-12-13 18.31": the pattern of digits and separators that follows the word.
bool IsStamp(const std::string& text) {
    static const char pattern[] = "dddd-dd-dd dd.dd";
    if (text.size() != sizeof pattern - 1) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (pattern[i] == 'd' ? !digit : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> SingleLinkOf(const std::string& text) {
    const std::string link = Trimmed(text);
    const bool scheme = link.rfind("https://", 0) == 0 || link.rfind("http://", 0) == 0;
    const size_t rest = link.find("://") + 3;
    if (!scheme || link.size() <= rest) {
        return std::nullopt;
    }
    for (const char c : link) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            return std::nullopt;
        }
    }
    return link;
}

std::string NoteFileName(const std::string& text, TUtcTime at) {
    const time_t seconds = std::chrono::system_clock::to_time_t(at);
    tm local{};
    localtime_r(&seconds, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M", &local);
    const char* key = SingleLinkOf(text) ? "MsgNomFichierLien" : "MsgNomFichierNote";
    return FillText(TranslateKey(key), {stamp});
}

bool IsNoteFileName(const std::string& name) {
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        for (const char* key : {"MsgNomFichierNote", "MsgNomFichierLien"}) {
            const std::string pattern = TranslateKeyIn(key, language);
            const size_t mark = pattern.find("%1");
            const std::string before = pattern.substr(0, mark);
            const std::string after = pattern.substr(mark + 2);
            if (name.size() < before.size() + after.size() || name.rfind(before, 0) != 0 ||
                name.compare(name.size() - after.size(), after.size(), after) != 0) {
                continue;
            }
            std::string middle = name.substr(before.size(), name.size() - before.size() - after.size());
            // Kept beside another: "... (2)".
            if (const size_t open = middle.rfind(" ("); open != std::string::npos && middle.back() == ')') {
                middle = middle.substr(0, open);
            }
            if (IsStamp(middle)) {
                return true;
            }
        }
    }
    return false;
}

fs::path WriteNoteFile(const fs::path& folder, const std::string& text, TUtcTime at) {
    const fs::path own = folder / ("note-" + NewGuidText());
    fs::create_directories(own);
    fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path file = own / NoteFileName(text, at);
    // The mode of an ordinary file, which the archive carries to the receiver
    // (0600 arrived as a private note); the folder above is the sender's alone.
    if (const int error = WriteFileDurably(file, text, 0644); error != 0) {
        throw fs::filesystem_error("Cannot write", file, std::error_code(error, std::generic_category()));
    }
    return file;
}

std::optional<std::string> ReceivedNote(const std::string& targetFolder, const TExtractedItems& items) {
    if (items.Files != 1 || items.TopLevel.size() != 1 || !IsNoteFileName(items.TopLevel[0]) ||
        items.Bytes > static_cast<int64_t>(MaxShownNoteBytes)) {
        return std::nullopt;
    }
    std::string text;
    try {
        if (!ReadWholeFile(fs::path(targetFolder) / items.TopLevel[0], text)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (text.size() > MaxShownNoteBytes || !IsValidUtf8(text)) {
        return std::nullopt;
    }
    return text;
}

} // namespace kestrow
