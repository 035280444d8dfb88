#include "smtp_client_stream.h"

#include <algorithm>
#include <cstring>

namespace postwick::relay {

void SmtpClientStream::feed(std::string_view bytes) {
    if (overlong_) return;
    if (stopped_ || processing_) {
        held_.add(bytes);
        return;
    }
    process(bytes);
}

void SmtpClientStream::resume() {
    stopped_ = false;
    // Inside process() the loop there goes on by itself.
    if (processing_ || overlong_) return;
    const std::string kept = held_.take();
    if (!kept.empty()) process(kept);
}

void SmtpClientStream::startDataText() {
    mode_ = Mode::dataText;
    scan_ = 2;  // DATA ended a line
}

void SmtpClientStream::startChunk(std::uint64_t size) {
    if (size == 0) {
        sink_.contentEnd(false);
        return;
    }
    mode_ = Mode::chunk;
    chunkLeft_ = size;
}

bool SmtpClientStream::idle() const {
    return !stopped_ && !overlong_ && mode_ == Mode::commands && line_.empty() && held_.empty();
}

void SmtpClientStream::process(std::string_view bytes) {
    processing_ = true;
    while (!bytes.empty() && !overlong_) {
        if (stopped_) {
            held_.add(bytes);
            break;
        }
        switch (mode_) {
            case Mode::dataText: {
                const auto end = dataTextEnd(bytes);
                if (end == std::string_view::npos) {
                    sink_.content(bytes);
                    bytes = {};
                    break;
                }
                sink_.content(bytes.substr(0, end));
                bytes.remove_prefix(end);
                mode_ = Mode::commands;
                sink_.contentEnd(true);
                break;
            }
            case Mode::chunk: {
                const auto size =
                    static_cast<std::size_t>(std::min<std::uint64_t>(chunkLeft_, bytes.size()));
                sink_.content(bytes.substr(0, size));
                bytes.remove_prefix(size);
                chunkLeft_ -= size;
                if (chunkLeft_ == 0) {
                    mode_ = Mode::commands;
                    sink_.contentEnd(false);
                }
                break;
            }
            case Mode::commands: {
                const auto end = bytes.find('\n');
                const auto taken = end == std::string_view::npos ? bytes.size() : end + 1;
                line_.append(bytes.substr(0, taken));
                bytes.remove_prefix(taken);
                if (line_.size() > maxLine_) {
                    overlong_ = true;
                    sink_.overlongLine();
                    break;
                }
                if (end == std::string_view::npos) break;
                std::string line;
                line.swap(line_);
                sink_.command(line);
                break;
            }
        }
    }
    processing_ = false;
    // A resume() from inside the sink after the loop had kept bytes: read them now.
    if (!stopped_ && !overlong_ && !held_.empty()) {
        const std::string kept = held_.take();
        process(kept);
    }
}

std::size_t SmtpClientStream::dataTextEnd(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const char c = bytes[at];
        switch (scan_) {
            case 0: {
                // Inside a line only a dot that starts the next one matters, and dots are
                // rare in mail: memchr skips to each. The bytes before `from` end in neither
                // CR nor CR LF, so a line-start dot has its CR LF at or after `from`.
                const char* data = bytes.data();
                const std::size_t size = bytes.size();
                const std::size_t from = at;
                const void* dot = std::memchr(data + from, '.', size - from);
                if (!dot) {
                    const bool crLf =
                        size - from >= 2 && data[size - 2] == '\r' && data[size - 1] == '\n';
                    scan_ = data[size - 1] == '\r' ? 1 : crLf ? 2 : 0;
                    return std::string_view::npos;
                }
                const auto d = static_cast<std::size_t>(static_cast<const char*>(dot) - data);
                at = d + 1;
                scan_ = d >= from + 2 && data[d - 2] == '\r' && data[d - 1] == '\n' ? 3 : 0;
                continue;
            }
            case 1:
                scan_ = c == '\n' ? 2 : c == '\r' ? 1 : 0;
                break;
            case 2:
                scan_ = c == '.' ? 3 : c == '\r' ? 1 : 0;
                break;
            case 3:
                scan_ = c == '\r' ? 4 : 0;
                break;
            case 4:
                if (c == '\n') {
                    scan_ = 2;
                    return at + 1;
                }
                scan_ = c == '\r' ? 1 : 0;
                break;
        }
        ++at;
    }
    return std::string_view::npos;
}

}  // namespace postwick::relay
