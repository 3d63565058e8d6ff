#include "services/ShellKnownPath.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrow {
namespace {

// Puts the folder lookup on a given system version for one test.
class TSystemVersion {
public:
    explicit TSystemVersion(int majorVersion) { SetOperatingSystemMajorVersion(majorVersion); }
    ~TSystemVersion() { SetOperatingSystemMajorVersion(0); }
};

void WriteUserDirs(const test::TSandbox& sandbox, const std::string& text) {
    test::WriteFileBytes(sandbox.Root() / "config" / "user-dirs.dirs", text);
}

std::string Home(const test::TSandbox& sandbox) {
    return (sandbox.Root() / "home").string();
}

TEST(KnownFolderToCsidl, TableHasFiftyDistinctRows) {
    size_t count = 0;
    const TKnownFolderCsidl* rows = KnownFolderCsidlRows(count);
    ASSERT_EQ(count, 50u);
    std::set<TGuid> guids;
    for (size_t i = 0; i < count; ++i) {
        TGuid guid{};
        ASSERT_TRUE(ParseGuidText(rows[i].FolderId, guid)) << rows[i].FolderId;
        guids.insert(guid);
    }
    EXPECT_EQ(guids.size(), 50u);
}

TEST(KnownFolderToCsidl, MapsRowsAndRefusesFoldersWithoutOne) {
    const struct {
        std::string FolderId;
        bool Found;
        int Csidl;
    } cases[] = {
        {FOLDERID_Desktop, true, 0},
        {FOLDERID_ComputerFolder, true, 17},
        {FOLDERID_RoamingAppData, true, 26},
        {FOLDERID_ProgramData, true, 35},
        {FOLDERID_Windows, true, 36},
        {FOLDERID_CDBurning, true, 59},
        // Whole GUIDs compare, so letter case and braces do not matter.
        {"{724ef170-a42d-4fef-9f26-b60e846fba4f}", true, 48},
        {"3EB685DB-65F9-4CF6-A03A-E3EF65729F3D", true, 26},
        {FOLDERID_Documents, false, 0},
        {FOLDERID_Downloads, false, 0},
        {"{724EF170-A42D-4FEF-9F26-B60E846FBA4E}", false, 0},
        {"not a guid", false, 0},
    };
    for (const auto& c : cases) {
        int csidl = -1;
        EXPECT_EQ(KnownFolderToCsidl(c.FolderId, csidl), c.Found) << c.FolderId;
        if (c.Found) {
            EXPECT_EQ(csidl, c.Csidl) << c.FolderId;
        }
    }
}

TEST(GuidText, RegistryNotationIsUpperCaseWithBraces) {
    TGuid guid{};
    ASSERT_TRUE(ParseGuidText("374de290-123f-4565-9164-39c4925e467b", guid));
    // Memory order: the first group is little-endian.
    EXPECT_EQ(guid[0], 0x90);
    EXPECT_EQ(guid[3], 0x37);
    EXPECT_EQ(guid[8], 0x91);
    EXPECT_EQ(GuidToRegistryText(guid), "{374DE290-123F-4565-9164-39C4925E467B}");
    EXPECT_FALSE(ParseGuidText("{374DE290-123F-4565-9164-39C4925E467}", guid));
    EXPECT_FALSE(ParseGuidText("{374DE290-123F-4565-9164-39C4925E467G}", guid));
}

TEST(GetKnownFolderPath, DownloadsComesFromUserDirsWithHomeExpanded) {
    test::TSandbox sandbox;
    WriteUserDirs(sandbox, "# written by xdg-user-dirs-update\n"
                           "XDG_DESKTOP_DIR=\"/srv/shared desk\"\n"
                           "XDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9\x63hargements\"\n"
                           "XDG_MUSIC_DIR=\"$HOME/Sound \\\"files\\\"\"\n"
                           "XDG_PUBLICSHARE_DIR=\"$HOME/\"\n");
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Downloads), Home(sandbox) + "/T\xC3\xA9l\xC3\xA9\x63hargements");
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Desktop), "/srv/shared desk");
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Music), Home(sandbox) + "/Sound \"files\"");
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Public), Home(sandbox));
    // No line for these: the usual folder in the home folder.
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Documents), Home(sandbox) + "/Documents");
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Videos), Home(sandbox) + "/Videos");
}

TEST(GetKnownFolderPath, DownloadsFallsBackToHomeDownloads) {
    test::TSandbox sandbox;
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Downloads), Home(sandbox) + "/Downloads");
    // A relative value is not a valid entry and is ignored.
    WriteUserDirs(sandbox, "XDG_DOWNLOAD_DIR=\"Downloads/elsewhere\"\n");
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Downloads), Home(sandbox) + "/Downloads");
    // The last assignment wins, as when the file is read by a shell.
    WriteUserDirs(sandbox, "XDG_DOWNLOAD_DIR=\"$HOME/First\"\nXDG_DOWNLOAD_DIR=\"$HOME/Second\"\n");
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Downloads), Home(sandbox) + "/Second");
}

// The desktop's user-dirs updater writes "$HOME/" once ~/Downloads is gone,
// which the XDG convention reads as "disabled". Received bundles must never be
// unpacked into the home folder (or a folder above it), where an entry such
// as ".bashrc" or ".config/autostart/x.desktop" runs at the next login.
TEST(GetKnownFolderPath, DownloadsNeverResolvesToTheHomeFolderOrAbove) {
    test::TSandbox sandbox;
    const std::string home = Home(sandbox);
    std::filesystem::create_directory_symlink(home, sandbox.Root() / "home-link");
    const std::string entries[] = {
        "\"$HOME/\"",
        "\"$HOME\"",
        "\"${HOME}/\"",
        "$HOME",
        "\"$HOME/.\"",
        "\"$HOME/sub/..\"",
        "\"" + home + "\"",
        "\"" + home + "//\"",
        "\"" + (sandbox.Root() / "home-link").string() + "\"",
        "\"" + sandbox.Root().string() + "\"",
        "\"/\"",
    };
    for (const std::string& entry : entries) {
        std::filesystem::remove_all(home + "/Downloads");
        WriteUserDirs(sandbox, "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=" + entry + "\n");
        EXPECT_EQ(GetKnownFolderPath(FOLDERID_Downloads), home + "/Downloads") << entry;
        EXPECT_TRUE(std::filesystem::is_directory(home + "/Downloads")) << entry;
    }
    // A folder inside the home folder is the user's choice and is kept.
    WriteUserDirs(sandbox, "XDG_DOWNLOAD_DIR=\"$HOME/.local/incoming\"\n");
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Downloads), home + "/.local/incoming");
}

TEST(GetKnownFolderPath, HomeAndSettingsFoldersAndUnknownOnes) {
    test::TSandbox sandbox;
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Profile), Home(sandbox));
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_RoamingAppData), (sandbox.Root() / "appdata").string());
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_LocalAppData), (sandbox.Root() / "data").string());
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_ProgramFiles), "");
    EXPECT_EQ(GetKnownFolderPath("{00000000-1111-2222-3333-444444444444}"), "");
}

TEST(GetKnownFolderPath, OlderSystemGoesThroughCsidlAndRefusesFoldersWithoutRow) {
    test::TSandbox sandbox;
    WriteUserDirs(sandbox, "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n");
    TSystemVersion xp(5);
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Desktop), Home(sandbox) + "/Bureau");
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Profile), Home(sandbox));
    // A row without an equivalent here: empty, no error.
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Windows), "");
    try {
        (void)GetKnownFolderPath("{374de290-123f-4565-9164-39c4925e467b}");
        FAIL() << "Downloads has no CSIDL row";
    } catch (const EConvertError& error) {
        EXPECT_STREQ(error.what(), "Cannot convert to CSIDL - {374DE290-123F-4565-9164-39C4925E467B}");
    }
    EXPECT_THROW((void)GetKnownFolderPath(FOLDERID_Documents), EConvertError);
}

TEST(GetKnownFolderPath, VersionSixIsACurrentSystem) {
    test::TSandbox sandbox;
    TSystemVersion vista(6);
    EXPECT_EQ(GetKnownFolderPath(FOLDERID_Downloads), Home(sandbox) + "/Downloads");
}

} // namespace
} // namespace kestrow
