#include "support/TransferTestSupport.h"

#include "bundle/Packing.h"
#include "common/FileDigest.h"
#include "common/ScopeGuard.h"
#include "zip/ArchiveExtractor.h"
#include "zip/EntryDecoder.h"

#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

// What the writer told as the archive grew.
struct TWriteReport {
    uint64_t Written = 0;
    uint64_t HeldFrom = 0;
    uint64_t HeldTo = 0;
};

// A one-entry archive whose local header and central directory both declare
// another uncompressed size: what a hostile archive says, consistently.
std::string WithDeclaredSize(std::string bytes, uint32_t size) {
    auto put = [&](size_t at) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + static_cast<size_t>(i)] = static_cast<char>(size >> (8 * i));
        }
    };
    put(22); // the local header's, at the start
    const size_t central = bytes.find(std::string("PK\x01\x02", 4));
    put(central + 24);
    return bytes;
}

class ArchivePaths : public ::testing::Test {
protected:
    fs::path Pack(const std::vector<std::string>& paths) {
        TFileList fileList;
        TBundleOptions options;
        options.OnWritten = [this](const fs::path&, uint64_t written, uint64_t heldFrom, uint64_t heldTo) {
            FReports.push_back({written, heldFrom, heldTo});
        };
        TArchiveDigests digests;
        const fs::path archive = BuildBundle(paths, fileList, &digests, options);
        EXPECT_EQ(digests.Md5Hex, Md5Hex(test::ReadFileBytes(archive)));
        return archive;
    }

    // unzip -t and 7-Zip pass the archive, and bsdtar and 7-Zip extract it
    // into the folders returned.
    std::vector<fs::path> TestAndExtractWithTools(const fs::path& archive) {
        std::string output;
        EXPECT_EQ(test::RunCommand("unzip -tqq " + test::ShellQuote(archive.string()) + " 2>&1", output), 0) << output;
        EXPECT_EQ(test::RunCommand("7zz t -bd " + test::ShellQuote(archive.string()) + " 2>&1", output), 0) << output;
        const fs::path bsdtarFolder = FSandbox.Root() / "bsdtar";
        const fs::path sevenZipFolder = FSandbox.Root() / "7-Zip";
        fs::create_directories(bsdtarFolder);
        EXPECT_EQ(test::RunCommand("bsdtar -xf " + test::ShellQuote(archive.string()) + " -C " +
                                       test::ShellQuote(bsdtarFolder.string()) + " 2>&1",
                                   output),
                  0)
            << output;
        EXPECT_EQ(test::RunCommand("7zz x -bd -y -o" + test::ShellQuote(sevenZipFolder.string()) + " " +
                                       test::ShellQuote(archive.string()) + " 2>&1",
                                   output),
                  0)
            << output;
        return {bsdtarFolder, sevenZipFolder};
    }

    // Python's zipfile and Go's archive/zip (which check every CRC), unzip -t,
    // 7-Zip and bsdtar all read the archive, and find each file's bytes.
    void ExpectStandardReadersAgree(const fs::path& archive, const std::map<std::string, std::string>& files) {
        for (const auto& read : {test::ReadArchiveWithPython, test::ReadArchiveWithGo}) {
            const auto entries = read(archive);
            ASSERT_EQ(entries.size(), files.size());
            for (const auto& entry : entries) {
                SCOPED_TRACE(entry.Name);
                ASSERT_TRUE(files.count(entry.Name));
                EXPECT_EQ(entry.Method, 8) << "every entry is Deflate";
                EXPECT_NE(entry.Flags & 0x800, 0);
                EXPECT_EQ(entry.System, 3);
                EXPECT_EQ(entry.Md5, Md5Hex(files.at(entry.Name)));
            }
        }
        for (const fs::path& folder : TestAndExtractWithTools(archive)) {
            for (const auto& [name, bytes] : files) {
                EXPECT_TRUE(test::ReadFileBytes(folder / name) == bytes) << folder.filename() << ": " << name;
            }
            fs::remove_all(folder);
        }
    }

    test::TSandbox FSandbox;
    fs::path FSource = FSandbox.Root() / "src";
    fs::path FTarget = FSandbox.Root() / "target";
    std::vector<TWriteReport> FReports;
};

} // namespace

// Each way a file is packed, and each way an entry is unpacked: small files
// as whole entries (libdeflate, or stored blocks when incompressible), large
// compressible files in primed pieces (zlib), a large incompressible file as
// one entry of stored blocks; on receive, entries of bounded size through
// libdeflate and larger ones through ISA-L's stream.
TEST_F(ArchivePaths, EveryPackingAndUnpackingPathRoundTripsThroughStandardReaders) {
    std::string mixed = test::RandomBytes(6 << 20, 4);
    mixed.replace(3 << 20, 1 << 20, test::WordText(1 << 20, 5)); // compressible in the middle: not stored whole
    const std::map<std::string, std::string> files{
        {"small.txt", test::WordText(3000, 1)},             // whole entry, libdeflate both ways
        {"small.bin", test::RandomBytes(20000, 2)},         // whole entry of stored blocks
        {"empty.txt", ""},                                  // whole entry of nothing
        {"middle.txt", test::WordText(3 << 20, 3)},         // whole entry of megabytes
        {"large.txt", test::WordText(9 << 20, 6)},          // zlib pieces; ISA-L on receive
        {"large.bin", test::RandomBytes((9 << 20) + 7, 7)}, // stored large entry; ISA-L on receive
        {"mixed.bin", mixed},                               // pieces, some stored; ISA-L on receive
    };
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : files) {
        test::WriteFileBytes(FSource / name, bytes);
        paths.push_back((FSource / name).string());
    }
    const fs::path archive = Pack(paths);
    TScopeGuard removeArchive([&] { fs::remove(archive); });
    ExpectStandardReadersAgree(archive, files);

    const auto entries = test::ReadArchiveWithPython(archive);
    std::map<std::string, int64_t> stored;
    for (const auto& entry : entries) {
        stored[entry.Name] = entry.CompressedSize;
    }
    EXPECT_LT(stored["large.txt"], static_cast<int64_t>(files.at("large.txt").size() / 3));
    // Stored blocks of at most 65535 bytes, 5 bytes of header each.
    const int64_t largeSize = static_cast<int64_t>(files.at("large.bin").size());
    EXPECT_EQ(stored["large.bin"], largeSize + 5 * ((largeSize + 65534) / 65535));

    std::string error;
    ASSERT_TRUE(test::ExtractAsReceived(archive, FTarget, error)) << error;
    for (const auto& [name, bytes] : files) {
        EXPECT_TRUE(test::ReadFileBytes(FTarget / name) == bytes) << name;
    }
}

// Small files go to the compressing threads in batches, cut short by a file
// too large to join one and by a large file's pieces: the entries still come
// out in order, each whole, and every reader finds each file's bytes.
TEST_F(ArchivePaths, SmallFilesPackedInBatchesRoundTripThroughStandardReaders) {
    std::map<std::string, std::string> files;
    std::vector<std::string> paths;
    auto add = [&](const std::string& name, std::string bytes) {
        test::WriteFileBytes(FSource / name, bytes);
        paths.push_back((FSource / name).string());
        files.emplace(name, std::move(bytes));
    };
    for (int i = 0; i < 150; ++i) {
        const auto seed = static_cast<unsigned>(100 + i);
        const size_t size = static_cast<size_t>(i * 53 % 9000);
        add("a" + std::to_string(1000 + i) + ".txt",
            i % 7 == 0 ? test::RandomBytes(size, seed) : test::WordText(size, seed));
        if (i == 40) {
            add("b-between.txt", test::WordText(300 << 10, 1)); // a whole entry too large to be batched
        }
        if (i == 90) {
            add("c-pieces.txt", test::WordText(5 << 20, 2)); // pieces of a large file
        }
    }
    const fs::path archive = Pack(paths);
    TScopeGuard removeArchive([&] { fs::remove(archive); });
    ExpectStandardReadersAgree(archive, files);
    const auto entries = test::ReadArchiveWithPython(archive);
    std::vector<std::string> order;
    for (const auto& entry : entries) {
        order.push_back(entry.Name);
    }
    std::vector<std::string> packed;
    for (const std::string& path : paths) {
        packed.push_back(fs::path(path).filename().string());
    }
    EXPECT_EQ(order, packed) << "the entries keep the order the files were given in";

    std::string error;
    ASSERT_TRUE(test::ExtractAsReceived(archive, FTarget, error)) << error;
    for (const auto& [name, bytes] : files) {
        EXPECT_TRUE(test::ReadFileBytes(FTarget / name) == bytes) << name;
    }
}

// The stored large entry's header is final from the start: while its data is
// written nothing is held back, so the digests and the parts follow the
// writer. A compressible large file's header stays held until its end.
TEST_F(ArchivePaths, AStoredLargeEntryHoldsNothingBackWhileItIsWritten) {
    const std::string random = test::RandomBytes(12 << 20, 8);
    test::WriteFileBytes(FSource / "video.bin", random);
    const fs::path archive = Pack({(FSource / "video.bin").string()});
    TScopeGuard removeArchive([&] { fs::remove(archive); });
    uint64_t written = 0;
    int whileWriting = 0;
    for (const TWriteReport& report : FReports) {
        EXPECT_EQ(report.HeldFrom, report.HeldTo) << "at " << report.Written;
        EXPECT_GE(report.Written, written);
        written = report.Written;
        whileWriting += report.Written > (1u << 20) && report.Written < random.size();
    }
    EXPECT_GE(whileWriting, 5) << "the file is told as it grows, not only at the end";
    ExpectStandardReadersAgree(archive, {{"video.bin", random}});

    FReports.clear();
    const std::string text = test::WordText(12 << 20, 9);
    test::WriteFileBytes(FSource / "book.txt", text);
    const fs::path second = Pack({(FSource / "book.txt").string()});
    TScopeGuard removeSecond([&] { fs::remove(second); });
    int held = 0;
    for (const TWriteReport& report : FReports) {
        held += report.HeldFrom < report.HeldTo;
    }
    EXPECT_GT(held, 0);
}

// A file that changes between the two passes of a stored large entry is
// caught: its bytes would not match the CRC already in the header.
TEST_F(ArchivePaths, ALargeFileChangedWhileStoredIsPackedAgain) {
    const fs::path video = FSource / "video.bin";
    test::WriteFileBytes(video, test::RandomBytes(10 << 20, 10));
    int changes = 0;
    TFileList fileList;
    TBundleOptions options;
    options.OnWritten = [&](const fs::path&, uint64_t written, uint64_t, uint64_t) {
        if (written > (4u << 20) && changes == 0) {
            ++changes;
            test::WriteFileBytes(video, test::RandomBytes(10 << 20, 11)); // same size, other bytes
        }
    };
    bool restarted = false;
    options.OnRestart = [&] { restarted = true; };
    const fs::path archive = BuildBundle({video.string()}, fileList, nullptr, options);
    TScopeGuard removeArchive([&] { fs::remove(archive); });
    EXPECT_TRUE(restarted);
    ExpectStandardReadersAgree(archive, {{"video.bin", test::RandomBytes(10 << 20, 11)}});
}

// Both inflaters keep every check: data longer than declared, shorter than
// declared, and bytes that fail the CRC are refused, and nothing is placed.
TEST_F(ArchivePaths, BothInflatersRefuseWrongSizesAndCrcs) {
    const uint64_t bounded = TEntryDecoder::BoundedEntryMax;
    const struct {
        const char* Name;
        uint64_t Size;
    } sizes[] = {{"libdeflate", bounded / 2}, {"ISA-L", bounded + (1 << 20)}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(size.Name);
        test::MakeArchiveWithPython(FSandbox.Root() / "zeros.zip",
                                    "[{\"name\":\"a.bin\",\"zeros\":" + std::to_string(size.Size) + "}]");
        const std::string honest = test::ReadFileBytes(FSandbox.Root() / "zeros.zip");
        const struct {
            uint64_t Declared;
            std::string Error;
        } cases[] = {{size.Size - 1, "more data than declared"}, {size.Size + 1, "damaged data"}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Declared);
            test::WriteFileBytes(FSandbox.Root() / "in.zip",
                                 WithDeclaredSize(honest, static_cast<uint32_t>(c.Declared)));
            std::string error;
            try {
                (void)test::ExtractAsReceived(FSandbox.Root() / "in.zip", FTarget, error);
                ADD_FAILURE() << "extracted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
            }
            EXPECT_TRUE(test::FilesBelow(FTarget).empty());
        }
        // One bit of the data flipped in a stored block: still Deflate, but
        // not the bytes the CRC covers.
        const std::string random = test::RandomBytes(static_cast<size_t>(size.Size), 12);
        test::WriteFileBytes(FSource / "r.bin", random);
        const fs::path archive = Pack({(FSource / "r.bin").string()});
        std::string bytes = test::ReadFileBytes(archive);
        fs::remove(archive);
        const size_t at = bytes.find(random.substr(1000, 64));
        ASSERT_NE(at, std::string::npos);
        bytes[at] = static_cast<char>(bytes[at] ^ 1);
        test::WriteFileBytes(FSandbox.Root() / "in.zip", bytes);
        std::string error;
        try {
            (void)test::ExtractAsReceived(FSandbox.Root() / "in.zip", FTarget, error);
            ADD_FAILURE() << "extracted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("CRC mismatch"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(test::FilesBelow(FTarget).empty());
    }
}

// An empty folder, chosen itself or met in a chosen folder's walk, travels as
// a directory entry ("name/", stored, no data) that every standard reader
// makes into a folder; the receiving side builds it inside the target, beside
// what the target holds, and refuses a bundle whose folder would take a file's
// place, leaving the file as it was.
TEST_F(ArchivePaths, EmptyFoldersArriveAsDirectoryEntriesAndNeverReplaceAFile) {
    test::WriteFileBytes(FSource / "Project" / "a.txt", "a content");
    fs::create_directories(FSource / "Project" / "empty");
    fs::create_directories(FSource / "Project" / "deep" / "er");
    fs::create_directories(FSource / "Lonely");
    const fs::path archive = Pack({(FSource / "Project").string(), (FSource / "Lonely").string()});
    TScopeGuard removeArchive([&] { fs::remove(archive); });

    const std::set<std::string> folders{"Project/empty/", "Project/deep/er/", "Lonely/"};
    for (const auto& read : {test::ReadArchiveWithPython, test::ReadArchiveWithGo}) {
        std::set<std::string> folderEntries;
        for (const auto& entry : read(archive)) {
            SCOPED_TRACE(entry.Name);
            if (entry.Name.back() != '/') {
                EXPECT_EQ(entry.Name, "Project/a.txt");
                EXPECT_EQ(entry.Md5, Md5Hex("a content"));
                continue;
            }
            folderEntries.insert(entry.Name);
            EXPECT_EQ(entry.Method, 0);
            EXPECT_EQ(entry.Size, 0);
            EXPECT_EQ(entry.CompressedSize, 0);
            EXPECT_EQ(entry.Mode & S_IFMT, static_cast<unsigned>(S_IFDIR));
        }
        EXPECT_EQ(folderEntries, folders);
    }
    for (const fs::path& extracted : TestAndExtractWithTools(archive)) {
        for (const std::string& folder : folders) {
            EXPECT_TRUE(fs::is_directory(extracted / folder)) << extracted.filename() << ": " << folder;
        }
        fs::remove_all(extracted);
    }

    struct TCase {
        const char* Name;
        std::map<std::string, std::string> Before; // files in the target before the receipt
        bool Accepted;
    };
    const std::vector<TCase> cases{
        {"an empty target", {}, true},
        {"a target that holds the folder's parent", {{"Project/other.txt", "mine"}}, true},
        {"a file where a nested empty folder goes", {{"Project/empty", "mine"}}, false},
        {"a file where a chosen empty folder goes", {{"Lonely", "mine"}}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(FTarget);
        fs::create_directories(FTarget);
        for (const auto& [name, bytes] : c.Before) {
            test::WriteFileBytes(FTarget / name, bytes);
        }
        std::string error;
        EXPECT_EQ(test::ExtractAsReceived(archive, FTarget, error), c.Accepted) << error;
        for (const auto& [name, bytes] : c.Before) {
            EXPECT_EQ(test::ReadFileBytes(FTarget / name), bytes) << name;
        }
        if (c.Accepted) {
            EXPECT_EQ(test::ReadFileBytes(FTarget / "Project" / "a.txt"), "a content");
            for (const std::string& folder : folders) {
                EXPECT_TRUE(fs::is_directory(FTarget / folder)) << folder;
                EXPECT_TRUE(fs::is_empty(FTarget / folder)) << folder;
            }
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_FALSE(fs::exists(FTarget / "Project" / "a.txt"));
        }
    }
}
