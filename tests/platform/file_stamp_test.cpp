#include "platform/file_stamp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace postwick::platform {
namespace {

class FileStampTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "stamp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& name, const std::string& text) {
        const auto file = dir_ / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        return file;
    }

    // Both times set to the same second with the nanoseconds given.
    void setTimes(const std::filesystem::path& file, long nanoseconds) {
        const timespec at{1'700'000'000, nanoseconds};
        const timespec times[2] = {at, at};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    std::filesystem::path dir_;
};

// A writer that replaces the file (a new one renamed over it) within the same second, of
// the same size, must still be told apart from the file that was read.
TEST_F(FileStampTest, ReplacedWithinTheSameSecondIsAnotherStamp) {
    const auto file = write("accounts.txt", "alice\n");
    setTimes(file, 0);
    const auto before = stampOf(file);
    ASSERT_EQ(before.error, 0);

    const auto next = write("accounts.txt.new", "bobby\n");
    setTimes(next, 0);
    std::filesystem::rename(next, file);
    const auto after = stampOf(file);

    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    EXPECT_NE(after.inode, before.inode);
    EXPECT_FALSE(after == before);
}

// The nanoseconds are read, not only the seconds: two writes in one second differ.
TEST_F(FileStampTest, TimesCarryTheirNanoseconds) {
    const auto file = write("accounts.txt", "alice\n");
    setTimes(file, 123'456'789);
    const auto first = stampOf(file);
    EXPECT_EQ(first.modified.tv_sec, 1'700'000'000);
    EXPECT_EQ(first.modified.tv_nsec, 123'456'789);

    setTimes(file, 123'456'790);
    const auto second = stampOf(file);
    EXPECT_EQ(second.modified.tv_nsec, 123'456'790);
    EXPECT_FALSE(second == first);
    // The change time moved with the new times; it comes from the same clock as reads.
    EXPECT_GT(second.changed.tv_sec, 0);
    EXPECT_LE(second.changed.tv_sec, fileClockNow().tv_sec);
}

// What was opened, not what the path names by now.
TEST_F(FileStampTest, AnOpenFileKeepsItsOwnStamp) {
    const auto file = write("accounts.txt", "alice\n");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto opened = stampOfOpen(fd);
    std::filesystem::rename(write("other", "a longer text\n"), file);

    EXPECT_EQ(opened.error, 0);
    EXPECT_FALSE(stampOfOpen(fd) == stampOf(file));
    EXPECT_EQ(stampOfOpen(fd).inode, opened.inode);
    EXPECT_EQ(opened.size, 6);
    EXPECT_TRUE(isRegularFile(opened));
    ::close(fd);
}

TEST_F(FileStampTest, WhatIsNotThereOrNotAFileSaysSo) {
    const auto missing = stampOf(dir_ / "none");
    EXPECT_EQ(missing.error, ENOENT);
    EXPECT_FALSE(isRegularFile(missing));
    EXPECT_EQ(missing, stampOf(dir_ / "also-none"));  // failures compare by their error

    const auto directory = stampOf(dir_);
    EXPECT_EQ(directory.error, 0);
    EXPECT_FALSE(isRegularFile(directory));
    EXPECT_EQ(stampOfOpen(-1).error, EBADF);
}

}  // namespace
}  // namespace postwick::platform
