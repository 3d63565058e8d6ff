/*
 * Tests how the pairing code names this computer and its user from environment variables, and how
 * a computer name becomes a key name. It also writes the device registry as JSON text, reads it
 * back, and looks a computer up in a device list. The name tests change variables through TSandbox
 * and compare the results with what the system itself reports. The key-name cases run as one
 * parameterized table. Registry reading is checked with well-formed, damaged, oddly typed and
 * duplicated input: damage to the whole text reads as an empty list, while an array element that
 * is not an object throws.
 */
#include "pairing/DevicePairing.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <ostream>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>

namespace kestrow {
namespace {

using test::TSandbox;

// Turns ISO 8601 UTC text into a time value, so expected entries read like the JSON they are
// matched against.
const auto At = test::UtcAt;

// --- Names from the environment -------------------------------------------

TEST(DevicePairing, ThisComputerName_PrefersComputerNameVariable) {
    TSandbox sandbox;
    sandbox.SetEnv("COMPUTERNAME", "PC-Anna");
    EXPECT_EQ(ThisComputerName(), "PC-Anna");
}

TEST(DevicePairing, ThisComputerName_FallsBackToHostNameWhenVariableIsEmptyOrUnset) {
    // The buffer is zero-filled and read with one byte held back, so the name stays NUL-terminated
    // even if gethostname cuts it.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // An empty host name could not be told apart from a failed fallback, so the test stops here in
    // that case.
    ASSERT_NE(host[0], '\0');
    TSandbox sandbox;
    // An empty variable counts as unset: both cases fall back to the host name.
    sandbox.SetEnv("COMPUTERNAME", "");
    EXPECT_EQ(ThisComputerName(), host);
    sandbox.SetEnv("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(ThisComputerName(), host);
}

TEST(DevicePairing, ThisUserName_TakesUserNameThenUserThenLogin) {
    // The last fallback is the login name that the password database gives for the real user id.
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    TSandbox sandbox;
    sandbox.SetEnv("USERNAME", "anna");
    sandbox.SetEnv("USER", "bob");
    EXPECT_EQ(ThisUserName(), "anna");
    sandbox.SetEnv("USERNAME", "");
    EXPECT_EQ(ThisUserName(), "bob");
    sandbox.SetEnv("USERNAME", std::nullopt);
    EXPECT_EQ(ThisUserName(), "bob");
    sandbox.SetEnv("USER", "");
    // With USERNAME unset and USER empty, only the password entry is left.
    EXPECT_EQ(ThisUserName(), pw->pw_name);
}

TEST(DevicePairing, ThisComputerKeyName_IsTheSafeFormOfTheVariable) {
    TSandbox sandbox;
    sandbox.SetEnv("COMPUTERNAME", "B\xC3\xBCro.PC 2");
    // The two-byte UTF-8 character, the dot and the space each become one underscore.
    EXPECT_EQ(ThisComputerKeyName(), "B_ro_PC_2");
    EXPECT_EQ(ThisComputerName(), "B\xC3\xBCro.PC 2"); // the name itself is not made safe
}

// --- Key names -------------------------------------------------------------

struct TKeyNameCase {
    const char* Name;
    size_t Length; // the name may hold a NUL byte
    const char* Expected;
};

// gtest prints this when a parameter fails. It shows the expected result rather than the raw Name
// bytes, which may include NUL.
void PrintTo(const TKeyNameCase& c, std::ostream* os) {
    *os << "to " << c.Expected;
}

class SanitizeKeyNameTable : public ::testing::TestWithParam<TKeyNameCase> {};

TEST_P(SanitizeKeyNameTable, ReplacesEveryOtherUtf16UnitByOneUnderscore) {
    // Name is rebuilt together with its length, so an embedded NUL reaches SanitizeKeyName instead
    // of ending the string.
    EXPECT_EQ(SanitizeKeyName(std::string(GetParam().Name, GetParam().Length)), GetParam().Expected);
}

// sizeof on a string literal counts every byte, embedded NULs and the final terminator included,
// so minus 1 gives the bytes written: 8 for "nul\0byte".
#define KEY_CASE(name, expected)                                                                                       \
    TKeyNameCase {                                                                                                     \
        name, sizeof(name) - 1, expected                                                                               \
    }

// ASCII letters, digits, '-' and '_' are kept, and an empty name becomes "unknown". Anything else
// turns into one underscore per UTF-16 unit: a parenthesis gives one, a four-byte character gives
// two, and each byte of a sequence that is not valid UTF-8 gives one. The literal is split before
// "b" so that \x80 does not take the b as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    KeyNames, SanitizeKeyNameTable,
    ::testing::Values(KEY_CASE("", "unknown"), KEY_CASE("PC-Anna_01", "PC-Anna_01"), KEY_CASE("AZaz09-_", "AZaz09-_"),
                      KEY_CASE("pc.anna", "pc_anna"), KEY_CASE("my pc (2)", "my_pc__2_"),
                      KEY_CASE("(unknown computer)", "_unknown_computer_"), KEY_CASE("a/b\\c:d~e", "a_b_c_d_e"),
                      KEY_CASE("tab\there", "tab_here"), KEY_CASE("nul\0byte", "nul_byte"), KEY_CASE("\x7f", "_"),
                      // two-byte and three-byte UTF-8 characters: one unit each
                      KEY_CASE("B\xC3\xBCro", "B_ro"), KEY_CASE("\xC3\x89t\xC3\xA9", "_t_"),
                      KEY_CASE("\xE6\x97\xA5\xE6\x9C\xAC-pc", "__-pc"), KEY_CASE("\xE2\x82\xAC", "_"),
                      // beyond U+FFFF: a surrogate pair, two units
                      KEY_CASE("a\xF0\x9F\x98\x80"
                               "b",
                               "a__b"),
                      KEY_CASE("\xF0\x90\x80\x80", "__"),
                      // bytes that are not UTF-8 count one unit each
                      KEY_CASE("x\xFFy", "x_y"), KEY_CASE("\xC3", "_"), KEY_CASE("\xE2\x82", "__"),
                      KEY_CASE("\xED\xA0\x80", "___")));

// --- Reading and writing the registry text --------------------------------

TEST(DevicePairing, DevicesToJson_WritesCompactAsciiInMemberOrder) {
    const TDeviceList devices = {
        {"PC-ANNA", "anna", At("2026-03-01T17:05:09.042Z")},
        {"Bureau", "Zo\xC3\xAB", ZeroDateTime()},
    };
    EXPECT_EQ(DevicesToJson(devices),
              R"([{"ComputerName":"PC-ANNA","UserName":"anna","RegisteredAt":"2026-03-01T17:05:09.042Z"},)"
              R"({"ComputerName":"Bureau","UserName":"Zo\u00EB","RegisteredAt":"1899-12-30T00:00:00.000Z"}])");
}

TEST(DevicePairing, DevicesToJson_EscapesLikeTheWireFormatAndReadsBackUnchanged) {
    const std::string user = std::string("Ren\xC3\xA9\"q\"\\/\x7f\t\n\x01\x1f\b\f\r") + "\xF0\x9F\x98\x80" +
                             "\xE2\x82\xAC" + std::string(1, '\0') + "end";
    const TDeviceList devices = {{"PC", user, At("2026-12-31T23:59:59.999Z")}};
    const std::string json = DevicesToJson(devices);
    EXPECT_EQ(json, "[{\"ComputerName\":\"PC\",\"UserName\":\"Ren\\u00E9\\\"q\\\"\\\\/\x7f\\t\\n\\u0001\\u001F"
                    "\\b\\f\\r\\uD83D\\uDE00\\u20AC\\u0000end\",\"RegisteredAt\":\"2026-12-31T23:59:59.999Z\"}]");
    // Reading the text back gives the same list, NUL included.
    EXPECT_EQ(DevicesFromJson(json), devices);
}

TEST(DevicePairing, DevicesFromJson_ReadsEntriesInOrder) {
    // Whitespace before and after the array is allowed, members may come in any order, and unknown
    // members such as "x" are ignored.
    const TDeviceList devices = DevicesFromJson(
        " \r\n[{\"ComputerName\":\"A\",\"UserName\":\"a\",\"RegisteredAt\":\"2026-03-01T09:15:02.123Z\"},"
        "{\"RegisteredAt\":\"2026-03-02T10:00:00.000Z\",\"UserName\":\"b\",\"ComputerName\":\"B\",\"x\":1}]\t");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0], (TDeviceInfo{"A", "a", At("2026-03-01T09:15:02.123Z")}));
    EXPECT_EQ(devices[1], (TDeviceInfo{"B", "b", At("2026-03-02T10:00:00.000Z")}));
}

struct TEmptyRegistryCase {
    const char* Name;
    std::string Text;
};

void PrintTo(const TEmptyRegistryCase& c, std::ostream* os) {
    *os << c.Name;
}

class DevicesFromJsonEmpty : public ::testing::TestWithParam<TEmptyRegistryCase> {};

TEST_P(DevicesFromJsonEmpty, ReadsAsTheEmptyRegistry) {
    // Each text below reads as an empty list rather than throwing.
    EXPECT_TRUE(DevicesFromJson(GetParam().Text).empty());
}

// Each case is a whole text that is not one usable array: a top-level object, string or null, a
// cut or trailing text, two arrays in a row, lone surrogate escapes, a byte that is not UTF-8, and
// 200000 nested open brackets. The name lambda titles each case by its Name, so those must be
// valid test-name identifiers.
INSTANTIATE_TEST_SUITE_P(
    Registry, DevicesFromJsonEmpty,
    ::testing::Values(TEmptyRegistryCase{"Empty", ""}, TEmptyRegistryCase{"Blank", " \t\r\n"},
                      TEmptyRegistryCase{"ControlCharacters", std::string("\x01\x1f \0", 4)},
                      TEmptyRegistryCase{"EmptyArray", "[]"},
                      TEmptyRegistryCase{"Object", R"({"ComputerName":"A","UserName":"a"})"},
                      TEmptyRegistryCase{"String", R"("[{}]")"}, TEmptyRegistryCase{"Null", "null"},
                      TEmptyRegistryCase{"Truncated", R"([{"ComputerName":"A")"},
                      TEmptyRegistryCase{"TrailingText", R"([{"ComputerName":"A"}] x)"},
                      TEmptyRegistryCase{"TwoValues", "[][]"},
                      TEmptyRegistryCase{"LoneSurrogateEscape", R"([{"ComputerName":"\uD800"}])"},
                      // RapidJSON lets a lone low surrogate through; the
                      // registry could then not be written back.
                      TEmptyRegistryCase{"LoneLowSurrogateEscape", R"([{"ComputerName":"A","UserName":"\uDE00"}])"},
                      TEmptyRegistryCase{"NotUtf8", "[{\"ComputerName\":\"\xFF\"}]"},
                      TEmptyRegistryCase{"DeepNesting", std::string(200000, '[')}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.Name); });

TEST(DevicePairing, DevicesFromJson_MissingNullOrOtherMembersGiveEmptyTextAndZeroTime) {
    // Every entry is kept, even when nothing in it is usable. A missing member, null, a number or
    // array in place of text, a name in other letter case, text that is not a time, or a day that
    // does not exist each give empty text or the zero time.
    const TDeviceList devices =
        DevicesFromJson(R"([{},)"
                        R"({"ComputerName":null,"UserName":null,"RegisteredAt":null},)"
                        R"({"ComputerName":5,"UserName":["u"],"RegisteredAt":20260301},)"
                        R"({"computername":"lower","USERNAME":"upper","registeredAt":"2026-03-01T09:15:02.123Z"},)"
                        R"({"ComputerName":"A","UserName":"a","RegisteredAt":"yesterday"},)"
                        R"({"ComputerName":"B","UserName":"b","RegisteredAt":"2026-02-30T00:00:00.000Z"}])");
    const TDeviceList expected = {
        {"", "", ZeroDateTime()}, {"", "", ZeroDateTime()},   {"", "", ZeroDateTime()},
        {"", "", ZeroDateTime()}, {"A", "a", ZeroDateTime()}, {"B", "b", ZeroDateTime()},
    };
    EXPECT_EQ(devices, expected);
}

// Only the first value of a repeated member counts, for text and time alike.
TEST(DevicePairing, DevicesFromJson_FirstOfDuplicateMembersWins) {
    const TDeviceList devices =
        DevicesFromJson(R"([{"ComputerName":"first","ComputerName":"second","UserName":"u1","UserName":"u2",)"
                        R"("RegisteredAt":"2026-03-01T00:00:00.000Z","RegisteredAt":"2027-01-01T00:00:00.000Z"}])");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0], (TDeviceInfo{"first", "u1", At("2026-03-01T00:00:00.000Z")}));
}

TEST(DevicePairing, DevicesFromJson_ElementThatIsNotAnObjectThrows) {
    // Damage to the whole text reads as empty, but an element that is not an object makes the read
    // throw.
    for (const char* text : {R"([{"ComputerName":"A"},"B"])", "[1]", "[null]", "[[]]"}) {
        EXPECT_THROW((void)DevicesFromJson(text), std::runtime_error) << text;
    }
}

// --- Looking a computer up -------------------------------------------------

TEST(DevicePairing, IndexOfDevice_FoldsAsciiLettersOnlyAndNeedsBothNames) {
    // Entries 0 and 1 share a computer name in other letter case and differ by user. Entry 2 mixes
    // ASCII letters with multibyte characters.
    const TDeviceList devices = {
        {"pc-anna", "anna", ZeroDateTime()},
        {"PC-ANNA", "bob", ZeroDateTime()},
        {"\xC3\xA9t\xC3\xA9", "zo\xC3\xAB", ZeroDateTime()},
    };
    EXPECT_EQ(IndexOfDevice(devices, "PC-ANNA", "ANNA"), 0);
    // Both names have to match: "Pc-Anna" also fits entry 0 by computer, but only entry 1 has the
    // user bob.
    EXPECT_EQ(IndexOfDevice(devices, "Pc-Anna", "Bob"), 1);
    // Only the ASCII letters differ in case, so this matches; the multibyte characters are
    // compared byte for byte.
    EXPECT_EQ(IndexOfDevice(devices, "\xC3\xA9T\xC3\xA9", "ZO\xC3\xAB"), 2);
    // An accented capital is not its small letter.
    EXPECT_EQ(IndexOfDevice(devices, "\xC3\x89t\xC3\xA9", "zo\xC3\xAB"), -1);
    EXPECT_EQ(IndexOfDevice(devices, "pc-anna", "carl"), -1);
    EXPECT_EQ(IndexOfDevice(devices, "pc-ann", "anna"), -1);
    EXPECT_EQ(IndexOfDevice(devices, "pc_anna", "anna"), -1); // compared before making safe
    // An empty list finds nothing.
    EXPECT_EQ(IndexOfDevice({}, "pc-anna", "anna"), -1);
}

} // namespace
} // namespace kestrow
