// Reads a text file whole and cuts it into lines, whichever editor wrote it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "file_stamp.h"

namespace postwick::accounts {

// Bytes asked of the file per read.
inline constexpr std::size_t lineReadChunk = 64 * 1024;

enum class FileState {
    read,
    missing,           // no such file, or a directory on the way is missing
    notRegular,        // a directory, a FIFO, a device
    unreadable,        // no permission, a symlink loop, a read that failed
    shortOfResources,  // out of descriptors or memory: worth another try later
};

// The state that a failed open(), stat() or read() with this errno leaves.
FileState stateOfError(int error);

struct FileText {
    FileState state = FileState::missing;
    int error = 0;    // errno behind a state other than `read`
    FileStamp stamp;  // of what was opened; of the path's stat() when nothing was
    std::string text;
};

// Opens without waiting (a FIFO would wait for a writer for ever) and then looks at what
// it opened, so a path that changes in between cannot make it wait either. Never throws.
FileText readFileText(const std::filesystem::path& file);

// Calls onLine with each line of text, without its line end, in order, until onLine
// returns true. LF, CR LF and a lone CR each end a line; a last line without a line end
// counts; a UTF-8 byte-order mark at the start is not part of the first line.
void forEachLineOf(std::string_view text, const std::function<bool(std::string_view line)>& onLine);

// The same over a file. False when the file is not there, is not a regular file, or
// cannot be opened or read to the end; never throws.
bool forEachLine(const std::filesystem::path& file,
                 const std::function<bool(std::string_view line)>& onLine);

}  // namespace postwick::accounts
