#pragma once

#include "bundle/Placing.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

// The record of a placing under way, in the records' folder: what a killed
// run left tells the next one what to finish or to take back.

// One file or folder that a staged tree brought: its inode, and for a file
// its modification time (seconds), which the unpacking set from the archive:
// an inode freed and given to a file of the user's since is not taken for it.
struct TTreeItem {
    uint64_t Inode = 0;
    int64_t FileTime = -1; // -1: a folder
};

// How far one item of a placing has got.
enum class TPlacingStep { stWaiting, stAsideLinked, stAsideMoved, stPlaced };

struct TPlacingEntry {
    std::string Part;
    std::string Final;
    std::string Aside; // empty: nothing stood at Final
    uint64_t Device = 0;
    uint64_t Inode = 0; // 0: not known (a record of an earlier version)
    bool Tree = false;
    // A tree whose place a folder of the user's took: its files go into
    // that folder, one name at a time, never over anything.
    bool Merge = false;
    // A tree's own files and folders, on the tree's device: what a roll-back
    // may take back out of it. Empty in an earlier record.
    std::vector<TTreeItem> Contents;
    TPlacingStep Step = TPlacingStep::stWaiting; // not written: judged from the files
};

struct TPlacingRecord {
    std::filesystem::path Path; // where it is kept
    bool RollingBack = false;
    TPlacingOwner Owner;
    std::filesystem::path Root;
    int64_t Files = 0;
    int64_t Bytes = 0;
    std::vector<TPlacingEntry> Entries;
};

// Where records are kept: the records' folder first, then the one an earlier
// version used, when there is one.
std::vector<std::filesystem::path> PlacingRecordPaths();

// Writes the record durably at its path; throws the file system's error.
void WritePlacingRecord(const TPlacingRecord& record);

// Reads the record at the path (an earlier version's form too); false when
// there is none, or it cannot be read as one.
bool ReadPlacingRecord(const std::filesystem::path& path, TPlacingRecord& record);

// Removes the record and flushes its folder; throws when the step fails.
void RemovePlacingRecord(const std::filesystem::path& path);

} // namespace kestrow
