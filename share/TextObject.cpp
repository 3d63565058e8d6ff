#include "share/TextObject.h"

#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "storage/StorageClient.h"

#include <filesystem>
#include <system_error>

namespace kestrow {

namespace fs = std::filesystem;

bool PutTextObject(const TStorageConfig& config, const std::string& key, const std::string& text,
                   std::vector<std::pair<std::string, std::string>> metadata, THttpObserver* observer,
                   std::string& errorText) {
    fs::path file;
    try {
        file = UserTempFolder() / (NewGuidText() + ".object");
    } catch (const std::exception& e) {
        errorText = e.what();
        return false;
    }
    TScopeGuard removeFile([&] {
        std::error_code ignored;
        fs::remove(file, ignored);
    });
    if (const int error = WriteFileDurably(file, text, 0600)) {
        errorText = std::error_code(error, std::generic_category()).message();
        return false;
    }
    TObjectRequest request;
    request.Key = key;
    request.LocalFile = file;
    request.Observer = observer;
    request.Metadata = std::move(metadata);
    return StoragePutFile(config, request, errorText);
}

} // namespace kestrow
