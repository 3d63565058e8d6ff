#include "app/Notices.h"

#include "app/DeliveryWatch.h"
#include "bundle/Expiry.h"
#include "bundle/Placing.h"
#include "engine/LastTarget.h"
#include "engine/TextNote.h"
#include "engine/WithdrawalText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <QStringList>
#include <QUrl>
#include <filesystem>

namespace kestrow {

namespace {

constexpr int MaxNoticeNames = 5;
constexpr int MaxNoteLines = 8;
constexpr int MaxNoteCharacters = 600;

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

} // namespace

TNotification ReceiptNotice(const TJobReport& report, const std::string& folder) {
    TNotification notice;
    const std::string size = FormatByteSize(report.Items.Bytes);
    const std::string files = std::to_string(report.Items.Files);
    if (report.FromPhone) {
        notice.Title = QString::fromStdString(report.Items.Files == 1
                                                  ? FillText(TranslateKey("MsgFichierTelephone"), {size})
                                                  : FillText(TranslateKey("MsgFichiersTelephone"), {files, size}));
    } else {
        notice.Title = QString::fromStdString(
            report.Items.Files == 1 ? FillText(TranslateKey("MsgFichierRecu"), {report.PeerKeyName, size})
                                    : FillText(TranslateKey("MsgFichiersRecus"), {files, report.PeerKeyName, size}));
    }
    QStringList names;
    QStringList items;
    for (const std::string& name : report.Items.TopLevel) {
        if (names.size() < MaxNoticeNames) {
            names << QString::fromStdString(name);
        } else if (names.size() == MaxNoticeNames) {
            names << QStringLiteral("…");
        }
        items << QString::fromStdString((std::filesystem::path(folder) / name).string());
    }
    notice.Body = names.join(QStringLiteral(", "));
    for (const std::string& line : ReplacedFilesLines(report.Items.Replaced)) {
        notice.Body += "\n" + QString::fromStdString(line);
    }
    if (!report.Items.Replaced.KeptBoth.empty()) {
        notice.Body += "\n" + QString::fromStdString(FillText(
                                  TranslateKey(CountedKey("MsgFichiersGardes", report.Items.Replaced.KeptBoth.size())),
                                  {std::to_string(report.Items.Replaced.KeptBoth.size())}));
    }
    if (report.FromPhone && !report.ErrorText.empty()) {
        notice.Body += "\n" + QString::fromStdString(report.ErrorText); // files of the drop refused
    }
    if (!items.isEmpty()) {
        notice.ActionLabel = Translated("MsgOuvrirDossier");
        notice.OnActed = [items] { Desktop().ShowItems(items); };
    }
    return notice;
}

TNotification SentNotice(const TJobReport& report, TUtcTime now) {
    TNotification notice;
    notice.Title = report.PeerKeyName.empty()
                       ? Translated("MsgEnvoyeAttenteAutre")
                       : QString::fromStdString(FillText(TranslateKey("MsgEnvoyeAttente"), {report.PeerKeyName}));
    QStringList names;
    for (const std::string& name : report.SentNames) {
        if (names.size() == MaxNoticeNames) {
            names << QStringLiteral("…");
            break;
        }
        names << QString::fromStdString(name);
    }
    notice.Body = names.join(QStringLiteral(", "));
    // The purge's own hour, as the delivery status and `kestrow-cli status` say it.
    const TUtcTime uploadedAt = report.UploadedAt.value_or(now);
    const std::string leaves =
        FillText(TranslateKey("MsgEnvoyeRetireA"), {LocalClockText(BundleExpiresAt(uploadedAt), now)});
    notice.Body += (notice.Body.isEmpty() ? "" : "\n") + QString::fromStdString(leaves);
    // A bundle that still waited and was replaced at the user's asking.
    if (!report.ReplacedNames.empty()) {
        notice.Body += "\n" + QString::fromStdString(ReplacedText(report.ReplacedNames, report.PeerKeyName));
    }
    if (!report.NotReplacedNames.empty()) {
        notice.Body +=
            "\n" + QString::fromStdString(FillText(TranslateKey("MsgEnvoiNonRemplace"),
                                                   {JoinNames(report.NotReplacedNames), report.PeerKeyName}));
    }
    if (!report.LeftOutFolders.empty()) {
        notice.Body += "\n" + QString::fromStdString(
                                  FillText(TranslateKey("MsgDossiersVidesOmis"), {JoinNames(report.LeftOutFolders)}));
    }
    return notice;
}

TNotification NoteNotice(const TJobReport& report) {
    const std::string text = report.Note.value_or(std::string());
    const std::optional<std::string> link = SingleLinkOf(text);
    TNotification notice;
    notice.Title =
        QString::fromStdString(FillText(TranslateKey(link ? "MsgLienRecu" : "MsgTexteRecu"), {report.PeerKeyName}));
    // The first lines: a notice is no reader; "Copy" takes the whole text.
    QString shown = QString::fromStdString(text).trimmed();
    const QStringList lines = shown.split('\n');
    if (lines.size() > MaxNoteLines) {
        shown = lines.mid(0, MaxNoteLines).join('\n') + QStringLiteral("\n…");
    }
    if (shown.size() > MaxNoteCharacters) {
        shown = shown.left(MaxNoteCharacters) + QStringLiteral("…");
    }
    notice.Body = shown;
    const QString whole = QString::fromStdString(text);
    notice.ActionLabel = Translated("MsgCopier");
    notice.OnActed = [whole] { Desktop().CopyText(whole); };
    if (link) {
        const QUrl url(QString::fromStdString(*link), QUrl::StrictMode);
        notice.MoreActions.push_back({Translated("MsgOuvrir"), [url] { Desktop().OpenUrl(url); }});
    }
    return notice;
}

TNotification RefusalNotice(const std::string& words) {
    TNotification notice;
    notice.Title = Translated("MsgRefuse");
    notice.Body = QString::fromStdString(words);
    notice.Warning = true;
    return notice;
}

TNotification FailureNotice(const char* titleKey, const std::string& text) {
    TNotification notice;
    notice.Title = Translated(titleKey);
    notice.Body = QString::fromStdString(text);
    notice.Warning = true;
    return notice;
}

} // namespace kestrow
