// Sends and receives a 325 MB mixed corpus, and 20,000 small text files in
// 200 folders (into a new folder, and merged into one that exists), through
// each loopback S3 server (s3rver, and Ceph's RADOS Gateway) with Kestrow and
// with the usual tools (zip -r -6, md5sum, curl, unzip), sends one
// incompressible 480 MiB file with Kestrow (its engine, and kestrow-cli) and
// with one curl PUT over HTTP and over HTTPS (stunnel in front of the
// server), and prints times, archive sizes, peak memory and the ratios side
// by side, each ratio beside its floor, then both servers' ratios beside the
// goals.
//   transfer_bench [runs, default 5] [rows, default corpus,sealed,small,large]
//                  [servers, default s3rver,rgw]
// Run it from the build folder: the corpus is made once (fixed seed) in
// ./transfer-bench/corpus and reused. Kestrow's send and receive run in a
// fresh process each (this program again, with --send or --receive), so the
// peak memory measured is theirs alone. They run as the window runs them:
// through the transfer engine, with an event loop whose 10 ms timer measures
// how long the loop is kept waiting; a one-byte send gives the program's own
// footprint, which the memory of a transfer is measured against. kestrow-cli
// sends the same corpus in the same run, beside them.

#include "BenchSupport.h"
#include "app/EngineBridge.h"
#include "bundle/BundleObjects.h"
#include "engine/FileSender.h"
#include "engine/ProgressText.h"
#include "pairing/DevicePairing.h"
#include "seal/KeyFile.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealingKey.h"
#include "storage/StorageClient.h"
#include "ui/ProgressRing.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestrow;
using namespace kestrow::bench;
namespace fs = std::filesystem;

namespace {

const char* const CorpusVersion = "kestrow transfer corpus 2";

// ---------------------------------------------------------------------------
// The corpus: three 63 MB random files, 115 MB of text (prose and a log) and
// 2,000 small files of text or random bytes, about 325 MB in all.

class TTextMaker {
public:
    // Prose comes from a character model of order 4 trained on the paragraph
    // below, with one word in eight replaced by a random name or number: text
    // that deflate compresses and searches about as it does real writing
    // (about 4.5 to 1 at level 6).
    explicit TTextMaker(uint64_t seed) : FGen(seed) {
        static const char* training =
            "The archive travels from one computer to the other through a bucket that the user owns. On the first "
            "computer the user picks a few files or a folder, and the program packs them into one zip file, computes "
            "its digest and uploads it together with a small manifest that names the archive and lists what it holds. "
            "The second computer looks into the bucket every half minute. When it finds a manifest left by its peer "
            "it downloads the archive, checks the digest against the one written in the manifest, unpacks the files "
            "into the downloads folder and removes both objects from the bucket, so that nothing stays behind once "
            "the transfer is complete. If nobody fetches a bundle within an hour, the sender removes it on its own. "
            "Settings are kept in a small file in the user's configuration folder, and the secret key is stored in "
            "an obfuscated form that only this program reads back. A registry of the computers that share the bucket "
            "allows two of them; a third one can take a place only when the user decides which of the others should "
            "give it up. Reports, letters, spreadsheets and photographs of the holidays move this way between the "
            "office and the house without any account on a service run by somebody else, and the user keeps the "
            "whole path in his own hands from the first click to the last file written on the disk.";
        FTraining = training;
        for (size_t i = 0; i + Order < FTraining.size(); ++i) {
            FModel[FTraining.substr(i, Order)].push_back(FTraining[i + Order]);
        }
    }

    const std::string& Word() {
        static const std::vector<std::string> words{"archive", "bucket", "request", "upload", "folder", "digest"};
        return words[FGen() % words.size()];
    }

    std::string Prose(size_t size) {
        static const char* letters = "etaoinshrdlcumwfgypbvkjxqz0123456789";
        std::string text = FTraining.substr(0, Order);
        text.reserve(size + 32);
        std::string state = text;
        while (text.size() < size) {
            const auto it = FModel.find(state);
            if (it == FModel.end()) {
                text += "\n\n";
                state = FTraining.substr(0, Order);
                text += state;
                continue;
            }
            const char c = it->second[FGen() % it->second.size()];
            if (c == ' ' && FGen() % 100 < 12) {
                text += ' ';
                const int length = 3 + static_cast<int>(FGen() % 7);
                for (int i = 0; i < length; ++i) {
                    text += letters[FGen() % 36];
                }
            }
            text += c;
            state = state.substr(1) + c;
        }
        text.resize(size);
        return text;
    }

    std::string Log(size_t size) {
        static const char* levels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
        std::string text;
        text.reserve(size + 200);
        long seconds = 1714979291;
        char line[256];
        while (text.size() < size) {
            seconds += static_cast<long>(FGen() % 3);
            const int n = std::snprintf(
                line, sizeof line, "2024-05-%02ld %02ld:%02ld:%02ld.%03u %s [worker-%u] request %08x %s %s in %u ms\n",
                6 + seconds / 86400 % 20, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60,
                static_cast<unsigned>(FGen() % 1000), levels[FGen() % 6], static_cast<unsigned>(FGen() % 8),
                static_cast<unsigned>(FGen()), Word().c_str(), Word().c_str(), static_cast<unsigned>(FGen() % 2000));
            text.append(line, static_cast<size_t>(n));
        }
        text.resize(size);
        return text;
    }

    std::string Random(size_t size) {
        std::string bytes(size, '\0');
        size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            const uint64_t v = FGen();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        for (; i < size; ++i) {
            bytes[i] = static_cast<char>(FGen());
        }
        return bytes;
    }

private:
    static constexpr size_t Order = 4;
    std::mt19937_64 FGen;
    std::string FTraining;
    std::map<std::string, std::vector<char>> FModel;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void MakeCorpus(const fs::path& corpus, const fs::path& marker) {
    if (fs::exists(marker)) {
        std::ifstream in(marker);
        std::string version;
        std::getline(in, version);
        if (version == CorpusVersion) {
            return;
        }
    }
    std::printf("making the corpus in %s ...\n", corpus.c_str());
    std::fflush(stdout);
    fs::remove_all(corpus);
    TTextMaker maker(20261213);
    for (int i = 1; i <= 3; ++i) {
        // Written in pieces, so the bench itself stays small.
        std::ofstream out(
            (fs::create_directories(corpus / "media"), corpus / "media" / ("video-" + std::to_string(i) + ".bin")),
            std::ios::binary);
        for (int piece = 0; piece < 63; ++piece) {
            const std::string bytes = maker.Random(1000000);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    WriteFile(corpus / "text" / "server.log", maker.Log(40000000));
    for (int i = 1; i <= 3; ++i) {
        WriteFile(corpus / "text" / ("book-" + std::to_string(i) + ".txt"), maker.Prose(15000000));
    }
    for (int i = 1; i <= 10; ++i) {
        WriteFile(corpus / "text" / "notes" / ("chapter-" + std::to_string(i) + ".txt"), maker.Prose(3000000));
    }
    std::mt19937 sizes(7);
    for (int i = 0; i < 2000; ++i) {
        const size_t size = 1000 + sizes() % 19000;
        const fs::path folder = corpus / "small" / ("d" + std::to_string(i % 40));
        if (i % 10 < 7) {
            WriteFile(folder / ("note-" + std::to_string(i) + ".txt"), maker.Prose(size));
        } else {
            WriteFile(folder / ("blob-" + std::to_string(i) + ".dat"), maker.Random(size));
        }
    }
    std::ofstream(marker) << CorpusVersion << "\n";
}

// 20,000 text files of 1 to 8 KB, 100 in each of 200 folders: slices of
// prose and log, each with a line of its own first.
void MakeSmallFiles(const fs::path& folder, const fs::path& marker) {
    const std::string version = std::string(CorpusVersion) + ", small files 1";
    if (fs::exists(marker)) {
        std::ifstream in(marker);
        std::string found;
        std::getline(in, found);
        if (found == version) {
            return;
        }
    }
    std::printf("making 20,000 small files in %s ...\n", folder.c_str());
    std::fflush(stdout);
    fs::remove_all(folder);
    TTextMaker maker(3);
    const std::string text = maker.Prose(1 << 20) + maker.Log(1 << 20);
    std::mt19937 gen(11);
    for (int i = 0; i < 20000; ++i) {
        const size_t size = 1000 + gen() % 7193;
        const size_t at = gen() % (text.size() - size);
        WriteFile(folder / ("folder-" + std::to_string(i % 200)) / ("note-" + std::to_string(i) + ".txt"),
                  "note " + std::to_string(i) + "\n" + text.substr(at, size));
    }
    std::ofstream(marker) << version << "\n";
}

uint64_t FolderBytes(const fs::path& folder, size_t& files) {
    uint64_t total = 0;
    files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
            ++files;
        }
    }
    return total;
}

// ---------------------------------------------------------------------------

// The server's key pair, which the bench sets for its children: s3rver's
// fixed one, or the gateway's user.
std::string BenchAccessKey() {
    const char* key = std::getenv("KESTROW_BENCH_ACCESS_KEY");
    return key ? key : "S3RVER";
}

std::string BenchSecretKey() {
    const char* secret = std::getenv("KESTROW_BENCH_SECRET_KEY");
    return secret ? secret : "S3RVER";
}

// curl's options that sign as the bench's user.
std::string CurlSigning() {
    return "--aws-sigv4 aws:amz:us-east-1:s3 -u '" + BenchAccessKey() + ":" + BenchSecretKey() +
           "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
}

TStorageConfig BenchConfig(const std::string& endpoint, bool sealed = false) {
    TStorageConfig config;
    config.S3Provider = TS3Provider::spAutreMinIO;
    config.S3Endpoint = endpoint;
    config.S3AccessKey = BenchAccessKey();
    config.S3SecretKey = BenchSecretKey();
    config.S3Bucket = "kestrow-test";
    if (sealed) {
        // Both benched computers share one bucket key and one key file; how
        // the key was derived or wrapped does not weigh on a transfer, and
        // the file's wrap is never opened here.
        const TSecret key(std::string(32, '\x5a'));
        TKeyFile file;
        file.Derivation = NewKeyDerivation();
        file.Derivation.Salt = std::string(SealingSaltBytes, 'b');
        file.KeyCheck = KeyCheckOf(key);
        file.WrapNonce = std::string(24, 'n');
        file.WrappedKey = std::string(48, 'w');
        std::string error;
        if (!StoragePutText(config, KeyFileObjectKey, BuildKeyFile(file), error)) {
            throw std::runtime_error("Cannot put the bench's key file: " + error);
        }
        UseSealingKey(config, key, KeyFileId(file));
    }
    return config;
}

void BeComputer(const char* name, const fs::path& work) {
    ::setenv("COMPUTERNAME", name, 1);
    ::setenv("XDG_CACHE_HOME", (work / (std::string("cache-") + name)).c_str(), 1);
}

// The child processes: one send or one receive, as the main window makes
// them: queued on the engine, with an event loop that repaints a progress ring
// at each event and a timer due every 10 ms. What the timer saw goes to the
// figures file: the 99th percentile and the largest of its lateness, in ms.
int RunChild(int argc, char** argv) {
    if (argc < 6) {
        return 2;
    }
    std::string mode = argv[1];
    // "--send-sealed" and "--receive-sealed": the same, with sealing on.
    const bool sealed = mode.size() > 7 && mode.compare(mode.size() - 7, 7, "-sealed") == 0;
    if (sealed) {
        mode.resize(mode.size() - 7);
    }
    const TStorageConfig config = BenchConfig(argv[2], sealed);
    const fs::path work = argv[3];
    const std::string path = argv[4];
    const std::string figuresFile = argv[5];
    const bool sending = mode == "--send";
    BeComputer(sending ? "BENCHA" : "BENCHB", work);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int toolkitArgc = 1;
    QApplication app(toolkitArgc, argv);
    TProgressRing ring;
    TProgressMeter meter;
    ring.resize(140, 140);
    ring.show();
    TEngineBridge bridge;
    bool ok = false;
    std::string error;
    QObject::connect(&bridge, &TEngineBridge::EngineEvent, [&](const TEngineEvent& event) {
        if (event.Type == TEngineEvent::TType::etProgress) {
            meter.Add(event.Progress);
            ring.SetProgress(ProgressPercent(event.Progress), QString::fromStdString(PhaseName(event.Progress.Phase)),
                             QString::fromStdString(meter.RateLine()), QString());
        } else if (event.Type == TEngineEvent::TType::etFinished) {
            ok = event.Report.Outcome == TJobOutcome::joDone;
            error = event.Report.ErrorText;
            QApplication::quit();
        }
    });
    std::vector<double> lateness;
    QElapsedTimer clock;
    qint64 last = -1;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0) {
            lateness.push_back(std::max(0.0, static_cast<double>(now - last) / 1e6 - 10.0));
        }
        last = now;
    });
    clock.start();
    timer.start();
    QElapsedTimer job;
    job.start();
    if (sending) {
        // Each send replaces what of BENCHA's waits, as every send of the
        // bench does: the receive that follows fetches this bundle, and no
        // run's bundle stays in the server's memory behind the next.
        bridge.Engine().QueueSend(config, {path}, TSendTarget{std::string(), true});
    } else {
        bridge.Engine().QueueReceive(config, path);
    }
    QApplication::exec();
    const double jobSeconds = static_cast<double>(job.nsecsElapsed()) / 1e9;
    std::sort(lateness.begin(), lateness.end());
    const double p99 = lateness.empty() ? 0 : lateness[lateness.size() * 99 / 100];
    const double worst = lateness.empty() ? 0 : lateness.back();
    std::ofstream(figuresFile) << p99 << " " << worst << " " << jobSeconds << "\n";
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", mode.c_str(), error.c_str());
    }
    return ok ? 0 : 1;
}

// What a child saw from inside: its event loop's lateness, and the time from
// queueing its job to the job's end, which leaves out the start of the
// process and of its toolkit.
struct TChildFigures {
    std::vector<double> P99;
    double Worst = 0;
    std::vector<double> JobSeconds;
    void Read(const fs::path& file) {
        std::ifstream in(file);
        double p99 = 0;
        double worst = 0;
        double seconds = 0;
        in >> p99 >> worst >> seconds;
        P99.push_back(p99);
        Worst = std::max(Worst, worst);
        JobSeconds.push_back(seconds);
    }
};

std::string Quote(const std::string& text) {
    return "'" + text + "'";
}

struct TSeries {
    std::vector<double> Seconds;
    std::vector<long> Rss;
    std::vector<double> Cpu;       // the process's and its children's
    std::vector<double> ServerCpu; // the server's meanwhile, when measured
    void Add(const TRunFigures& figures, const char* what, double serverCpu = 0) {
        if (!figures.Ok) {
            throw std::runtime_error(std::string(what) + " failed");
        }
        Seconds.push_back(figures.Seconds);
        Rss.push_back(figures.PeakRssKiB);
        Cpu.push_back(figures.CpuSeconds);
        ServerCpu.push_back(serverCpu);
    }
};

// ---------------------------------------------------------------------------
// kestrow-cli beside the desktop program: the same corpus sent in the same
// run by the command-line program, a fresh process each time, as a user types
// it, with the settings file that it shares with the desktop program. Its
// whole-process peak memory is measured against the desktop program's own
// footprint: `kestrow FILE` sending one byte and ending.

struct TCliSendBench {
    std::string Environment; // makes a child computer BENCHA, with the bench's settings file
    TSeries Send;
    TSeries CliFootprint;
    TSeries DesktopFootprint;
};

// The start of a command that runs as computer BENCHA with a settings file
// of its own (in `settings`), which `kestrow-cli config` fills for the
// endpoint. `prefix` (a command that runs the rest) goes before it.
std::string ConfiguredCli(const fs::path& work, const std::string& settings, const std::string& endpoint,
                          const std::string& prefix = std::string()) {
    const std::string environment = (prefix.empty() ? std::string("exec ") : prefix) +
                                    "env APPDATA=" + Quote((work / settings).string()) +
                                    " COMPUTERNAME=BENCHA XDG_CACHE_HOME=" + Quote((work / "cache-BENCHA").string()) +
                                    " QT_QPA_PLATFORM=offscreen ";
    const std::string configure = "printf '%s\\n' " + Quote(BenchSecretKey()) + " | " + environment +
                                  Quote(KESTROW_CLI_PROGRAM) + " config --endpoint " + Quote(endpoint) +
                                  " --access-key " + Quote(BenchAccessKey()) +
                                  " --bucket kestrow-test --secret-key-stdin >/dev/null";
    if (std::system(configure.c_str()) != 0) {
        throw std::runtime_error("kestrow-cli config failed");
    }
    return environment;
}

TCliSendBench PrepareCliSendBench(const fs::path& work, const std::string& endpoint, const fs::path& oneByte) {
    TCliSendBench bench;
    bench.Environment = ConfiguredCli(work, "cli-settings", endpoint);
    for (int run = 0; run < 3; ++run) {
        bench.CliFootprint.Add(MeasureCommand(bench.Environment + Quote(KESTROW_CLI_PROGRAM) + " send --replace " +
                                              Quote(oneByte.string()) + " >/dev/null"),
                               "kestrow-cli one-byte send");
        bench.DesktopFootprint.Add(
            MeasureCommand(bench.Environment + Quote(KESTROW_DESKTOP_PROGRAM) + " " + Quote(oneByte.string())),
            "kestrow one-byte send");
    }
    return bench;
}

void RunCliSend(TCliSendBench& bench, const fs::path& corpus) {
    bench.Send.Add(MeasureCommand(bench.Environment + Quote(KESTROW_CLI_PROGRAM) + " send --replace " +
                                  Quote(corpus.string()) + " >/dev/null"),
                   "kestrow-cli send");
}

void PrintCliSendFigures(const TCliSendBench& bench, const TSeries& desktopSend) {
    const double cliSeconds = Median(bench.Send.Seconds);
    const double desktopSeconds = Median(desktopSend.Seconds);
    const double cliPeak = MedianLong(bench.Send.Rss) / 1024.0;
    std::printf("\n%-34s %10s %12s\n", "whole process", "seconds", "peak MiB");
    std::printf("%-34s %10.2f %12.1f\n", "kestrow-cli send", cliSeconds, cliPeak);
    std::printf("%-34s %10.2f %12.1f\n", "desktop engine send", desktopSeconds, MedianLong(desktopSend.Rss) / 1024.0);
    std::printf("%-34s %10.2f %12.1f\n", "kestrow-cli sending one byte", Median(bench.CliFootprint.Seconds),
                MedianLong(bench.CliFootprint.Rss) / 1024.0);
    std::printf("%-34s %10.2f %12.1f\n", "kestrow sending one byte", Median(bench.DesktopFootprint.Seconds),
                MedianLong(bench.DesktopFootprint.Rss) / 1024.0);
    std::printf("\ncli send      %.2fx the desktop engine send's time (goal <= 1.00x); peak %.1f MiB (goal <= 32 MiB) "
                "against the desktop program's footprint of %.1f MiB\n",
                cliSeconds / desktopSeconds, cliPeak, MedianLong(bench.DesktopFootprint.Rss) / 1024.0);
}

// One incompressible file as large as a bundle may be (480 MiB, with room
// for the archive's headers under the 500 MB limit), so that both of
// Kestrow's programs send it as a user would: the desktop program's engine,
// timed from inside (its job) and from outside (its process), and a plain
// `kestrow-cli send`, timed from outside; beside one curl PUT of the same
// bytes, over HTTP and over HTTPS.
constexpr uintmax_t LargeFileBytes = uintmax_t{480} << 20;

struct TLargeFileBench {
    fs::path File;
    std::string Cli[2]; // the start of kestrow-cli's command, for each route
    // Whole-process figures with the server's CPU meanwhile, for each route
    // (HTTP, HTTPS).
    TSeries Kestrow[2], KestrowCli[2], Curl[2];
    std::vector<double> KestrowJob[2]; // the engine's job, from inside
};

TLargeFileBench PrepareLargeFile(const fs::path& work) {
    TLargeFileBench bench;
    bench.File = work / "large" / "disk-image-480.bin";
    std::error_code ec;
    if (fs::file_size(bench.File, ec) != LargeFileBytes) {
        std::printf("making the 480 MiB file in %s ...\n", bench.File.c_str());
        std::fflush(stdout);
        fs::create_directories(bench.File.parent_path());
        TTextMaker maker(1);
        std::ofstream out(bench.File, std::ios::binary | std::ios::trunc);
        for (uintmax_t piece = 0; piece < (LargeFileBytes >> 20); ++piece) {
            const std::string bytes = maker.Random(1 << 20);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    return bench;
}

// One of the servers the bench runs against, started for its rows. Each
// keeps its objects in memory where it can, so that the disk's write-back,
// which a real bucket does not share with the client, weighs on neither side
// of the comparison.
struct TBenchServer {
    std::string Name; // "s3rver" or "rgw"
    std::string State;
    int Port = 0;          // plain HTTP; <bucket>.s3.localhost is the bucket
    int TlsPort = 0;       // stunnel in front of it, when the large file is sent
    std::string Processes; // the file of the server's process ids

    // The CPU seconds the server and its TLS front have used so far.
    double Cpu() const { return ProcessCpuSeconds(Processes) + ProcessCpuSeconds(State + "/tls/pid"); }
};

std::optional<TBenchServer> RunningServer; // stopped when the bench fails

TBenchServer StartServer(const std::string& name, const fs::path& work, bool withTls) {
    TBenchServer server;
    server.Name = name;
    // Named for this run: benches of other trees may run on the machine too.
    const std::string state = "kestrow-transfer-bench-" + std::to_string(::getpid()) + "-" + name;
    server.State = fs::is_directory("/dev/shm") ? "/dev/shm/" + state : (work / state).string();
    if (name == "rgw") {
        const TGateway gateway = StartRgw(server.State, "kestrow-test");
        server.Port = gateway.Port;
        server.Processes = server.State + "/pids";
        ::setenv("KESTROW_BENCH_ACCESS_KEY", gateway.AccessKey.c_str(), 1);
        ::setenv("KESTROW_BENCH_SECRET_KEY", gateway.SecretKey.c_str(), 1);
    } else {
        server.Port = StartS3rver(server.State);
        server.Processes = server.State + "/pid";
        ::unsetenv("KESTROW_BENCH_ACCESS_KEY");
        ::unsetenv("KESTROW_BENCH_SECRET_KEY");
    }
    if (withTls) {
        server.TlsPort = StartTlsFront(server.State, server.Port);
    }
    return server;
}

void StopServer(const TBenchServer& server) {
    StopTlsFront(server.State);
    if (server.Name == "rgw") {
        StopRgw(server.State);
    } else {
        StopS3rver(server.State);
    }
    std::error_code ignored;
    fs::remove_all(server.State, ignored);
}

// Where the large file goes: the server itself, or its TLS front.
struct TLargeFileRoute {
    std::string Endpoint;   // Kestrow's
    std::string BaseUrl;    // curl's, with the bucket as the host
    std::string Prefix;     // before Kestrow's command
    std::string CurlOption; // curl's trust
};

// KESTROW_BENCH_PERF=FOLDER: the command that records a profile named `name`
// there (perf, from Debian's linux-perf), or nothing.
std::string PerfPrefix(const std::string& name) {
    const char* perfFolder = std::getenv("KESTROW_BENCH_PERF");
    if (!perfFolder) {
        return std::string();
    }
    static std::map<std::string, int> taken;
    const int run = ++taken[name];
    return "perf record -q -F 499 -g -o " +
           Quote((fs::path(perfFolder) / (name + "-" + std::to_string(run) + ".data")).string()) + " -- ";
}

void RunLargeFile(TLargeFileBench& bench, int route, const TLargeFileRoute& how, const std::string& self,
                  const fs::path& work, const TBenchServer& server) {
    auto measure = [&](TSeries& series, const std::string& command, const char* what) {
        const double before = server.Cpu();
        const TRunFigures measured = MeasureCommand(command);
        series.Add(measured, what, server.Cpu() - before);
    };
    const std::string routeName = route == 0 ? "http" : "https";
    measure(bench.KestrowCli[route],
            bench.Cli[route] + PerfPrefix(server.Name + "-large-cli-" + routeName) + Quote(KESTROW_CLI_PROGRAM) +
                " send --replace " + Quote(bench.File.string()) + " >/dev/null",
            "kestrow-cli send of the large file");
    const fs::path figures = work / "large-figures.txt";
    measure(bench.Kestrow[route],
            how.Prefix + PerfPrefix(server.Name + "-large-" + routeName) + Quote(self) + " --send " +
                Quote(how.Endpoint) + " " + Quote(work.string()) + " " + Quote(bench.File.string()) + " " +
                Quote(figures.string()),
            "Kestrow's send of the large file");
    TChildFigures child;
    child.Read(figures);
    bench.KestrowJob[route].push_back(child.JobSeconds.back());
    measure(bench.Curl[route],
            "curl -sf " + how.CurlOption + " " + CurlSigning() + "-o /dev/null -T " + Quote(bench.File.string()) + " " +
                how.BaseUrl + "/large.bin",
            "curl's PUT of the large file");
}

// The ratios of one server, for the table of both beside the goals: cells
// by the row's key.
using TSummary = std::map<std::string, std::string>;

std::string Format(const char* format, double a, double b = 0) {
    char text[96];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The least time that this machine's cores could take for a Kestrow job, as
// a share of the tools' time: the job's CPU (its process's, less the same
// process sending one byte) and the server's meanwhile, spread over every
// core. A goal below it cannot be met with the server on this machine.
double CoreFloor(double kestrowCpu, double serverCpu, double ownCpu, double toolsSeconds) {
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    return (std::max(0.0, kestrowCpu - ownCpu) + serverCpu) / cores / toolsSeconds;
}

double CoreFloor(const TSeries& kestrow, const TSeries& own, const TSeries& tools) {
    return CoreFloor(Median(kestrow.Cpu), Median(kestrow.ServerCpu), Median(own.Cpu), Median(tools.Seconds));
}

// A ratio beside its floor, and how far it is from it (1.00x: at the
// floor). For a throughput ratio (higher is better) the floor is a ceiling.
std::string AgainstFloor(double ratio, double floor, bool ceiling = false) {
    const double distance = ceiling ? floor / ratio : ratio / floor;
    return Format(ceiling ? "%.2fx (ceiling %.2fx" : "%.2fx (floor %.2fx", ratio, floor) +
           Format(": %.2fx of it)", distance);
}

// ownCpu and cliOwnCpu: the CPU seconds of the desktop program and of
// kestrow-cli sending one byte.
void PrintLargeFileFigures(const TLargeFileBench& bench, double ownCpu, double cliOwnCpu, TSummary& summary) {
    const double mib = static_cast<double>(LargeFileBytes >> 20);
    const char* names[2] = {"HTTP", "HTTPS"};
    const char* goals[2] = {"goal >= 0.95x", "goal >= 0.9x"};
    const char* keys[2] = {"large-http", "large-https"};
    for (int route = 0; route < 2; ++route) {
        const double curl = Median(bench.Curl[route].Seconds);
        std::printf("\n%-36s %9s %8s %9s %8s %10s %9s\n",
                    (std::string("480 MiB incompressible, ") + names[route]).c_str(), "seconds", "MiB/s", "vs curl",
                    "CPU s", "server CPU", "peak MiB");
        auto row = [&](const char* what, double seconds, const TSeries& series) {
            std::printf("%-36s %9.2f %8.0f %8.2fx %8.2f %10.2f %9.1f\n", what, seconds, mib / seconds, curl / seconds,
                        Median(series.Cpu), Median(series.ServerCpu), MedianLong(series.Rss) / 1024.0);
        };
        row("Kestrow send (engine job)", Median(bench.KestrowJob[route]), bench.Kestrow[route]);
        row("Kestrow send (its whole process)", Median(bench.Kestrow[route].Seconds), bench.Kestrow[route]);
        row("kestrow-cli send (whole process)", Median(bench.KestrowCli[route].Seconds), bench.KestrowCli[route]);
        row("one curl PUT (whole process)", curl, bench.Curl[route]);
        // The most that Kestrow's CPU and the server's leave reachable.
        const double engine = curl / Median(bench.KestrowJob[route]);
        const double cli = curl / Median(bench.KestrowCli[route].Seconds);
        auto ceilingOf = [&](const TSeries& series, double own) {
            return 1.0 / CoreFloor(Median(series.Cpu), Median(series.ServerCpu), own, curl);
        };
        const double ceiling = ceilingOf(bench.Kestrow[route], ownCpu);
        const double cliCeiling = ceilingOf(bench.KestrowCli[route], cliOwnCpu);
        std::printf("%-5s engine %s, kestrow-cli %s (%s): the ceiling is what Kestrow's CPU and the server's "
                    "leave reachable on this machine's cores\n",
                    names[route], AgainstFloor(engine, ceiling, true).c_str(),
                    AgainstFloor(cli, cliCeiling, true).c_str(), goals[route]);
        summary[keys[route]] = AgainstFloor(engine, ceiling, true);
        summary[std::string(keys[route]) + "-cli"] = AgainstFloor(cli, cliCeiling, true);
    }
}

// A table of transfers: the time (of the engine's job for Kestrow, else -1),
// the whole process's, its CPU time and the server's, and its peak memory.
void PrintHeading(const char* what) {
    std::printf("\n%-36s %9s %10s %8s %10s %9s\n", what, "seconds", "process s", "CPU s", "server CPU", "peak MiB");
}

void PrintRow(const char* what, double jobSeconds, const TSeries& series) {
    char job[32] = "-";
    if (jobSeconds >= 0) {
        std::snprintf(job, sizeof job, "%.2f", jobSeconds);
    }
    std::printf("%-36s %9s %10.2f %8.2f %10.2f %9.1f\n", what, job, Median(series.Seconds), Median(series.Cpu),
                Median(series.ServerCpu), MedianLong(series.Rss) / 1024.0);
}

// The archive that the computer's manifest names, read back for its size.
uint64_t ArchiveSizeOf(const TStorageConfig& config, const std::string& keyName, const fs::path& work) {
    const TManifestRead manifest = ReadBundleManifest(config, keyName);
    const std::optional<std::string> key =
        manifest.Outcome == TTextReadOutcome::trRead ? ReadManifest(manifest.Opened.Json).ObjectKey : std::nullopt;
    const fs::path copy = work / "kestrow-archive.zip";
    std::string error;
    if (!key || !StorageGetFile(config, *key, copy, error)) {
        throw std::runtime_error("cannot read the archive back: " + error);
    }
    const uint64_t size = fs::file_size(copy);
    fs::remove(copy);
    return size;
}

// One send and one receive of a folder by Kestrow and by the tools.
struct TFolderRow {
    TSeries Send, Receive, ZipSend, ZipReceive;
    TChildFigures SendLoop, ReceiveLoop;
    uint64_t KestrowArchive = 0;
    uint64_t PeerArchive = 0;
};

struct TBenchRows {
    bool Corpus = false;
    bool Sealed = false;
    bool Small = false;
    bool Large = false;
};

// The corpora, made once.
struct TCorpora {
    fs::path Corpus;
    fs::path SmallFiles;
    size_t CorpusFiles = 0;
    uint64_t CorpusBytes = 0;
    size_t SmallCount = 0;
    uint64_t SmallBytes = 0;
};

// Every row, `runs` times, against one server; prints the server's tables
// and returns its ratios.
TSummary BenchServer(const std::string& name, int runs, const TBenchRows& rows, const TCorpora& corpora,
                     const fs::path& work) {
    TBenchServer server = StartServer(name, work, rows.Large);
    RunningServer = server;
    const std::string endpoint = "http://s3.localhost:" + std::to_string(server.Port);
    const std::string bucketUrl = "http://kestrow-test.s3.localhost:" + std::to_string(server.Port);
    const TStorageConfig config = BenchConfig(endpoint);
    const TStorageConfig sealedConfig = BenchConfig(endpoint, true);
    for (const char* computer : {"BENCHA", "BENCHB"}) {
        BeComputer(computer, work);
        std::string message;
        if (!RegisterThisComputer(config, message, [](const TDeviceList&) { return -1; })) {
            throw std::runtime_error(std::string("cannot register ") + computer + ": " + message);
        }
    }

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string peerZip = (work / "peer.zip").string();
    const std::string peerDownload = (work / "peer-download.zip").string();
    const fs::path kestrowInbox = work / "inbox-kestrow";
    const fs::path peerInbox = work / "inbox-peer";
    const std::string url = bucketUrl + "/peer.zip";
    const std::string curl = "curl -sf " + CurlSigning();
    auto peerSend = [&](const fs::path& folder) {
        return "cd " + Quote(folder.parent_path().string()) + " && zip -r -6 -q " + Quote(peerZip) + " " +
               Quote(folder.filename().string()) + " && md5sum " + Quote(peerZip) + " >/dev/null && " + curl +
               "-o /dev/null -T " + Quote(peerZip) + " " + url;
    };
    const std::string peerReceive = curl + "-o " + Quote(peerDownload) + " " + url + " && md5sum " +
                                    Quote(peerDownload) + " >/dev/null && unzip -q -o " + Quote(peerDownload) + " -d " +
                                    Quote(peerInbox.string());

    const fs::path figures = work / "loop-figures.txt";
    auto child = [&](const char* mode, const std::string& path) {
        const std::string perf = PerfPrefix(name + "-" + fs::path(path).filename().string() + (mode + 1));
        // KESTROW_BENCH_WRAP: a command put before each of them (strace, say).
        const char* wrap = std::getenv("KESTROW_BENCH_WRAP");
        return perf + (wrap ? std::string(wrap) + " " : std::string()) + Quote(self) + " " + mode + " " +
               Quote(endpoint) + " " + Quote(work.string()) + " " + Quote(path) + " " + Quote(figures.string());
    };
    // A transfer, with the CPU time the server spent meanwhile.
    auto measure = [&](TSeries& series, const std::string& command, const char* what) {
        const double before = server.Cpu();
        const TRunFigures measured = MeasureCommand(command);
        series.Add(measured, what, server.Cpu() - before);
    };
    // The program's own footprint: the same process sending one byte.
    const fs::path oneByte = work / "one-byte.txt";
    std::ofstream(oneByte) << "x";
    TSeries footprint;
    for (int run = 0; run < 3; ++run) {
        footprint.Add(MeasureCommand(child("--send", oneByte.string())), "one-byte send");
    }

    TCliSendBench cliSend = PrepareCliSendBench(work, endpoint, oneByte);
    TLargeFileBench largeFile = PrepareLargeFile(work);
    const TLargeFileRoute routes[2] = {
        {endpoint, bucketUrl, "", ""},
        {"s3.localhost:" + std::to_string(server.TlsPort),
         "https://kestrow-test.s3.localhost:" + std::to_string(server.TlsPort), TrustingTlsFront(server.State),
         "--cacert " + Quote(CaFile(server.State))},
    };
    if (rows.Large) {
        for (int route = 0; route < 2; ++route) {
            largeFile.Cli[route] = ConfiguredCli(work, route == 0 ? "cli-settings" : "cli-settings-tls",
                                                 routes[route].Endpoint, routes[route].Prefix);
        }
    }

    std::printf("\n=== %s ===\n", name == "rgw" ? "RADOS Gateway (memstore)" : "s3rver (objects in /dev/shm)");
    std::printf("corpus: %zu files, %.1f MB; small files: %zu files, %.1f MB; %d runs, medians\n", corpora.CorpusFiles,
                corpora.CorpusBytes / 1e6, corpora.SmallCount, corpora.SmallBytes / 1e6, runs);
    std::fflush(stdout);
    // Each inbox before a receive: empty, or, to merge, holding the sent
    // folder already with another file in it.
    auto prepareInbox = [&](const fs::path& inbox, const fs::path& folder, bool merge) {
        fs::remove_all(inbox);
        fs::create_directories(inbox);
        if (merge) {
            WriteFile(inbox / folder.filename() / "already-here.txt", "kept\n");
        }
    };
    auto checkReceived = [&](const fs::path& folder, size_t count, uint64_t bytes, bool merge) {
        size_t received = 0;
        const uint64_t receivedBytes = FolderBytes(kestrowInbox / folder.filename(), received);
        const size_t extra = merge ? 1 : 0;
        if (received != count + extra || receivedBytes != bytes + 5 * extra) {
            throw std::runtime_error("Kestrow received " + std::to_string(received) + " files, " +
                                     std::to_string(receivedBytes) + " bytes of " + folder.string());
        }
    };
    // Kestrow sends the folder and receives it, then the tools do the same.
    auto runFolder = [&](TFolderRow& row, const fs::path& folder, size_t count, uint64_t bytes, bool first,
                         bool sealed = false) {
        fs::remove(peerZip);
        prepareInbox(kestrowInbox, folder, false);
        prepareInbox(peerInbox, folder, false);
        measure(row.Send, child(sealed ? "--send-sealed" : "--send", folder.string()), "Kestrow send");
        row.SendLoop.Read(figures);
        if (first) {
            row.KestrowArchive = ArchiveSizeOf(sealed ? sealedConfig : config, "BENCHA", work);
        }
        measure(row.Receive, child(sealed ? "--receive-sealed" : "--receive", kestrowInbox.string()),
                "Kestrow receive");
        row.ReceiveLoop.Read(figures);
        measure(row.ZipSend, peerSend(folder), "zip + md5sum + curl");
        row.PeerArchive = fs::file_size(peerZip);
        measure(row.ZipReceive, peerReceive, "curl + md5sum + unzip");
        fs::remove(peerDownload);
        if (first) {
            checkReceived(folder, count, bytes, false);
        }
    };
    // The same folder sent again and received into an inbox that has it
    // already: its files are merged into it.
    auto runMerge = [&](TFolderRow& row, const fs::path& folder, size_t count, uint64_t bytes, bool first) {
        if (!MeasureCommand(child("--send", folder.string())).Ok) {
            throw std::runtime_error("Kestrow send to merge failed");
        }
        prepareInbox(kestrowInbox, folder, true);
        prepareInbox(peerInbox, folder, true);
        measure(row.Receive, child("--receive", kestrowInbox.string()), "Kestrow receive to merge");
        row.ReceiveLoop.Read(figures);
        measure(row.ZipReceive, peerReceive, "curl + md5sum + unzip to merge");
        fs::remove(peerDownload);
        if (first) {
            checkReceived(folder, count, bytes, true);
        }
    };
    TFolderRow mixed, sealedRow, small, smallMerge;
    for (int run = 0; run < runs; ++run) {
        if (rows.Corpus) {
            // Back to back, so that both sends meet the same machine; the
            // desktop program's send replaces the bundle that the receive fetches.
            RunCliSend(cliSend, corpora.Corpus);
            runFolder(mixed, corpora.Corpus, corpora.CorpusFiles, corpora.CorpusBytes, run == 0);
            std::printf("run %d: send %.2f s (zip pipeline %.2f s), receive %.2f s (unzip pipeline %.2f s), "
                        "kestrow-cli send %.2f s\n",
                        run + 1, mixed.SendLoop.JobSeconds.back(), mixed.ZipSend.Seconds.back(),
                        mixed.ReceiveLoop.JobSeconds.back(), mixed.ZipReceive.Seconds.back(),
                        cliSend.Send.Seconds.back());
        }
        if (rows.Sealed) {
            runFolder(sealedRow, corpora.Corpus, corpora.CorpusFiles, corpora.CorpusBytes, run == 0, true);
            std::printf("run %d: sealed send %.2f s, receive %.2f s\n", run + 1, sealedRow.SendLoop.JobSeconds.back(),
                        sealedRow.ReceiveLoop.JobSeconds.back());
        }
        if (rows.Small) {
            runFolder(small, corpora.SmallFiles, corpora.SmallCount, corpora.SmallBytes, run == 0);
            runMerge(smallMerge, corpora.SmallFiles, corpora.SmallCount, corpora.SmallBytes, run == 0);
            std::printf("run %d: small files send %.2f s (zip pipeline %.2f s), receive %.2f s (unzip pipeline "
                        "%.2f s), merged %.2f s (unzip pipeline %.2f s)\n",
                        run + 1, small.SendLoop.JobSeconds.back(), small.ZipSend.Seconds.back(),
                        small.ReceiveLoop.JobSeconds.back(), small.ZipReceive.Seconds.back(),
                        smallMerge.ReceiveLoop.JobSeconds.back(), smallMerge.ZipReceive.Seconds.back());
        }
        if (rows.Large) {
            for (int route = 0; route < 2; ++route) {
                RunLargeFile(largeFile, route, routes[route], self, work, server);
            }
            std::printf("run %d: 480 MiB over HTTP %.2f s (kestrow-cli %.2f s, curl %.2f s), over HTTPS %.2f s "
                        "(kestrow-cli %.2f s, curl %.2f s)\n",
                        run + 1, largeFile.KestrowJob[0].back(), largeFile.KestrowCli[0].Seconds.back(),
                        largeFile.Curl[0].Seconds.back(), largeFile.KestrowJob[1].back(),
                        largeFile.KestrowCli[1].Seconds.back(), largeFile.Curl[1].Seconds.back());
        }
        std::fflush(stdout);
    }
    RunningServer.reset();
    StopServer(server);

    TSummary summary;
    const double own = MedianLong(footprint.Rss) / 1024.0;
    if (rows.Corpus) {
        const TFolderRow& row = mixed;
        const double sendRatio = Median(row.SendLoop.JobSeconds) / Median(row.ZipSend.Seconds);
        const double receiveRatio = Median(row.ReceiveLoop.JobSeconds) / Median(row.ZipReceive.Seconds);
        const double archiveRatio = static_cast<double>(row.KestrowArchive) / static_cast<double>(row.PeerArchive);
        const double sendMemory = MedianLong(row.Send.Rss) / 1024.0 - own;
        const double receiveMemory = MedianLong(row.Receive.Rss) / 1024.0 - own;
        PrintHeading("mixed corpus");
        PrintRow("Kestrow send (engine job)", Median(row.SendLoop.JobSeconds), row.Send);
        PrintRow("zip -r -6 + md5sum + curl PUT", -1, row.ZipSend);
        PrintRow("Kestrow receive (engine job)", Median(row.ReceiveLoop.JobSeconds), row.Receive);
        PrintRow("curl GET + md5sum + unzip", -1, row.ZipReceive);
        const double sendFloor = CoreFloor(row.Send, footprint, row.ZipSend);
        const double receiveFloor = CoreFloor(row.Receive, footprint, row.ZipReceive);
        std::printf("\nsend ratio    %.2fx (goal <= 0.25x, stretch 0.2x)\n", sendRatio);
        std::printf("receive ratio %.2fx (goal <= 0.25x, stretch 0.2x)\n", receiveRatio);
        std::printf("floor         send %.2fx, receive %.2fx: the job's CPU and the server's over every core; "
                    "the ratios are %.2fx and %.2fx of it (goal <= 1.15x)\n",
                    sendFloor, receiveFloor, sendRatio / sendFloor, receiveRatio / receiveFloor);
        std::printf("archive       %llu bytes vs zip -6 %llu bytes: %.4fx (goal <= 1.01x)\n",
                    static_cast<unsigned long long>(row.KestrowArchive),
                    static_cast<unsigned long long>(row.PeerArchive), archiveRatio);
        std::printf("peak memory   send %.1f MiB, receive %.1f MiB; the program alone (a one-byte send) %.1f MiB\n",
                    MedianLong(row.Send.Rss) / 1024.0, MedianLong(row.Receive.Rss) / 1024.0, own);
        std::printf("transfer mem  send +%.1f MiB, receive +%.1f MiB (goal <= +48 MiB)\n", sendMemory, receiveMemory);
        std::printf("event loop    a 10 ms timer late by p99 %.1f ms while sending, %.1f ms while receiving "
                    "(worst %.1f / %.1f ms; goal p99 <= 50 ms)\n",
                    Median(row.SendLoop.P99), Median(row.ReceiveLoop.P99), row.SendLoop.Worst, row.ReceiveLoop.Worst);
        summary["send"] = AgainstFloor(sendRatio, sendFloor);
        summary["receive"] = AgainstFloor(receiveRatio, receiveFloor);
        summary["archive"] = Format("%.4fx", archiveRatio);
        summary["memory"] = Format("+%.1f / +%.1f MiB", sendMemory, receiveMemory);
        summary["loop"] = Format("%.1f / %.1f ms", Median(row.SendLoop.P99), Median(row.ReceiveLoop.P99));
    }
    if (rows.Sealed) {
        // Sealed beside plain: the same corpus, in the same runs.
        const TFolderRow& row = sealedRow;
        PrintHeading("mixed corpus, sealed");
        PrintRow("Kestrow sealed send (engine job)", Median(row.SendLoop.JobSeconds), row.Send);
        PrintRow("Kestrow sealed receive (engine job)", Median(row.ReceiveLoop.JobSeconds), row.Receive);
        std::printf("sealed archive %llu bytes\n", static_cast<unsigned long long>(row.KestrowArchive));
        if (rows.Corpus) {
            const double send = Median(row.SendLoop.JobSeconds) / Median(mixed.SendLoop.JobSeconds);
            const double receive = Median(row.ReceiveLoop.JobSeconds) / Median(mixed.ReceiveLoop.JobSeconds);
            std::printf("sealed / plain send %.3fx, receive %.3fx (goal <= 1.10x each)\n", send, receive);
            summary["sealed"] = Format("%.2fx / %.2fx", send, receive);
        }
    }
    if (rows.Small) {
        const TFolderRow& row = small;
        const double send = Median(row.SendLoop.JobSeconds) / Median(row.ZipSend.Seconds);
        const double receive = Median(row.ReceiveLoop.JobSeconds) / Median(row.ZipReceive.Seconds);
        const double merge = Median(smallMerge.ReceiveLoop.JobSeconds) / Median(smallMerge.ZipReceive.Seconds);
        PrintHeading("20,000 small files");
        PrintRow("Kestrow send (engine job)", Median(row.SendLoop.JobSeconds), row.Send);
        PrintRow("zip -r -6 + md5sum + curl PUT", -1, row.ZipSend);
        PrintRow("Kestrow receive, new folder", Median(row.ReceiveLoop.JobSeconds), row.Receive);
        PrintRow("curl GET + md5sum + unzip", -1, row.ZipReceive);
        PrintRow("Kestrow receive, merged", Median(smallMerge.ReceiveLoop.JobSeconds), smallMerge.Receive);
        PrintRow("curl GET + md5sum + unzip, merged", -1, smallMerge.ZipReceive);
        std::printf("small files   send %.2fx, receive %.2fx new folder, %.2fx merged (goals <= 0.3x, 0.3x, 0.6x); "
                    "archive %.4fx zip -6\n",
                    send, receive, merge,
                    static_cast<double>(row.KestrowArchive) / static_cast<double>(row.PeerArchive));
        const double sendFloor = CoreFloor(row.Send, footprint, row.ZipSend);
        const double receiveFloor = CoreFloor(row.Receive, footprint, row.ZipReceive);
        const double mergeFloor = CoreFloor(smallMerge.Receive, footprint, smallMerge.ZipReceive);
        std::printf("floor         send %.2fx, receive %.2fx new folder, %.2fx merged: the job's CPU and the server's "
                    "over every core; the ratios are %.2fx, %.2fx and %.2fx of it (goal <= 1.15x)\n",
                    sendFloor, receiveFloor, mergeFloor, send / sendFloor, receive / receiveFloor, merge / mergeFloor);
        summary["small-send"] = AgainstFloor(send, sendFloor);
        summary["small-new"] = AgainstFloor(receive, receiveFloor);
        summary["small-merge"] = AgainstFloor(merge, mergeFloor);
    }
    if (rows.Large) {
        std::printf("\n");
        PrintLargeFileFigures(largeFile, Median(footprint.Cpu), Median(cliSend.CliFootprint.Cpu), summary);
    }
    if (rows.Corpus) {
        PrintCliSendFigures(cliSend, mixed.Send);
        summary["cli"] = Format("%.2fx", Median(cliSend.Send.Seconds) / Median(mixed.Send.Seconds));
    }
    return summary;
}

// Both servers' ratios side by side, beside the goals.
void PrintSummary(const std::vector<std::pair<std::string, TSummary>>& servers) {
    static const char* const rows[][3] = {
        {"send", "send of the mixed corpus vs zip -6 + md5sum + curl", "<= 0.25x"},
        {"receive", "receive of it vs curl + md5sum + unzip", "<= 0.25x"},
        {"archive", "archive vs zip -6", "<= 1.01x"},
        {"memory", "transfer memory, send / receive", "<= +48 MiB"},
        {"loop", "event-loop lateness p99, send / receive", "<= 50 ms"},
        {"sealed", "sealed / plain, send / receive", "<= 1.10x"},
        {"cli", "kestrow-cli send vs the desktop's", "<= 1.00x"},
        {"small-send", "20,000 small files: send", "<= 0.3x"},
        {"small-new", "  receive into a new folder", "<= 0.3x"},
        {"small-merge", "  receive merged into an existing one", "<= 0.6x"},
        {"large-http", "480 MiB vs one curl PUT, HTTP (engine job)", ">= 0.95x"},
        {"large-http-cli", "  kestrow-cli send, timed from outside", ">= 0.95x"},
        {"large-https", "480 MiB vs one curl PUT, HTTPS (engine job)", ">= 0.9x"},
        {"large-https-cli", "  kestrow-cli send, timed from outside", ">= 0.9x"},
    };
    std::printf("\n%-52s %-11s", "both servers, medians", "goal");
    for (const auto& [name, summary] : servers) {
        std::printf(" %-36s", name.c_str());
    }
    std::printf("\n");
    for (const auto& row : rows) {
        bool any = false;
        for (const auto& server : servers) {
            any = any || server.second.count(row[0]);
        }
        if (!any) {
            continue;
        }
        std::printf("%-52s %-11s", row[1], row[2]);
        for (const auto& server : servers) {
            const auto it = server.second.find(row[0]);
            std::printf(" %-36s", it == server.second.end() ? "-" : it->second.c_str());
        }
        std::printf("\n");
    }
}

int Bench(int runs, const std::string& rowNames, const std::string& serverNames, const fs::path& work) {
    TBenchRows rows;
    rows.Corpus = rowNames.find("corpus") != std::string::npos;
    rows.Sealed = rowNames.find("sealed") != std::string::npos;
    rows.Small = rowNames.find("small") != std::string::npos;
    rows.Large = rowNames.find("large") != std::string::npos;
    TCorpora corpora;
    corpora.Corpus = work / "corpus";
    corpora.SmallFiles = work / "small-files";
    fs::create_directories(work);
    MakeCorpus(corpora.Corpus, work / "corpus.version");
    MakeSmallFiles(corpora.SmallFiles, work / "small-files.version");
    corpora.CorpusBytes = FolderBytes(corpora.Corpus, corpora.CorpusFiles);
    corpora.SmallBytes = FolderBytes(corpora.SmallFiles, corpora.SmallCount);

    std::vector<std::pair<std::string, TSummary>> servers;
    for (const char* name : {"s3rver", "rgw"}) {
        if (serverNames.find(name) != std::string::npos) {
            servers.emplace_back(name, BenchServer(name, runs, rows, corpora, work));
        }
    }
    PrintSummary(servers);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
        return RunChild(argc, argv);
    }
    const fs::path work = fs::current_path() / "transfer-bench";
    try {
        return Bench(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5, argc > 2 ? argv[2] : "corpus,sealed,small,large",
                     argc > 3 ? argv[3] : "s3rver,rgw", work);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        if (RunningServer) {
            StopServer(*RunningServer);
        }
        return 1;
    }
}
