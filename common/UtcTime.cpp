#include "common/UtcTime.h"

#include <cstdio>
#include <ctime>

namespace kestrow {

using namespace std::chrono;

TUtcTime UtcNow() {
    return time_point_cast<milliseconds>(system_clock::now());
}

TUtcTime ZeroDateTime() {
    return TUtcTime(sys_days(year(1899) / December / 30));
}

std::string FormatIso8601Utc(TUtcTime time) {
    const sys_days day = floor<days>(time);
    const year_month_day ymd(day);
    const hh_mm_ss<milliseconds> tod(time - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
    return text;
}

namespace {

bool Digits(const std::string& s, size_t& pos, size_t count, int& value) {
    if (pos + count > s.size()) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool Expect(const std::string& s, size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

} // namespace

bool ParseIso8601Utc(const std::string& s, TUtcTime& out) {
    size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    if (!Digits(s, pos, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, mo) || !Expect(s, pos, '-') ||
        !Digits(s, pos, 2, d)) {
        return false;
    }
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!ymd.ok()) {
        return false;
    }
    minutes offset{0};
    if (pos < s.size()) {
        if (!Expect(s, pos, 'T') && !Expect(s, pos, 't') && !Expect(s, pos, ' ')) {
            return false;
        }
        if (!Digits(s, pos, 2, h) || !Expect(s, pos, ':') || !Digits(s, pos, 2, mi)) {
            return false;
        }
        if (Expect(s, pos, ':')) {
            if (!Digits(s, pos, 2, sec)) {
                return false;
            }
            if (Expect(s, pos, '.') || Expect(s, pos, ',')) {
                int scale = 100;
                size_t start = pos;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                    ms += (s[pos] - '0') * scale;
                    scale /= 10;
                    ++pos;
                }
                if (pos == start) {
                    return false;
                }
            }
        }
        if (h > 24 || mi > 59 || sec > 59 || (h == 24 && (mi || sec || ms))) {
            return false;
        }
        if (pos < s.size()) {
            if (Expect(s, pos, 'Z') || Expect(s, pos, 'z')) {
                // UTC
            } else if (s[pos] == '+' || s[pos] == '-') {
                const int sign = s[pos] == '-' ? -1 : 1;
                ++pos;
                int oh = 0, om = 0;
                if (!Digits(s, pos, 2, oh)) {
                    return false;
                }
                Expect(s, pos, ':');
                if (pos < s.size() && !Digits(s, pos, 2, om)) {
                    return false;
                }
                offset = minutes(sign * (oh * 60 + om));
            } else {
                return false;
            }
        }
        if (pos != s.size()) {
            return false;
        }
    }
    out = TUtcTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + milliseconds(ms) - offset;
    return true;
}

bool ParseHttpDate(const std::string& s, TUtcTime& out) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Sun, 06 Nov 1994 08:49:37 GMT": the day's name, then fixed fields.
    const size_t comma = s.find(", ");
    if (comma != 3 || s.size() != 29) {
        return false;
    }
    size_t pos = 5;
    int d = 0, y = 0, h = 0, mi = 0, sec = 0;
    if (!Digits(s, pos, 2, d) || !Expect(s, pos, ' ')) {
        return false;
    }
    unsigned mo = 0;
    for (unsigned i = 0; i < 12; ++i) {
        if (s.compare(pos, 3, months[i]) == 0) {
            mo = i + 1;
        }
    }
    pos += 3;
    if (mo == 0 || !Expect(s, pos, ' ') || !Digits(s, pos, 4, y) || !Expect(s, pos, ' ') || !Digits(s, pos, 2, h) ||
        !Expect(s, pos, ':') || !Digits(s, pos, 2, mi) || !Expect(s, pos, ':') || !Digits(s, pos, 2, sec) ||
        s.compare(pos, std::string::npos, " GMT") != 0) {
        return false;
    }
    const year_month_day ymd{year(y), month(mo), day(static_cast<unsigned>(d))};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) {
        return false;
    }
    out = TUtcTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec);
    return true;
}

namespace {

std::tm LocalTime(TUtcTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

} // namespace

std::string LocalClockText(TUtcTime time, TUtcTime now) {
    const std::tm local = LocalTime(time);
    const std::tm today = LocalTime(now);
    char text[80];
    if (local.tm_year == today.tm_year && local.tm_yday == today.tm_yday) {
        std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min);
    }
    return text;
}

} // namespace kestrow
