#include "services/FileVersion.h"

#include <array>
#include <fstream>

#ifndef KESTROW_FILE_VERSION
#error "KESTROW_FILE_VERSION must be set by the build"
#endif

// Every program that can ask for its own version carries the marker; "used"
// keeps it in the object file, and the linker keeps the object because
// FileVersionString is referenced.
[[gnu::used]] static const char kVersionMarker[] = KESTROW_VERSION_MARKER(KESTROW_FILE_VERSION);

namespace kestrow {

namespace {

// A component as the version resource holds it: 0 to 65535, digits only.
bool ReadComponent(const std::string& text, size_t& pos, unsigned& value) {
    const size_t start = pos;
    value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 5) {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
    }
    return pos > start && value <= 65535;
}

// The version that follows a marker prefix at `pos`, or empty text when the
// bytes there are not a complete "a.b.c.d;".
std::string VersionAt(const std::string& text, size_t pos) {
    std::array<unsigned, 4> parts{};
    for (size_t i = 0; i < parts.size(); ++i) {
        if (!ReadComponent(text, pos, parts[i])) {
            return std::string();
        }
        const char expected = i + 1 < parts.size() ? '.' : ';';
        if (pos >= text.size() || text[pos] != expected) {
            return std::string();
        }
        ++pos;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

} // namespace

std::string FileVersionString(const std::filesystem::path& AFileName) {
    static const std::string prefix = KESTROW_VERSION_MARKER_PREFIX;
    std::ifstream in(AFileName, std::ios::binary);
    if (!in) {
        return std::string();
    }
    // Scan in blocks that overlap by a marker's length, so a marker across a
    // block boundary is still seen whole.
    const size_t keep = prefix.size() + 32;
    std::string window;
    std::array<char, 1 << 16> block{};
    for (;;) {
        in.read(block.data(), block.size());
        const std::streamsize got = in.gcount();
        if (got <= 0) {
            break;
        }
        window.append(block.data(), static_cast<size_t>(got));
        for (size_t at = window.find(prefix); at != std::string::npos; at = window.find(prefix, at + 1)) {
            if (window.size() - at < keep && in) {
                break; // the marker may continue in the next block
            }
            std::string version = VersionAt(window, at + prefix.size());
            if (!version.empty()) {
                return version;
            }
        }
        if (window.size() > keep) {
            window.erase(0, window.size() - keep);
        }
    }
    return std::string();
}

std::filesystem::path RunningProgramPath() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

} // namespace kestrow
