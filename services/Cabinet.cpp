/*
 * Expands a cabinet with libarchive into a destination folder and stops at the first entry it
 * cannot accept. ExpandCabinet reads the headers in order, turns each name's backslashes into
 * slashes, rejects links and unsafe names, creates directories, and passes each regular file to
 * WriteEntry. WriteEntry streams that entry's data blocks into a newly created file. When the
 * result is false, entries written before the failure stay in the destination.
 */
#include "services/Cabinet.h"

#include "common/FileBytes.h"
#include "common/FileNames.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace kestrow {

namespace {

// Lets unique_ptr free the reader on every return path.
struct TArchiveReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

bool WriteEntry(archive* a, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
        return false;
    }
    // Whatever was there is removed first; O_EXCL then fails if anything reappears, and O_NOFOLLOW
    // refuses a symbolic link at the target.
    std::filesystem::remove(target, ec);
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int64_t written = 0;
    for (;;) {
        const int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r != ARCHIVE_OK) {
            ok = false;
            break;
        }
        // Cabinets have no holes; a block elsewhere than at the end is refused.
        if (offset != written) {
            ok = false;
            break;
        }
        if (WriteAllBytes(fd, static_cast<const char*>(block), size) != 0) {
            ok = false;
            break;
        }
        // `written` is the offset the next block must start at: blocks of 65536 bytes at offsets 0
        // and 65536 pass, while a block at 131072 after only 65536 bytes is refused.
        written += static_cast<int64_t>(size);
    }
    if (::close(fd) != 0) {
        ok = false;
    }
    // A failed entry leaves no partial file behind.
    if (!ok) {
        std::filesystem::remove(target, ec);
    }
    return ok;
}

} // namespace

bool ExpandCabinet(const std::filesystem::path& ACabinet, const std::filesystem::path& ADestination) {
    std::error_code ec;
    std::filesystem::create_directories(ADestination, ec);
    if (ec) {
        return false;
    }
    std::unique_ptr<archive, TArchiveReadDeleter> reader(archive_read_new());
    if (!reader) {
        return false;
    }
    archive* a = reader.get();
    archive_read_support_format_cab(a);
    // The cabinet is read in 64 KiB blocks.
    if (archive_read_open_filename(a, ACabinet.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return false;
    }
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        const char* name = archive_entry_pathname_utf8(entry);
        if (!name) {
            name = archive_entry_pathname(entry);
        }
        // A cabinet separates folders with "\\"; the name is then held to the
        // rule of every archive entry.
        std::string relative = name ? name : "";
        std::replace(relative.begin(), relative.end(), '\\', '/');
        if (!IsSafeEntryName(relative) || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
            return false;
        }
        const std::filesystem::path target = ADestination / relative;
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            std::filesystem::create_directories(target, ec);
            if (ec) {
                return false;
            }
            continue;
        }
        // Any other entry type, such as a device or a fifo, ends the expansion with false.
        if (type != AE_IFREG || !WriteEntry(a, target)) {
            return false;
        }
    }
    // Only a clean end of headers counts as success; a warning or an error stops the loop and
    // returns false.
    return r == ARCHIVE_EOF;
}

} // namespace kestrow
