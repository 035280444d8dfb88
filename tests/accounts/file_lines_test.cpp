#include "accounts/file_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_dir.h"

namespace postwick::accounts {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Lines = std::vector<std::string>;

std::optional<Lines> linesOf(const std::filesystem::path& file) {
    Lines lines;
    if (!forEachLine(file, [&](std::string_view line) {
            lines.emplace_back(line);
            return false;
        })) {
        return std::nullopt;
    }
    return lines;
}

TEST(FileLines, EveryLineEndOfEveryEditor) {
    const struct {
        std::string_view bytes;
        Lines lines;
    } cases[] = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\ntwo\n", {"one", "two"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"one\rtwo\r", {"one", "two"}},
        {"one\r\ntwo\nthree\rfour", {"one", "two", "three", "four"}},
        {"\n", {""}},
        {"one\n\ntwo", {"one", "", "two"}},
        {"one\r\r\ntwo", {"one", "", "two"}},      // lone CR, then CR LF
        {"one\n\rtwo", {"one", "", "two"}},        // LF CR is two line ends
        {"\xEF\xBB\xBFone\ntwo", {"one", "two"}},  // byte-order mark
        {"\xEF\xBB\xBF", {}},
        {"\xEF\xBB", {"\xEF\xBB"}},                            // too short to be a mark
        {"one\n\xEF\xBB\xBFtwo", {"one", "\xEF\xBB\xBFtwo"}},  // a mark counts only at the start
        {"a\tb\t\tc \n", {"a\tb\t\tc "}},
        {std::string_view("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
        EXPECT_THAT(linesOf(dir.write("f.txt", c.bytes)),
                    ::testing::Optional(ElementsAreArray(c.lines)));
    }
}

TEST(FileLines, LinesAcrossReadBoundaries) {
    ScratchDir dir;
    // Put the line end, or the split of a CR LF, on each side of the end of the first read.
    for (std::size_t before = lineReadChunk - 3; before <= lineReadChunk + 1; ++before) {
        const std::string longLine(before, 'x');
        for (const std::string_view end : {"\r\n", "\n", "\r"}) {
            SCOPED_TRACE(::testing::PrintToString(std::string(end)) + " after " +
                         std::to_string(before));
            const auto file =
                dir.write("f.txt", longLine + std::string(end) + "next" + std::string(end));
            EXPECT_THAT(linesOf(file), ::testing::Optional(ElementsAre(longLine, "next")));
        }
    }
    // A line that spans three reads.
    const std::string huge(2 * lineReadChunk + 10, 'y');
    EXPECT_THAT(linesOf(dir.write("f.txt", "a\n" + huge + "\nb")),
                ::testing::Optional(ElementsAre("a", huge, "b")));
}

TEST(FileLines, StopsAtTheLineThatAsks) {
    ScratchDir dir;
    const auto file = dir.write("f.txt", "one\ntwo\nthree\n");
    Lines seen;
    EXPECT_TRUE(forEachLine(file, [&](std::string_view line) {
        seen.emplace_back(line);
        return line == "two";
    }));
    EXPECT_THAT(seen, ElementsAre("one", "two"));
}

TEST(FileLines, NoFileIsAFailureNotAnEmptyFile) {
    ScratchDir dir;
    EXPECT_EQ(linesOf(dir.path() / "absent.txt"), std::nullopt);
    EXPECT_EQ(linesOf(dir.path()), std::nullopt);  // a directory
    EXPECT_THAT(linesOf(dir.write("empty.txt", "")), ::testing::Optional(ElementsAre()));
}

}  // namespace
}  // namespace postwick::accounts
