#include "platform/file_stamp.h"

#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

namespace postwick::platform {
namespace {

// 100 ns ticks since 1601 to the Unix epoch's seconds and nanoseconds.
std::timespec unixTime(LARGE_INTEGER ticks) {
    constexpr std::int64_t epoch = 116444736000000000LL;
    const std::int64_t since = ticks.QuadPart - epoch;
    std::timespec time{};
    time.tv_sec = static_cast<std::time_t>(since / 10000000);
    time.tv_nsec = static_cast<long>((since % 10000000) * 100);
    return time;
}

int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

FileStamp failed(DWORD error) {
    FileStamp stamp;
    stamp.error = errnoOf(error);
    return stamp;
}

FileStamp stampOfHandle(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    if (!GetFileInformationByHandle(file, &info) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times))
        return failed(GetLastError());
    FileStamp stamp;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamp.size =
        static_cast<std::int64_t>((std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    const bool directory = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    const bool readOnly = info.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
    stamp.mode = (directory ? _S_IFDIR : _S_IFREG) | (readOnly ? 0444 : 0666);
    // The change time moves with the attributes as well, like a chmod's.
    stamp.modified = unixTime(times.LastWriteTime);
    stamp.changed = unixTime(times.ChangeTime);
    return stamp;
}

}  // namespace

FileStamp stampOf(const std::filesystem::path& file) {
    // Attributes only: opens what another program holds open for writing, and folders.
    const HANDLE handle = CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return failed(GetLastError());
    const auto stamp = stampOfHandle(handle);
    CloseHandle(handle);
    return stamp;
}

FileStamp stampOfOpen(int descriptor) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
    if (handle == INVALID_HANDLE_VALUE) return failed(ERROR_INVALID_HANDLE);
    return stampOfHandle(handle);
}

bool isRegularFile(const FileStamp& stamp) {
    return stamp.error == 0 && (stamp.mode & _S_IFMT) == _S_IFREG;
}

std::timespec fileClockNow() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    LARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = static_cast<LONG>(now.dwHighDateTime);
    return unixTime(ticks);
}

}  // namespace postwick::platform
