#include "services/OsDescription.h"

#include "common/FileBytes.h"

#include <map>
#include <sstream>
#include <sys/utsname.h>

namespace kestrow {

namespace {

// The value of one os-release line: shell-style, optionally quoted, with
// backslash escapes inside double quotes.
std::string UnquoteValue(const std::string& raw) {
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
        return raw.substr(1, raw.size() - 2);
    }
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 2 < raw.size()) {
                ++i;
            }
            out += raw[i];
        }
        return out;
    }
    return raw;
}

std::map<std::string, std::string> ParseOsRelease(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.pop_back();
        }
        const size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string::npos) {
            continue;
        }
        values[line.substr(0, eq)] = UnquoteValue(line.substr(eq + 1));
    }
    return values;
}

// The leading decimal number of a text, 0 when there is none.
int LeadingNumber(const std::string& text, size_t& pos) {
    int value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && value < 100000) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    return value;
}

std::string ReadAll(const char* path) {
    std::string text;
    (void)ReadWholeFile(path, text);
    return text;
}

} // namespace

std::string OsDescriptionFrom(const std::string& osReleaseText, const std::string& kernelRelease,
                              const std::string& machine) {
    const std::map<std::string, std::string> values = ParseOsRelease(osReleaseText);
    auto value = [&](const char* key) {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    std::string name = value("PRETTY_NAME");
    if (name.empty()) {
        name = value("NAME");
    }
    if (name.empty()) {
        name = "Linux";
    }
    // 64-bit machine names carry "64" (x86_64, aarch64, ppc64le, riscv64),
    // all but s390x.
    const bool is64 = machine.find("64") != std::string::npos || machine == "s390x";
    const std::string edition = is64 ? "Edition 64 bits" : "Edition 32 bits";
    const std::string versionId = value("VERSION_ID");
    if (!versionId.empty()) {
        std::string build = kernelRelease;
        if (!machine.empty()) {
            build += (build.empty() ? "" : " ") + machine;
        }
        return name + " (Version " + versionId + ", Build OS " + build + ", " + edition + ")";
    }
    size_t pos = 0;
    const int major = LeadingNumber(kernelRelease, pos);
    const int minor = pos < kernelRelease.size() && kernelRelease[pos] == '.' ? LeadingNumber(kernelRelease, ++pos) : 0;
    const int patch = pos < kernelRelease.size() && kernelRelease[pos] == '.' ? LeadingNumber(kernelRelease, ++pos) : 0;
    return name + " (Version " + std::to_string(major) + "." + std::to_string(minor) + ", Build " +
           std::to_string(patch) + ", " + edition + ")";
}

std::string OsDescription() {
    std::string osRelease = ReadAll("/etc/os-release");
    if (osRelease.empty()) {
        osRelease = ReadAll("/usr/lib/os-release");
    }
    struct utsname names {};
    if (::uname(&names) != 0) {
        return OsDescriptionFrom(osRelease, std::string(), std::string());
    }
    return OsDescriptionFrom(osRelease, names.release, names.machine);
}

} // namespace kestrow
