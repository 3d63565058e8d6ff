#pragma once

#include "common/HttpTransport.h"
#include "storage/StorageConfig.h"

#include <string>
#include <utility>
#include <vector>

namespace kestrow {

// Puts a small text (a page, a ticket) as an object with metadata kept beside
// it (x-amz-meta-<name>), going through a file of the private temporary
// folder, which is removed after. False with the error text.
[[nodiscard]] bool PutTextObject(const TStorageConfig& config, const std::string& key, const std::string& text,
                                 std::vector<std::pair<std::string, std::string>> metadata, THttpObserver* observer,
                                 std::string& errorText);

} // namespace kestrow
