#pragma once

#include <cstdint>
#include <string>

namespace kestrow {

// How long and how large the downloads from the update server may be. They
// run before the window appears or on its thread, so a server that trickles
// or sends without end must not hold the program; tests shrink them.
struct TDownloadLimits {
    long InfTimeoutMs = 15000;                     // update and news INF
    long ReleaseTimeoutMs = 10 * 60 * 1000;        // release, installation program, cabinet
    int64_t MaxInfBytes = 1024 * 1024;             // update and news INF
    int64_t MaxReleaseBytes = 256LL * 1024 * 1024; // a release, whatever its INF says
};

// Where updates and news come from and how they are trusted. Only app/ fills
// it from the build settings; tests fill it with loopback servers.
struct TUpdateServer {
    std::string BaseUrl;      // https://host/ ; the INF files live under files/
    std::string PublicKeyPem; // Ed25519 public key that signs releases
    std::string CaFile;       // extra trusted authority (tests), empty for the system's
    TDownloadLimits Limits{};
};

} // namespace kestrow
