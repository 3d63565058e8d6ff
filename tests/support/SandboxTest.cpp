// The sandbox's changes to the environment, made while other threads read it
// (the window's D-Bus thread, a pool thread's HTTP request).
#include "support/TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace kestrow::test {
namespace {

TEST(Sandbox, AddsVariablesWhileAnotherThreadReadsThem) {
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done) {
            // Walks the whole table: a name that is not there.
            (void)std::getenv("KESTROW_NOT_SET_ANYWHERE");
            ++reads;
        }
    });
    {
        TSandbox sandbox;
        for (int i = 0; i < 4000; ++i) {
            sandbox.SetEnv("KESTROW_SANDBOX_" + std::to_string(i), std::to_string(i));
        }
        EXPECT_STREQ(std::getenv("KESTROW_SANDBOX_3999"), "3999");
        sandbox.SetEnv("KESTROW_SANDBOX_7", std::nullopt);
        EXPECT_EQ(std::getenv("KESTROW_SANDBOX_7"), nullptr);
    }
    done = true;
    reader.join();
    EXPECT_EQ(std::getenv("KESTROW_SANDBOX_3999"), nullptr) << "the sandbox's end takes its variables away";
    EXPECT_GT(reads.load(), 0);
}

} // namespace
} // namespace kestrow::test
