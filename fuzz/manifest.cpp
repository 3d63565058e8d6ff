// A manifest comes from the bucket: any text must read without a crash, and
// what was read must come back the same through the manifest this program
// writes.
#include "bundle/Manifest.h"
#include "common/JsonText.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrow;
    const TManifestView view = ReadManifest(std::string(reinterpret_cast<const char*>(data), size));
    if (!view.IsObject || !view.ObjectKey || !view.Md5 || !IsValidUtf8(*view.ObjectKey) || !IsValidUtf8(*view.Md5)) {
        return 0;
    }
    TFileList files;
    for (const std::string& path : view.Paths) {
        if (!IsValidUtf8(path)) {
            return 0;
        }
        files.push_back(TFileListEntry{path, TUtcTime{}, 0});
    }
    const TManifestView again = ReadManifest(BuildManifest(*view.ObjectKey, *view.Md5, files));
    if (again.ObjectKey != view.ObjectKey || again.Md5 != view.Md5 || again.Paths != view.Paths) {
        std::abort();
    }
    return 0;
}
