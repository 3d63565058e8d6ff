#pragma once

#include "zip/ArchiveExtractor.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kestrow {

// The name a received file takes beside a file of the same name when both
// are kept: "report.pdf" gives "report (2).pdf", "report (2).pdf" gives
// "report (3).pdf", "archive.tar.gz" gives "archive (2).tar.gz", ".bashrc"
// gives ".bashrc (2)". `number` is 2 or more. The name stays within the 255
// bytes a file name may have, cut at a whole UTF-8 character.
std::string KeptBothName(const std::string& leaf, int number);

// The first of KeptBothName(leaf of `path`, 2, 3, ...) beside `path` that
// `taken` says is free, as a whole path. `taken` sees whole paths; it answers
// for the files that stand there now and for the names a placing has already
// given out, so that two received files never choose the same one.
std::string FreeNameBeside(const std::string& path, const std::function<bool(const std::string&)>& taken);

// What the extraction reported, corrected for the files kept beside others
// (items.Replaced.KeptBoth): a top-level file that took a free name is named
// by it.
void NoteKeptNames(TExtractedItems& items, const std::string& targetFolder);

} // namespace kestrow
