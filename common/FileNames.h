#pragma once

#include <string>

namespace kestrow {

// Letters, digits, ".", "_" and "-" only, not beginning with a dot: a name
// that can only stay inside the folder it is joined to and is never a hidden
// file there (".bashrc", ".config"). Names from outside (a manifest's object
// key, an update or download file name) must pass it.
bool IsPlainFileName(const std::string& name);

// True for an archive entry name that stays inside the folder it is
// extracted to: relative, "/" as the only separator, no "." or ".." component,
// no empty component (but a trailing "/" of a folder entry), no backslash, no
// drive letter.
bool IsSafeEntryName(const std::string& name);

// The text after the last "/" or "\", the whole text when it has neither: a
// path written on this system or on one that separates folders with "\".
std::string FileNamePart(const std::string& path);

// The name with the text from its last "." on replaced by the extension
// (which carries its own dot); the extension is appended when there is none.
std::string ReplaceExtension(const std::string& fileName, const std::string& extension);

} // namespace kestrow
