#include "app/InformationData.h"

#include "bundle/BundleObjects.h"
#include "bundle/Manifest.h"
#include "bundle/ManifestSeal.h"
#include "common/FileNames.h"
#include "engine/TrafficText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"

#include <QByteArray>
#include <QFile>
#include <algorithm>
#include <filesystem>
#include <tuple>

namespace kestrow {

namespace {

constexpr int MaxListedFiles = 20;

// Adds a heading and one line per listed file of the manifest text.
void AppendManifestLines(const std::string& text, const std::string& heading, std::vector<std::string>& lines) {
    lines.push_back(heading);
    const TManifestView manifest = ReadManifest(text);
    if (!manifest.HasFileList) {
        return;
    }
    for (size_t i = 0; i < manifest.FileCount; ++i) {
        if (i == MaxListedFiles) {
            lines.emplace_back("...");
            break;
        }
        if (i == manifest.Paths.size()) {
            lines.push_back(TranslateKey("MsgManifesteIllisible"));
            break;
        }
        lines.push_back("- " + FileNamePart(manifest.Paths[i]));
    }
}

std::string FailureLine(const char* key, const TToldFailure& failure, TUtcTime now) {
    return FillText(TranslateKey(key), {LocalClockText(failure.At, now), failure.Text});
}

} // namespace

std::string JoinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        if (!text.empty()) {
            text += "\r\n";
        }
        text += line;
    }
    return text;
}

std::vector<TInformation::TRecentTransfer> RecentTransfers(const std::vector<TTransferRecord>& history, TUtcTime now) {
    std::vector<TInformation::TRecentTransfer> recent;
    for (auto record = history.rbegin(); record != history.rend(); ++record) {
        TInformation::TRecentTransfer line;
        line.Line =
            QString::fromStdString(LocalClockText(record->At, now) + " \xC2\xB7 " + TransferRecordText(*record));
        if (record->Direction == TTransferRecord::TDirection::tdReceived && record->Outcome == TJobOutcome::joDone &&
            !record->Folder.empty()) {
            for (const std::string& name : record->Names) {
                line.Items << QFile::decodeName(
                    QByteArray::fromStdString((std::filesystem::path(record->Folder) / name).string()));
            }
        }
        recent.push_back(std::move(line));
    }
    return recent;
}

TWaitingFiles ReadWaitingFiles(const TStorageConfig& config) {
    const std::string thisKey = ThisComputerKeyName();
    const std::string peerKey = PeerComputerKeyName(config);
    TWaitingFiles found;
    std::vector<std::string> lines;
    bool anyRead = false;
    std::vector<std::string> failures;
    // Only a missing manifest means that nothing waits; a bucket that could
    // not be read is said in the user's words.
    const auto list = [&](const std::string& key, const std::string& heading) {
        // Sealed manifests are read with this computer's key.
        const TManifestRead read = ReadBundleManifest(config, key);
        const TTextReadOutcome outcome = read.Outcome;
        const std::string& text = read.Opened.Json;
        const std::string& error = read.ErrorText;
        switch (outcome) {
        case TTextReadOutcome::trRead:
            // A bundle in the clear where only sealed ones are taken shows
            // no name or time: the provider may have written them.
            if (read.Opened.Seal == TManifestSeal::msNotSealed) {
                lines.push_back(heading);
            } else {
                AppendManifestLines(text, heading, lines);
            }
            if (const std::string note = SealedManifestNote(read.Opened.Seal); !note.empty()) {
                lines.push_back(note);
            }
            anyRead = true;
            break;
        case TTextReadOutcome::trNotText:
            lines.push_back(heading);
            lines.push_back(TranslateKey("MsgManifesteIllisible"));
            anyRead = true;
            break;
        case TTextReadOutcome::trFailed:
            if (std::find(failures.begin(), failures.end(), error) == failures.end()) {
                failures.push_back(error);
            }
            break;
        case TTextReadOutcome::trMissing:
            break;
        }
        return std::make_tuple(outcome, text, read);
    };
    const auto [own, ownText, ownStored] = list(thisKey, TranslateKey("MsgEnvoyeDe") + " " + thisKey + " :");
    // Gone from the bucket only once its archive is gone too.
    found.Own = own == TTextReadOutcome::trMissing ? LookAtOwnBundle(config) : OwnBundleLookOf(own, ownText);
    if (own == TTextReadOutcome::trRead) {
        // A refusal the looks read already: the bucket is not asked again.
        found.Own.Refusal = ToldRefusalFor(thisKey, ownStored);
    }
    // Several other computers: each with what waits to it and from it, and
    // where the last bundle to it stands.
    std::vector<TComputerTraffic> traffic;
    std::string trafficError;
    if (ReadTraffic(config, traffic, trafficError) && traffic.size() > 1) {
        for (const std::string& line : TrafficLines(traffic)) {
            lines.push_back(line);
        }
        anyRead = true;
    } else if (!peerKey.empty()) {
        (void)list(peerKey, TranslateKey("MsgRecuDe") + " " + peerKey + " :");
    }
    for (const std::string& failure : failures) {
        lines.push_back(FillText(TranslateKey("MsgBucketIllisible"), {failure}));
    }
    found.Text = anyRead || !failures.empty() ? JoinLines(lines) : TranslateKey("MsgAucunFichierKestrow");
    return found;
}

std::string TToldFailures::StatusLines(const TDeliveryStatus& delivery, TUtcTime now) const {
    std::vector<std::string> lines;
    if (const std::string status = DeliveryStatusLine(delivery, now); !status.empty()) {
        lines.push_back(status);
    }
    if (Send) {
        lines.push_back(FailureLine("MsgEnvoiEchoueA", *Send, now));
    }
    if (Receive) {
        lines.push_back(FailureLine("MsgReceptionEchoueeA", *Receive, now));
    }
    if (BucketRead) {
        lines.push_back(FailureLine("MsgBucketIllisibleA", *BucketRead, now));
    }
    if (Registration) {
        lines.push_back(FailureLine("MsgEnregistrementEchoueA", *Registration, now));
    }
    return JoinLines(lines);
}

} // namespace kestrow
