#pragma once

#include "common/Secret.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrow {

// Storage provider, one byte. Values outside the named ones may come from the
// file and simply count as "not Cloudflare R2".
enum class TS3Provider : uint8_t {
    spCloudflareR2 = 0,
    spAmazonAWS = 1,
    spBackblazeB2 = 2,
    spWasabi = 3,
    spInfomaniak = 4,
    spAutreMinIO = 5,
};

// How requests name the bucket: found by a listing (automatic), as a host
// name (<bucket>.<endpoint>), or in the path (<endpoint>/<bucket>). Kept in
// config.ini as "auto", "virtual" or "path".
enum class TS3Addressing : uint8_t {
    saAuto = 0,
    saVirtualHosted = 1,
    saPathStyle = 2,
};

// Where the secrets (the S3 secret key and the sealing key) are kept: the
// desktop's keyring, or, without one, the settings file (the secret key
// obfuscated) and a key file beside it, readable by the user alone.
enum class TSecretsPlace : uint8_t {
    spSettingsFile = 0,
    spKeyring = 1,
};

// What a received file does to a file of the same name where it lands:
// replaces it (the old one goes to the Trash), or keeps both (the new one
// takes a free name, "report (2).pdf"). Kept as "replace" or "keep-both".
enum class TSameNames : uint8_t {
    snReplace = 0,
    snKeepBoth = 1,
};

// The storage settings; configured when S3Bucket is not empty.
struct TStorageConfig {
    TS3Provider S3Provider = TS3Provider::spCloudflareR2;
    std::string S3Endpoint;
    std::string S3Region;
    std::string S3AccessKey;
    TSecret S3SecretKey; // in guarded memory, obfuscated in the file
    std::string S3Bucket;
    TS3Addressing S3Addressing = TS3Addressing::saAuto;
    // Sealing is on when SealingKeyId (the public id of the bucket key, in
    // hex) is set; SealingKey is that key, kept where the secrets are, and
    // empty when it could not be had. SealingKeyFile names the bucket's key
    // file it came from (KeyFileId; empty for a set-up of an earlier
    // version), so that a passphrase changed elsewhere is noticed.
    std::string SealingKeyId;
    TSecret SealingKey;
    std::string SealingKeyFile;
    TSecretsPlace SecretsPlace = TSecretsPlace::spSettingsFile;
    // Why a secret could not be had: a keyring that is locked, refuses or no
    // longer answers. Told, never passed over: nothing is sent in the clear
    // and no request goes out without its key while it is set.
    std::string SecretsProblem;
    // This computer: its name (empty: the host name), where received files
    // land (empty: the Downloads folder), and what they do to files of the
    // same name.
    std::string ComputerName;
    std::string ReceiveFolder;
    TSameNames SameNames = TSameNames::snReplace;
    // The most bytes per second that transfers may take up and down the
    // link (the link's other users matter: a call while a send runs); 0 for
    // no limit. Several requests of one transfer share it.
    int64_t UploadLimit = 0;
    int64_t DownloadLimit = 0;

    bool IsConfigured() const { return !S3Bucket.empty(); }
    bool operator==(const TStorageConfig&) const = default;
};

// <settings root>/Vantrel/Kestrow/config.ini; creates the folder. Throws
// std::filesystem::filesystem_error when the folder cannot be created.
std::filesystem::path ConfigFilePath();

// The saved settings, or the empty record for a missing or unreadable file.
// The secrets come from the keyring when the file says they are there; with
// `mayPrompt` false, a locked keyring is told as locked without asking the
// desktop to unlock it (a quiet look, again and again, while it stays locked).
TStorageConfig LoadStorageConfig(bool mayPrompt = true);

// The computer's name kept in the settings file, without its secrets: read
// afresh at each call, empty when none is kept or the file cannot be read.
std::string SavedComputerName();

// Writes the six keys of section Storage and the addressing, leaving the
// rest of the file as it was. The file is written whole and renamed into
// place, readable by its owner only. The secrets go to the desktop's keyring
// when a Secret Service answers, and the file then holds neither (one it held
// before is removed from it); without one, the secret key stays obfuscated in
// the file and the sealing key goes to a file beside it. A secret that could
// not be had at the load (SecretsProblem) stays where it is. Throws
// std::runtime_error, naming the file or saying what the keyring answered,
// on failure.
// `notice`, when given, receives what the user must be told although the
// save succeeded: the keyring did not answer in time, and the secrets went to
// this computer's files instead.
void SaveStorageConfig(const TStorageConfig& config, std::string* notice = nullptr);

// True when sealing is on but its key could not be had.
bool SealingKeyMissing(const TStorageConfig& config);

// "replace", "keep-both", and back; false for another text.
std::string SameNamesName(TSameNames sameNames);
bool SameNamesFromName(const std::string& name, TSameNames& sameNames);

// "auto", "virtual", "path", and back; false for another text.
std::string AddressingName(TS3Addressing addressing);
bool AddressingFromName(const std::string& name, TS3Addressing& addressing);

// A rate as typed: bytes per second, or with a suffix k, m or g (either
// case: 1024, 1024^2, 1024^3), as curl's --limit-rate reads it; 0 for none.
// False for anything else.
bool RateFromText(const std::string& text, int64_t& bytesPerSecond);
// "512k", "2m", "1500", the shortest exact form; empty text for 0.
std::string RateText(int64_t bytesPerSecond);

// The provider value of the file's text: decimal, or hexadecimal after 0x
// when longer than two characters; the low eight bits; 0 when not a number.
TS3Provider ProviderFromText(const std::string& text);

} // namespace kestrow
