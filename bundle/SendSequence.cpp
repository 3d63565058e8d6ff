/*
 * Keeps the send sequence in a small JSON record in the user state folder. TakeSendSequence reads
 * the last value through LastTaken, takes the larger of one above it and the time floor, writes
 * the new value durably, and only then returns it. LastTaken reads a missing, unreadable or
 * malformed record as 0, so the time floor alone decides then.
 */
#include "bundle/SendSequence.h"

#include "common/FileBytes.h"
#include "common/TempFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <rapidjson/document.h>
#include <stdexcept>

namespace kestrow {

namespace {

const char* const SequenceMember = "Sequence";

// The last sequence taken, or 0 when none was (or the record is unreadable:
// the time floor then stands in for it).
uint64_t LastTaken() {
    std::string text;
    try {
        if (!ReadWholeFile(SendSequencePath(), text)) {
            return 0;
        }
    } catch (const std::exception&) {
        return 0;
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return 0;
    }
    const auto member = document.FindMember(SequenceMember);
    if (member == document.MemberEnd() || !member->value.IsString()) {
        return 0;
    }
    const std::string digits(member->value.GetString(), member->value.GetStringLength());
    // Twenty digits covers the largest uint64_t; a twenty-digit value above it makes std::stoull
    // throw out_of_range, which is caught below and read as 0.
    if (digits.empty() || digits.size() > 20 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    try {
        return std::stoull(digits);
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

uint64_t LastSendSequence() {
    return LastTaken();
}

std::filesystem::path SendSequencePath() {
    return UserStateFolder() / "send-sequence.json";
}

uint64_t SequenceFloorAt(TUtcTime now) {
    // A time 1.5 seconds after 1970 gives 1500000; a time before 1970 gives a count of 0 or less,
    // which the next line turns into 0.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    return micros > 0 ? static_cast<uint64_t>(micros) : 0;
}

uint64_t TakeSendSequence(TUtcTime now) {
    // With 1700000000000005 last taken and a floor of 1600000000000000, this takes
    // 1700000000000006; with the record lost, LastTaken gives 0 and the floor is taken.
    const uint64_t sequence = std::max(LastTaken() + 1, SequenceFloorAt(now));
    // Decimal text: a JSON number this large would not survive every reader.
    const std::string text = std::string("{\"") + SequenceMember + "\":\"" + std::to_string(sequence) + "\"}";
    const std::filesystem::path path = SendSequencePath();
    if (const int error = WriteFileDurably(path, text, 0600); error != 0) {
        throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(error));
    }
    return sequence;
}

} // namespace kestrow
