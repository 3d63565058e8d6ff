#pragma once

#include <cstdint>
#include <string>

namespace kestrow {

// The pages as they go into the bucket: each template (pages/templates) with
// its style and scripts inline, and its texts in English and French from the
// translation table, which the page chooses from by the browser's language.
// A page asks for nothing from any other host and runs nothing it fetches.

// The drop's page: the same for every drop; what it may upload comes from the
// ticket whose link its address's fragment carries.
std::string DropPageHtml();

// A sealed link's page, with what it needs to fetch its file (the JSON that
// SealedShareData makes); the key is in its address's fragment alone.
std::string SealedSharePageHtml(const std::string& shareJson);

// The most a sealed link's page holds in memory where the browser cannot
// write a file as it comes (a phone's): what the share window states.
inline constexpr uint64_t SealedPageMemoryLimit = 300000000;

// {"v":1,"data":QUERY,"size":N,"expires":UNIX,"memoryLimit":M}: the query of
// the sealed object's link (its signature included), its sealed length and
// the link's end.
std::string SealedShareData(const std::string& dataQuery, uint64_t sealedSize, int64_t expires);

} // namespace kestrow
