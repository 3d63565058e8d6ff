/*
 * Keeps a JSON history of sends and receipts in the user state folder and turns its records into
 * lines of translated text. Every read or change first takes an exclusive flock on a lock file
 * beside the history and holds it until done. A change reads the whole file, edits the records in
 * memory and writes the file back durably. A missing, oversized or unparsable history reads as an
 * empty list, and entries that cannot be used are skipped one by one.
 */
#include "engine/TransferHistory.h"

#include "bundle/Packing.h"
#include "common/FileBytes.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

using TAllocator = rapidjson::Document::AllocatorType;

// A history larger than this was not written by us; it is not read.
constexpr size_t MaxHistoryFileBytes = 8 << 20;
// The most of a failure's text kept.
constexpr size_t MaxErrorTextBytes = 1000;
const char* const Separator = " \xC2\xB7 "; // a middle dot, as in the progress line

// Used both to write and to read the outcome. An outcome missing here is written as "failed", and
// a name missing here reads back as joFailed.
const std::pair<TJobOutcome, const char*> OutcomeNames[] = {
    {TJobOutcome::joDone, "done"},           {TJobOutcome::joFailed, "failed"},
    {TJobOutcome::joRefused, "refused"},     {TJobOutcome::joCancelled, "cancelled"},
    {TJobOutcome::joNothingToDo, "nothing"},
};

// File names on Linux are bytes; JSON text is UTF-8.
std::string AsUtf8(std::string text) {
    if (!IsValidUtf8(text)) {
        std::replace_if(
            text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, '?');
    }
    return text;
}

// This constructor copies the string into the document's allocator. That copy is needed because
// utf8 is a local that dies on return, so a StringRef to it would dangle.
rapidjson::Value JsonText(const std::string& text, TAllocator& allocator) {
    const std::string utf8 = AsUtf8(text);
    return rapidjson::Value(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size()), allocator);
}

// Held while the history is read, changed and written back.
class THistoryLock {
public:
    // The file is created 0600 and not inherited across exec. flock blocks until no other open
    // description of it holds the lock, so other processes and other instances in this process
    // wait their turn. An interrupted wait is retried, and closing the descriptor in the
    // destructor releases the lock.
    explicit THistoryLock(const fs::path& folder) {
        const fs::path path = folder / "history.lock";
        FFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (FFd < 0) {
            throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
        }
        while (::flock(FFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~THistoryLock() { ::close(FFd); }
    THistoryLock(const THistoryLock&) = delete;
    THistoryLock& operator=(const THistoryLock&) = delete;

private:
    int FFd = -1;
};

// Every failure gives an empty list: a missing file (file_size sets ec), one over the cap, one
// that cannot be read, or one that does not parse. The next write then replaces it. The size is
// checked before reading, so an oversized file is never loaded.
std::vector<TTransferRecord> ReadHistoryFile(const fs::path& path) {
    std::vector<TTransferRecord> records;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    std::string text;
    if (ec || size > MaxHistoryFileBytes || !ReadWholeFile(path, text) || !ParseTransferHistory(text, records)) {
        return {};
    }
    return records;
}

// An absent member, or one that is not an int64, reads as 0.
int64_t MemberNumber(const rapidjson::Value& object, const char* name) {
    const auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
}

// Exactly one file takes the singular text, filled with the size alone. For 3 files the plural
// text is filled with "3" and the size.
std::string CountText(const TTransferRecord& record) {
    const std::string size = FormatByteSize(record.Bytes);
    return record.Files == 1 ? FillText(TranslateKey("MsgHistoFichier"), {size})
                             : FillText(TranslateKey("MsgHistoFichiers"), {std::to_string(record.Files), size});
}

} // namespace

fs::path TransferHistoryPath() {
    return UserStateFolder() / "history.json";
}

// The lock is held through the read, so a write under way in another process is never seen half
// done.
std::vector<TTransferRecord> ReadTransferHistory() {
    const fs::path path = TransferHistoryPath();
    const THistoryLock lock(path.parent_path());
    return ReadHistoryFile(StateRecordToRead(path.filename().string()));
}

// Names and error text are trimmed before the lock is taken. Under the lock the records are read,
// the new one is appended and the oldest are dropped. For example, with MaxHistoryRecords records
// already kept, the append makes one too many and the first is erased. Failing to open the lock or
// to write the file throws.
void RecordTransfer(TTransferRecord record) {
    if (record.Names.size() > MaxHistoryNames) {
        record.Names.resize(MaxHistoryNames);
    }
    if (record.ErrorText.size() > MaxErrorTextBytes) {
        record.ErrorText.resize(MaxErrorTextBytes);
    }
    const fs::path path = TransferHistoryPath();
    const THistoryLock lock(path.parent_path());
    std::vector<TTransferRecord> records = ReadHistoryFile(StateRecordToRead(path.filename().string()));
    records.push_back(std::move(record));
    if (records.size() > MaxHistoryRecords) {
        records.erase(records.begin(), records.end() - MaxHistoryRecords);
    }
    if (const int error = WriteFileDurably(path, TransferHistoryJson(records), 0600); error != 0) {
        throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(error));
    }
}

// Marks the newest sent record of this bundle as refused, with the words. A record that is not
// joDone is left alone, and when nothing matches the file is not written. An empty id is ignored,
// since it would match any sent record kept without a bundle.
void RecordRefusalOfSend(const std::string& bundleId, const std::string& words) {
    if (bundleId.empty()) {
        return;
    }
    const fs::path path = TransferHistoryPath();
    const THistoryLock lock(path.parent_path());
    std::vector<TTransferRecord> records = ReadHistoryFile(StateRecordToRead(path.filename().string()));
    const auto sent = std::find_if(records.rbegin(), records.rend(), [&](const TTransferRecord& record) {
        return record.Direction == TTransferRecord::TDirection::tdSent && record.Bundle == bundleId;
    });
    if (sent == records.rend() || sent->Outcome != TJobOutcome::joDone) {
        return;
    }
    sent->Outcome = TJobOutcome::joRefused;
    sent->ErrorText = words.substr(0, MaxErrorTextBytes);
    if (const int error = WriteFileDurably(path, TransferHistoryJson(records), 0600); error != 0) {
        throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(error));
    }
}

// Returns the names of the newest sent record of this bundle even when it was already withdrawn or
// never went. The file is written only at the first withdrawal of a send that went, so telling the
// same withdrawal twice changes nothing.
std::vector<std::string> RecordWithdrawalOfSend(const std::string& bundleId, const std::string& words) {
    if (bundleId.empty()) {
        return {};
    }
    const fs::path path = TransferHistoryPath();
    const THistoryLock lock(path.parent_path());
    std::vector<TTransferRecord> records = ReadHistoryFile(StateRecordToRead(path.filename().string()));
    const auto sent = std::find_if(records.rbegin(), records.rend(), [&](const TTransferRecord& record) {
        return record.Direction == TTransferRecord::TDirection::tdSent && record.Bundle == bundleId;
    });
    if (sent == records.rend()) {
        return {};
    }
    if (sent->Outcome == TJobOutcome::joDone && !sent->Withdrawn) {
        sent->Withdrawn = true;
        sent->ErrorText = words.substr(0, MaxErrorTextBytes);
        if (const int error = WriteFileDurably(path, TransferHistoryJson(records), 0600); error != 0) {
            throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(error));
        }
    }
    return sent->Names;
}

// Writes one object whose "transfers" array holds the records in their order. Members for the
// bundle, the withdrawal and the phone are written only when set, and ParseTransferHistory reads
// each missing one back as its empty value.
std::string TransferHistoryJson(const std::vector<TTransferRecord>& records) {
    rapidjson::Document document(rapidjson::kObjectType);
    TAllocator& allocator = document.GetAllocator();
    rapidjson::Value list(rapidjson::kArrayType);
    for (const TTransferRecord& record : records) {
        rapidjson::Value json(rapidjson::kObjectType);
        json.AddMember("at", JsonText(FormatIso8601Utc(record.At), allocator), allocator);
        json.AddMember(
            "direction",
            rapidjson::StringRef(record.Direction == TTransferRecord::TDirection::tdSent ? "sent" : "received"),
            allocator);
        json.AddMember("computer", JsonText(record.Computer, allocator), allocator);
        json.AddMember("files", record.Files, allocator);
        json.AddMember("bytes", record.Bytes, allocator);
        rapidjson::Value names(rapidjson::kArrayType);
        for (const std::string& name : record.Names) {
            names.PushBack(JsonText(name, allocator), allocator);
        }
        json.AddMember("names", names, allocator);
        const char* outcome = "failed";
        for (const auto& [value, name] : OutcomeNames) {
            if (value == record.Outcome) {
                outcome = name;
            }
        }
        json.AddMember("outcome", rapidjson::StringRef(outcome), allocator);
        json.AddMember("error", JsonText(record.ErrorText, allocator), allocator);
        json.AddMember("folder", JsonText(record.Folder, allocator), allocator);
        if (!record.Bundle.empty()) {
            json.AddMember("bundle", JsonText(record.Bundle, allocator), allocator);
        }
        if (record.Withdrawn) {
            json.AddMember("withdrawn", true, allocator);
        }
        if (record.FromPhone) {
            json.AddMember("from", "phone", allocator);
        }
        list.PushBack(json, allocator);
    }
    document.AddMember("transfers", list, allocator);
    return ToCompactAsciiJson(document);
}

// Returns false, with an empty list, only when the text is not a JSON object with a "transfers"
// array, or when reading a member throws std::runtime_error. An entry that is not an object, has
// no valid time or has an unknown direction is skipped alone. The iterative flag keeps deep
// nesting off the call stack, and invalid UTF-8 fails the parse.
bool ParseTransferHistory(const std::string& text, std::vector<TTransferRecord>& records) {
    records.clear();
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    const auto list = document.FindMember("transfers");
    if (list == document.MemberEnd() || !list->value.IsArray()) {
        return false;
    }
    try {
        for (const rapidjson::Value& json : list->value.GetArray()) {
            if (!json.IsObject()) {
                continue;
            }
            TTransferRecord record;
            if (!ParseIso8601Utc(MemberText(json, "at"), record.At)) {
                continue;
            }
            const std::string direction = MemberText(json, "direction");
            if (direction != "sent" && direction != "received") {
                continue;
            }
            record.Direction =
                direction == "sent" ? TTransferRecord::TDirection::tdSent : TTransferRecord::TDirection::tdReceived;
            record.Computer = MemberText(json, "computer");
            record.Files = MemberNumber(json, "files");
            record.Bytes = MemberNumber(json, "bytes");
            if (const auto names = json.FindMember("names"); names != json.MemberEnd() && names->value.IsArray()) {
                for (const rapidjson::Value& name : names->value.GetArray()) {
                    // The cap applies on reading too, so a history edited by hand cannot hold more
                    // names per record.
                    if (name.IsString() && record.Names.size() < MaxHistoryNames) {
                        record.Names.emplace_back(name.GetString(), name.GetStringLength());
                    }
                }
            }
            const std::string outcome = MemberText(json, "outcome");
            // A missing or unknown outcome reads as a failure.
            record.Outcome = TJobOutcome::joFailed;
            for (const auto& [value, name] : OutcomeNames) {
                if (outcome == name) {
                    record.Outcome = value;
                }
            }
            record.ErrorText = MemberText(json, "error");
            record.Folder = MemberText(json, "folder");
            record.Bundle = MemberText(json, "bundle");
            const auto withdrawn = json.FindMember("withdrawn");
            record.Withdrawn = withdrawn != json.MemberEnd() && withdrawn->value.IsBool() && withdrawn->value.GetBool();
            record.FromPhone = MemberText(json, "from") == "phone";
            records.push_back(std::move(record));
        }
    } catch (const std::runtime_error&) {
        records.clear();
        return false;
    }
    return true;
}

// Builds the record's line from parts joined by the separator: a direction line, then the count,
// the names, the folder (only when done) and a word on the outcome. For example, a send to "Desk"
// that went, with 3 files a, b, c, gives the "sent to" text for Desk, then the count for 3 files,
// then "a, b, c". A send that failed uses the "not sent" text followed by the failure.
std::string TransferRecordText(const TTransferRecord& record) {
    const bool sent = record.Direction == TTransferRecord::TDirection::tdSent;
    const bool done = record.Outcome == TJobOutcome::joDone;
    std::string text;
    // Refused by the other computer after it went: it was sent, to that computer.
    const bool refusedThere = record.Outcome == TJobOutcome::joRefused && !record.Computer.empty();
    if (sent) {
        text = !done && !refusedThere    ? TranslateKey("MsgHistoNonEnvoye")
               : record.Computer.empty() ? TranslateKey("MsgHistoEnvoye")
                                         : FillText(TranslateKey("MsgHistoEnvoyeA"), {record.Computer});
    } else if (record.FromPhone) {
        text = TranslateKey(done ? "MsgHistoRecuTelephone" : "MsgHistoNonRecuTelephone");
    } else {
        text = FillText(TranslateKey(done ? "MsgHistoRecuDe" : "MsgHistoNonRecuDe"), {record.Computer});
    }
    if (record.Files > 0) {
        text += Separator + CountText(record);
    }
    if (!record.Names.empty()) {
        std::string names;
        for (const std::string& name : record.Names) {
            names += (names.empty() ? "" : ", ") + name;
        }
        // The ellipsis is added only when the names reached the cap and there were more files than
        // names kept.
        if (static_cast<int64_t>(record.Names.size()) < record.Files && record.Names.size() == MaxHistoryNames) {
            names += ", \xE2\x80\xA6"; // an ellipsis
        }
        text += Separator + names;
    }
    if (!record.Folder.empty() && done) {
        text += Separator + FillText(TranslateKey("MsgHistoDans"), {record.Folder});
    }
    switch (record.Outcome) {
    case TJobOutcome::joFailed:
        text +=
            Separator + (record.ErrorText.empty() ? TranslateKey("MsgHistoEchec")
                                                  : FillText(TranslateKey("MsgHistoEchecTexte"), {record.ErrorText}));
        break;
    case TJobOutcome::joRefused:
        text += Separator + FillText(TranslateKey("MsgHistoRefus"), {record.ErrorText});
        break;
    case TJobOutcome::joCancelled:
        text += Separator + TranslateKey("MsgHistoAnnule");
        break;
    case TJobOutcome::joDone:
        // For a withdrawn send, ErrorText holds the withdrawal words stored by
        // RecordWithdrawalOfSend.
        if (record.Withdrawn) {
            text += Separator + record.ErrorText;
        }
        break;
    case TJobOutcome::joNothingToDo:
        break;
    }
    return text;
}

// A folder gives its FolderEntryPrefix without the trailing slash, and anything else gives its
// file name. A path whose type cannot be checked counts as a file. Empty names and repeats are
// dropped, and the first order is kept, so "a/x" and "b/x" give one "x".
std::vector<std::string> TopLevelNames(const std::vector<std::string>& paths) {
    std::vector<std::string> names;
    for (const std::string& path : paths) {
        std::error_code ec;
        std::string name =
            fs::is_directory(fs::path(path), ec) ? FolderEntryPrefix(path) : fs::path(path).filename().string();
        if (!name.empty() && name.back() == '/') {
            name.pop_back();
        }
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

} // namespace kestrow
