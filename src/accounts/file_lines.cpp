#include "file_lines.h"

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace postwick::accounts {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Cuts a stream of chunks into lines; a CR LF may be split between two chunks.
class LineSplitter {
  public:
    explicit LineSplitter(const std::function<bool(std::string_view)>& onLine) : onLine_(onLine) {}

    // False once onLine has asked to stop.
    bool feed(std::string_view chunk) {
        if (skipLf_ && !chunk.empty()) {
            if (chunk.front() == '\n') chunk.remove_prefix(1);
            skipLf_ = false;
        }
        while (!chunk.empty()) {
            const auto end = chunk.find_first_of("\r\n");
            if (end == std::string_view::npos) {
                pending_.append(chunk);
                return true;
            }
            if (!emit(chunk.substr(0, end))) return false;
            if (chunk[end] == '\r') {
                if (end + 1 == chunk.size()) {
                    skipLf_ = true;
                    return true;
                }
                if (chunk[end + 1] == '\n') chunk.remove_prefix(1);
            }
            chunk.remove_prefix(end + 1);
        }
        return true;
    }

    void finish() {
        if (!pending_.empty()) emit({});
    }

  private:
    bool emit(std::string_view tail) {
        bool stop;
        if (pending_.empty()) {
            stop = onLine_(tail);
        } else {
            pending_.append(tail);
            stop = onLine_(pending_);
            pending_.clear();
        }
        return !stop;
    }

    const std::function<bool(std::string_view)>& onLine_;
    std::string pending_;  // start of a line that goes on in the next chunk
    bool skipLf_ = false;  // the last chunk ended with CR
};

}  // namespace

bool forEachLine(const std::filesystem::path& file,
                 const std::function<bool(std::string_view line)>& onLine) {
    try {
        // Checked before opening: opening a FIFO would wait for a writer, and a directory
        // opens on some systems only to fail at the first read.
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error)) return false;
        const std::unique_ptr<std::FILE, FileCloser> stream(std::fopen(file.c_str(), "rb"));
        if (!stream) return false;

        LineSplitter splitter(onLine);
        std::vector<char> buffer(lineReadChunk);
        bool first = true;
        for (;;) {
            const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), stream.get());
            std::string_view chunk(buffer.data(), got);
            if (first && chunk.starts_with(byteOrderMark)) chunk.remove_prefix(3);
            first = false;
            if (!splitter.feed(chunk)) return true;
            if (got < buffer.size()) break;
        }
        if (std::ferror(stream.get())) return false;
        splitter.finish();
        return true;
    } catch (...) {
        // Out of memory for a line: as good as unreadable.
        return false;
    }
}

}  // namespace postwick::accounts
