#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrow {

// How a download reaches its server.
struct TDownloadSettings {
    std::string CaFile;      // extra trusted authority (tests), empty for the system's
    long TotalTimeoutMs = 0; // 0: no overall limit (the stall rule still applies)
    int64_t MaxBytes = 0;    // 0: no limit; a longer body is cut off and the download fails
};

// One download over HTTPS (redirects only to HTTPS) into a file, which is
// replaced. True exactly when the server answered 2xx and the whole body was
// written within the settings' limits; a failed download leaves the file as
// it was, or absent.
[[nodiscard]] bool FetchUrlToFile(const std::string& AUrl, const std::filesystem::path& AFileName,
                                  const TDownloadSettings& settings);

// As FetchUrlToFile, but the file goes first, and an empty body counts as a
// failure that leaves no file.
[[nodiscard]] bool DownloadUrlToFile(const std::string& AUrl, const std::filesystem::path& AFileName,
                                     const TDownloadSettings& settings);

// Size in bytes, or -1 when there is no such file.
int64_t LocalFileSize(const std::filesystem::path& AFileName);

} // namespace kestrow
