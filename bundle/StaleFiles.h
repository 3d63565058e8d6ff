#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

// Files a transfer makes for its own use and removes on every way out: an
// archive being sent, an archive being received, and the hidden part files
// of a receive beside their final places (zip/PartFiles). A process killed
// midway leaves them; the sweep at the next start removes them.

// Removes what killed transfers left: at once, the part files and staging
// folders of unpackings that no longer run (their journals are not held), and
// the archives of sends when no send of this user runs (the send lock is
// free); once older than minimumAge (by their last change), the other
// transfer files of the private temporary folder (a download kept to be
// taken up, say). Also looks into receiveFolder itself when given. The
// folders of a live unpacking and the parts of an unfinished placing are
// left alone. Errors are ignored: the sweep only tidies up.
void SweepStaleTransferFiles(const std::filesystem::path& receiveFolder = std::filesystem::path(),
                             std::chrono::seconds minimumAge = std::chrono::hours(1),
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace kestrow
