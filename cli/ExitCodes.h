#pragma once

namespace kestrow::cli {

// The exit codes that scripts test; --help and the README list them.
enum TExitCode : int {
    ecSuccess = 0,
    ecUsage = 1,         // wrong usage; also another poller already receiving for this user
    ecNotConfigured = 2, // no bucket in the settings
    ecStorage = 3,       // the bucket or the network failed; also a registration that cannot be made
    ecRefused = 4,       // a bundle refused: its MD5, the checks before unpacking, the size limit
    ecCancelled = 5,     // stopped by SIGINT, SIGTERM or SIGHUP, or at the device prompt
};

} // namespace kestrow::cli
