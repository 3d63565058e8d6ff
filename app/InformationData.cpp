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
    TWaitingFiles found;
    // The look first: the records of what was fetched are then up to date.
    found.Own = LookAtOwnBundle(config);
    if (!ReadWhatWaits(config, found.Traffic, found.ErrorText)) {
        found.Traffic.clear();
    }
    return found;
}

void AddWatchedDelivery(std::vector<TComputerTraffic>& traffic, const std::vector<TComputerTraffic>& watched) {
    for (TComputerTraffic& entry : traffic) {
        if (!entry.ToIt.empty()) {
            continue;
        }
        for (const TComputerTraffic& seen : watched) {
            // A bundle of an earlier version names no computer: the only other one.
            const bool same = SameComputerName(seen.Computer.KeyName, entry.Computer.KeyName) ||
                              (seen.Computer.KeyName.empty() && traffic.size() == 1);
            if (same && seen.ToIt.empty() && seen.LastSent != TComputerTraffic::TLastSent::lsNone) {
                entry.LastSent = seen.LastSent;
                entry.LastSentAt = seen.LastSentAt;
            }
        }
    }
}

std::string WaitingFilesText(const TWaitingFiles& found, const std::vector<TComputerTraffic>& watched, TUtcTime now) {
    if (!found.ErrorText.empty()) {
        // What the window's own looks saw still stands beneath.
        std::vector<std::string> lines{FillText(TranslateKey("MsgBucketIllisible"), {found.ErrorText})};
        const std::vector<std::string> delivery = DeliveryLines(watched, now);
        lines.insert(lines.end(), delivery.begin(), delivery.end());
        return JoinLines(lines);
    }
    if (found.Traffic.empty()) {
        return TranslateKey("MsgAucunFichierKestrow");
    }
    std::vector<TComputerTraffic> traffic = found.Traffic;
    AddWatchedDelivery(traffic, watched);
    return JoinLines(TrafficLines(traffic, now));
}

std::string TToldFailures::StatusLines(TUtcTime now) const {
    std::vector<std::string> lines;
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
