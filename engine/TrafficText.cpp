#include "engine/TrafficText.h"

#include "bundle/Expiry.h"
#include "common/FileNames.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"

#include <algorithm>

namespace kestrow {

namespace {

constexpr size_t MaxListedNames = 20;

using TLastSent = TComputerTraffic::TLastSent;

// The words of one state: as a sentence, and after a computer's name; each
// with the moment it names, and without where none is known.
struct TStateWords {
    const char* Sentence;
    const char* SentenceAt;
    const char* Named;
    const char* NamedAt;
};

TStateWords WordsOf(TLastSent last) {
    switch (last) {
    case TLastSent::lsNone:
        break;
    case TLastSent::lsDelivered:
        return {"MsgLivre1", "MsgLivreA", "MsgEtatLivre", "MsgEtatLivreA"};
    case TLastSent::lsExpired:
        return {"MsgExpire1", "MsgExpireA", "MsgEtatExpire", "MsgEtatExpireA"};
    case TLastSent::lsWithdrawn:
        return {"MsgRetire1", "MsgRetireA", "MsgEtatRetire", "MsgEtatRetireA"};
    }
    return {"", "", "MsgEtatRienPourLui", "MsgEtatRienPourLui"};
}

const TWaitingBundle* FirstRefused(const TComputerTraffic& traffic) {
    const auto refused = std::find_if(traffic.ToIt.begin(), traffic.ToIt.end(),
                                      [](const TWaitingBundle& bundle) { return bundle.Refusal.has_value(); });
    return refused == traffic.ToIt.end() ? nullptr : &*refused;
}

// Since when the oldest bundle to the computer waits, when its time is known.
std::optional<TUtcTime> WaitingSince(const TComputerTraffic& traffic) {
    std::optional<TUtcTime> since;
    for (const TWaitingBundle& bundle : traffic.ToIt) {
        if (bundle.UploadedAt && (!since || *bundle.UploadedAt < *since)) {
            since = bundle.UploadedAt;
        }
    }
    return since;
}

// "Sent from ALPHA:", with the language's own colon.
std::string Heading(const std::string& text) {
    return FillText(TranslateKey("MsgTitre"), {text});
}

// The lines of the bundles that wait one way, each under the heading (with
// the time it was sent where several wait): its notes, then its files,
// MaxListedNames at most in all.
void AddBundleLines(const std::vector<TWaitingBundle>& bundles, const std::string& heading, bool withRefusals,
                    TUtcTime now, std::vector<std::string>& lines) {
    size_t listed = 0;
    for (const TWaitingBundle& bundle : bundles) {
        lines.push_back(
            bundles.size() > 1 && bundle.UploadedAt
                ? FillText(TranslateKey("MsgTitreHeure"), {heading, LocalClockText(*bundle.UploadedAt, now)})
                : Heading(heading));
        if (const std::string note = SealedManifestNote(bundle.Seal); !note.empty()) {
            lines.push_back(note);
        }
        if (withRefusals && bundle.Refusal) {
            lines.push_back(RefusalText(*bundle.Refusal));
        }
        const std::vector<std::string> names = BundleFileNames(bundle);
        for (const std::string& name : names) {
            if (listed == MaxListedNames) {
                lines.emplace_back("...");
                return;
            }
            lines.push_back("- " + name);
            ++listed;
        }
        if (bundle.Unreadable || names.size() < bundle.Manifest.FileCount) {
            lines.push_back(TranslateKey("MsgManifesteIllisible"));
        }
    }
}

} // namespace

std::string DeliveryState(const TComputerTraffic& traffic) {
    if (!traffic.ToIt.empty()) {
        return FirstRefused(traffic) ? "refused" : "waiting";
    }
    switch (traffic.LastSent) {
    case TLastSent::lsNone:
        break;
    case TLastSent::lsDelivered:
        return "delivered";
    case TLastSent::lsExpired:
        return "expired";
    case TLastSent::lsWithdrawn:
        return "withdrawn";
    }
    return "none";
}

std::string DeliveryStateText(const TComputerTraffic& traffic, TUtcTime now) {
    if (!traffic.ToIt.empty()) {
        if (FirstRefused(traffic)) {
            return TranslateKey("MsgEtatRefuse");
        }
        const std::optional<TUtcTime> since = WaitingSince(traffic);
        return since ? FillText(TranslateKey("MsgEtatAttenteDepuis"),
                                {LocalClockText(*since, now), LocalClockText(BundleExpiresAt(*since), now)})
                     : TranslateKey("MsgEtatAttente");
    }
    const TStateWords words = WordsOf(traffic.LastSent);
    return traffic.LastSentAt ? FillText(TranslateKey(words.NamedAt), {LocalClockText(*traffic.LastSentAt, now)})
                              : TranslateKey(words.Named);
}

std::string DeliverySentence(const TComputerTraffic& traffic, TUtcTime now) {
    if (!traffic.ToIt.empty()) {
        if (const TWaitingBundle* refused = FirstRefused(traffic)) {
            return RefusalText(*refused->Refusal);
        }
        const std::optional<TUtcTime> since = WaitingSince(traffic);
        return since ? FillText(TranslateKey("MsgEnAttenteDepuis"),
                                {LocalClockText(*since, now), LocalClockText(BundleExpiresAt(*since), now)})
                     : TranslateKey("MsgEnAttente");
    }
    if (traffic.LastSent == TLastSent::lsNone) {
        return std::string();
    }
    const TStateWords words = WordsOf(traffic.LastSent);
    return traffic.LastSentAt ? FillText(TranslateKey(words.SentenceAt), {LocalClockText(*traffic.LastSentAt, now)})
                              : TranslateKey(words.Sentence);
}

std::vector<std::string> DeliveryLines(const std::vector<TComputerTraffic>& traffic, TUtcTime now) {
    std::vector<std::string> lines;
    if (traffic.size() == 1) {
        if (const std::string sentence = DeliverySentence(traffic.front(), now); !sentence.empty()) {
            lines.push_back(sentence);
        }
        return lines;
    }
    for (const TComputerTraffic& entry : traffic) {
        if (!entry.ToIt.empty() || entry.LastSent != TLastSent::lsNone) {
            lines.push_back(FillText(TranslateKey("MsgCliOrdinateurEtat"),
                                     {entry.Computer.ComputerName, DeliveryStateText(entry, now)}));
        }
    }
    return lines;
}

std::vector<std::string> TrafficLines(const std::vector<TComputerTraffic>& traffic, TUtcTime now) {
    std::vector<std::string> lines;
    if (traffic.size() == 1) {
        // One other computer: the box as it always was, without the names
        // that a choice among computers needs.
        const TComputerTraffic& peer = traffic.front();
        AddBundleLines(peer.ToIt, TranslateKey("MsgEnvoyeDe") + " " + ThisComputerName(), false, now, lines);
        AddBundleLines(peer.FromIt, TranslateKey("MsgRecuDe") + " " + peer.Computer.ComputerName, false, now, lines);
        if (lines.empty()) {
            lines.push_back(TranslateKey("MsgAucunFichierKestrow"));
        }
        const std::vector<std::string> delivery = DeliveryLines(traffic, now);
        lines.insert(lines.end(), delivery.begin(), delivery.end());
        return lines;
    }
    for (const TComputerTraffic& entry : traffic) {
        const std::string& name = entry.Computer.ComputerName;
        // A blank line between computers: each one's lines read as a block.
        if (!lines.empty()) {
            lines.emplace_back();
        }
        lines.push_back(FillText(TranslateKey("MsgCliOrdinateurEtat"), {name, DeliveryStateText(entry, now)}));
        AddBundleLines(entry.ToIt, FillText(TranslateKey("MsgHistoEnvoyeA"), {name}), true, now, lines);
        AddBundleLines(entry.FromIt, TranslateKey("MsgRecuDe") + " " + name, false, now, lines);
    }
    return lines;
}

std::vector<std::string> BundleFileNames(const TWaitingBundle& bundle) {
    std::vector<std::string> names;
    names.reserve(bundle.Manifest.Paths.size());
    for (const std::string& path : bundle.Manifest.Paths) {
        names.push_back(FileNamePart(path));
    }
    return names;
}

} // namespace kestrow
