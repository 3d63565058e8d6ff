#pragma once

#include <string>

namespace kestrow {

// A fresh random GUID in its 36-character form: 8-4-4-4-12 upper-case
// hexadecimal digits with hyphens, without braces.
std::string NewGuidText();

} // namespace kestrow
