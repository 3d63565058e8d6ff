// The update INF comes from the download server before its release is
// checked: any bytes must read without a crash, and so must the versions and
// names taken from it.
#include "common/FileNames.h"
#include "services/UpdateInf.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const kestrow::TUpdateInf inf = kestrow::ParseUpdateInf(bytes, "kestrow");
    (void)kestrow::IsNewerVersion(inf.NewVersion, "1.0.0.0");
    (void)kestrow::IsPlainFileName(inf.Url);
    (void)kestrow::UrlFolder("https://www.example.com/files/" + inf.Url);
    (void)kestrow::FileNamePart(inf.RunBefore);
    return 0;
}
