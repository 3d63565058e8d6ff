#pragma once

#include <filesystem>
#include <string>

// The version information of an executable: a marker text compiled into the
// program file, which FileVersionString finds by scanning the file's bytes, so
// the version of any executable given by path can be read, running or not.
#define KESTROW_VERSION_MARKER_PREFIX "KESTROW-VERSIONINFO:FileVersion="
#define KESTROW_VERSION_MARKER(version) KESTROW_VERSION_MARKER_PREFIX version ";ProductName=vntKestrow_VCL;"

namespace kestrow {

// The four-part file version of an executable ("1.0.0.0"), or empty text when
// the file carries no version information or cannot be read.
std::string FileVersionString(const std::filesystem::path& AFileName);

// The path of the running program's file.
std::filesystem::path RunningProgramPath();

} // namespace kestrow
