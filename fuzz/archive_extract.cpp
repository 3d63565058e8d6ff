// A received archive is outside input. Whatever its bytes, extracting it must
// not crash, must write nothing outside the target folder, and must leave no
// part file behind.
#include "bundle/Placing.h"
#include "zip/ArchiveExtractor.h"
#include "zip/PartFiles.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A folder of this process's own on a memory file system where there is one.
const fs::path& Scratch() {
    static const fs::path scratch = [] {
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path folder = base / ("kestrow-fuzz-" + std::to_string(::getpid()));
        for (const char* name : {"cache", "state", "data"}) {
            fs::create_directories(folder / name);
        }
        ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (folder / "state").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        return folder;
    }();
    return scratch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path archive = Scratch() / "in.zip";
    const fs::path around = Scratch() / "around";
    const fs::path target = around / "target";
    fs::remove_all(around);
    fs::create_directories(around);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::string error;
    bool extracted = false;
    try {
        kestrow::TBundlePlacing placing({}, {});
        extracted = kestrow::ExtractArchive(archive, target, error, placing);
    } catch (const std::exception&) {
        // A damaged archive or a file that cannot be written: refused.
    }
    for (const auto& entry : fs::directory_iterator(around)) {
        if (entry.path() != target) {
            std::abort(); // something was written beside the target
        }
    }
    if (fs::exists(target)) {
        for (const auto& entry : fs::recursive_directory_iterator(target)) {
            const std::string name = entry.path().filename().string();
            const bool aside = name.rfind(".kestrow-", 0) == 0 && name.size() > 9 &&
                               name.compare(name.size() - 9, 9, ".replaced") == 0;
            if (kestrow::IsPartFileName(name) || aside || entry.is_symlink()) {
                std::abort(); // a part or set-aside file left behind, or a link made
            }
        }
        if (!extracted && !fs::is_empty(target)) {
            std::abort(); // a refused or failed archive wrote something
        }
    }
    return 0;
}
