#include "bundle/PlacedSequences.h"

#include "bundle/Inbox.h"
#include "bundle/ManifestSeal.h"
#include "bundle/ReceiveJournal.h"
#include "bundle/SendSequence.h"
#include "common/Base64.h"
#include "common/FileBytes.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"
#include "pairing/DevicePairing.h"
#include "seal/SealedStream.h"
#include "seal/SealingKey.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"

#include <cerrno>
#include <cstring>
#include <rapidjson/document.h>
#include <stdexcept>

namespace kestrow {

namespace {

std::string TextOf(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString()
               ? std::string(member->value.GetString(), member->value.GetStringLength())
               : std::string();
}

bool DecimalOf(const std::string& digits, uint64_t& value) {
    if (digits.empty() || digits.size() > 20) {
        return false;
    }
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    try {
        value = std::stoull(digits);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

TFreshness FreshnessOf(const std::optional<TPlacedSequence>& newest, uint64_t sequence, const std::string& bundleId) {
    if (!newest || sequence > newest->Sequence) {
        return TFreshness::fsNewer;
    }
    if (sequence == newest->Sequence && bundleId == newest->BundleId) {
        return TFreshness::fsPlacedAlready;
    }
    return TFreshness::fsOlder;
}

bool SealedTooOld(uint64_t sequence, TUtcTime now) {
    return sequence < SequenceFloorAt(now - MaxSealedAge);
}

std::filesystem::path TPlacedSequences::Path() {
    return UserStateFolder() / "placed-sequences.json";
}

TPlacedSequences TPlacedSequences::Load() {
    std::string text;
    try {
        if (!ReadWholeFile(Path(), text)) {
            return TPlacedSequences();
        }
    } catch (const std::exception&) {
        return TPlacedSequences();
    }
    return FromJson(text);
}

bool TPlacedSequences::Kept() {
    std::error_code ec;
    return std::filesystem::exists(Path(), ec) || ec;
}

TPlacedSequences TPlacedSequences::FromJson(const std::string& text) {
    TPlacedSequences sequences;
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsArray()) {
        return sequences;
    }
    for (const auto& element : document.GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        TPlacedSequence placed;
        const std::string peer = TextOf(element, "Peer");
        placed.BundleId = TextOf(element, "BundleId");
        if (peer.empty() || !DecimalOf(TextOf(element, "Sequence"), placed.Sequence)) {
            continue;
        }
        const auto it = sequences.FNewest.find(peer);
        if (it == sequences.FNewest.end() || it->second.Sequence < placed.Sequence) {
            sequences.FNewest[peer] = placed;
        }
    }
    return sequences;
}

void TPlacedSequences::TakeIn(const TPlacedSequences& other) {
    for (const auto& [peer, placed] : other.FNewest) {
        const auto it = FNewest.find(peer);
        if (it == FNewest.end() || it->second.Sequence < placed.Sequence) {
            FNewest[peer] = placed;
        }
    }
    Save();
}

// Sequences are the sender's, whichever lane its bundle came by.
std::optional<TPlacedSequence> TPlacedSequences::Find(const std::string& peerKeyName) const {
    const auto it = FNewest.find(SenderOfLane(peerKeyName));
    return it == FNewest.end() ? std::nullopt : std::optional<TPlacedSequence>(it->second);
}

void TPlacedSequences::RecordPlaced(const std::string& lane, const TPlacedSequence& placed) {
    const std::string peerKeyName = SenderOfLane(lane);
    const auto it = FNewest.find(peerKeyName);
    if (it != FNewest.end() && it->second.Sequence >= placed.Sequence) {
        return;
    }
    FNewest[peerKeyName] = placed;
    Save();
}

void TPlacedSequences::NoteJournal(const TReceiveJournal& journal) {
    bool changed = false;
    for (const TReceivedBundle& bundle : journal.Entries()) {
        TPlacedSequence placed;
        if (!SealedIdentityParts(bundle.ManifestId, placed.Sequence, placed.BundleId)) {
            continue;
        }
        const std::string sender = SenderOfLane(bundle.PeerKeyName);
        const auto it = FNewest.find(sender);
        if (it == FNewest.end() || it->second.Sequence < placed.Sequence) {
            FNewest[sender] = placed;
            changed = true;
        }
    }
    if (changed) {
        Save();
    }
}

std::string TPlacedSequences::ToJson() const {
    rapidjson::Document document;
    auto& a = document.GetAllocator();
    document.SetArray();
    for (const auto& [peer, placed] : FNewest) {
        rapidjson::Value element(rapidjson::kObjectType);
        const std::string sequence = std::to_string(placed.Sequence);
        element.AddMember("Peer", rapidjson::Value(peer.c_str(), static_cast<rapidjson::SizeType>(peer.size()), a), a);
        element.AddMember("Sequence",
                          rapidjson::Value(sequence.c_str(), static_cast<rapidjson::SizeType>(sequence.size()), a), a);
        element.AddMember(
            "BundleId",
            rapidjson::Value(placed.BundleId.c_str(), static_cast<rapidjson::SizeType>(placed.BundleId.size()), a), a);
        document.PushBack(element, a);
    }
    return ToCompactAsciiJson(document);
}

void TPlacedSequences::Save() const {
    const std::filesystem::path path = Path();
    if (const int error = WriteFileDurably(path, ToJson(), 0600); error != 0) {
        throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(error));
    }
}

std::string PlacedSequencesObjectKey(const std::string& receiverKeyName) {
    return receiverKeyName + "_placed.json";
}

bool KeepPlacedSequencesInBucket(const TStorageConfig& config, const TPlacedSequences& sequences,
                                 std::string& errorText) {
    if (config.SealingKey.size() != SealingKeyBytes) {
        return true;
    }
    const std::string key = PlacedSequencesObjectKey(ThisComputerKeyName());
    const std::string sealed = EncodeBase64(
        SealBytes(TStreamKey::Create(TSealedKind::skManifest, config.SealingKey, key), sequences.ToJson()));
    if (!StoragePutText(config, key, "{\"Sealed\":\"" + sealed + "\"}", errorText)) {
        return false;
    }
    // A bucket that keeps versions keeps no earlier record.
    DeleteSupersededVersions(config, key);
    return true;
}

bool RecoverPlacedSequences(const TStorageConfig& config, TPlacedSequences& sequences, std::string& errorText) {
    if (config.SealingKey.size() != SealingKeyBytes || TPlacedSequences::Kept()) {
        return true;
    }
    const std::string key = PlacedSequencesObjectKey(ThisComputerKeyName());
    std::string text;
    TPlacedSequences kept;
    switch (StorageReadText(config, key, text, errorText)) {
    case TTextReadOutcome::trFailed:
        return false;
    case TTextReadOutcome::trMissing:
    case TTextReadOutcome::trNotText:
        break;
    case TTextReadOutcome::trRead: {
        // Exactly the stored form: {"Sealed":"<base64>"}.
        const std::string head = "{\"Sealed\":\"";
        std::string plain;
        if (text.size() > head.size() + 2 && text.compare(0, head.size(), head) == 0 &&
            text.compare(text.size() - 2, 2, "\"}") == 0) {
            const std::optional<std::string> bytes =
                DecodeBase64(text.substr(head.size(), text.size() - head.size() - 2));
            if (bytes &&
                OpenBytes(*bytes, TSealedKind::skManifest, config.SealingKey, key, plain) == TSealOpening::soOpened) {
                kept = TPlacedSequences::FromJson(plain);
            }
        }
        break;
    }
    }
    try {
        sequences.TakeIn(kept);
    } catch (const std::exception&) {
        // Asked again at the next poll.
    }
    return true;
}

} // namespace kestrow
