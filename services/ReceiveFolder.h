#pragma once

#include "storage/StorageConfig.h"

#include <string>

namespace kestrow {

// Where received files land: the folder of the settings, else the user's
// Downloads folder (empty text when neither can be told). Looked up at every
// poll: the user may change either while a program runs.
std::string ReceiveFolderOf(const TStorageConfig& config);

// A folder typed for received files: a full path, and never the home folder
// or a folder above it, where a bundle could replace the user's own files.
// Empty text is the Downloads folder and passes. False with the reason, in
// the current language.
[[nodiscard]] bool CheckReceiveFolder(const std::string& folder, std::string& reason);

} // namespace kestrow
