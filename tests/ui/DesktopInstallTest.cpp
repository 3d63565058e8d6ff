// `cmake --install` gives the program its place in the desktop: the menu
// entry, the icon in the hicolor theme, the file managers' actions, the
// AppStream file, and its data where the installed program looks for it.
#include "support/TestSupport.h"
#include "support/TransferTestSupport.h"

#include <QImage>
#include <filesystem>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;

TEST(DesktopInstall, LaysOutTheEntryTheIconsAndTheActions) {
    test::TSandbox sandbox;
    const fs::path prefix = sandbox.Root() / "prefix";
    std::string output;
    ASSERT_EQ(test::RunCommand(test::ShellQuote(KESTROW_CMAKE) + " --install " + test::ShellQuote(KESTROW_BUILD_DIR) +
                                   " --prefix " + test::ShellQuote(prefix.string()) + " 2>&1",
                               output),
              0)
        << output;
    const fs::path share = prefix / "share";

    // Named as the AppStream id, which the program gives the desktop too.
    const fs::path entry = share / "applications" / "com.vantrel.kestrow.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    EXPECT_EQ(test::RunCommand("desktop-file-validate " + test::ShellQuote(entry.string()) + " 2>&1", output), 0)
        << output;
    const std::string text = test::ReadFileBytes(entry);
    for (const char* line : {"\nExec=kestrow -- %F\n", "\nIcon=kestrow\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // No file type: a folder or a file double-clicked on a desktop without a
    // default for it must never open in Kestrow, and so be sent.
    EXPECT_EQ(text.find("MimeType"), std::string::npos) << text;
    const fs::path metainfo = share / "metainfo" / "com.vantrel.kestrow.metainfo.xml";
    EXPECT_NE(test::ReadFileBytes(metainfo).find("<launchable type=\"desktop-id\">com.vantrel.kestrow.desktop<"),
              std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / "kestrow"));
    EXPECT_TRUE(fs::is_regular_file(share / "man" / "man1" / "kestrow.1.gz"));

    // The help pages where the installed program looks, not among the programs.
    for (const char* page : {"Help_EN.html", "Help_FR.html"}) {
        EXPECT_TRUE(fs::is_regular_file(share / "kestrow" / "help" / page)) << page;
    }
    EXPECT_FALSE(fs::exists(prefix / "bin" / "help"));

    EXPECT_TRUE(fs::is_regular_file(share / "icons" / "hicolor" / "scalable" / "apps" / "kestrow.svg"));
    for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        const QImage icon(
            QString::fromStdString((share / "icons" / "hicolor" / size / "apps" / "kestrow.png").string()));
        EXPECT_EQ(icon.size(), QSize(side, side)) << size;
        EXPECT_TRUE(icon.hasAlphaChannel()) << size;
    }

    const std::string serviceMenu = test::ReadFileBytes(share / "kio" / "servicemenus" / "kestrow-send.desktop");
    EXPECT_NE(serviceMenu.find("\nName=Send to my other computer\n"), std::string::npos);
    EXPECT_NE(serviceMenu.find("\nExec=kestrow -- %F\n"), std::string::npos);
    const fs::path script = share / "kestrow" / "nautilus-scripts" / "Send to my other computer";
    ASSERT_TRUE(fs::is_regular_file(script));
    EXPECT_NE(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none);
    // Files whose names begin with "-" are still paths.
    EXPECT_NE(test::ReadFileBytes(script).find("\nexec kestrow -- \"$@\"\n"), std::string::npos);
}

} // namespace
} // namespace kestrow
