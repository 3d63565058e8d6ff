#include "engine/TrafficText.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"

#include <algorithm>

namespace kestrow {

std::string DeliveryState(const TComputerTraffic& traffic) {
    if (!traffic.ToIt.empty()) {
        const bool refused = std::any_of(traffic.ToIt.begin(), traffic.ToIt.end(),
                                         [](const TWaitingBundle& bundle) { return bundle.Refusal.has_value(); });
        return refused ? "refused" : "waiting";
    }
    switch (traffic.LastSent) {
    case TComputerTraffic::TLastSent::lsNone:
        break;
    case TComputerTraffic::TLastSent::lsDelivered:
        return "delivered";
    case TComputerTraffic::TLastSent::lsExpired:
        return "expired";
    case TComputerTraffic::TLastSent::lsWithdrawn:
        return "withdrawn";
    }
    return "none";
}

std::string DeliveryStateText(const TComputerTraffic& traffic) {
    const std::string state = DeliveryState(traffic);
    const char* key = state == "waiting"     ? "MsgEtatAttente"
                      : state == "refused"   ? "MsgEtatRefuse"
                      : state == "delivered" ? "MsgEtatLivre"
                      : state == "expired"   ? "MsgEtatExpire"
                      : state == "withdrawn" ? "MsgEtatRetire"
                                             : "MsgCliRienEnAttente";
    return TranslateKey(key);
}

std::vector<std::string> TrafficLines(const std::vector<TComputerTraffic>& traffic) {
    std::vector<std::string> lines;
    const auto bundleLines = [&lines](const TWaitingBundle& bundle, const std::string& heading) {
        lines.push_back(heading);
        for (const std::string& path : bundle.Manifest.Paths) {
            lines.push_back("- " + path);
        }
    };
    for (const TComputerTraffic& entry : traffic) {
        lines.push_back(
            FillText(TranslateKey("MsgCliOrdinateurEtat"), {entry.Computer.ComputerName, DeliveryStateText(entry)}));
        for (const TWaitingBundle& bundle : entry.ToIt) {
            bundleLines(bundle, TranslateKey("MsgEnvoyeDe") + " " + ThisComputerKeyName() + " :");
        }
        for (const TWaitingBundle& bundle : entry.FromIt) {
            bundleLines(bundle, TranslateKey("MsgRecuDe") + " " + entry.Computer.KeyName + " :");
        }
    }
    return lines;
}

} // namespace kestrow
