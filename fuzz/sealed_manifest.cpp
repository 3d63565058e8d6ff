// A sealed manifest comes from the bucket: any text must be told apart from
// a plain one and opened, or refused, without a crash; only the one stored
// form may ever open.
#include "common/Secret.h"
#include "seal/SealedManifest.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrow;
    static const TSecret key(std::string(32, 'k'));
    const std::string stored(reinterpret_cast<const char*>(data), size);
    (void)IsSealedManifest(stored);
    std::string json;
    TSealedManifestFields fields;
    const TSealOpening opening = OpenSealedManifest(stored, key, "LAPTOP_manifest.json", json, fields);
    if (opening != TSealOpening::soOpened && (!json.empty() || !fields.ArchiveHeader.empty())) {
        std::abort();
    }
    if (opening == TSealOpening::soOpened && stored.rfind("{\"Sealed\":\"", 0) != 0) {
        std::abort();
    }
    return 0;
}
