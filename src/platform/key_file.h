// A key file that only its owner may read, the owner being root or the user who reads
// it: opened for reading (file_read.h's readSome and closeFile), or why not.
#pragma once

#include <cstdint>
#include <filesystem>

namespace postwick::platform {

enum class KeyFileState {
    opened,
    absent,
    notAFile,
    otherOwner,    // `owner` says whose
    openToOthers,  // `mode` says how
    unreadable,    // `error` is errno's
    unsupported    // the system keeps no such files here
};

struct KeyFile {
    KeyFileState state = KeyFileState::absent;
    int descriptor = -1;
    std::uintmax_t size = 0;
    unsigned owner = 0;
    unsigned mode = 0;
    int error = 0;
};

KeyFile openKeyFile(const std::filesystem::path& file);

}  // namespace postwick::platform
