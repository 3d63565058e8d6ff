#include "engine/WithdrawalText.h"

#include "engine/LastTarget.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

namespace kestrow {

std::string ReplacedText(const std::vector<std::string>& names, const std::string& targetKeyName) {
    return targetKeyName.empty() ? FillText(TranslateKey("MsgEnvoiRemplacePremier"), {JoinNames(names)})
                                 : FillText(TranslateKey("MsgEnvoiRemplace"), {JoinNames(names), targetKeyName});
}

std::vector<std::string> RemovalQuestionLines(const std::string& computerName,
                                              const std::vector<TWaitingForComputer>& waiting) {
    std::vector<std::string> lines{FillText(TranslateKey("MsgRetirerQuestion"), {computerName})};
    if (waiting.empty()) {
        lines.push_back(TranslateKey("MsgRetirerRienEnAttente"));
        return lines;
    }
    lines.push_back(TranslateKey("MsgRetirerAttente"));
    for (const TWaitingForComputer& bundle : waiting) {
        lines.push_back("- " + (bundle.Names.empty()
                                    ? FillText(TranslateKey("MsgRetirerEnvoiScelle"), {bundle.SenderKeyName})
                                    : FillText(TranslateKey("MsgRetirerEnvoiDe"),
                                               {bundle.SenderKeyName, JoinNames(bundle.Names)})));
    }
    return lines;
}

std::string RemovedText(const std::string& computerName, const TWithdrawnBundles& withdrawn) {
    std::string text = FillText(TranslateKey("MsgCliAppareilRetire"), {computerName});
    if (withdrawn.Count > 0) {
        text += " " + FillText(TranslateKey("MsgRetireAvecLui"), {JoinNames(withdrawn.Names)});
    }
    return text;
}

std::string RemovedFromRegistryText(const TRemovalNote& note, const std::string& when, bool joinedAgain) {
    std::string text = FillText(TranslateKey("MsgCetOrdinateurRetire"), {note.RemovedBy, when});
    if (!note.Withdrawn.empty()) {
        text += " " + FillText(TranslateKey("MsgCetOrdinateurRetireEnvois"), {JoinNames(note.Withdrawn)});
    }
    text += " " + TranslateKey(joinedAgain ? "MsgCetOrdinateurRejoint" : "MsgCetOrdinateurHorsRegistre");
    return text;
}

std::string WithdrawnSendText(const TSentBundle& sent, const std::vector<std::string>& names) {
    return FillText(
        TranslateKey("MsgEnvoiRetireSuppression"),
        {names.empty() ? TranslateKey("MsgUnEnvoi") : JoinNames(names), sent.TargetKeyName, sent.WithdrawnBy});
}

std::string WithdrawnHistoryText(const TSentBundle& sent) {
    return FillText(TranslateKey("MsgHistoRetire"), {sent.TargetKeyName, sent.WithdrawnBy});
}

} // namespace kestrow
