// A received archive is outside input. Whatever its bytes, planning it must
// not crash, and every name the planner accepts must stay inside the folder
// it is extracted to.
#include "zip/ArchivePlan.h"
#include "zip/ArchiveSource.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

bool StaysInside(const std::string& name) {
    const std::filesystem::path target("/target/folder");
    const std::filesystem::path placed = (target / name).lexically_normal();
    const auto relative = placed.lexically_relative(target);
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != "." && !relative.is_absolute() &&
           placed.string().rfind(target.string() + "/", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrow;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const TArchiveReader archive = OpenArchiveBytes(bytes);
    if (!archive) {
        return 0;
    }
    try {
        TArchivePlan plan;
        std::string refusal;
        if (!PlanArchive(archive.get(), plan, refusal)) {
            return 0;
        }
        for (const TPlannedFile& file : plan.Files) {
            if (!StaysInside(file.Name)) {
                std::abort();
            }
        }
        for (const std::string& folder : plan.Folders) {
            if (!StaysInside(folder)) {
                std::abort();
            }
        }
        (void)CheckEntriesApart(archive.get(), plan, refusal);
    } catch (const std::runtime_error&) {
        // A damaged archive: refused, as documented.
    }
    return 0;
}
