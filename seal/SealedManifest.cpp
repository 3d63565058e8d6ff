#include "seal/SealedManifest.h"

#include "common/Base64.h"
#include "seal/SealingKey.h"

#include <optional>
#include <rapidjson/document.h>

namespace kestrow {

namespace {

const char* const SealedMember = "Sealed";
constexpr size_t LengthBytes = 4;

// The sealed stream's bytes of a stored manifest, or nothing.
std::optional<std::string> SealedStreamOf(const std::string& stored) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(stored.data(), stored.size());
    if (document.HasParseError() || !document.IsObject()) {
        return std::nullopt;
    }
    const auto member = document.FindMember(SealedMember);
    if (member == document.MemberEnd() || !member->value.IsString()) {
        return std::nullopt;
    }
    return DecodeBase64(std::string_view(member->value.GetString(), member->value.GetStringLength()));
}

} // namespace

bool IsSealedManifest(const std::string& stored) {
    return SealedStreamOf(stored).has_value();
}

std::string SealManifest(const std::string& json, const std::string& archiveHeader, const std::string& sealingKey,
                         const std::string& manifestObjectKey) {
    std::string plain = archiveHeader;
    for (int shift = 24; shift >= 0; shift -= 8) {
        plain += static_cast<char>((json.size() >> shift) & 0xFF);
    }
    plain += json;
    plain.resize((plain.size() + SealedManifestPadding - 1) / SealedManifestPadding * SealedManifestPadding, '\0');
    const TStreamKey key = TStreamKey::Create(TSealedKind::skManifest, sealingKey, manifestObjectKey);
    const std::string sealed = SealBytes(key, plain);
    return std::string("{\"") + SealedMember + "\":\"" + EncodeBase64(sealed) + "\"}";
}

TSealOpening OpenSealedManifest(const std::string& stored, const std::string& sealingKey,
                                const std::string& manifestObjectKey, std::string& json, std::string& archiveHeader) {
    json.clear();
    archiveHeader.clear();
    const std::optional<std::string> sealed = SealedStreamOf(stored);
    if (!sealed) {
        return TSealOpening::soDamaged;
    }
    std::string plain;
    const TSealOpening opening = OpenBytes(*sealed, TSealedKind::skManifest, sealingKey, manifestObjectKey, plain);
    if (opening != TSealOpening::soOpened) {
        return opening;
    }
    if (plain.size() < SealHeaderBytes + LengthBytes) {
        return TSealOpening::soDamaged;
    }
    uint64_t length = 0;
    for (size_t i = 0; i < LengthBytes; ++i) {
        length = (length << 8) | static_cast<unsigned char>(plain[SealHeaderBytes + i]);
    }
    if (length > plain.size() - SealHeaderBytes - LengthBytes) {
        return TSealOpening::soDamaged;
    }
    archiveHeader = plain.substr(0, SealHeaderBytes);
    json = plain.substr(SealHeaderBytes + LengthBytes, static_cast<size_t>(length));
    return TSealOpening::soOpened;
}

} // namespace kestrow
