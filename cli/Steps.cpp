#include "cli/Steps.h"

#include "bundle/Expiry.h"
#include "bundle/Traffic.h"
#include "cli/Console.h"
#include "cli/ExitCodes.h"
#include "engine/OwnBundle.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "services/ShellKnownPath.h"
#include "share/Dropping.h"
#include "share/Sharing.h"
#include "storage/BucketVersions.h"

#include <algorithm>
#include <ctime>
#include <unistd.h>

namespace kestrow::cli {

int LoadConfiguredSettings(TStorageConfig& config) {
    config = LoadStorageConfig();
    if (!config.IsConfigured()) {
        Err(TranslateKey("MsgConfigManquante"));
        Err(TranslateKey("MsgCliConfigAide"));
        return ecNotConfigured;
    }
    // A keyring that keeps the secrets locked is told; nothing goes out
    // without them, and nothing unsealed.
    if (!config.SecretsProblem.empty()) {
        Err(config.SecretsProblem);
        return ecNotConfigured;
    }
    return ecSuccess;
}

int JoinTheBucketOrSay(const TStorageConfig& config) {
    bool noTerminal = false;
    bool declined = false;
    const TChooseDeviceToRemove choose = [&](const TDeviceList& devices) {
        if (!IsTerminal(STDIN_FILENO) || !IsTerminal(STDERR_FILENO)) {
            noTerminal = true;
            return -1;
        }
        Prompt(TranslateKey("MsgCliRejoindre"));
        const std::vector<std::string> table = DeviceTable(devices);
        for (size_t i = 0; i < table.size(); ++i) {
            Prompt((i == 0 ? "     " : "  " + std::to_string(i) + ". ") + table[i]);
        }
        std::string answer;
        (void)ReadLine(FillText(TranslateKey("MsgCliChoixAppareilParmi"), {std::to_string(devices.size())}), false,
                       answer);
        int chosen = -1;
        for (size_t i = 0; i < devices.size(); ++i) {
            if (answer == std::to_string(i + 1)) {
                chosen = static_cast<int>(i);
            }
        }
        declined = chosen < 0;
        return chosen;
    };
    std::string message;
    // At each start, before the first delete: versions are deleted with the bucket's objects.
    (void)LearnBucketVersioning(config);
    if (JoinRegistry(config, message, choose)) {
        // A bundle of ours left unfetched past its time goes, as the window's
        // hourly look would remove it: a computer that only runs kestrow-cli
        // keeps the promise that `status` makes.
        PurgeExpiredBundles(config);
        (void)LookAfterOwnBundle(config);
        int sharesRemoved = 0;
        std::string sweepError;
        (void)SweepExpiredShares(config, sharesRemoved, sweepError);
        (void)SweepExpiredDrops(config, sharesRemoved, sweepError);
        return ecSuccess;
    }
    if (noTerminal) {
        Err(TranslateKey("MsgCliEnregistrementSansTerminal"));
        return ecStorage;
    }
    Err(message);
    return declined ? ecCancelled : ecStorage;
}

std::string DownloadsFolder() {
    return GetKnownFolderPath(FOLDERID_Downloads);
}

std::string LocalTimeText(TUtcTime time) {
    const time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    tm local{};
    char text[32] = {};
    if (::localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return FormatIso8601Utc(time);
    }
    return text;
}

std::vector<std::string> DeviceTable(const TDeviceList& devices) {
    const std::string heads[] = {TranslateKey("frmDevicesList.lblComputerName.Caption"),
                                 TranslateKey("frmDevicesList.lblUserName.Caption"),
                                 TranslateKey("frmDevicesList.lblRegisteredAt.Caption")};
    size_t nameWidth = DisplayWidth(heads[0]);
    size_t userWidth = DisplayWidth(heads[1]);
    for (const TDeviceInfo& device : devices) {
        nameWidth = std::max(nameWidth, DisplayWidth(device.ComputerName));
        userWidth = std::max(userWidth, DisplayWidth(device.UserName));
    }
    std::vector<std::string> lines{PadToWidth(heads[0], nameWidth + 2) + PadToWidth(heads[1], userWidth + 2) +
                                   heads[2]};
    const int thisOne = IndexOfDevice(devices, ThisComputerName(), ThisUserName());
    for (size_t i = 0; i < devices.size(); ++i) {
        std::string line = PadToWidth(devices[i].ComputerName, nameWidth + 2) +
                           PadToWidth(devices[i].UserName, userWidth + 2) + LocalTimeText(devices[i].RegisteredAt);
        if (static_cast<int>(i) == thisOne) {
            line += "  " + TranslateKey("MsgCliCetAppareil");
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace kestrow::cli
