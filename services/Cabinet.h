#pragma once

#include <filesystem>

namespace kestrow {

// Extracts every file of a cabinet into the folder (created with its
// parents). Refuses names that would leave the folder, links and special
// files. True exactly when every file was written.
[[nodiscard]] bool ExpandCabinet(const std::filesystem::path& ACabinet, const std::filesystem::path& ADestination);

} // namespace kestrow
