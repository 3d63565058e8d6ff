#include "bundle/RefusalNote.h"

#include "bundle/BundleObjects.h"
#include "bundle/Inbox.h"
#include "common/Base64.h"
#include "common/FileBytes.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "seal/SealedStream.h"
#include "seal/SealingKey.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <rapidjson/document.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

struct TReasonRow {
    TRefusalReason Reason;
    const char* Code;
    const char* WordsKey; // the sender's words, %1 the computer that refused
};

constexpr TReasonRow ReasonRows[] = {
    {TRefusalReason::rrOtherPassphrase, "other-passphrase", "MsgRefusParAutrePhrase"},
    {TRefusalReason::rrNoPassphrase, "no-passphrase", "MsgRefusParSansPhrase"},
    {TRefusalReason::rrNotSealed, "not-sealed", "MsgRefusParNonScelle"},
    {TRefusalReason::rrDamaged, "damaged", "MsgRefusParAbime"},
    {TRefusalReason::rrDigest, "digest", "MsgRefusParEmpreinte"},
    {TRefusalReason::rrChecks, "checks", "MsgRefusParControles"},
    {TRefusalReason::rrManifest, "manifest", "MsgRefusParManifeste"},
    {TRefusalReason::rrEarlierFormat, "earlier-format", "MsgRefusParFormatAncien"},
    {TRefusalReason::rrUnopened, "unopened", "MsgRefusParNonOuvert"},
};

const TReasonRow* RowOf(TRefusalReason reason) {
    for (const TReasonRow& row : ReasonRows) {
        if (row.Reason == reason) {
            return &row;
        }
    }
    return nullptr;
}

fs::path ToldPath(const std::string& keyName) {
    return UserStateFolder() / ("refusal-" + keyName + ".json");
}

std::string TextOf(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

bool ParseObject(const std::string& text, rapidjson::Document& document) {
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    return !document.HasParseError() && document.IsObject();
}

// The note sealed and opened with the sealing functions as they stand: one
// stream of the manifest's kind, bound to the note's own key, so that it
// opens nowhere else and as nothing else.
std::string SealNote(const std::string& plain, const TSecret& sealingKey, const std::string& objectKey) {
    return SealBytes(TStreamKey::Create(TSealedKind::skManifest, sealingKey, objectKey), plain);
}

bool OpenNote(const std::string& sealed, const TSecret& sealingKey, const std::string& objectKey, std::string& plain) {
    return OpenBytes(sealed, TSealedKind::skManifest, sealingKey, objectKey, plain) == TSealOpening::soOpened;
}

// Where a receiver remembers that it left a note beside a sender's place, so
// that only then does its next placing from there take the note away.
fs::path LeftPath(const std::string& place) {
    std::string name = place;
    std::replace(name.begin(), name.end(), '/', '+');
    return UserStateFolder() / ("refusal-left-" + name);
}

void SaveTold(const std::string& keyName, const TToldRefusal& told) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    const auto text = [&](const std::string& value) {
        return rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    };
    document.AddMember("Bundle", text(told.BundleId), allocator);
    document.AddMember("Reason", text(RefusalReasonCode(told.Reason)), allocator);
    document.AddMember("By", text(told.By), allocator);
    document.AddMember("Detail", text(told.Detail), allocator);
    document.AddMember("At", text(FormatIso8601Utc(told.At)), allocator);
    // Only a help to the user: a record that cannot be written is told again.
    (void)WriteFileDurably(ToldPath(keyName), ToCompactAsciiJson(document), 0600);
}

} // namespace

std::string RefusalNoteKey(const std::string& senderKeyName) {
    return senderKeyName + "_refusal.json";
}

std::string RefusalReasonCode(TRefusalReason reason) {
    const TReasonRow* row = RowOf(reason);
    return row ? row->Code : std::string();
}

TRefusalReason RefusalReasonOfCode(const std::string& code) {
    for (const TReasonRow& row : ReasonRows) {
        if (code == row.Code) {
            return row.Reason;
        }
    }
    return TRefusalReason::rrNone;
}

bool LeaveRefusalNote(const TStorageConfig& config, const std::string& senderKeyName, const std::string& bundleId,
                      TRefusalReason reason, bool sealedWithOurKey, const std::string& detail, std::string& errorText) {
    rapidjson::Document note(rapidjson::kObjectType);
    auto& allocator = note.GetAllocator();
    const std::string code = RefusalReasonCode(reason);
    note.AddMember("Bundle", rapidjson::Value(bundleId.c_str(), allocator), allocator);
    note.AddMember("Reason", rapidjson::Value(code.c_str(), allocator), allocator);
    const std::string key = RefusalNoteKey(senderKeyName);
    const bool sealed = sealedWithOurKey && config.SealingKey.size() == SealingKeyBytes;
    std::string text = ToCompactAsciiJson(note);
    if (sealed) {
        note.AddMember("Detail", rapidjson::Value(detail.c_str(), allocator), allocator);
        rapidjson::Document stored(rapidjson::kObjectType);
        const std::string sealedText = EncodeBase64(SealNote(ToCompactAsciiJson(note), config.SealingKey, key));
        stored.AddMember("Sealed", rapidjson::Value(sealedText.c_str(), stored.GetAllocator()), stored.GetAllocator());
        text = ToCompactAsciiJson(stored);
    }
    if (!StoragePutText(config, key, text, errorText)) {
        return false;
    }
    // Only a help: without it, the note waits for its sender's look.
    (void)WriteFileDurably(LeftPath(senderKeyName), bundleId, 0600);
    return true;
}

void RemoveRefusalNoteLeft(const TStorageConfig& config, const std::string& senderKeyName) {
    std::error_code ec;
    const fs::path left = LeftPath(senderKeyName);
    if (!fs::exists(left, ec)) {
        return;
    }
    std::string ignored;
    if (StorageDeleteObjectForGood(config, RefusalNoteKey(senderKeyName), ignored,
                                   ParseInboxLane(senderKeyName).has_value())) {
        fs::remove(left, ec);
    }
}

std::optional<TToldRefusal> ToldRefusalFor(const std::string& keyName, const TManifestRead& manifest) {
    std::string text;
    try {
        if (!ReadWholeFile(ToldPath(keyName), text)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    rapidjson::Document document;
    if (!ParseObject(text, document) || TextOf(document, "Bundle") != StoredManifestId(manifest)) {
        return std::nullopt;
    }
    TToldRefusal told;
    told.BundleId = TextOf(document, "Bundle");
    told.Reason = RefusalReasonOfCode(TextOf(document, "Reason"));
    told.By = TextOf(document, "By");
    told.Detail = TextOf(document, "Detail");
    (void)ParseIso8601Utc(TextOf(document, "At"), told.At);
    if (told.Reason == TRefusalReason::rrNone) {
        return std::nullopt;
    }
    return told;
}

TRefusalNoteRead ReadRefusalNote(const TStorageConfig& config, const std::string& keyName) {
    TRefusalNoteRead read;
    std::string error;
    read.Outcome = StorageReadText(config, RefusalNoteKey(keyName), read.Text, error);
    return read;
}

std::optional<TToldRefusal> LookForRefusal(const TStorageConfig& config, const std::string& keyName,
                                           const TManifestRead& manifest) {
    return LookForRefusal(config, keyName, manifest, ReadRefusalNote(config, keyName));
}

std::optional<TToldRefusal> LookForRefusal(const TStorageConfig& config, const std::string& keyName,
                                           const TManifestRead& manifest, const TRefusalNoteRead& read) {
    const std::string key = RefusalNoteKey(keyName);
    const std::string& text = read.Text;
    std::string error;
    if (read.Outcome == TTextReadOutcome::trRead) {
        rapidjson::Document note;
        bool readable = ParseObject(text, note);
        const bool sealedNote = readable && note.HasMember("Sealed");
        if (sealedNote) {
            const std::optional<std::string> bytes = DecodeBase64(TextOf(note, "Sealed"));
            std::string plain;
            readable = bytes && OpenNote(*bytes, config.SealingKey, key, plain) && ParseObject(plain, note);
        }
        TRefusalReason reason = readable ? RefusalReasonOfCode(TextOf(note, "Reason")) : TRefusalReason::rrNone;
        // A receiver that opened a sealed bundle seals its note: a plain one
        // to a sender that seals comes from a receiver that could not open
        // it, or from whoever else writes to the bucket.
        if (!sealedNote && reason != TRefusalReason::rrNone && config.SealingKey.size() == SealingKeyBytes) {
            reason = TRefusalReason::rrUnopened;
        }
        if (readable && reason != TRefusalReason::rrNone) {
            if (TextOf(note, "Bundle") == StoredManifestId(manifest)) {
                TToldRefusal told;
                told.BundleId = TextOf(note, "Bundle");
                told.Reason = reason;
                told.Detail = sealedNote ? TextOf(note, "Detail") : std::string();
                told.At = UtcNow();
                // The computer that refused it: a lane's target, or the
                // peer that reads the key name.
                if (const std::optional<TInboxLane> lane = ParseInboxLane(keyName)) {
                    told.By = lane->TargetKeyName;
                } else {
                    try {
                        told.By = PeerComputerKeyName(config);
                    } catch (const std::exception&) {
                        // A damaged registry leaves the computer unnamed.
                    }
                }
                SaveTold(keyName, told);
            }
            // Read, or about a bundle that has gone: its work is done. A
            // lane's note is written for its one bundle alone.
            (void)StorageDeleteObjectForGood(config, key, error, ParseInboxLane(keyName).has_value());
        }
    }
    return ToldRefusalFor(keyName, manifest);
}

void RemoveRefusalNote(const TStorageConfig& config, const std::string& keyName) {
    std::string ignored;
    // Nothing is written under a lane's note again: a bucket whose
    // versioning is suspended keeps no marker of it.
    (void)StorageDeleteObjectForGood(config, RefusalNoteKey(keyName), ignored, ParseInboxLane(keyName).has_value());
}

std::string RefusalText(const TToldRefusal& refusal) {
    const TReasonRow* row = RowOf(refusal.Reason);
    if (!row) {
        return std::string();
    }
    const std::string by = refusal.By.empty() ? TranslateKey("MsgAutreOrdinateur") : refusal.By;
    std::string text = FillText(TranslateKey(row->WordsKey), {by});
    if (!refusal.Detail.empty()) {
        text += " (" + refusal.Detail + ")";
    }
    return text;
}

} // namespace kestrow
