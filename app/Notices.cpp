#include "app/Notices.h"

#include "bundle/Placing.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <QStringList>
#include <filesystem>

namespace kestrow {

namespace {

constexpr int MaxNoticeNames = 5;

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

} // namespace

TNotification ReceiptNotice(const TJobReport& report, const std::string& folder) {
    TNotification notice;
    const std::string size = FormatByteSize(report.Items.Bytes);
    notice.Title = QString::fromStdString(
        report.Items.Files == 1 ? FillText(TranslateKey("MsgFichierRecu"), {report.PeerKeyName, size})
                                : FillText(TranslateKey("MsgFichiersRecus"),
                                           {std::to_string(report.Items.Files), report.PeerKeyName, size}));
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
    if (!items.isEmpty()) {
        notice.ActionLabel = Translated("MsgOuvrirDossier");
        notice.OnActed = [items] { Desktop().ShowItems(items); };
    }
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
