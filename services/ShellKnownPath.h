#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kestrow {

// Known-folder identifiers, in registry notation, with the values of the
// system's constants of the same names.
inline constexpr const char* FOLDERID_AdminTools = "{724EF170-A42D-4FEF-9F26-B60E846FBA4F}";
inline constexpr const char* FOLDERID_CDBurning = "{9E52AB10-F80D-49DF-ACB8-4330F5687855}";
inline constexpr const char* FOLDERID_CommonAdminTools = "{D0384E7D-BAC3-4797-8F14-CBA229B392B5}";
inline constexpr const char* FOLDERID_CommonOEMLinks = "{C1BAE2D0-10DF-4334-BEDD-7AA20B227A9D}";
inline constexpr const char* FOLDERID_CommonPrograms = "{0139D44E-6AFE-49F2-8690-3DAFCAE6FFB8}";
inline constexpr const char* FOLDERID_CommonStartMenu = "{A4115719-D62E-491D-AA7C-E74B8BE3B067}";
inline constexpr const char* FOLDERID_CommonStartup = "{82A5EA35-D9CD-47C5-9629-E15D2F714E6E}";
inline constexpr const char* FOLDERID_CommonTemplates = "{B94237E7-57AC-4347-9151-B08C6C32D1F7}";
inline constexpr const char* FOLDERID_ComputerFolder = "{0AC0837C-BBF8-452A-850D-79D08E667CA7}";
inline constexpr const char* FOLDERID_ConnectionsFolder = "{6F0CD92B-2E97-45D1-88FF-B0D186B8DEDD}";
inline constexpr const char* FOLDERID_ControlPanelFolder = "{82A74AEB-AEB4-465C-A014-D097EE346D63}";
inline constexpr const char* FOLDERID_Cookies = "{2B0F765D-C0E9-4171-908E-08A611B84FF6}";
inline constexpr const char* FOLDERID_Desktop = "{B4BFCC3A-DB2C-424C-B029-7FE99A87C641}";
inline constexpr const char* FOLDERID_Documents = "{FDD39AD0-238F-46AF-ADB4-6C85480369C7}";
inline constexpr const char* FOLDERID_Downloads = "{374DE290-123F-4565-9164-39C4925E467B}";
inline constexpr const char* FOLDERID_Favorites = "{1777F761-68AD-4D8A-87BD-30B759FA33DD}";
inline constexpr const char* FOLDERID_Fonts = "{FD228CB7-AE11-4AE3-864C-16F3910AB8FE}";
inline constexpr const char* FOLDERID_History = "{D9DC8A3B-B784-432E-A781-5A1130A75963}";
inline constexpr const char* FOLDERID_InternetCache = "{352481E8-33BE-4251-BA85-6007CAEDCF9D}";
inline constexpr const char* FOLDERID_InternetFolder = "{4D9F7874-4E0C-4904-967B-40B0D20C3E4B}";
inline constexpr const char* FOLDERID_LocalAppData = "{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}";
inline constexpr const char* FOLDERID_LocalizedResourcesDir = "{2A00375E-224C-49DE-B8D1-440DF7EF3DDC}";
inline constexpr const char* FOLDERID_Music = "{4BD8D571-6D19-48D3-BE97-422220080E43}";
inline constexpr const char* FOLDERID_NetHood = "{C5ABBF53-E17F-4121-8900-86626FC2C973}";
inline constexpr const char* FOLDERID_NetworkFolder = "{D20BEEC4-5CA8-4905-AE3B-BF251EA09B53}";
inline constexpr const char* FOLDERID_Pictures = "{33E28130-4E1E-4676-835A-98395C3BC3BB}";
inline constexpr const char* FOLDERID_PrintersFolder = "{76FC4E2D-D6AD-4519-A663-37BD56068185}";
inline constexpr const char* FOLDERID_PrintHood = "{9274BD8D-CFD1-41C3-B35E-B13F55A758F4}";
inline constexpr const char* FOLDERID_Profile = "{5E6C858F-0E22-4760-9AFE-EA3317B67173}";
inline constexpr const char* FOLDERID_ProgramData = "{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}";
inline constexpr const char* FOLDERID_ProgramFiles = "{905E63B6-C1BF-494E-B29C-65B732D3D21A}";
inline constexpr const char* FOLDERID_ProgramFilesX86 = "{7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E}";
inline constexpr const char* FOLDERID_ProgramFilesCommon = "{F7F1ED05-9F6D-47A2-AAAE-29D317C6F066}";
inline constexpr const char* FOLDERID_ProgramFilesCommonX86 = "{DE974D24-D9C6-4D3E-BF91-F4455120B917}";
inline constexpr const char* FOLDERID_Programs = "{A77F5D77-2E2B-44C3-A6A2-ABA601054A51}";
inline constexpr const char* FOLDERID_Public = "{DFDF76A2-C82A-4D63-906A-5644AC457385}";
inline constexpr const char* FOLDERID_PublicDesktop = "{C4AA340D-F20F-4863-AFEF-F87EF2E6BA25}";
inline constexpr const char* FOLDERID_PublicDocuments = "{ED4824AF-DCE4-45A8-81E2-FC7965083634}";
inline constexpr const char* FOLDERID_PublicMusic = "{3214FAB5-9757-4298-BB61-92A9DEAA44FF}";
inline constexpr const char* FOLDERID_PublicPictures = "{B6EBFB86-6907-413C-9AF7-4FC2ABF07CC5}";
inline constexpr const char* FOLDERID_PublicVideos = "{2400183A-6185-49FB-A2D8-4A392A602BA3}";
inline constexpr const char* FOLDERID_Recent = "{AE50C081-EBD2-438A-8655-8A092E34987A}";
inline constexpr const char* FOLDERID_RecycleBinFolder = "{B7534046-3ECB-4C18-BE4E-64CD4CB7D6AC}";
inline constexpr const char* FOLDERID_ResourceDir = "{8AD10C31-2ADB-4296-A8F7-E4701232C972}";
inline constexpr const char* FOLDERID_RoamingAppData = "{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}";
inline constexpr const char* FOLDERID_SendTo = "{8983036C-27C0-404B-8F08-102D10DCFD74}";
inline constexpr const char* FOLDERID_StartMenu = "{625B53C3-AB48-4EC1-BA1F-A1EF4146FC19}";
inline constexpr const char* FOLDERID_Startup = "{B97D20BB-F46A-4C97-BA10-5E3608430854}";
inline constexpr const char* FOLDERID_System = "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}";
inline constexpr const char* FOLDERID_SystemX86 = "{D65231B0-B2F1-4857-A4CE-A8E7C6EA7D27}";
inline constexpr const char* FOLDERID_Templates = "{A63293E8-664E-48DB-A079-DF759E0509F7}";
inline constexpr const char* FOLDERID_Videos = "{18989B1D-99B5-455B-841C-AB7C74E4DDFC}";
inline constexpr const char* FOLDERID_Windows = "{F38BF404-1D43-42F2-9305-67DE0B28FC23}";

// A GUID as its 16 bytes in memory order (the first three groups little-endian).
using TGuid = std::array<std::uint8_t, 16>;

// Reads "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, hexadecimal
// digits in either case). Returns false for anything else.
[[nodiscard]] bool ParseGuidText(const std::string& text, TGuid& guid);
// Registry notation: braces, upper-case hexadecimal, 8-4-4-4-12 groups.
std::string GuidToRegistryText(const TGuid& guid);

// One row of the GUID-to-CSIDL table.
struct TKnownFolderCsidl {
    const char* FolderId;
    int Csidl;
};
// The 50 rows, in the order they are compared.
const TKnownFolderCsidl* KnownFolderCsidlRows(std::size_t& count);

// Whether the identifier has a row in the table and, when it has, its CSIDL
// number (the first equal row wins). Rows compare as whole GUIDs.
[[nodiscard]] bool KnownFolderToCsidl(const std::string& folderId, int& csidl);

// Raised for a folder without a CSIDL row on a system older than version 6.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operating system's major version as the folder lookup sees it. This
// platform always answers as a current system; tests set an older one to
// exercise the CSIDL branch. Zero or less goes back to the platform's answer.
int OperatingSystemMajorVersion();
void SetOperatingSystemMajorVersion(int majorVersion);

// The path of a known folder given by its GUID text (braced), or empty text
// when the folder has no equivalent here. On a system older than major
// version 6, a folder without a CSIDL row raises EConvertError
// "Cannot convert to CSIDL - {GUID}".
std::string GetKnownFolderPath(const std::string& folderId);

// True when unpacking into the folder could write the home folder's own files:
// it is the home folder or lies above it, by its text or once links resolve.
bool IsHomeOrAbove(const std::filesystem::path& folder, const std::filesystem::path& home);

} // namespace kestrow
