#include "support/TransferTestSupport.h"

#include "bundle/Placing.h"
#include "common/ThreadPriority.h"
#include "zip/ArchiveExtractor.h"
#include "zip/ArchiveWriter.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

int NiceOfThisThread() {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// Each thread of this process and its nice value, from /proc.
std::map<long, int> NiceOfEachThread() {
    std::map<long, int> nice;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The fields after the command's closing parenthesis: state is the
        // third field of the line, nice the nineteenth.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 19 && fields >> field; ++i) {
            if (i == 19) {
                nice[std::stol(task.path().filename().string())] = std::stoi(field);
            }
        }
    }
    return nice;
}

} // namespace

// The threads that compress and unpack on every core give way to the window:
// they run below the priority of the thread that started them.
TEST(BackgroundThreads, CompressingAndUnpackingRunBelowTheCallersPriority) {
    test::TSandbox sandbox;
    const int own = NiceOfThisThread();
    const int background = std::min(19, own + BackgroundNiceSteps);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

    const std::map<long, int> before = NiceOfEachThread();
    const fs::path source = sandbox.Root() / "text.txt";
    test::WriteFileBytes(source, test::WordText(1 << 20, 3));
    const fs::path archive = sandbox.Root() / "out.zip";
    {
        TArchiveWriter writer(archive, {});
        struct stat info {};
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fstat(fd, &info), 0);
        writer.AddFile("text.txt", source.string(), fd, info);
        // Each compressing thread lowers itself as it starts.
        size_t lowered = 0;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             lowered < cores && std::chrono::steady_clock::now() < deadline;) {
            lowered = 0;
            for (const auto& [thread, nice] : NiceOfEachThread()) {
                lowered += !before.count(thread) && nice == background ? 1 : 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(lowered, cores);
        writer.Close(nullptr);
    }
    EXPECT_EQ(NiceOfThisThread(), own) << "the caller keeps its priority";

    struct TNiceSeen : TArchiveProgress {
        std::mutex Mutex;
        std::set<int> Nice;
        void Begin(int64_t, int64_t) override {}
        void AddBytes(int64_t) override {}
        void AddFiles(int64_t count) override {
            // A file written is counted on the thread that wrote it.
            if (count > 0) {
                std::lock_guard lock(Mutex);
                Nice.insert(NiceOfThisThread());
            }
        }
        bool Cancelled() const override { return false; }
    } seen;
    TBundlePlacing placing({}, {});
    std::string error;
    ASSERT_TRUE(ExtractArchive(archive, sandbox.Root() / "in", error, placing, &seen)) << error;
    EXPECT_EQ(seen.Nice, (std::set<int>{background}));
    EXPECT_EQ(NiceOfThisThread(), own);
    EXPECT_EQ(test::ReadFileBytes(sandbox.Root() / "in" / "text.txt"), test::ReadFileBytes(source));
}
