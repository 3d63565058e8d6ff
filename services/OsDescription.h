#pragma once

#include <string>

namespace kestrow {

// One line naming the system, its version, build and edition, as the usage
// event sends it and the About box shows it:
//   "<PRETTY_NAME> (Version <VERSION_ID>, Build OS <kernel release> <machine>, Edition 64 bits)"
// and, for a system whose os-release has no VERSION_ID,
//   "<PRETTY_NAME> (Version <kernel major>.<minor>, Build <patch>, Edition 64 bits)".
std::string OsDescription();

// The same from the texts it is made of: the content of os-release and the
// kernel's release and machine names (uname -r, uname -m).
std::string OsDescriptionFrom(const std::string& osReleaseText, const std::string& kernelRelease,
                              const std::string& machine);

} // namespace kestrow
