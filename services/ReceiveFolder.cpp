#include "services/ReceiveFolder.h"

#include "common/Environment.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "services/ShellKnownPath.h"

#include <filesystem>

namespace kestrow {

std::string ReceiveFolderOf(const TStorageConfig& config) {
    return config.ReceiveFolder.empty() ? GetKnownFolderPath(FOLDERID_Downloads) : config.ReceiveFolder;
}

bool CheckReceiveFolder(const std::string& folder, std::string& reason) {
    if (folder.empty()) {
        return true;
    }
    if (!std::filesystem::path(folder).is_absolute()) {
        reason = FillText(TranslateKey("MsgDossierRelatif"), {folder});
        return false;
    }
    if (IsHomeOrAbove(folder, HomeFolder())) {
        reason = FillText(TranslateKey("MsgCliDossierMaison"), {folder});
        return false;
    }
    return true;
}

} // namespace kestrow
