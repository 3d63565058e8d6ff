#include "services/ShellKnownPath.h"

#include "common/Environment.h"

#include <atomic>
#include <cstdio>
#include <fstream>

namespace kestrow {

namespace {

// Rows are compared in this order; the first equal one gives the number.
constexpr TKnownFolderCsidl KnownFolderRows[] = {
    {FOLDERID_AdminTools, 48},
    {FOLDERID_CDBurning, 59},
    {FOLDERID_CommonAdminTools, 47},
    {FOLDERID_CommonOEMLinks, 58},
    {FOLDERID_CommonPrograms, 23},
    {FOLDERID_CommonStartMenu, 22},
    {FOLDERID_CommonStartup, 24},
    {FOLDERID_CommonTemplates, 45},
    {FOLDERID_ComputerFolder, 17},
    {FOLDERID_ConnectionsFolder, 49},
    {FOLDERID_ControlPanelFolder, 3},
    {FOLDERID_Cookies, 33},
    {FOLDERID_Desktop, 0},
    {FOLDERID_Favorites, 6},
    {FOLDERID_Fonts, 20},
    {FOLDERID_History, 34},
    {FOLDERID_InternetCache, 32},
    {FOLDERID_InternetFolder, 1},
    {FOLDERID_LocalAppData, 28},
    {FOLDERID_LocalizedResourcesDir, 57},
    {FOLDERID_Music, 13},
    {FOLDERID_NetHood, 19},
    {FOLDERID_NetworkFolder, 18},
    {FOLDERID_Pictures, 39},
    {FOLDERID_PrintersFolder, 4},
    {FOLDERID_PrintHood, 27},
    {FOLDERID_Profile, 40},
    {FOLDERID_ProgramData, 35},
    {FOLDERID_ProgramFiles, 38},
    {FOLDERID_ProgramFilesX86, 42},
    {FOLDERID_ProgramFilesCommon, 43},
    {FOLDERID_ProgramFilesCommonX86, 44},
    {FOLDERID_Programs, 2},
    {FOLDERID_PublicDesktop, 25},
    {FOLDERID_PublicDocuments, 46},
    {FOLDERID_PublicMusic, 53},
    {FOLDERID_PublicPictures, 54},
    {FOLDERID_PublicVideos, 55},
    {FOLDERID_Recent, 8},
    {FOLDERID_RecycleBinFolder, 10},
    {FOLDERID_ResourceDir, 56},
    {FOLDERID_RoamingAppData, 26},
    {FOLDERID_SendTo, 9},
    {FOLDERID_StartMenu, 11},
    {FOLDERID_Startup, 7},
    {FOLDERID_System, 37},
    {FOLDERID_SystemX86, 41},
    {FOLDERID_Templates, 21},
    {FOLDERID_Videos, 14},
    {FOLDERID_Windows, 36},
};

// The folders of this desktop that stand for known folders.
enum class TUserFolder {
    ufDesktop,
    ufDocuments,
    ufDownloads,
    ufMusic,
    ufPictures,
    ufVideos,
    ufTemplates,
    ufPublic,
    ufProfile,
    ufRoamingAppData,
    ufLocalAppData
};

struct TUserFolderOfGuid {
    const char* FolderId;
    TUserFolder Folder;
};

constexpr TUserFolderOfGuid UserFolderOfGuid[] = {
    {FOLDERID_Desktop, TUserFolder::ufDesktop},           {FOLDERID_Documents, TUserFolder::ufDocuments},
    {FOLDERID_Downloads, TUserFolder::ufDownloads},       {FOLDERID_Music, TUserFolder::ufMusic},
    {FOLDERID_Pictures, TUserFolder::ufPictures},         {FOLDERID_Videos, TUserFolder::ufVideos},
    {FOLDERID_Templates, TUserFolder::ufTemplates},       {FOLDERID_Public, TUserFolder::ufPublic},
    {FOLDERID_Profile, TUserFolder::ufProfile},           {FOLDERID_RoamingAppData, TUserFolder::ufRoamingAppData},
    {FOLDERID_LocalAppData, TUserFolder::ufLocalAppData},
};

struct TUserFolderOfCsidl {
    int Csidl;
    TUserFolder Folder;
};

// The older numbered folders with an equivalent here.
constexpr TUserFolderOfCsidl UserFolderOfCsidl[] = {
    {0, TUserFolder::ufDesktop},         {13, TUserFolder::ufMusic},        {39, TUserFolder::ufPictures},
    {14, TUserFolder::ufVideos},         {21, TUserFolder::ufTemplates},    {40, TUserFolder::ufProfile},
    {26, TUserFolder::ufRoamingAppData}, {28, TUserFolder::ufLocalAppData},
};

// What this platform reports when no test has set a version: a current system.
constexpr int PlatformMajorVersion = 10;
std::atomic<int> MajorVersionOverride{0};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool SameGuid(const std::string& a, const std::string& b) {
    TGuid ga{}, gb{};
    return ParseGuidText(a, ga) && ParseGuidText(b, gb) && ga == gb;
}

std::string PathText(std::filesystem::path path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::filesystem::path XdgConfigFolder() {
    const std::string value = EnvText("XDG_CONFIG_HOME");
    if (!value.empty() && value.front() == '/') {
        return value;
    }
    return HomeFolder() / ".config";
}

// The value of one assignment line of user-dirs.dirs, with the shell quoting
// undone, or false when the line does not assign `name`.
bool AssignedValue(const std::string& line, const std::string& name, std::string& value) {
    size_t pos = line.find_first_not_of(" \t");
    if (pos == std::string::npos || line.compare(pos, name.size(), name) != 0) {
        return false;
    }
    pos += name.size();
    if (pos >= line.size() || line[pos] != '=') {
        return false;
    }
    ++pos;
    value.clear();
    if (pos < line.size() && line[pos] == '"') {
        for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
            if (line[pos] == '\\' && pos + 1 < line.size()) {
                ++pos;
            }
            value += line[pos];
        }
    } else {
        const size_t end = line.find_first_of(" \t#", pos);
        value = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    }
    return true;
}

// XDG_<kind>_DIR of user-dirs.dirs with $HOME expanded, else $HOME/<fallback>.
// Values that are neither absolute nor under $HOME are ignored, as the file's
// own rules say.
std::string XdgUserFolder(const std::string& kind, const char* fallback) {
    const std::string name = "XDG_" + kind + "_DIR";
    std::ifstream in(XdgConfigFolder() / "user-dirs.dirs");
    std::string line, value, found;
    while (std::getline(in, line)) {
        if (!AssignedValue(line, name, value)) {
            continue;
        }
        for (const std::string home : {"$HOME", "${HOME}"}) {
            if (value.compare(0, home.size(), home) == 0 &&
                (value.size() == home.size() || value[home.size()] == '/')) {
                found = PathText(HomeFolder().string() + "/" + value.substr(home.size()));
                break;
            }
        }
        if (!value.empty() && value.front() == '/') {
            found = PathText(value);
        }
    }
    return found.empty() ? PathText(HomeFolder() / fallback) : found;
}

// An entry equal to the home folder means "disabled" in the XDG convention
// (the user-dirs updater writes "$HOME/" once ~/Downloads is gone): received
// files then go to ~/Downloads, made anew, never into the home folder.
std::string DownloadsFolder() {
    const std::string chosen = XdgUserFolder("DOWNLOAD", "Downloads");
    if (!IsHomeOrAbove(chosen, HomeFolder())) {
        return chosen;
    }
    const std::filesystem::path fallback = HomeFolder() / "Downloads";
    std::error_code ignored;
    std::filesystem::create_directory(fallback, ignored);
    return PathText(fallback);
}

std::string UserFolderPath(TUserFolder folder) {
    switch (folder) {
    case TUserFolder::ufDesktop:
        return XdgUserFolder("DESKTOP", "Desktop");
    case TUserFolder::ufDocuments:
        return XdgUserFolder("DOCUMENTS", "Documents");
    case TUserFolder::ufDownloads:
        return DownloadsFolder();
    case TUserFolder::ufMusic:
        return XdgUserFolder("MUSIC", "Music");
    case TUserFolder::ufPictures:
        return XdgUserFolder("PICTURES", "Pictures");
    case TUserFolder::ufVideos:
        return XdgUserFolder("VIDEOS", "Videos");
    case TUserFolder::ufTemplates:
        return XdgUserFolder("TEMPLATES", "Templates");
    case TUserFolder::ufPublic:
        return XdgUserFolder("PUBLICSHARE", "Public");
    case TUserFolder::ufProfile:
        return PathText(HomeFolder());
    case TUserFolder::ufRoamingAppData:
        return PathText(SettingsRoot());
    case TUserFolder::ufLocalAppData:
        return PathText(DataRoot());
    }
    return {};
}

} // namespace

bool IsHomeOrAbove(const std::filesystem::path& folder, const std::filesystem::path& home) {
    auto above = [](const std::string& f, const std::string& h) {
        return f == h || f == "/" || h.rfind(f + "/", 0) == 0;
    };
    if (above(PathText(folder), PathText(home))) {
        return true;
    }
    std::error_code folderError, homeError;
    const std::filesystem::path realFolder = std::filesystem::weakly_canonical(folder, folderError);
    const std::filesystem::path realHome = std::filesystem::weakly_canonical(home, homeError);
    return !folderError && !homeError && above(PathText(realFolder), PathText(realHome));
}

bool ParseGuidText(const std::string& text, TGuid& guid) {
    std::string body = text;
    if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, 36);
    }
    if (body.size() != 36 || body[8] != '-' || body[13] != '-' || body[18] != '-' || body[23] != '-') {
        return false;
    }
    std::uint8_t bytes[16];
    size_t pos = 0;
    for (std::uint8_t& byte : bytes) {
        if (body[pos] == '-') {
            ++pos;
        }
        const int high = HexDigit(body[pos]);
        const int low = HexDigit(body[pos + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        byte = static_cast<std::uint8_t>(high * 16 + low);
        pos += 2;
    }
    // The text reads the first three groups as numbers; memory holds them
    // little-endian.
    static constexpr int memoryOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) {
        guid[i] = bytes[memoryOrder[i]];
    }
    return true;
}

std::string GuidToRegistryText(const TGuid& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

const TKnownFolderCsidl* KnownFolderCsidlRows(std::size_t& count) {
    count = std::size(KnownFolderRows);
    return KnownFolderRows;
}

bool KnownFolderToCsidl(const std::string& folderId, int& csidl) {
    TGuid wanted{};
    if (!ParseGuidText(folderId, wanted)) {
        return false;
    }
    for (const TKnownFolderCsidl& row : KnownFolderRows) {
        TGuid rowGuid{};
        if (ParseGuidText(row.FolderId, rowGuid) && rowGuid == wanted) {
            csidl = row.Csidl;
            return true;
        }
    }
    return false;
}

int OperatingSystemMajorVersion() {
    const int overridden = MajorVersionOverride.load();
    return overridden > 0 ? overridden : PlatformMajorVersion;
}

void SetOperatingSystemMajorVersion(int majorVersion) {
    MajorVersionOverride.store(majorVersion);
}

std::string GetKnownFolderPath(const std::string& folderId) {
    if (OperatingSystemMajorVersion() >= 6) {
        for (const TUserFolderOfGuid& row : UserFolderOfGuid) {
            if (SameGuid(row.FolderId, folderId)) {
                return UserFolderPath(row.Folder);
            }
        }
        return {};
    }
    int csidl = 0;
    if (!KnownFolderToCsidl(folderId, csidl)) {
        TGuid guid{};
        throw EConvertError("Cannot convert to CSIDL - " +
                            (ParseGuidText(folderId, guid) ? GuidToRegistryText(guid) : folderId));
    }
    for (const TUserFolderOfCsidl& row : UserFolderOfCsidl) {
        if (row.Csidl == csidl) {
            return UserFolderPath(row.Folder);
        }
    }
    return {};
}

} // namespace kestrow
