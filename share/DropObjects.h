#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// Where a drop lives in the bucket, and the only unit that builds or reads its
// keys and the small objects its page writes. Everything of a drop is under
// drop/<id>/, the id 32 lower-case hex digits of 128 random bits:
//   index.html     the page (a presigned GET renders it)
//   ticket.json    what the page may upload: a link for each object below
//   bell           the doorbell: what pages claimed, rewritten at each claim and each file done
//   b<N>           block N of the drop's pool, exactly DropBlockBytes
//   t<S>-<J>       piece J of file slot S, exactly DropGranuleBytes << J
//   f<S>           the record of file slot S, exactly DropRecordBytes, written once its bytes are all up
// Nothing of the bundles or of the shares lists, reads or deletes under it.
inline constexpr const char* DropPrefix = "drop/";

// Every upload of a page has a length fixed when its link was signed, so the
// ticket itself bounds what a drop can store: the blocks hold the limit, and
// each file's last bytes go into pieces of a granule times a power of two
// (its stream padded with zeros to a whole granule).
inline constexpr uint64_t DropGranuleBytes = 65536;
inline constexpr int DropPiecesPerFile = 5; // 64 KiB .. 1 MiB: what is left below a block
inline constexpr uint64_t DropBlockBytes = DropGranuleBytes << DropPiecesPerFile;
inline constexpr uint64_t DropRecordBytes = 1024;
inline constexpr uint64_t DropBellBytes = 64;
inline constexpr int DropFileSlots = 100;
inline constexpr uint64_t DefaultDropMaxBytes = 1000000000;
inline constexpr uint64_t LargestDropMaxBytes = 10000000000;
// The longest a drop may stay open, and so its links.
inline constexpr std::chrono::seconds LongestDropLife = std::chrono::hours(24);

std::string DropKey(const std::string& id, const std::string& leaf);
// The id a key of a drop is under, with the rest; false for another key.
bool ParseDropKey(const std::string& key, std::string& id, std::string& leaf);

std::string DropBlockLeaf(uint64_t block);
std::string DropPieceLeaf(int slot, int piece);
std::string DropRecordLeaf(int slot);
// The slot of a record's leaf ("f12"), or nothing.
std::optional<int> DropRecordSlot(const std::string& leaf);

// The objects that hold a file's stream of that length, in its order: the
// blocks from the first one, then the pieces of its slot, the largest first.
struct TDropPiece {
    std::string Leaf;
    uint64_t Length = 0;
};
std::vector<TDropPiece> DropFilePieces(uint64_t firstBlock, int slot, uint64_t streamLength);
// How many blocks a stream of that length takes.
uint64_t DropBlocksFor(uint64_t streamLength);

// The doorbell: blocks, file slots and bytes claimed so far, and a random word
// that changes at each write. Exactly DropBellBytes of JSON padded with blanks.
struct TDropBell {
    uint64_t Blocks = 0;
    uint64_t Files = 0;
    uint64_t Bytes = 0;
    std::string Word;
};
std::string DropBellText(const TDropBell& bell);
bool ParseDropBell(const std::string& text, TDropBell& bell);

// A file's record as its page wrote it. Plain: its name, size and the SHA-256
// of its objects' SHA-256s in order; sealed: its stream's sealed length and the
// salt of its key (the name and the size are inside the stream).
struct TDropFileRecord {
    int Slot = 0;
    uint64_t FirstBlock = 0;
    bool Sealed = false;
    uint64_t StreamLength = 0; // of what its objects hold before the padding
    std::string Name;          // plain only
    uint64_t Size = 0;         // plain only
    std::string Sha256Hex;     // plain only
    std::string Salt;          // sealed only: 16 bytes
};
// False, with the words, for a record that is not one (outside input).
bool ParseDropFileRecord(const std::string& text, int slot, TDropFileRecord& record, std::string& errorText);

// "10m", "1h", "1d": a drop's life. Nothing for other text.
std::optional<std::chrono::seconds> ParseDropLifetime(const std::string& text);
// "500M", "1G", "2.5G", "800MB", "1GB": decimal units, from 1 MB up to
// LargestDropMaxBytes. Nothing for other text.
std::optional<uint64_t> ParseDropSize(const std::string& text);

} // namespace kestrow
