#include "platform/program_path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace postwick::platform {
namespace {

// The program's own place is where its window module and default files are looked for.
TEST(ProgramPath, IsTheRunningBinary) {
    const auto path = programPath();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_absolute()) << *path;
    EXPECT_TRUE(std::filesystem::equivalent(*path, POSTWICK_TEST_BINARY)) << *path;
}

}  // namespace
}  // namespace postwick::platform
