// Uploads and downloads one large file to the loopback s3rver with Kestrow's
// client and with curl, and prints throughput and peak memory side by side.
//   storage_bench [size MiB, default 400] [runs, default 5]

#include "BenchSupport.h"
#include "common/FileDigest.h"
#include "storage/StorageClient.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace kestrow;
using namespace kestrow::bench;

namespace {

// An existing file of the exact size is reused without reading it; otherwise the file is rewritten
// from a fixed seed, so every rewrite gives the same bytes.
void MakeRandomFile(const std::filesystem::path& path, size_t size) {
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) {
        return;
    }
    std::mt19937_64 gen(20261213);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // 1 << 17 values of 8 bytes each make a 1 MiB block.
    std::vector<uint64_t> block(1 << 17);
    size_t written = 0;
    while (written < size) {
        for (auto& v : block) {
            v = gen();
        }
        // The last block is cut short: 2.5 MiB is written as 1, 1 and 0.5 MiB.
        const size_t n = std::min(size - written, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

struct TSeries {
    std::vector<double> Seconds;
    std::vector<long> Rss;
    // Any failed run ends the program with status 1, so the medians only ever cover successful
    // runs.
    void Add(const TRunFigures& f, const char* what) {
        if (!f.Ok) {
            std::fprintf(stderr, "%s failed\n", what);
            std::exit(1);
        }
        Seconds.push_back(f.Seconds);
        Rss.push_back(f.PeakRssKiB);
    }
};

} // namespace

int main(int argc, char** argv) {
    const size_t sizeMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 400;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::filesystem::path work = std::filesystem::current_path() / "storage-bench";
    std::filesystem::create_directories(work);
    const std::string state = (work / "s3rver").string();
    // The server state lives under ./storage-bench/s3rver, beside the payload.
    const int port = StartS3rver(state);

    TStorageConfig config;
    config.S3Endpoint = "http://s3.localhost:" + std::to_string(port);
    config.S3AccessKey = "S3RVER";
    config.S3SecretKey = "S3RVER";
    config.S3Bucket = "kestrow-test";
    const auto source = work / "payload.bin";
    const auto target = work / "download.bin";
    MakeRandomFile(source, sizeMiB * 1024 * 1024);
    // curl addresses the bucket as part of the host name, through s3.localhost's virtual hosts.
    const std::string url = "http://kestrow-test.s3.localhost:" + std::to_string(port) + "/bench.bin";
    const std::string curlBase = "curl -sf -o /dev/null --aws-sigv4 aws:amz:us-east-1:s3 -u S3RVER:S3RVER ";

    // A send hashes its archive once for MD5 and SHA-256 together and hands the
    // SHA-256 to the upload; the plain upload hashes the file itself first.
    std::string sha256;
    std::string hashError;
    // Only SHA-256 is wanted, so no MD5 output is passed; hashing once here, outside the measured
    // children, keeps the hashing out of the "hash given" row.
    if (!DigestFile(source, nullptr, &sha256, hashError)) {
        std::fprintf(stderr, "%s\n", hashError.c_str());
        return 1;
    }
    TSeries ourPut, ourPutHashed, ourGet, curlPut, curlGet;
    for (int run = 0; run < runs; ++run) {
        // Each operation runs in a forked child of its own, so each peak RSS belongs to that
        // operation alone.
        ourPut.Add(MeasureInChild([&] {
                       std::string error;
                       const bool ok = StoragePutFile(config, "bench.bin", source, error);
                       if (!ok) {
                           std::fprintf(stderr, "%s\n", error.c_str());
                       }
                       return ok;
                   }),
                   "Kestrow PUT");
        ourPutHashed.Add(MeasureInChild([&] {
                             std::string error;
                             return StoragePutFile(config, "bench.bin", source, error, sha256);
                         }),
                         "Kestrow PUT, hash given");
        ourGet.Add(MeasureInChild([&] {
                       std::string error;
                       const bool ok = StorageGetFile(config, "bench.bin", target, error);
                       if (!ok) {
                           std::fprintf(stderr, "%s\n", error.c_str());
                       }
                       return ok;
                   }),
                   "Kestrow GET");
        // The unsigned-payload header lets curl sign the request without hashing the body.
        curlPut.Add(MeasureCommand(curlBase + "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T '" + source.string() +
                                   "' '" + url + "'"),
                    "curl PUT");
        // curl writes the download to the same target that Kestrow's GET writes.
        curlGet.Add(MeasureCommand("curl -sf -o '" + target.string() +
                                   "' --aws-sigv4 aws:amz:us-east-1:s3 -u S3RVER:S3RVER "
                                   "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' '" +
                                   url + "'"),
                    "curl GET");
    }
    StopS3rver(state);
    std::filesystem::remove(target);

    // Throughput is given in decimal megabytes: 400 MiB is 419430400 bytes, or about 419.43 MB.
    const double mb = static_cast<double>(sizeMiB) * 1024 * 1024 / 1e6;
    auto row = [&](const char* name, const TSeries& s) {
        const double t = Median(s.Seconds);
        // MB/s divides that size by the median seconds; RSS in KiB is divided by 1024 to give MiB.
        std::printf("%-14s %8.2f s %9.1f MB/s %9.1f MiB peak RSS\n", name, t, mb / t, MedianLong(s.Rss) / 1024.0);
    };
    std::printf("%zu MiB file, medians of %d runs, loopback s3rver (plain HTTP)\n", sizeMiB, runs);
    row("Kestrow PUT", ourPut);
    row("  hash given", ourPutHashed);
    row("curl PUT", curlPut);
    row("Kestrow GET", ourGet);
    row("curl GET", curlGet);
    // With the same bytes on both sides, curl's time over Kestrow's equals Kestrow's throughput
    // over curl's: curl 2.0 s against Kestrow 2.5 s gives 0.80.
    std::printf("ratio PUT (Kestrow MB/s / curl MB/s): %.2f\n", Median(curlPut.Seconds) / Median(ourPut.Seconds));
    std::printf("ratio PUT with the hash given, as in a send: %.2f\n",
                Median(curlPut.Seconds) / Median(ourPutHashed.Seconds));
    std::printf("ratio GET (Kestrow MB/s / curl MB/s): %.2f\n", Median(curlGet.Seconds) / Median(ourGet.Seconds));
    return 0;
}
