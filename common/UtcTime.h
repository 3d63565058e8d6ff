#pragma once

#include <chrono>
#include <string>

namespace kestrow {

// A UTC instant with millisecond resolution, as every time in the bucket is.
using TUtcTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The current UTC time, to the millisecond.
TUtcTime UtcNow();

// 30 December 1899 00:00:00.000 UTC, which stands for a missing time.
TUtcTime ZeroDateTime();

// "YYYY-MM-DDTHH:MM:SS.mmmZ", every field zero-padded.
std::string FormatIso8601Utc(TUtcTime time);

// Reads an ISO 8601 date-time: a date, optionally "T" and a time with
// optional seconds and fraction, and "Z" or a "+HH:MM" offset (none means
// UTC). Returns false for anything else, leaving the output unchanged.
bool ParseIso8601Utc(const std::string& text, TUtcTime& out);

// Reads an HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT"
// (Date, Last-Modified, Retry-After). Returns false for anything else,
// leaving the output unchanged.
bool ParseHttpDate(const std::string& text, TUtcTime& out);

// A moment on the user's clock: "14:02" on the day of `now`, else
// "2026-03-01 14:02".
std::string LocalClockText(TUtcTime time, TUtcTime now);

} // namespace kestrow
