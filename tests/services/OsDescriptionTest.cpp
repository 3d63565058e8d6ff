/*
 * Checks the one-line system description: the builder against fixed os-release text, kernel
 * release and machine, and the live call against this build's pointer width.
 */
#include "services/OsDescription.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

TEST(OsDescription, OsDescriptionFrom_FillsTheShapes) {
    // Each case shows one shape: with VERSION_ID the version is that value and the build is the
    // kernel release and machine; without it the version is the kernel's first two numbers and the
    // build its third, so "5.10" gives Build 0.
    const struct {
        const char* osRelease;
        const char* release;
        const char* machine;
        const char* expected;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         "6.1.0-18-amd64", "x86_64",
         "Debian GNU/Linux 12 (bookworm) (Version 12, Build OS 6.1.0-18-amd64 x86_64, Edition 64 bits)"},
        {"NAME=Fedora\r\nVERSION_ID=40\r\nPRETTY_NAME='Fedora Linux 40 (Workstation Edition)'\r\n", "6.8.5-301.fc40",
         "aarch64",
         "Fedora Linux 40 (Workstation Edition) (Version 40, Build OS 6.8.5-301.fc40 aarch64, Edition 64 bits)"},
        {"# rolling release\nNAME=\"Arch Linux\"\nPRETTY_NAME=\"Arch \\\"Linux\\\"\"\n", "6.9.7-arch1-1", "i686",
         "Arch \"Linux\" (Version 6.9, Build 7, Edition 32 bits)"},
        {"", "5.10", "armv7l", "Linux (Version 5.10, Build 0, Edition 32 bits)"},
        {"NAME=Alpine\nVERSION_ID=3.20.0\n", "6.6.31-0-lts", "s390x",
         "Alpine (Version 3.20.0, Build OS 6.6.31-0-lts s390x, Edition 64 bits)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OsDescriptionFrom(c.osRelease, c.release, c.machine), c.expected);
    }
}

TEST(OsDescription, OsDescription_DescribesThisSystem) {
    const std::string text = OsDescription();
    EXPECT_NE(text.find(" (Version "), std::string::npos) << text;
    // The last 16 characters are exactly the edition suffix, whose bit count follows this build's
    // pointer size.
    EXPECT_EQ(text.substr(text.size() - 16), sizeof(void*) == 8 ? "Edition 64 bits)" : "Edition 32 bits)") << text;
}

} // namespace
} // namespace kestrow
