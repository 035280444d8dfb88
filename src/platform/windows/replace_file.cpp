#include "platform/replace_file.h"

#include <windows.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace postwick::platform {

namespace {

std::string reasonOf(DWORD error) {
    return std::system_category().message(static_cast<int>(error));
}

}  // namespace

void replaceFile(const std::filesystem::path& path, std::string_view content) {
    auto temporary = path;
    temporary += "." + std::to_string(::GetCurrentProcessId()) + ".new";
    ::DeleteFileW(temporary.c_str());
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot write " + temporary.string() + ": " +
                                 reasonOf(::GetLastError()));
    bool written = true;
    while (written && !content.empty()) {
        DWORD done = 0;
        written = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &done,
                              nullptr);
        content.remove_prefix(done);
    }
    if (written) written = ::FlushFileBuffers(file);
    const DWORD failure = ::GetLastError();
    ::CloseHandle(file);
    if (!written) {
        ::DeleteFileW(temporary.c_str());
        throw std::runtime_error("cannot write " + temporary.string() + ": " + reasonOf(failure));
    }
    // Write-through: the move is on disk when it returns, as a directory's fsync makes it.
    if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD saved = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        throw std::runtime_error("cannot replace " + path.string() + ": " + reasonOf(saved));
    }
}

// No modes here: the folder takes the access of the one it is made in; the tokens in it
// are sealed with the account's local password all the same.
void makePrivateDirectory(const std::filesystem::path& directory) {
    std::error_code error;
    if (std::filesystem::is_directory(directory, error)) return;
    std::filesystem::create_directories(directory, error);
    if (error)
        throw std::runtime_error("cannot make " + directory.string() + ": " + error.message());
}

}  // namespace postwick::platform
