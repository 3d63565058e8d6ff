#pragma once

#include <string>

namespace kestrow {

// Letters, digits, ".", "_" and "-" only, and neither "." nor "..": a name
// that can only stay inside the folder it is joined to. Names from outside
// (a manifest's object key, an update file name) must pass it.
bool IsPlainFileName(const std::string& name);

} // namespace kestrow
