#include "platform/key_file.h"

namespace postwick::platform {

// Whether a file is closed to all but its owner is its access list here, not a mode:
// until that is checked, no key file is taken for one.
KeyFile openKeyFile(const std::filesystem::path&) {
    KeyFile key;
    key.state = KeyFileState::unsupported;
    return key;
}

}  // namespace postwick::platform
