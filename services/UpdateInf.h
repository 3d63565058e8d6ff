#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestrow {

// What the update and news INF files say. Names and values are read without
// regard to the letter case of names; absent keys keep these defaults.
struct TUpdateInf {
    int32_t Unconditional = 0; // [update] unconditional
    std::string Descr;         // [update] descr
    std::string Url;           // [file1] url
    std::string NewVersion;    // [file1] newversion
    std::string LocalVersion;  // [file1] localversion; the caller's default when absent
    int32_t Compressed = 0;    // [file1] compressed
    int32_t FileSize = 0;      // [file1] filesize
    std::string Signature;     // [file1] signature, base64 Ed25519 of the release file
    std::string RunBefore;     // [action] runbefore
};

// Reads an INF text (UTF-8, with or without a byte-order mark).
TUpdateInf ParseUpdateInf(const std::string& bytes, const std::string& defaultLocalVersion);

// The URL up to and including its last "/"; one is appended when it has none.
std::string UrlFolder(const std::string& AUrl);

// Four components from a dotted text; missing or non-numeric pieces are 0.
using TVersionNumbers = std::array<int32_t, 4>;
TVersionNumbers ParseVersion(const std::string& AVersion);
bool IsNewerVersion(const std::string& ACandidate, const std::string& ACurrent);

} // namespace kestrow
