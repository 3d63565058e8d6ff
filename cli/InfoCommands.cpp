// status, devices, config and history: what the settings, the bucket and
// this computer's records hold, as text or as one JSON document for scripts.
#include "bundle/Expiry.h"
#include "bundle/RefusalNote.h"
#include "bundle/Removal.h"
#include "bundle/RenamedComputer.h"
#include "bundle/Traffic.h"
#include "bundle/WaitingBundle.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/ExitCodes.h"
#include "cli/Steps.h"
#include "common/Environment.h"
#include "common/JsonText.h"
#include "engine/TrafficText.h"
#include "engine/TransferHistory.h"
#include "engine/WithdrawalText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "seal/KeyFile.h"
#include "seal/PassphraseSetup.h"
#include "seal/PassphraseStrength.h"
#include "seal/SealingKey.h"
#include "services/Keyring.h"
#include "services/ReceiveFolder.h"
#include "services/UsageEvent.h"
#include "services/UserRegistry.h"
#include "storage/BucketCheck.h"
#include "storage/BucketVersions.h"
#include "storage/S3Request.h"
#include "storage/SettingsCheck.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <rapidjson/document.h>
#include <unistd.h>

namespace kestrow::cli {

namespace {

using TAllocator = rapidjson::Document::AllocatorType;
// Shown in place of the secret key, in text and in JSON, whenever one is set; its fixed length
// says nothing about the key's length.
const char* const SecretMask = "********";

rapidjson::Value JsonText(const std::string& text, TAllocator& allocator) {
    // Copied into the document's allocator with an explicit length, so the value outlives text and
    // keeps any embedded NUL bytes.
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

void PrintJson(const rapidjson::Value& value) {
    // One compact line through Out, so it also clears a progress bar and goes through the same
    // control-character filter as any other line.
    Out(ToCompactAsciiJson(value));
}

rapidjson::Value DevicesJson(const TDeviceList& devices, TAllocator& allocator) {
    rapidjson::Value list(rapidjson::kArrayType);
    // thisComputer is true only for the entry at the index IndexOfDevice returns for this
    // computer's name and user.
    const int thisOne = IndexOfDevice(devices, ThisComputerName(), ThisUserName());
    for (size_t i = 0; i < devices.size(); ++i) {
        rapidjson::Value device(rapidjson::kObjectType);
        device.AddMember("computerName", JsonText(devices[i].ComputerName, allocator), allocator);
        device.AddMember("userName", JsonText(devices[i].UserName, allocator), allocator);
        // keyName is not stored with the device; it is derived here from the computer name by
        // SanitizeKeyName.
        device.AddMember("keyName", JsonText(SanitizeKeyName(devices[i].ComputerName), allocator), allocator);
        device.AddMember("registeredAt", JsonText(FormatIso8601Utc(devices[i].RegisteredAt), allocator), allocator);
        device.AddMember("thisComputer", static_cast<int>(i) == thisOne, allocator);
        list.PushBack(device, allocator);
    }
    return list;
}

// What Kestrow learnt about the bucket, as its record keeps it, and the
// words status prints for a key that may not remove versions.
rapidjson::Value BucketRecordValue(const TBucketRecord& record, TAllocator& allocator) {
    // Goes through text: the record's own serialiser decides the fields, and parsing gives a
    // Document to copy from.
    rapidjson::Document kept;
    const std::string text = BucketRecordJson(record);
    kept.Parse(text.c_str(), text.size());
    // A deep copy into the caller's allocator is needed because kept is destroyed when this
    // function returns.
    rapidjson::Value value(kept, allocator);
    // Whatever VersionRightsText returns, empty text included, is stored as versionsProblem.
    value.AddMember("versionsProblem", JsonText(VersionRightsText(record), allocator), allocator);
    return value;
}

// A waiting bundle for scripts: who sent it, whom for, and its files by
// their names alone.
rapidjson::Value BundleJson(const TWaitingBundle& bundle, const std::string& from, const std::string& to,
                            TAllocator& allocator) {
    rapidjson::Value json(rapidjson::kObjectType);
    json.AddMember("from", JsonText(from, allocator), allocator);
    json.AddMember("to", JsonText(to, allocator), allocator);
    json.AddMember("waiting", bundle.Waiting, allocator);
    // "sealed" is true for any seal other than msPlain and msNotSealed; msNotSealed is reported
    // separately as refusedUnsealed.
    json.AddMember("sealed", bundle.Seal != TManifestSeal::msPlain && bundle.Seal != TManifestSeal::msNotSealed,
                   allocator);
    // In the clear where only sealed bundles are taken: refused, its files not shown.
    json.AddMember("refusedUnsealed", bundle.Seal == TManifestSeal::msNotSealed, allocator);
    // A default rapidjson Value is null, so without a known upload time both dates appear as null
    // rather than being left out, and a script sees the same keys every time.
    rapidjson::Value uploadedAt;
    rapidjson::Value expiresAt;
    if (bundle.UploadedAt) {
        uploadedAt = JsonText(FormatIso8601Utc(*bundle.UploadedAt), allocator);
        // The expiry is derived from the upload time by BundleExpiresAt, not read from the bucket.
        expiresAt = JsonText(FormatIso8601Utc(BundleExpiresAt(*bundle.UploadedAt)), allocator);
    }
    json.AddMember("uploadedAt", uploadedAt, allocator);
    json.AddMember("expiresAt", expiresAt, allocator);
    // Read from the manifest, separately from the names listed in "files".
    json.AddMember("fileCount", static_cast<uint64_t>(bundle.Manifest.FileCount), allocator);
    rapidjson::Value files(rapidjson::kArrayType);
    for (const std::string& name : BundleFileNames(bundle)) {
        files.PushBack(JsonText(name, allocator), allocator);
    }
    json.AddMember("files", files, allocator);
    // Null when nothing was refused; otherwise gives who refused, a reason code for scripts and
    // the translated text.
    rapidjson::Value refusal;
    if (bundle.Refusal) {
        refusal.SetObject();
        refusal.AddMember("by", JsonText(bundle.Refusal->By, allocator), allocator);
        refusal.AddMember("reason", JsonText(RefusalReasonCode(bundle.Refusal->Reason), allocator), allocator);
        refusal.AddMember("text", JsonText(RefusalText(*bundle.Refusal), allocator), allocator);
    }
    json.AddMember("refusal", refusal, allocator);
    return json;
}

// The bundle under a computer's key name, as the two computers of earlier
// versions exchange them: named by that key name.
rapidjson::Value KeyNameBundleJson(const TWaitingBundle& bundle, const std::string& from, const std::string& to,
                                   TAllocator& allocator) {
    rapidjson::Value json = BundleJson(bundle, from, to, allocator);
    // The same object as BundleJson, plus the key name the bundle was found under.
    json.AddMember("keyName", JsonText(bundle.KeyName, allocator), allocator);
    return json;
}

rapidjson::Value TrafficJson(const std::vector<TComputerTraffic>& traffic, TAllocator& allocator) {
    rapidjson::Value computers(rapidjson::kArrayType);
    for (const TComputerTraffic& entry : traffic) {
        const std::string& name = entry.Computer.ComputerName;
        rapidjson::Value computer(rapidjson::kObjectType);
        computer.AddMember("computerName", JsonText(name, allocator), allocator);
        computer.AddMember("keyName", JsonText(entry.Computer.KeyName, allocator), allocator);
        computer.AddMember("delivery", JsonText(DeliveryState(entry), allocator), allocator);
        rapidjson::Value to(rapidjson::kArrayType);
        // waitingTo lists bundles this computer sent to the entry's computer, and waitingFrom the
        // reverse, so from and to are swapped between the two loops.
        for (const TWaitingBundle& bundle : entry.ToIt) {
            to.PushBack(BundleJson(bundle, ThisComputerName(), name, allocator), allocator);
        }
        rapidjson::Value from(rapidjson::kArrayType);
        for (const TWaitingBundle& bundle : entry.FromIt) {
            from.PushBack(BundleJson(bundle, name, ThisComputerName(), allocator), allocator);
        }
        computer.AddMember("waitingTo", to, allocator);
        computer.AddMember("waitingFrom", from, allocator);
        computers.PushBack(computer, allocator);
    }
    return computers;
}

// Trimmed as the settings dialog trims its fields: white space and control
// characters at both ends.
std::string_view TrimmedView(std::string_view text) {
    // Keeps bytes above 0x20 other than DEL; bytes from 0x80 up count as kept, so non-ASCII UTF-8
    // spaces are not trimmed.
    const auto kept = [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; };
    const auto first = std::find_if(text.begin(), text.end(), kept);
    // base() of the reverse iterator points one past the last kept byte: "  ab\t" gives first at
    // 'a' and last after 'b', so the view is "ab".
    const auto last = std::find_if(text.rbegin(), text.rend(), kept).base();
    // Empty or all-blank text leaves first at the end and last at the start, so the result is an
    // empty view. The view points into the argument, which must outlive it.
    return first < last ? text.substr(static_cast<size_t>(first - text.begin()), static_cast<size_t>(last - first))
                        : std::string_view();
}

std::string Trimmed(const std::string& text) {
    // Copies the view, so the result no longer depends on the argument.
    return std::string(TrimmedView(text));
}

// Where a secret is kept, in the user's words; empty when there is none.
std::string SecretPlaceText(const TStorageConfig& config, bool has, const std::filesystem::path& file,
                            const char* fileKey) {
    // fileKey names a template that takes the file's path, since the secret key and the sealing
    // key are kept in different files.
    if (!has) {
        return TranslateKey("MsgCliNulPart");
    }
    return config.SecretsPlace == TSecretsPlace::spKeyring ? TranslateKey("MsgCliDansTrousseau")
                                                           : FillText(TranslateKey(fileKey), {file.string()});
}

const char* SecretPlaceName(const TStorageConfig& config, bool has) {
    // Fixed, untranslated words ("", "keyring", "file") for scripts to compare against.
    return !has ? "" : (config.SecretsPlace == TSecretsPlace::spKeyring ? "keyring" : "file");
}

void ShowSettings(const TStorageConfig& config, bool json) {
    const std::filesystem::path file = ConfigFilePath();
    // The sealing key file sits in the configuration file's folder.
    const std::filesystem::path keyFile = TSettingsFileSecrets::SealingKeyFile(file.parent_path());
    // Masked only when set; an empty key stays empty, so "none" and "hidden" can be told apart.
    const std::string secret = config.S3SecretKey.empty() ? std::string() : SecretMask;
    const bool sealed = !config.SealingKeyId.empty();
    // A secret the keyring holds locked is kept all the same.
    const bool hasSecret = !config.S3SecretKey.empty() ||
                           (config.SecretsPlace == TSecretsPlace::spKeyring && !config.SecretsProblem.empty());
    if (json) {
        rapidjson::Document document(rapidjson::kObjectType);
        auto& allocator = document.GetAllocator();
        document.AddMember("configFile", JsonText(file.string(), allocator), allocator);
        document.AddMember("configured", config.IsConfigured(), allocator);
        document.AddMember("endpoint", JsonText(config.S3Endpoint, allocator), allocator);
        document.AddMember("accessKey", JsonText(config.S3AccessKey, allocator), allocator);
        document.AddMember("secretKey", JsonText(secret, allocator), allocator);
        document.AddMember("bucket", JsonText(config.S3Bucket, allocator), allocator);
        document.AddMember("addressing", JsonText(AddressingName(config.S3Addressing), allocator), allocator);
        // StringRef stores no copy, which works because SecretPlaceName returns only string
        // literals, whose lifetime is static.
        document.AddMember("secretKeyKept", rapidjson::StringRef(SecretPlaceName(config, hasSecret)), allocator);
        document.AddMember("sealed", sealed, allocator);
        document.AddMember("sealingKeyId", JsonText(config.SealingKeyId, allocator), allocator);
        document.AddMember("sealingKeyKept", rapidjson::StringRef(SecretPlaceName(config, sealed)), allocator);
        // JSON gives UsageEventWanted's single answer, while the text form below tells a
        // do-not-track request apart from the stored setting.
        document.AddMember("usageEvent", UsageEventWanted(), allocator);
        document.AddMember("secretsProblem", JsonText(config.SecretsProblem, allocator), allocator);
        document.AddMember("computerName", JsonText(ThisComputerName(), allocator), allocator);
        document.AddMember("receiveFolder", JsonText(ReceiveFolderOf(config), allocator), allocator);
        document.AddMember("sameNames", JsonText(SameNamesName(config.SameNames), allocator), allocator);
        PrintJson(document);
        return;
    }
    // The labels reuse the settings dialog's caption keys, so the wording matches the dialog's
    // fields.
    std::vector<std::pair<std::string, std::string>> rows = {
        {TranslateKey("MsgCliFichierConfig"), file.string()},
        {TranslateKey("frmConfig.ledtEndpoint.EditLabel.Caption"), config.S3Endpoint},
        {TranslateKey("frmConfig.ledtAccessKeyId.EditLabel.Caption"), config.S3AccessKey},
        {TranslateKey("frmConfig.ledtSecretAccessKey.EditLabel.Caption"), secret},
        {TranslateKey("frmConfig.ledtBucket.EditLabel.Caption"), config.S3Bucket},
        {TranslateKey("frmConfig.lblAddressing.Caption"), AddressingName(config.S3Addressing)},
        {TranslateKey("MsgCliCleSecreteGardee"),
         SecretPlaceText(config, hasSecret, file, "MsgCliDansFichierObscurcie")},
        {TranslateKey("MsgCliScellement"),
         sealed ? FillText(TranslateKey("MsgCliActifCle"), {config.SealingKeyId}) : TranslateKey("MsgCliInactif")},
    };
    if (sealed) {
        // Shown only while sealing is active, since otherwise there is no sealing key to place.
        rows.emplace_back(TranslateKey("MsgCliCleScellementGardee"),
                          SecretPlaceText(config, true, keyFile, "MsgCliDansFichierPrive"));
    }
    rows.emplace_back(TranslateKey("MsgCliNomOrdinateur"), ThisComputerName());
    rows.emplace_back(TranslateKey("MsgCliDossierReception"), ReceiveFolderOf(config));
    rows.emplace_back(
        TranslateKey("MsgCliMemesNoms"),
        TranslateKey(config.SameNames == TSameNames::snKeepBoth ? "MsgCliGarderLesDeux" : "MsgCliRemplacer"));
    rows.emplace_back(TranslateKey("MsgCliEvenementUtilisation"),
                      DoNotTrackAsked() ? TranslateKey("MsgCliInactifDoNotTrack")
                                        : TranslateKey(UsageEventSetting() ? "MsgCliActif" : "MsgCliInactif"));
    if (!config.SecretsProblem.empty()) {
        rows.emplace_back(TranslateKey("MsgCliProbleme"), config.SecretsProblem);
    }
    // The label column is the widest label in characters plus two blanks: labels of 10 and 14
    // characters are both padded to 16.
    size_t width = 0;
    for (const auto& row : rows) {
        width = std::max(width, DisplayWidth(row.first));
    }
    for (const auto& row : rows) {
        Out(PadToWidth(row.first, width + 2) + row.second);
    }
}

// What the passphrase options did, to be said once the settings are saved.
struct TPassphraseSteps {
    // Messages gathered during the passphrase steps and printed only after the save succeeds, so a
    // failing save prints none of them.
    std::vector<std::string> Said;
    // Copied here so that the generated passphrase can be shown after the save.
    TSecret Generated; // a generated new passphrase, shown once
};

// The new passphrase: generated, or read from the standard input (typed
// twice on a terminal, where a slip of the finger would go unseen). False,
// with the words said, when none could be had.
bool NewPassphrase(const TArguments& arguments, const std::string& prompt, TSecret& passphrase,
                   TPassphraseSteps& steps) {
    // --generate-passphrase replaces reading: nothing is read from standard input and no
    // confirmation is asked.
    if (arguments.GeneratePassphrase) {
        passphrase = GeneratePassphrase();
        steps.Generated = passphrase;
        return true;
    }
    (void)ReadSecretLine(prompt + ": ", passphrase);
    // The read's result is ignored: at end of input the passphrase stays empty and is refused here
    // as empty.
    if (passphrase.empty()) {
        Err(TranslateKey("MsgCliPhraseVide"));
        return false;
    }
    // Piped input is read once; only on a terminal is the passphrase typed a second time to check
    // for a slip.
    if (IsTerminal(STDIN_FILENO)) {
        TSecret again;
        (void)ReadSecretLine(TranslateKey("MsgCliPhraseEncore") + ": ", again);
        if (!(again == passphrase)) {
            Err(TranslateKey("MsgPhrasesDifferentes"));
            return false;
        }
    }
    return true;
}

// The exit code of a passphrase step that did not succeed.
int PassphraseFailure(const TPassphraseResult& result) {
    Err(result.ErrorText);
    // poFailed, meaning the bucket or network failed, gives ecStorage (3); any other failed
    // outcome gives ecUsage (1).
    return result.Outcome == TPassphraseOutcome::poFailed ? ecStorage : ecUsage;
}

// The reset, once confirmed: on a terminal by typing RESET, from a script by --yes.
int ResetSealingConfirmed(const TArguments& arguments, TStorageConfig& config, TPassphraseSteps& steps) {
    if (!arguments.Yes) {
        // Without a terminal there is no one to type RESET, so the command refuses rather than
        // wait on standard input.
        if (!IsTerminal(STDIN_FILENO)) {
            Err(TranslateKey("MsgCliResetSansTerminal"));
            return ecUsage;
        }
        Prompt(FillText(TranslateKey("MsgCliResetAvertir"), {KeyFileObjectKey}));
        std::string answer;
        // The answer must trim to exactly "RESET", case included; end of input also cancels.
        if (!ReadLine(TranslateKey("MsgCliResetQuestion"), false, answer) || Trimmed(answer) != "RESET") {
            Err(TranslateKey("MsgCliResetAnnule"));
            return ecUsage;
        }
    }
    std::string error;
    if (!ResetSealing(config, error)) {
        Err(error);
        return ecStorage;
    }
    // The key is cleared only in memory here; RunConfig saves the settings later, and only if
    // every step succeeded.
    UseSealingKey(config, TSecret());
    steps.Said.push_back(TranslateKey("MsgCliResetFait"));
    return ecSuccess;
}

// --reset-sealing, --no-passphrase, --passphrase-stdin and
// --change-passphrase, in that order, on the settings about to be saved.
// Passphrases are checked against the bucket now, not at the first receive;
// nothing is saved when one does not do.
int ApplyPassphraseOptions(const TArguments& arguments, TStorageConfig& config, TPassphraseSteps& steps) {
    // --no-passphrase alone needs no bucket; the other three steps reach it.
    const bool needsBucket = arguments.ResetSealing || arguments.PassphraseFromStdin || arguments.ChangePassphrase;
    if (needsBucket && !config.IsConfigured()) {
        Err(TranslateKey("MsgConfigManquante"));
        return ecNotConfigured;
    }
    // The order matters: with --reset-sealing and --passphrase-stdin together, sealing is reset
    // first and then a new passphrase is set.
    if (arguments.ResetSealing) {
        if (const int code = ResetSealingConfirmed(arguments, config, steps); code != ecSuccess) {
            return code;
        }
    }
    if (arguments.NoPassphrase) {
        UseSealingKey(config, TSecret());
    }
    if (arguments.PassphraseFromStdin) {
        TSecret passphrase;
        if (!NewPassphrase(arguments, TranslateKey("frmConfig.ledtPassphrase.EditLabel.Caption"), passphrase, steps)) {
            return ecUsage;
        }
        // SetUpPassphrase checks the passphrase against the bucket; on success both the key and
        // the key file's id are stored in memory.
        const TPassphraseResult result = SetUpPassphrase(config, passphrase);
        if (!result.Succeeded()) {
            return PassphraseFailure(result);
        }
        UseSealingKey(config, result.SealingKey, result.KeyFileId);
    }
    if (arguments.ChangePassphrase) {
        TSecret current;
        (void)ReadSecretLine(TranslateKey("MsgCliPhraseActuelle") + ": ", current);
        if (current.empty()) {
            Err(TranslateKey("MsgCliPhraseVide"));
            return ecUsage;
        }
        TSecret changed;
        if (!NewPassphrase(arguments, TranslateKey("MsgCliPhraseNouvelle"), changed, steps)) {
            return ecUsage;
        }
        // The current passphrase is checked against the bucket; a wrong one returns the failure's
        // code, and RunConfig then returns before anything is saved.
        const TPassphraseResult result = ChangePassphrase(config, current, changed);
        if (!result.Succeeded()) {
            return PassphraseFailure(result);
        }
        UseSealingKey(config, result.SealingKey, result.KeyFileId);
        steps.Said.push_back(TranslateKey("MsgPhraseChangee"));
    }
    return ecSuccess;
}

} // namespace

int RunStatus(const TArguments& arguments) {
    TStorageConfig config;
    // Needs settings that are configured, and then a successful join of the bucket; each gives its
    // own exit code.
    if (const int code = LoadConfiguredSettings(config); code != ecSuccess) {
        return code;
    }
    if (const int code = JoinTheBucketOrSay(config); code != ecSuccess) {
        return code;
    }
    TDeviceList devices;
    TWaitingBundle outgoing;
    TWaitingBundle incoming;
    std::string peerKey;
    std::string error;
    // Empty when there is no peer; incoming then stays default-built and its JSON is null.
    peerKey = PeerComputerKeyName(config);
    // A passphrase changed on the other computer is told here too.
    std::string keyFileText;
    (void)CheckKeyFile(config, keyFileText);
    // The first read that fails stops the command with ecStorage (3) and that read's error text.
    if (!ReadRegisteredDevices(config, devices, error) ||
        !ReadWaitingBundle(config, ThisComputerKeyName(), outgoing, error) ||
        (!peerKey.empty() && !ReadWaitingBundle(config, peerKey, incoming, error))) {
        Err(error);
        return ecStorage;
    }
    std::vector<TComputerTraffic> traffic;
    if (!ReadWhatWaits(config, traffic, error)) {
        Err(error);
        return ecStorage;
    }
    if (arguments.Json) {
        rapidjson::Document document(rapidjson::kObjectType);
        auto& allocator = document.GetAllocator();
        document.AddMember("computerName", JsonText(ThisComputerName(), allocator), allocator);
        document.AddMember("userName", JsonText(ThisUserName(), allocator), allocator);
        document.AddMember("keyName", JsonText(ThisComputerKeyName(), allocator), allocator);
        document.AddMember("sealed", !config.SealingKeyId.empty(), allocator);
        document.AddMember("sealingProblem", JsonText(keyFileText, allocator), allocator);
        document.AddMember("devices", DevicesJson(devices, allocator), allocator);
        // Set only when exactly one computer waits in the traffic list; with several, the
        // single-peer fields name nobody.
        const std::string peerName = traffic.size() == 1 ? traffic.front().Computer.ComputerName : std::string();
        // The computers of the registry; alone, none.
        std::vector<TComputerTraffic> computers = traffic;
        // Entries without a key name are left out, so the array is empty when this computer is
        // alone in the registry.
        std::erase_if(computers, [](const TComputerTraffic& entry) { return entry.Computer.KeyName.empty(); });
        document.AddMember("outgoing", KeyNameBundleJson(outgoing, ThisComputerName(), peerName, allocator), allocator);
        rapidjson::Value peer;
        if (!peerKey.empty()) {
            peer = KeyNameBundleJson(incoming, peerName, ThisComputerName(), allocator);
        }
        // Null when there is no peer key.
        document.AddMember("incoming", peer, allocator);
        document.AddMember("computers", TrafficJson(computers, allocator), allocator);
        document.AddMember("bucket", BucketRecordValue(BucketRecordOf(config), allocator), allocator);
        PrintJson(document);
        return ecSuccess;
    }
    Out(FillText(TranslateKey("MsgCliCetOrdinateur"), {ThisComputerName(), ThisComputerKeyName()}));
    Out(TranslateKey(config.SealingKeyId.empty() ? "MsgScellementInactif" : "MsgScellementActif"));
    if (!keyFileText.empty()) {
        Out(keyFileText);
    }
    if (const std::string versions = VersionRightsText(BucketRecordOf(config)); !versions.empty()) {
        Out(versions);
    }
    Out(TranslateKey("MsgCliAppareilsEnregistres"));
    for (const std::string& line : DeviceTable(devices)) {
        // The device table is indented under its heading.
        Out("  " + line);
    }
    if (!traffic.empty()) {
        for (const std::string& line : TrafficLines(traffic, UtcNow())) {
            Out(line);
        }
    }
    // Alone in the registry: nothing can come.
    if (traffic.empty() || traffic.front().Computer.KeyName.empty()) {
        // An empty traffic list, or a first entry without a key name, both mean there is no peer.
        Out(TranslateKey("MsgCliAucunPair"));
    }
    return ecSuccess;
}

// Registers nothing: this is where a third computer frees a place.
int RunDevices(const TArguments& arguments) {
    // Needs configured settings, but not a join of the bucket as status does.
    TStorageConfig config;
    if (const int code = LoadConfiguredSettings(config); code != ecSuccess) {
        return code;
    }
    TDeviceList devices;
    std::string error;
    if (arguments.Remove) {
        // What waits for it is named first, and withdrawn only once the user
        // agreed: on a terminal by answering, from a script by --yes.
        std::vector<TWaitingForComputer> waiting;
        // What is still waiting for the computer decides whether to ask first; with nothing
        // waiting it is removed without a question.
        if (!ReadWaitingFor(config, *arguments.Remove, waiting, error)) {
            Err(error);
            return ecStorage;
        }
        if (!waiting.empty() && !arguments.Yes) {
            if (!IsTerminal(STDIN_FILENO)) {
                // Without a terminal and without --yes, the command refuses rather than wait for
                // an answer.
                Err(FillText(TranslateKey("MsgCliRetirerSansTerminal"), {*arguments.Remove}));
                return ecUsage;
            }
            for (const std::string& line : RemovalQuestionLines(*arguments.Remove, waiting)) {
                Prompt(line);
            }
            std::string answer;
            (void)ReadLine(TranslateKey("MsgCliRetirerConfirmer"), false, answer);
            // Trimmed and lowercased through unsigned char so that bytes above 0x7F are safe to
            // pass to tolower; "y", "yes", "o" and "oui" agree. Anything else, an empty line or
            // end of input included, cancels with ecCancelled (5).
            answer = Trimmed(answer);
            std::transform(answer.begin(), answer.end(), answer.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (answer != "y" && answer != "yes" && answer != "o" && answer != "oui") {
                Err(TranslateKey("MsgCliRetraitAnnule"));
                return ecCancelled;
            }
        }
        int removed = 0;
        TWithdrawnBundles withdrawn;
        if (!RemoveComputer(config, *arguments.Remove, removed, withdrawn, error)) {
            Err(error);
            return ecStorage;
        }
        // Zero removed means no registered device matched the name, which is a usage error rather
        // than a storage one.
        if (removed == 0) {
            Err(FillText(TranslateKey("MsgCliAppareilInconnu"), {*arguments.Remove}));
            return ecUsage;
        }
        if (!arguments.Json) {
            // In JSON mode this text is left out, so the output stays a single document.
            Out(RemovedText(*arguments.Remove, withdrawn));
        }
    }
    // Read after any removal, so the list printed is the one after the change.
    if (!ReadRegisteredDevices(config, devices, error)) {
        Err(error);
        return ecStorage;
    }
    if (arguments.Json) {
        rapidjson::Document document(rapidjson::kObjectType);
        auto& allocator = document.GetAllocator();
        document.AddMember("devices", DevicesJson(devices, allocator), allocator);
        PrintJson(document);
    } else if (devices.empty()) {
        Out(TranslateKey("MsgCliAucunAppareil"));
    } else {
        for (const std::string& line : DeviceTable(devices)) {
            Out(line);
        }
    }
    return ecSuccess;
}

int RunConfig(const TArguments& arguments) {
    // Loaded without requiring a configured bucket, so config also works on a fresh installation;
    // oldName is taken before any change for the rename cleanup below.
    TStorageConfig config = LoadStorageConfig();
    const std::string oldName = ThisComputerName();
    if (arguments.UsageEvent) {
        // Saved on its own, before the other settings; "on" turns it on and any other value turns
        // it off. A failure prints the registry's path and gives ecStorage.
        if (!SetUsageEventSetting(*arguments.UsageEvent == "on")) {
            Err(UserRegistryPath().string());
            return ecStorage;
        }
    }
    if (arguments.ChangesSettings()) {
        if (arguments.Endpoint) {
            // Each text field is trimmed the way the dialog trims it, so a pasted trailing blank
            // or line end is not stored.
            config.S3Endpoint = Trimmed(*arguments.Endpoint);
        }
        if (arguments.AccessKey) {
            config.S3AccessKey = Trimmed(*arguments.AccessKey);
        }
        if (arguments.Bucket) {
            config.S3Bucket = Trimmed(*arguments.Bucket);
        }
        if (arguments.ComputerName) {
            config.ComputerName = Trimmed(*arguments.ComputerName);
        }
        if (arguments.ReceiveFolder) {
            // "downloads" alone (no folder part) is the Downloads folder.
            config.ReceiveFolder =
                *arguments.ReceiveFolder == "downloads"
                    ? std::string()
                    : std::filesystem::absolute(*arguments.ReceiveFolder).lexically_normal().string();
        }
        // The return value is ignored here.
        if (arguments.SameNames) {
            (void)SameNamesFromName(*arguments.SameNames, config.SameNames);
        }
        // A rate limit that is not accepted returns ecUsage before anything is saved.
        if (!TakeRateLimit(arguments.LimitRate, config)) {
            return ecUsage;
        }
        // A value no request could use is refused now, in words, and nothing is saved.
        std::string refusal;
        // The empty computer name is checked first; then only the options given are checked, and
        // the first refusal stops the rest, whose text is printed with ecNotConfigured (2).
        if (arguments.ComputerName && config.ComputerName.empty()) {
            refusal = TranslateKey("MsgNomOrdinateurVide");
        }
        if (!refusal.empty() || (arguments.Endpoint && !CheckEndpoint(config.S3Endpoint, refusal)) ||
            (arguments.Bucket && !CheckBucketName(config.S3Bucket, refusal)) ||
            (arguments.ReceiveFolder && !CheckReceiveFolder(config.ReceiveFolder, refusal))) {
            Err(refusal);
            return ecNotConfigured;
        }
        if (arguments.Addressing) {
            (void)AddressingFromName(*arguments.Addressing, config.S3Addressing);
        }
        // Read hidden and trimmed through a view, so the trimmed copy goes straight into a new
        // TSecret; an empty key is refused.
        if (arguments.SecretKeyFromStdin) {
            TSecret secret;
            (void)ReadSecretLine(TranslateKey("frmConfig.ledtSecretAccessKey.EditLabel.Caption") + ": ", secret);
            config.S3SecretKey = TSecret(TrimmedView(secret.View()));
            if (config.S3SecretKey.empty()) {
                Err(TranslateKey("MsgCliCleSecreteVide"));
                return ecUsage;
            }
        }
        // Runs after every plain field is set, so the passphrase steps use the new endpoint and
        // bucket.
        TPassphraseSteps steps;
        if (const int code = ApplyPassphraseOptions(arguments, config, steps); code != ecSuccess) {
            return code;
        }
        try {
            // A keyring about to ask for a new keyring's password: why, first.
            if (!config.S3SecretKey.empty() || !config.SealingKey.empty()) {
                // Printed before the save, since the save may open the keyring and ask for a
                // password.
                if (const std::string note = KeyringCreationNote(ConfigFilePath()); !note.empty()) {
                    Err(note);
                }
            }
            std::string notice;
            SaveStorageConfig(config, &notice);
            if (!notice.empty()) {
                Err(notice);
            }
        } catch (const std::runtime_error& e) {
            // A failed save gives ecStorage (3), and none of the step messages are printed.
            Err(e.what());
            return ecStorage;
        }
        // The variable names this computer for as long as it is set: the name
        // saved now waits behind it, which is said rather than left unseen.
        if (const std::string variable = EnvText("COMPUTERNAME");
            arguments.ComputerName && !variable.empty() && variable != config.ComputerName) {
            // Shown only when --computer-name was given and the environment variable, being set,
            // differs from the saved name.
            Err(FillText(TranslateKey("MsgCliNomParVariable"), {variable, config.ComputerName}));
        }
        // In JSON mode nothing is printed here; the settings come out through ShowSettings below.
        if (!arguments.Json) {
            Out(FillText(TranslateKey("MsgCliConfigEnregistree"), {ConfigFilePath().string()}));
            for (const std::string& line : steps.Said) {
                Out(line);
            }
            // Shown once, and only after the save succeeded, so a passphrase never shown was never
            // saved either.
            if (!steps.Generated.empty()) {
                Out(FillText(TranslateKey("MsgCliPhraseGeneree"), {std::string(steps.Generated.View())}));
            }
            if (arguments.PassphraseFromStdin || arguments.NoPassphrase || arguments.ChangePassphrase ||
                arguments.ResetSealing) {
                Out(TranslateKey(config.SealingKeyId.empty() ? "MsgScellementInactif" : "MsgScellementActif"));
            }
        }
        // What waited under the old name would never be fetched nor expire.
        if (arguments.ComputerName && config.IsConfigured() &&
            SanitizeKeyName(ThisComputerName()) != SanitizeKeyName(oldName)) {
            // Runs only when the sanitized key name really changed; a failure gives ecStorage even
            // though the new settings are already saved.
            const TOldNameCleanup cleanup = LeaveOldComputerName(config, oldName);
            const std::string text = OldNameCleanupText(cleanup, oldName);
            if (!cleanup.Done) {
                Err(text);
                return ecStorage;
            }
            if (!text.empty() && !arguments.Json) {
                Out(text);
            }
        }
    } else if (arguments.GeneratePassphrase) {
        // Alone, it only makes one: nothing changes.
        const TSecret generated = GeneratePassphrase();
        // Only the passphrase and its strength are printed, and the command returns without
        // showing the settings or testing.
        Out(std::string(generated.View()));
        Out(StrengthText(GeneratedPassphraseStrength()));
        return ecSuccess;
    }
    if (!arguments.Test) {
        // The settings are shown when JSON is asked for or when no option changed anything, so for
        // example "--usage-event on" alone prints nothing.
        if (arguments.Json || (!arguments.ChangesSettings() && !arguments.UsageEvent)) {
            ShowSettings(config, arguments.Json);
        }
        return ecSuccess;
    }
    if (!config.SecretsProblem.empty()) {
        // For example a keyring left locked: the test stops with ecNotConfigured instead of
        // sending requests without a secret.
        Err(config.SecretsProblem);
        return ecNotConfigured;
    }
    // The connection test of the settings dialog, on the saved settings.
    if (config.S3Endpoint.empty() || config.S3AccessKey.empty() || config.S3SecretKey.empty() ||
        config.S3Bucket.empty()) {
        // All four fields are needed for a signed request, so the test does not start without
        // them.
        Err(TranslateKey("MsgChampsManquantsS3"));
        return ecNotConfigured;
    }
    TProbeLimits limits;
    // Fifteen seconds and a single attempt keep the test short.
    limits.TimeLimit = std::chrono::seconds(15);
    // A test says what the server answers now, without waiting to try again.
    limits.Attempts = 1;
    const TBucketCheck check = CheckBucket(config, limits);
    const std::string text = BucketCheckText(config, check);
    // Only whether the probe found the bucket decides the exit code and the stream: stderr with
    // ecStorage, otherwise stdout.
    if (!check.Probe.Found) {
        Err(text);
        return ecStorage;
    }
    Out(text);
    return ecSuccess;
}

// Reads this computer's history alone: no settings, no bucket.
int RunHistory(const TArguments& arguments) {
    const std::vector<TTransferRecord> records = ReadTransferHistory();
    if (arguments.Json) {
        // A reversed copy, so the JSON lists records newest first like the text form.
        Out(TransferHistoryJson({records.rbegin(), records.rend()}));
        return ecSuccess;
    }
    if (records.empty()) {
        // With no records only this message is printed; the loop below has nothing to do.
        Out(TranslateKey("MsgHistoVide"));
    }
    // Newest first, as the information box lists them.
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        Out(LocalTimeText(record->At) + "  " + TransferRecordText(*record));
    }
    return ecSuccess;
}

} // namespace kestrow::cli
