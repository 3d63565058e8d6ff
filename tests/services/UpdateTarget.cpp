// A stand-in program for the update tests: it carries a version marker like
// kestrow does, and records each start in started.log beside itself, so a
// test can see which program file ran and when. With "--sleep MS" it stays
// running that long, as an instance the update script has to wait for.
#include "services/FileVersion.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

[[gnu::used]] static const char kVersionMarker[] = KESTROW_VERSION_MARKER(KESTROW_UPDATE_TARGET_VERSION);

namespace {
void Record(const std::string& folder, const std::string& what) {
    std::ofstream log(folder + "/started.log", std::ios::app);
    log << ::getpid() << " " << what << " " << ::getppid() << "\n";
}
} // namespace

int main(int argc, char** argv) {
    char self[4096] = {0};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
    folder = folder.substr(0, folder.rfind('/'));
    Record(folder, "started");
    if (argc == 3 && std::string(argv[1]) == "--sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        Record(folder, "ended");
    }
    return 0;
}
