#pragma once

#include <string>

namespace kestrow {

// Where updates and news come from and how they are trusted. Only app/ fills
// it from the build settings; tests fill it with loopback servers.
struct TUpdateServer {
    std::string BaseUrl;      // https://host/ ; the INF files live under files/
    std::string PublicKeyPem; // Ed25519 public key that signs releases
    std::string CaFile;       // extra trusted authority (tests), empty for the system's
};

} // namespace kestrow
