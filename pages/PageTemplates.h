#pragma once

#include <string>

namespace kestrow {

// The pages as they go into the bucket: each template (pages/templates) with
// its style and scripts inline, and its texts in English and French from the
// translation table, which the page chooses from by the browser's language.
// A page asks for nothing from any other host and runs nothing it fetches.

// The drop's page: the same for every drop; what it may upload comes from the
// ticket whose link its address's fragment carries.
std::string DropPageHtml();

} // namespace kestrow
