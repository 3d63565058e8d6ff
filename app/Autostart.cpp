#include "app/Autostart.h"

#include "common/Environment.h"
#include "common/JsonText.h"

#include <cstring>
#include <fstream>
#include <system_error>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// Characters that oblige the Exec rules to quote an argument.
constexpr const char* Reserved = " \t\n\"'\\><~|&;$*?#()`";

} // namespace

fs::path AutostartEntryPath() {
    // The autostart folder follows XDG alone; APPDATA, which may move the
    // settings, means nothing to the session.
    const std::string configHome = EnvText("XDG_CONFIG_HOME");
    const fs::path root =
        !configHome.empty() && fs::path(configHome).is_absolute() ? fs::path(configHome) : HomeFolder() / ".config";
    return root / "autostart" / "kestrow.desktop";
}

bool IsAutostartOn() {
    std::error_code ignored;
    return fs::is_regular_file(AutostartEntryPath(), ignored);
}

std::string DesktopExecArgument(const std::string& argument) {
    std::string quoted;
    const bool quote = argument.empty() || argument.find_first_of(Reserved) != std::string::npos;
    for (const char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            quoted += '\\';
        }
        quoted += c;
    }
    if (quote) {
        quoted = '"' + quoted + '"';
    }
    // Then the rules of every string value of the file.
    std::string value;
    for (const char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        case '%':
            value += "%%";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string AutostartEntryText(const fs::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrow\n"
           "Comment=Receives the files sent from your other computer\n"
           "Comment[fr]=Reçoit les fichiers envoyés depuis votre autre ordinateur\n"
           "Exec=" +
           DesktopExecArgument(program.string()) +
           "\n"
           "Icon=kestrow\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool SetAutostart(bool on, const fs::path& program, std::string& errorText) {
    const fs::path entry = AutostartEntryPath();
    std::error_code error;
    if (!on) {
        fs::remove(entry, error);
        if (error) {
            errorText = error.message();
            return false;
        }
        return true;
    }
    // A desktop entry is UTF-8 text: a program path in another encoding
    // cannot be written in it.
    if (!IsValidUtf8(program.string())) {
        errorText = std::strerror(EILSEQ);
        return false;
    }
    fs::create_directories(entry.parent_path(), error);
    if (error) {
        errorText = error.message();
        return false;
    }
    const fs::path partial = entry.string() + ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << AutostartEntryText(program);
        out.close();
        if (!out) {
            errorText = std::strerror(errno);
            fs::remove(partial, error);
            return false;
        }
    }
    fs::rename(partial, entry, error);
    if (error) {
        errorText = error.message();
        fs::remove(partial, error);
        return false;
    }
    return true;
}

} // namespace kestrow
