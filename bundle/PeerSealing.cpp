#include "bundle/PeerSealing.h"

#include "bundle/Manifest.h"
#include "pairing/DevicePairing.h"
#include "seal/SealedManifest.h"
#include "storage/StorageClient.h"

namespace kestrow {

bool PeerSealsItsBundles(const TStorageConfig& config, std::string& peerKeyName) {
    peerKeyName.clear();
    try {
        peerKeyName = PeerComputerKeyName(config);
    } catch (const std::exception&) {
        return false;
    }
    if (peerKeyName.empty()) {
        return false;
    }
    std::string manifest;
    std::string error;
    return StorageReadText(config, ManifestObjectKey(peerKeyName), manifest, error) == TTextReadOutcome::trRead &&
           IsSealedManifest(manifest);
}

} // namespace kestrow
