#include "file_lines.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/file_read.h"

namespace postwick::accounts {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) platform::closeFile(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

FileText failed(int error, FileStamp stamp) {
    FileText result;
    result.state = stateOfError(error);
    result.error = error;
    result.stamp = stamp;
    return result;
}

}  // namespace

FileState stateOfError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return FileState::missing;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            return FileState::shortOfResources;
        default:
            return FileState::unreadable;
    }
}

FileText readFileText(const std::filesystem::path& file) {
    const Descriptor fd(platform::openForReading(file));
    if (fd.get() < 0) {
        const int error = errno;
        return failed(error, stampOf(file));
    }
    const auto opened = platform::stampOfOpen(fd.get());
    if (opened.error != 0) return failed(opened.error, stampOf(file));
    FileText result;
    result.stamp = opened;
    if (!isRegularFile(opened)) {
        result.state = FileState::notRegular;
        return result;
    }
    try {
        // Read to the end, not to the size: the file may grow while it is read.
        result.text.resize(std::size_t(opened.size) + 1);
        std::size_t got = 0;
        for (;;) {
            if (got == result.text.size()) result.text.resize(result.text.size() + lineReadChunk);
            const long n =
                platform::readSome(fd.get(), result.text.data() + got, result.text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return failed(errno, result.stamp);
            if (n == 0) break;
            got += std::size_t(n);
        }
        result.text.resize(got);
    } catch (const std::bad_alloc&) {
        return failed(ENOMEM, result.stamp);
    }
    result.state = FileState::read;
    return result;
}

namespace {

// Where the first CR or LF is, or npos. Two memchr() rather than find_first_of(), which
// calls memchr() for every byte; the CR is looked for only up to the LF, so that a file
// of LF lines is not searched to its end for a CR at every line.
std::size_t lineEnd(std::string_view text) {
    const auto* lf = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
    const std::size_t upTo = lf ? std::size_t(lf - text.data()) : text.size();
    const auto* cr = static_cast<const char*>(std::memchr(text.data(), '\r', upTo));
    if (cr) return std::size_t(cr - text.data());
    return lf ? upTo : std::string_view::npos;
}

}  // namespace

void forEachLineOf(std::string_view text, const std::function<bool(std::string_view)>& onLine) {
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    while (!text.empty()) {
        const auto end = lineEnd(text);
        if (end == std::string_view::npos) {
            onLine(text);
            return;
        }
        if (onLine(text.substr(0, end))) return;
        const bool crLf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
        text.remove_prefix(end + (crLf ? 2 : 1));
    }
}

bool forEachLine(const std::filesystem::path& file,
                 const std::function<bool(std::string_view line)>& onLine) {
    const auto read = readFileText(file);
    if (read.state != FileState::read) return false;
    forEachLineOf(read.text, onLine);
    return true;
}

}  // namespace postwick::accounts
