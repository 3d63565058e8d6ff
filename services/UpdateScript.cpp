#include "services/UpdateScript.h"

#include "common/FileBytes.h"
#include "common/TempFolder.h"
#include "services/DetachedProcess.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestrow {

std::filesystem::path UpdateScriptPath() {
    return UserTempFolder() / "vntkestrow_update.sh";
}

std::string UpdateScriptText() {
    // Paths arrive as parameters and are only ever expanded inside double
    // quotes, so no name can become shell text. Process names (comm) are cut
    // to 15 bytes by the kernel; the program's name is cut the same way. Only
    // the user's own processes count: another account's copy of the program
    // is not the instance that must end.
    // Each new file is written in full under a temporary name in the
    // program's folder and flushed before any of them is renamed into place,
    // so a full disk or a failed copy stops the script (set -e) with the old
    // program as it was; the exit trap removes what was staged and starts
    // whichever program is then in place.
    return "#!/bin/sh\n"
           "# Installs a Kestrow release once the program has ended.\n"
           "# $1 program file, $2 extracted folder or new program file, $3 update folder, $4 1 for a folder\n"
           "set -eu\n"
           "exe_path=$1\n"
           "source=$2\n"
           "update_dir=$3\n"
           "from_cabinet=$4\n"
           "exe_dir=$(dirname -- \"$exe_path\")\n"
           "exe_name=$(basename -- \"$exe_path\")\n"
           "process_name=$(printf '%.15s' \"$exe_name\")\n"
           "staged=\"$exe_dir/.kestrow-update.$$.\"\n"
           "finish() {\n"
           "  status=$?\n"
           "  set +e\n"
           "  rm -f -- \"$staged\"* 2>/dev/null\n"
           "  \"$exe_path\" </dev/null >/dev/null 2>&1 &\n"
           "  rm -rf -- \"$update_dir\" 2>/dev/null\n"
           "  rm -f -- \"$0\" 2>/dev/null\n"
           "  exit \"$status\"\n"
           "}\n"
           "trap finish EXIT\n"
           "program_runs() {\n"
           "  for comm in /proc/[0-9]*/comm; do\n"
           "    [ -O \"${comm%/comm}\" ] || continue\n"
           "    IFS= read -r name < \"$comm\" 2>/dev/null || continue\n"
           "    [ \"$name\" = \"$process_name\" ] && return 0\n"
           "  done\n"
           "  return 1\n"
           "}\n"
           "stage() {\n"
           "  cp -- \"$1\" \"$staged$2\"\n"
           "  sync -- \"$staged$2\"\n"
           "}\n"
           "while program_runs; do\n"
           "  sleep 1\n"
           "done\n"
           "if [ \"$from_cabinet\" = 1 ]; then\n"
           "  for file in \"$source\"/*; do\n"
           "    [ ! -f \"$file\" ] || stage \"$file\" \"$(basename -- \"$file\")\"\n"
           "  done\n"
           "else\n"
           "  stage \"$source\" \"$exe_name\"\n"
           "fi\n"
           "[ ! -f \"$staged$exe_name\" ] || chmod +x -- \"$staged$exe_name\"\n"
           "for file in \"$staged\"*; do\n"
           "  [ ! -f \"$file\" ] || mv -f -- \"$file\" \"$exe_dir/${file#\"$staged\"}\"\n"
           "done\n"
           "sync -- \"$exe_dir\"\n";
}

bool StartUpdateScript(const std::filesystem::path& AExePath, const std::filesystem::path& ASource,
                       const std::filesystem::path& AUpdateFolder, bool AFromCabinet) {
    const std::filesystem::path script = UpdateScriptPath();
    std::error_code ec;
    std::filesystem::remove(script, ec);
    const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        return false;
    }
    const std::string text = UpdateScriptText();
    const int writeError = WriteAllBytes(fd, text.data(), text.size());
    if (::close(fd) != 0 || writeError != 0) {
        std::filesystem::remove(script, ec);
        return false;
    }
    return SpawnDetached({"/bin/sh", script.string(), AExePath.string(), ASource.string(), AUpdateFolder.string(),
                          AFromCabinet ? "1" : "0"});
}

} // namespace kestrow
