#pragma once

#include "common/UtcTime.h"
#include "zip/ArchiveExtractor.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kestrow {

// A text sent from one computer to the other travels as an ordinary file of
// the bundle: one UTF-8 .txt file whose name says what it holds, "Note
// 2026-12-13 18.31.txt" (a single link: "Link 2026-12-13 18.31.txt"), so that
// any receiver places it as a file. A Kestrow receiver recognises such a
// bundle and shows the text itself.

// The most of a note that a receiver shows and copies; a larger text arrives
// as a file like any other.
inline constexpr size_t MaxShownNoteBytes = 64 * 1024;

// The link when the text is one http or https address and nothing else
// (blanks around it aside); nothing otherwise.
std::optional<std::string> SingleLinkOf(const std::string& text);

// The file name of a note sent at that moment, in local time, in the current
// language ("Note ...", "Link ..." / "Lien ...").
std::string NoteFileName(const std::string& text, TUtcTime at);

// True for a name NoteFileName gives, in either language, also once a
// receiver kept it beside another ("Note 2026-12-13 18.31 (2).txt").
bool IsNoteFileName(const std::string& name);

// Writes the note into a folder of its own below `folder` and returns its
// path; the caller removes that folder (the path's parent) once sent.
std::filesystem::path WriteNoteFile(const std::filesystem::path& folder, const std::string& text, TUtcTime at);

// The text of a receipt that is a note: one file, at the top of the target
// folder, named as a note, of valid UTF-8 and MaxShownNoteBytes at most.
std::optional<std::string> ReceivedNote(const std::string& targetFolder, const TExtractedItems& items);

} // namespace kestrow
