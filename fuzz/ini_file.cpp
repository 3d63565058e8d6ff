// config.ini and registry.ini may be edited by hand: any text must read
// without a crash, and a value written must be the value read back.
#include "common/IniFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kestrow::TIniFile ini = kestrow::TIniFile::FromText(text);
    (void)ini.Read("Storage", "S3Bucket");
    (void)ini.Read("Software\\Vantrel\\Analytics", "ClientId");
    ini.Write("Storage", "S3Bucket", "kestrow-bucket");
    const kestrow::TIniFile again = kestrow::TIniFile::FromText(ini.Text());
    if (again.Read("Storage", "S3Bucket") != "kestrow-bucket") {
        std::abort();
    }
    return 0;
}
