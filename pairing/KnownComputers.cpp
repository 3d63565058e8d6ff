#include "pairing/KnownComputers.h"

#include "common/FileBytes.h"
#include "common/TempFolder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

namespace kestrow {

namespace {

// Letters, digits, ".", "_" and "-": a word for every shell as it stands.
bool IsShellWord(const std::string& name) {
    return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
}

} // namespace

std::filesystem::path KnownComputersFile() {
    return UserStateFolder() / "computers";
}

void RememberComputers(const TDeviceList& devices) {
    std::string text;
    for (const TTargetComputer& computer : OtherComputers(devices)) {
        text += (IsShellWord(computer.ComputerName) ? computer.ComputerName : computer.KeyName) + "\n";
    }
    try {
        const std::filesystem::path file = KnownComputersFile();
        std::string kept;
        if (ReadWholeFile(file, kept) && kept == text) {
            return;
        }
        // A name of its own for each writer: the window reads the registry on several threads.
        const std::filesystem::path temp = file.string() + ".tmp" + std::to_string(::getpid()) + "-" +
                                           std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << text;
            if (!out.flush()) {
                std::error_code ignored;
                std::filesystem::remove(temp, ignored);
                return;
            }
        }
        std::error_code failed;
        std::filesystem::rename(temp, file, failed);
        if (failed) {
            std::filesystem::remove(temp, failed);
        }
    } catch (const std::exception&) {
        // No state folder: nothing is kept.
    }
}

} // namespace kestrow
