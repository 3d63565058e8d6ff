/*
 * Builds and reads every key and small object of a drop. Keys take the form drop/<id>/<leaf>; the
 * leaf names a block, a piece of a file slot, or a file record. DropFilePieces maps a file's
 * stream length onto whole blocks plus power-of-two granule pieces, the layout the page uploads.
 * The bell and the file records are fixed-length blank-padded JSON, read through PaddedJson and
 * Counter. Two parsers turn the user's lifetime and size texts into values.
 */
#include "share/DropObjects.h"

#include "common/Base64.h"
#include "common/JsonText.h"
#include "share/ShareObjects.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <rapidjson/document.h>

namespace kestrow {

namespace {

bool AllDigits(const std::string& text) {
    // The 12-digit cap bounds what std::stol is given.
    return !text.empty() && text.size() <= 12 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::optional<uint64_t> Counter(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    // Negative numbers, fractions and strings all count as absent.
    if (member == object.MemberEnd() || !member->value.IsUint64()) {
        return std::nullopt;
    }
    return member->value.GetUint64();
}

// JSON padded with blanks to exactly `length` bytes, as the page writes it;
// nothing for other text.
std::optional<rapidjson::Document> PaddedJson(const std::string& text, size_t length) {
    if (text.size() != length) {
        return std::nullopt;
    }
    // Trailing blanks are cut before parsing; a text of only blanks parses zero bytes, which is a
    // parse error and gives nothing.
    size_t end = text.find_last_not_of(' ');
    rapidjson::Document document;
    document.Parse(text.c_str(), end == std::string::npos ? 0 : end + 1);
    if (document.HasParseError() || !document.IsObject()) {
        return std::nullopt;
    }
    return document;
}

} // namespace

std::string DropKey(const std::string& id, const std::string& leaf) {
    return DropPrefix + id + "/" + leaf;
}

bool ParseDropKey(const std::string& key, std::string& id, std::string& leaf) {
    const std::string prefix = DropPrefix;
    // The id must be exactly 32 characters followed by '/', and at least one leaf character must
    // follow, so "drop/<id>/" alone is refused.
    if (key.rfind(prefix, 0) != 0 || key.size() < prefix.size() + 34 || key[prefix.size() + 32] != '/') {
        return false;
    }
    const std::string maybeId = key.substr(prefix.size(), 32);
    if (!IsShareId(maybeId)) {
        return false;
    }
    id = maybeId;
    leaf = key.substr(prefix.size() + 33);
    return true;
}

std::string DropBlockLeaf(uint64_t block) {
    return "b" + std::to_string(block);
}

std::string DropPieceLeaf(int slot, int piece) {
    return "t" + std::to_string(slot) + "-" + std::to_string(piece);
}

std::string DropRecordLeaf(int slot) {
    return "f" + std::to_string(slot);
}

std::optional<int> DropRecordSlot(const std::string& leaf) {
    // "f0" and "f99" pass, while "f07" (a leading zero), "f" and "fx" do not.
    if (leaf.size() < 2 || leaf[0] != 'f' || !AllDigits(leaf.substr(1)) || (leaf.size() > 2 && leaf[1] == '0')) {
        return std::nullopt;
    }
    const long slot = std::stol(leaf.substr(1));
    // With DropFileSlots at 100, "f100" is refused.
    if (slot >= DropFileSlots) {
        return std::nullopt;
    }
    return static_cast<int>(slot);
}

uint64_t DropBlocksFor(uint64_t streamLength) {
    // The length is rounded up to whole granules, and only full blocks of 2 MiB count. For
    // 5,000,000 bytes: padded to 77 granules (5,046,272 bytes), giving 2 blocks. A zero length
    // takes no block.
    const uint64_t padded = (streamLength + DropGranuleBytes - 1) / DropGranuleBytes * DropGranuleBytes;
    return padded / DropBlockBytes;
}

std::vector<TDropPiece> DropFilePieces(uint64_t firstBlock, int slot, uint64_t streamLength) {
    std::vector<TDropPiece> pieces;
    const uint64_t blocks = DropBlocksFor(streamLength);
    for (uint64_t i = 0; i < blocks; ++i) {
        pieces.push_back({DropBlockLeaf(firstBlock + i), DropBlockBytes});
    }
    const uint64_t padded = (streamLength + DropGranuleBytes - 1) / DropGranuleBytes * DropGranuleBytes;
    // What remains below a block is always under 32 granules, so its bits fit pieces 0..4.
    // Continuing the example, 851,968 bytes is 13 granules, giving pieces 3, 2 and 0 (512 KiB, 256
    // KiB, 64 KiB).
    const uint64_t granules = (padded - blocks * DropBlockBytes) / DropGranuleBytes;
    for (int j = DropPiecesPerFile - 1; j >= 0; --j) {
        if (granules & (uint64_t(1) << j)) {
            pieces.push_back({DropPieceLeaf(slot, j), DropGranuleBytes << j});
        }
    }
    return pieces;
}

std::string DropBellText(const TDropBell& bell) {
    std::string text = "{\"b\":" + std::to_string(bell.Blocks) + ",\"f\":" + std::to_string(bell.Files) +
                       ",\"u\":" + std::to_string(bell.Bytes) + ",\"n\":\"" + bell.Word + "\"}";
    // Blanks pad the text to DropBellBytes so that it matches the fixed length that PaddedJson
    // requires on reading.
    text.resize(DropBellBytes, ' ');
    return text;
}

bool ParseDropBell(const std::string& text, TDropBell& bell) {
    const auto document = PaddedJson(text, DropBellBytes);
    if (!document) {
        return false;
    }
    const auto blocks = Counter(*document, "b");
    const auto files = Counter(*document, "f");
    const auto bytes = Counter(*document, "u");
    if (!blocks || !files || !bytes) {
        return false;
    }
    // The counters are stored before the word is read, so a false return caused by a bad "n" can
    // still leave the bell partly changed.
    bell.Blocks = *blocks;
    bell.Files = *files;
    bell.Bytes = *bytes;
    try {
        bell.Word = MemberText(*document, "n");
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool ParseDropFileRecord(const std::string& text, int slot, TDropFileRecord& record, std::string& errorText) {
    // errorText is set first and only cleared on success, so every false return carries it.
    errorText = "The record of file " + std::to_string(slot) + " of the drop is damaged";
    const auto document = PaddedJson(text, DropRecordBytes);
    if (!document) {
        return false;
    }
    record = TDropFileRecord();
    record.Slot = slot;
    const auto version = Counter(*document, "v");
    const auto first = Counter(*document, "first");
    // Only version 1 records with a "first" block are taken.
    if (!version || *version != 1 || !first) {
        return false;
    }
    record.FirstBlock = *first;
    try {
        // The presence of "sealed" chooses the kind: its value becomes the stream length, and the
        // salt must decode to exactly 16 bytes.
        if (const auto sealed = Counter(*document, "sealed")) {
            const std::optional<std::string> salt = DecodeBase64(MemberText(*document, "salt"));
            if (!salt || salt->size() != 16) {
                return false;
            }
            record.Sealed = true;
            record.StreamLength = *sealed;
            record.Salt = *salt;
        } else {
            const auto size = Counter(*document, "size");
            record.Name = MemberText(*document, "name");
            record.Sha256Hex = MemberText(*document, "sha256");
            // The digest must be 64 lower-case hex digits, and a plain file's stream length is its
            // size.
            if (!size || record.Sha256Hex.size() != 64 ||
                !std::all_of(record.Sha256Hex.begin(), record.Sha256Hex.end(), [](char c) {
                    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
                })) {
                return false;
            }
            record.Size = *size;
            record.StreamLength = *size;
        }
    } catch (const std::exception&) {
        return false;
    }
    errorText.clear();
    return true;
}

std::optional<std::chrono::seconds> ParseDropLifetime(const std::string& text) {
    // Only these three exact texts are accepted; "1H" or "60m" give nothing.
    if (text == "10m") {
        return std::chrono::minutes(10);
    }
    if (text == "1h") {
        return std::chrono::hours(1);
    }
    if (text == "1d") {
        return std::chrono::hours(24);
    }
    return std::nullopt;
}

std::optional<uint64_t> ParseDropSize(const std::string& text) {
    size_t digits = 0;
    // The number is the leading run of digits and dots; everything after it must be a unit.
    while (digits < text.size() && (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.')) {
        ++digits;
    }
    std::string unit = text.substr(digits);
    for (char& c : unit) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    double scale = 0;
    if (unit == "M" || unit == "MB") {
        scale = 1e6;
    } else if (unit == "G" || unit == "GB") {
        scale = 1e9;
    }
    const std::string number = text.substr(0, digits);
    if (scale == 0 || number.empty() || number.front() == '.' || number.back() == '.' ||
        std::count(number.begin(), number.end(), '.') > 1 || number.size() > 8) {
        return std::nullopt;
    }
    const double bytes = std::stod(number) * scale;
    // "0.5M" (500,000) is below 1 MB and refused; "10G" equals LargestDropMaxBytes and passes,
    // while "10.1G" does not.
    if (bytes < 1e6 || bytes > static_cast<double>(LargestDropMaxBytes)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(std::llround(bytes));
}

} // namespace kestrow
