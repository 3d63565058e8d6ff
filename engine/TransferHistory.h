#pragma once

#include "bundle/Send.h"
#include "common/UtcTime.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

// One send or receipt of this computer, as the history keeps it. Nothing in
// it is a secret: names, counts, times and the user's words for a failure.
struct TTransferRecord {
    enum class TDirection { tdSent, tdReceived };
    TUtcTime At{};
    TDirection Direction = TDirection::tdSent;
    std::string Computer;           // the other computer's key name; empty when not known
    int64_t Files = 0;              // 0 with Bytes when nothing was packed or placed
    int64_t Bytes = 0;              // of the files, before compression
    std::vector<std::string> Names; // the names at the top of the bundle, MaxHistoryNames at most
    TJobOutcome Outcome = TJobOutcome::joDone;
    std::string ErrorText;  // a failure or a refusal
    std::string Folder;     // a receipt: the folder its files went to
    std::string Bundle;     // a send that went: the identity its refusal note would name (StoredManifestId)
    bool FromPhone = false; // a receipt from a drop's page: no computer sent it
    // A send that went, then was withdrawn with the computer it was for
    // (removed from the registry before it fetched it): ErrorText says so.
    bool Withdrawn = false;

    bool operator==(const TTransferRecord&) const = default;
};

// The history keeps the latest records, and of each the first names.
inline constexpr size_t MaxHistoryRecords = 100;
inline constexpr size_t MaxHistoryNames = 20;

// history.json in the user's state folder.
std::filesystem::path TransferHistoryPath();

// The records of the history file, oldest first: none when there is no file,
// or when it cannot be read as a history (it is then replaced at the next
// record). Throws std::runtime_error when the state folder cannot be made.
std::vector<TTransferRecord> ReadTransferHistory();

// Adds the record, keeping the latest MaxHistoryRecords. The file is written
// whole under a temporary name, flushed and renamed into place, under a lock
// that the desktop program and kestrow-cli share, so that neither loses the
// other's record. Throws std::runtime_error when it cannot be written.
void RecordTransfer(TTransferRecord record);

// The sender learnt that the other computer refused the bundle: its send,
// recorded as gone, reads refused from now on, with the refusal's words.
// Once: a send told refused already, or not in the history, is left alone.
// Throws std::runtime_error when the history cannot be written.
void RecordRefusalOfSend(const std::string& bundleId, const std::string& words);

// The sender learnt that its bundle was withdrawn with the computer it was
// for: its send reads withdrawn from now on, with the words given. Once. The
// names of the send's files, as the history keeps them (none when the send is
// not in the history). Throws std::runtime_error when the history cannot be
// written.
std::vector<std::string> RecordWithdrawalOfSend(const std::string& bundleId, const std::string& words);

// The records as the history file holds them, and as `kestrow-cli history
// --json` prints them: {"transfers":[{"at":...,"direction":"sent",...}]}.
std::string TransferHistoryJson(const std::vector<TTransferRecord>& records);
// Reads that text; false when it is not a history.
[[nodiscard]] bool ParseTransferHistory(const std::string& text, std::vector<TTransferRecord>& records);

// One record in the user's words, without its time, in the current language:
// "Sent to PEERBOX · 3 files, 12.4 MB · report.pdf, Photos".
std::string TransferRecordText(const TTransferRecord& record);

// The names at the top of a bundle made of these paths: a file's name, a
// folder's own name, each once, in order.
std::vector<std::string> TopLevelNames(const std::vector<std::string>& paths);

} // namespace kestrow
