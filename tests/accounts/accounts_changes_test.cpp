// The directory answers from its index of the file only while one stat() says the file is
// the one it read; every change is seen by the very next lookup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_directory.h"
#include "accounts/file_stamp.h"
#include "scratch_dir.h"
#include "support/child_process.h"
#include "support/descriptors.h"

namespace postwick::accounts {
namespace {

using Found = std::optional<ServerAddress>;
using testing::ChildChecks;
using testing::exitedWith;
using testing::inChild;

constexpr std::string_view first = "alice\tpop.one\tsmtp.one\talice@x\n";
constexpr std::string_view sameSize = "alice\tpop.two\tsmtp.two\talice@x\n";
constexpr std::string_view longer = "alice\tpop.longer\tsmtp.longer\talice@x\n";
const Found one = ServerAddress{"pop.one", 110};
const Found two = ServerAddress{"pop.two", 110};

// A clock long past every file time: whatever was read counts as settled, so that only
// the stat decides whether the file is read again.
std::timespec muchLater() {
    auto now = fileClockNow();
    now.tv_sec += 3600;
    return now;
}

std::timespec at(long seconds, long nanoseconds) {
    std::timespec t{};
    t.tv_sec = seconds;
    t.tv_nsec = nanoseconds;
    return t;
}

TEST(FileStamp, SettledOnceTheFileClockHasMovedPastTheLastChange) {
    const struct {
        std::timespec modified, changed, readAt;
        bool settled;
        const char* what;
    } cases[] = {
        {at(100, 5'000'000), at(100, 5'000'000), at(100, 5'000'000), false, "the same tick"},
        {at(100, 5'000'000), at(100, 5'000'000), at(100, 5'900'000), false, "within a ms"},
        {at(100, 5'000'000), at(100, 5'000'000), at(100, 9'000'000), true, "ticks later"},
        {at(100, 5'000'000), at(100, 8'000'000), at(100, 8'500'000), false, "changed later"},
        {at(100, 5'000'000), at(100, 5'000'000), at(99, 0), false, "a time to come"},
        {at(100, 0), at(100, 0), at(101, 500'000'000), false, "whole seconds: two may pass"},
        {at(100, 0), at(100, 0), at(102, 1), true, "whole seconds, two later"},
    };
    for (const auto& c : cases) {
        FileStamp stamp;
        stamp.modified = c.modified;
        stamp.changed = c.changed;
        EXPECT_EQ(settled(stamp, c.readAt), c.settled) << c.what;
    }
    FileStamp missing;
    missing.error = ENOENT;
    EXPECT_TRUE(settled(missing, at(0, 0)));
}

void setModified(const std::filesystem::path& file, std::timespec modified) {
    const std::timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::timespec modifiedOf(const std::filesystem::path& file) {
    struct stat info {};
    ::stat(file.c_str(), &info);
    return info.st_mtim;
}

TEST(AccountsFileChanges, EachChangeIsSeenByTheNextLookup) {
    using Change = std::function<void(const ScratchDir&, const std::filesystem::path&)>;
    const struct {
        const char* what;
        Change change;
        Found found;
    } cases[] = {
        {"an edit in place", [](auto& dir, auto&) { dir.write("accounts.txt", longer); },
         ServerAddress{"pop.longer", 110}},
        {"a rename over the file",
         [](auto& dir, auto& file) {
             std::filesystem::rename(dir.write("accounts.new", sameSize), file);
         },
         two},
        {"a truncate", [](auto&, auto& file) { std::filesystem::resize_file(file, 0); },
         std::nullopt},
        {"an edit of the same size in the same second",
         [](auto& dir, auto& file) {
             auto modified = modifiedOf(file);
             dir.write("accounts.txt", sameSize);
             modified.tv_nsec = (modified.tv_nsec + 1) % 1'000'000'000;
             setModified(file, modified);
         },
         two},
        {"removed", [](auto&, auto& file) { std::filesystem::remove(file); }, std::nullopt},
        {"a directory in its place",
         [](auto&, auto& file) {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         },
         std::nullopt},
        {"a FIFO in its place",
         [](auto&, auto& file) {
             std::filesystem::remove(file);
             ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
         },
         std::nullopt},
        {"a symlink to another file",
         [](auto& dir, auto& file) {
             dir.write("other.txt", sameSize);
             std::filesystem::remove(file);
             std::filesystem::create_symlink("other.txt", file);
         },
         two},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const auto file = dir.write("accounts.txt", first);
        const AccountsFile directory(file, {}, muchLater);
        EXPECT_EQ(directory.popServer("alice"), one);
        EXPECT_EQ(directory.popServer("ALICE"), one);
        EXPECT_EQ(directory.readings(), 1u);  // the second answered from the index
        c.change(dir, file);
        EXPECT_EQ(directory.popServer("alice"), c.found);
        EXPECT_EQ(directory.smtpServerForSender("alice@x").has_value(), c.found.has_value());

        // And back, by the way configuration tools write: a new file renamed over.
        std::filesystem::remove_all(file);
        std::filesystem::rename(dir.write("accounts.new", first), file);
        EXPECT_EQ(directory.popServer("alice"), one);
    }
}

TEST(AccountsFileChanges, AnEditWithinTheSameTickOfTheFileClockIsSeen) {
    // On the real clock: each write comes microseconds after the read before it, so its
    // times are often those of the last write, and only the size-equal content differs.
    ScratchDir dir;
    const auto file = dir.write("accounts.txt", first);
    const AccountsFile directory(file);
    for (int round = 0; round < 200; ++round) {
        const bool even = round % 2 == 0;
        dir.write("accounts.txt", even ? sameSize : first);
        ASSERT_EQ(directory.popServer("alice"), even ? two : one) << "round " << round;
        // Read again if it has not settled, found the same, and the index kept.
        ASSERT_EQ(directory.popServer("alice"), even ? two : one) << "round " << round;
    }
}

TEST(AccountsFileChanges, AnUnchangedFileIsNotReadAgain) {
    ScratchDir dir;
    const auto file = dir.write("accounts.txt", first);
    const AccountsFile directory(file, {}, muchLater);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(directory.popServer("alice"), one);
        ASSERT_EQ(directory.smtpServerForLogin("YWxpY2U=\r\n"), (Found{{"smtp.one", 25}}));
    }
    EXPECT_EQ(directory.readings(), 1u);
}

TEST(AccountsFileChanges, AFileThatBecomesUnreadableIsReportedOncePerChange) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto file = dir.write("accounts.txt", first);
    if (testing::readsEverything())
        ASSERT_EQ(::chown(file.c_str(), testing::nobodyUid, testing::nobodyGid), 0);
    const auto end = inChild([&] {
        ChildChecks c;
        if (testing::readsEverything()) c.check(testing::becomeNobody(), "became nobody");
        std::vector<std::string> problems;
        const AccountsFile directory(file, [&](std::string_view p) { problems.emplace_back(p); });
        c.check(directory.popServer("alice") == one, "found while readable");
        ::chmod(file.c_str(), 0);
        c.check(!directory.popServer("alice"), "nothing found once unreadable");
        c.check(!directory.popServer("alice").unavailable, "unreadable is not a passing failure");
        c.check(!directory.smtpServerForUser("alice"), "nothing found by another lookup");
        c.check(problems.size() == 1, "told once: " + std::to_string(problems.size()));
        c.check(!problems.empty() &&
                    problems[0].find("cannot be read (Permission denied)") != std::string::npos,
                problems.empty() ? "" : problems[0]);
        ::chmod(file.c_str(), 0644);
        c.check(directory.popServer("alice") == one, "found when readable again");
        ::chmod(file.c_str(), 0);
        c.check(!directory.popServer("alice"), "nothing found when unreadable again");
        c.check(problems.size() == 2, "told again: " + std::to_string(problems.size()));
        return c.result();
    });
    EXPECT_EQ(end, exitedWith(0));
}

TEST(AccountsFileChanges, AFifoSwappedInAfterAnyCheckDoesNotHoldTheLookup) {
    // A symlink turned between a regular file and a FIFO as fast as it goes, while the
    // lookups run: an open that waited for a writer would never come back, and the alarm
    // of the child would end it.
    ScratchDir dir;
    const auto regular = dir.write("regular.txt", first);
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto file = dir.path() / "accounts.txt";
    const auto end = inChild(
        [&] {
            std::atomic<bool> stop{false};
            std::thread swapper([&] {
                const auto next = dir.path() / "accounts.next";
                for (bool toFifo = true; !stop; toFifo = !toFifo) {
                    std::error_code ignored;
                    std::filesystem::create_symlink(toFifo ? fifo : regular, next, ignored);
                    std::filesystem::rename(next, file, ignored);
                }
            });
            const AccountsFile directory(file);
            int found = 0;
            for (int i = 0; i < 20000; ++i) found += directory.popServer("alice") ? 1 : 0;
            stop = true;
            swapper.join();
            std::fprintf(stderr, "child: %d of 20000 lookups found the regular file\n", found);
            return 0;
        },
        20);
    EXPECT_EQ(end, exitedWith(0)) << "killed by " << end.status << " (SIGALRM is " << SIGALRM
                                  << "): a lookup waited on the FIFO";
}

TEST(AccountsFileChanges, OutOfDescriptorsTheIndexStillAnswersAndARereadIsATemporaryFailure) {
    if (!testing::descriptorsMayRunOut) GTEST_SKIP() << "not under the sanitizers";
    ScratchDir dir;
    const auto file = dir.write("accounts.txt", first);
    const auto next = dir.write("accounts.new", sameSize);
    std::vector<std::string> problems;
    const AccountsFile directory(
        file, [&](std::string_view p) { problems.emplace_back(p); }, muchLater);
    ASSERT_EQ(directory.popServer("alice"), one);
    {
        testing::DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.exhausted());
        EXPECT_EQ(directory.popServer("alice"), one);  // nothing to open: unchanged

        std::filesystem::rename(next, file);
        for (int i = 0; i < 3; ++i) {
            const auto lookup = directory.popServer("alice");
            EXPECT_EQ(lookup, std::nullopt);
            EXPECT_TRUE(lookup.unavailable);
        }
        const auto other = directory.smtpServerForSender("alice@x");
        EXPECT_TRUE(!other && other.unavailable);
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_NE(problems[0].find("cannot be read just now (Too many open files)"),
                  std::string::npos)
            << problems[0];
        exhausted.release();
        EXPECT_EQ(directory.popServer("alice"), two);
        EXPECT_FALSE(directory.popServer("bob").unavailable);
    }
}

// A changed file is read on a thread of its own: the caller is told to wait, and then
// told once, on its own thread, that the new index is in; the lookup after that answers
// from the new index without reading the file again.
TEST(AccountsFileChanges, AChangedFileIsReadOffTheCallersThreadAndWaitedFor) {
    ScratchDir dir;
    const auto file = dir.write("accounts.txt", first);
    std::mutex lock;
    std::condition_variable posted;
    std::vector<std::function<void()>> queue;
    std::vector<std::thread::id> readers;
    AccountsFile directory(file, {}, [&] {
        std::lock_guard guard(lock);
        readers.push_back(std::this_thread::get_id());
        return muchLater();
    });
    directory.readInTheBackground([&](std::function<void()> then) {
        std::lock_guard guard(lock);
        queue.push_back(std::move(then));
        posted.notify_all();
    });
    EXPECT_EQ(directory.popServer("alice"), one);
    EXPECT_TRUE(directory.whenCurrent([] { FAIL() << "nothing was to be read"; }));

    std::filesystem::rename(dir.write("accounts.new", std::string(sameSize)), file);
    int told = 0;
    EXPECT_FALSE(directory.whenCurrent([&] { ++told; }));
    EXPECT_FALSE(directory.whenCurrent([&] { ++told; }));  // waits for the same read
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(
            posted.wait_for(guard, std::chrono::seconds(10), [&] { return !queue.empty(); }));
    }
    EXPECT_EQ(told, 0);  // not before the caller's own thread runs what was posted
    for (auto& then : queue) then();
    EXPECT_EQ(told, 2);
    const auto readings = directory.readings();
    EXPECT_EQ(directory.popServer("alice"), two);
    EXPECT_EQ(directory.readings(), readings);  // the new index, not another read
    std::lock_guard guard(lock);
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_EQ(readers[0], std::this_thread::get_id());
    EXPECT_NE(readers[1], std::this_thread::get_id());
}

// The status asks once a second; a large changed file read on its thread would hold up
// every pair of the thread, so the status hears of the change once it has been read aside.
TEST(AccountsFileChanges, TheProblemOfAChangedFileIsToldAfterItIsReadOffTheThread) {
    ScratchDir dir;
    const auto file = dir.write("accounts.txt", first);
    std::mutex lock;
    std::condition_variable posted;
    std::vector<std::function<void()>> queue;
    AccountsFile directory(file, {}, muchLater);
    directory.check();
    directory.readInTheBackground([&](std::function<void()> then) {
        std::lock_guard guard(lock);
        queue.push_back(std::move(then));
        posted.notify_all();
    });
    const auto readings = directory.readings();

    std::filesystem::remove(file);
    EXPECT_EQ(directory.problemNow(), "");  // as it stood: the read is under way
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(
            posted.wait_for(guard, std::chrono::seconds(10), [&] { return !queue.empty(); }));
    }
    EXPECT_EQ(directory.readings(), readings);
    for (auto& then : queue) then();
    EXPECT_NE(directory.problemNow().find("is not there"), std::string::npos)
        << directory.problemNow();
}

// Out of threads (or of memory for one), the read is made on the caller's thread: slower,
// but the relay goes on.
TEST(AccountsFileChanges, AReadThatCannotHaveAThreadOfItsOwnIsMadeOnTheCallers) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const auto file = dir.write("accounts.txt", first);
    AccountsFile directory(file, {}, muchLater);
    directory.check();
    directory.readInTheBackground([](std::function<void()> then) { then(); });
    std::filesystem::rename(dir.write("accounts.new", std::string(sameSize)), file);
    const auto end = inChild([&] {
        ChildChecks c;
        if (testing::readsEverything()) c.check(testing::becomeNobody(), "became nobody");
        const rlimit none{0, 0};
        c.check(::setrlimit(RLIMIT_NPROC, &none) == 0, "no more threads");
        c.check(directory.whenCurrent([] {}), "current at once");
        c.check(directory.popServer("alice") == two, "the new file's server");
        return c.result();
    });
    EXPECT_EQ(end, exitedWith(0));
}

}  // namespace
}  // namespace postwick::accounts
