#pragma once

#include <string>

namespace kestrow {

// Letters, digits, ".", "_" and "-" only, and neither "." nor "..": a name
// that can only stay inside the folder it is joined to. Names from outside
// (a manifest's object key, an update file name) must pass it.
bool IsPlainFileName(const std::string& name);

// True for an archive entry name that stays inside the folder it is
// extracted to: relative, "/" as the only separator, no "." or ".." component,
// no empty component (but a trailing "/" of a folder entry), no backslash, no
// drive letter.
bool IsSafeEntryName(const std::string& name);

// The last part of a path as written on any computer: the text after the
// last "/" or "\\".
std::string FileNamePart(const std::string& path);

} // namespace kestrow
