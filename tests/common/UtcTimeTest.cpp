#include "common/UtcTime.h"

#include <gtest/gtest.h>

using namespace kestrow;
using namespace std::chrono;

TEST(UtcTime, FormatsWithMillisecondsAndZ) {
    const TUtcTime t =
        TUtcTime(sys_days(year(2026) / March / 1)) + hours(9) + minutes(15) + seconds(2) + milliseconds(123);
    EXPECT_EQ(FormatIso8601Utc(t), "2026-03-01T09:15:02.123Z");
    EXPECT_EQ(FormatIso8601Utc(ZeroDateTime()), "1899-12-30T00:00:00.000Z");
}

namespace {

struct TParseCase {
    const char* Text;
    const char* Expected; // formatted back, or null for a refusal
};

// Each text parses to its expected time, or is refused with the output untouched.
void ExpectParses(bool (*parse)(const std::string&, TUtcTime&), std::initializer_list<TParseCase> cases) {
    for (const TParseCase& c : cases) {
        TUtcTime t = ZeroDateTime();
        const bool ok = parse(c.Text, t);
        if (c.Expected) {
            EXPECT_TRUE(ok) << c.Text;
            EXPECT_EQ(FormatIso8601Utc(t), c.Expected) << c.Text;
        } else {
            EXPECT_FALSE(ok) << c.Text;
            EXPECT_EQ(t, ZeroDateTime()) << c.Text;
        }
    }
}

} // namespace

TEST(UtcTime, ParsesTheFormsOfIso8601AndRefusesTheRest) {
    ExpectParses(ParseIso8601Utc, {
                                      {"2026-03-01T09:15:02.123Z", "2026-03-01T09:15:02.123Z"},
                                      {"2026-03-01T09:15:02Z", "2026-03-01T09:15:02.000Z"},
                                      {"2026-03-01T09:15Z", "2026-03-01T09:15:00.000Z"},
                                      {"2026-03-01", "2026-03-01T00:00:00.000Z"},
                                      {"2026-03-01T10:15:02.5+01:00", "2026-03-01T09:15:02.500Z"},
                                      {"2026-03-01T09:15:02.123456Z", "2026-03-01T09:15:02.123Z"},
                                      {"2026-02-30T00:00:00Z", nullptr},
                                      {"2026-03-01T25:00:00Z", nullptr},
                                      {"yesterday", nullptr},
                                      {"", nullptr},
                                      {"2026-03-01T09:15:02.123Zjunk", nullptr},
                                  });
}

TEST(UtcTime, ParsesHttpDatesAndRefusesTheRest) {
    ExpectParses(ParseHttpDate, {
                                    {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37.000Z"},
                                    {"Mon, 14 Dec 2026 23:59:59 GMT", "2026-12-14T23:59:59.000Z"},
                                    {"Sunday, 06-Nov-94 08:49:37 GMT", nullptr},
                                    {"Sun Nov  6 08:49:37 1994", nullptr},
                                    {"Sun, 31 Nov 1994 08:49:37 GMT", nullptr},
                                    {"Sun, 06 Nov 1994 08:49:37 UTC", nullptr},
                                    {"120", nullptr},
                                    {"", nullptr},
                                });
}
