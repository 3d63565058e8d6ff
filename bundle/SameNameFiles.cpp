#include "bundle/SameNameFiles.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace kestrow {

namespace {

constexpr size_t NameMaxBytes = 255;

// Extensions that go together: "archive (2).tar.gz", not "archive.tar (2).gz".
bool IsTarExtension(const std::string& stem) {
    const size_t dot = stem.rfind('.');
    return dot != std::string::npos && dot > 0 && stem.compare(dot, std::string::npos, ".tar") == 0;
}

// "report (2)" gives "report" and 2; a stem without such an ending, itself and 1.
std::string BaseOf(const std::string& stem, int& number) {
    number = 1;
    if (stem.size() < 4 || stem.back() != ')') {
        return stem;
    }
    const size_t open = stem.rfind(" (");
    if (open == std::string::npos || open == 0) {
        return stem;
    }
    const std::string digits = stem.substr(open + 2, stem.size() - open - 3);
    if (digits.empty() || digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        return stem;
    }
    number = std::stoi(digits);
    return stem.substr(0, open);
}

// Cuts the text to at most `bytes` bytes, at the start of a UTF-8 character.
std::string CutToBytes(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut);
}

} // namespace

std::string KeptBothName(const std::string& leaf, int number) {
    // A leading dot belongs to the name, not to an extension (".bashrc").
    size_t dot = leaf.rfind('.');
    if (dot == 0 || dot == std::string::npos) {
        dot = leaf.size();
    }
    std::string stem = leaf.substr(0, dot);
    std::string extension = leaf.substr(dot);
    if (IsTarExtension(stem)) {
        extension = stem.substr(stem.rfind('.')) + extension;
        stem = stem.substr(0, stem.rfind('.'));
    }
    int ignored = 0;
    stem = BaseOf(stem, ignored);
    const std::string suffix = " (" + std::to_string(number) + ")";
    if (stem.size() + suffix.size() + extension.size() > NameMaxBytes) {
        extension = CutToBytes(extension, NameMaxBytes / 4);
        stem = CutToBytes(stem, NameMaxBytes - suffix.size() - extension.size());
    }
    return stem + suffix + extension;
}

void NoteKeptNames(TExtractedItems& items, const std::string& targetFolder) {
    std::string prefix = targetFolder;
    while (prefix.size() > 1 && prefix.back() == '/') {
        prefix.pop_back();
    }
    prefix += '/';
    // Each name maps once: "report.pdf" that took "report (3).pdf" beside the
    // bundle's own "report (2).pdf" must not be taken for that file.
    std::map<std::string, std::string> took;
    for (const auto& [sentTo, tookPath] : items.Replaced.KeptBoth) {
        if (sentTo.rfind(prefix, 0) != 0 || tookPath.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string sentName = sentTo.substr(prefix.size());
        // Only a file right in the target is a top-level item of its own.
        if (sentName.find('/') == std::string::npos) {
            took.emplace(sentName, tookPath.substr(prefix.size()));
        }
    }
    for (std::string& top : items.TopLevel) {
        if (const auto it = took.find(top); it != took.end()) {
            top = it->second;
        }
    }
}

std::string FreeNameBeside(const std::string& path, const std::function<bool(const std::string&)>& taken) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // "report (2).pdf" standing: the next is "report (3).pdf".
    size_t dot = leaf.rfind('.');
    if (dot == 0 || dot == std::string::npos) {
        dot = leaf.size();
    }
    int number = 1;
    (void)BaseOf(leaf.substr(0, dot), number);
    for (int n = std::max(number, 1) + 1;; ++n) {
        const std::string candidate = folder + KeptBothName(leaf, n);
        if (!taken(candidate)) {
            return candidate;
        }
    }
}

} // namespace kestrow
