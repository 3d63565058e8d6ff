// The bucket's key file comes from the bucket: any text must read without a
// crash, and a file that reads must come back the same through the file
// this program writes.
#include "seal/KeyFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrow;
    TKeyFile file;
    if (!ParseKeyFile(std::string(reinterpret_cast<const char*>(data), size), file)) {
        return 0;
    }
    TKeyFile again;
    if (!ParseKeyFile(BuildKeyFile(file), again) || !(again == file)) {
        std::abort();
    }
    return 0;
}
