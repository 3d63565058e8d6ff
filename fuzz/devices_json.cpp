// devices.json comes from the bucket: any text must read without a crash,
// and a registry written by this program must read back as it was written.
#include "pairing/DevicePairing.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kestrow::TDeviceList devices;
    try {
        devices = kestrow::DevicesFromJson(text);
    } catch (const std::runtime_error&) {
        return 0; // an element that is not an object: refused, as documented
    }
    if (kestrow::DevicesFromJson(kestrow::DevicesToJson(devices)) != devices) {
        std::abort();
    }
    return 0;
}
