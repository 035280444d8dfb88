// A fresh directory under the system's temporary directory, removed with everything in
// it when the test ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

namespace postwick::accounts {

class ScratchDir {
  public:
    ScratchDir() {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = base / ("postwick-accounts-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                root_ = std::move(candidate);
                return;
            }
        }
        throw std::runtime_error("no scratch directory");
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return root_; }

    // Writes the bytes as they are, replacing any earlier file of that name.
    std::filesystem::path write(const std::string& name, std::string_view bytes) const {
        const auto file = root_ / name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw std::runtime_error("cannot write " + file.string());
        return file;
    }

  private:
    std::filesystem::path root_;
};

}  // namespace postwick::accounts
