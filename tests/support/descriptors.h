// Every file descriptor of the process in use, for as long as the object lives.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace postwick::testing {

// The sanitizers check memory through a pipe of their own, which a process out of
// descriptors denies them: they would report faults that are not there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool descriptorsMayRunOut = false;
#else
inline constexpr bool descriptorsMayRunOut = true;
#endif

// The descriptors the process has open now.
inline std::size_t openDescriptors() {
    std::size_t n = 0;
    if (DIR* open = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(open)) n += entry->d_name[0] != '.';
        ::closedir(open);
    }
    return n - 1;  // the directory's own
}

class DescriptorsExhausted {
  public:
    // The soft limit is lowered to just above the descriptors in use, so that filling the
    // rest is quick whatever the limit was.
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        rlimit lower = saved_;
        lower.rlim_cur = rlim_t(probe) + 8;
        if (probe >= 0) ::close(probe);
        ::setrlimit(RLIMIT_NOFILE, &lower);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        release();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    // Whether an open fails now for want of a descriptor.
    bool exhausted() const {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;
        ::close(fd);
        return false;
    }
    void release() {
        for (const int fd : held_) ::close(fd);
        held_.clear();
    }

  private:
    rlimit saved_{};
    std::vector<int> held_;
};

}  // namespace postwick::testing
