// Log tails read in-process for administrator mail.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "file_text.h"
#include "kwapi/mail/log_tail.h"

namespace {

// The caller owns the file and has to unlink it. Empty text gives an existing file of zero bytes.
std::string write_temp(const std::string& text)
{
    std::string p = make_temp_file("vorax-tail");
    FILE* f = fopen(p.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return p;
}

TEST(LogTail, LastLinesOfAFile)
{
    // A last line without a newline counts as a line and comes back without one.
    struct { std::string text; int lines; std::vector<std::string> want; } cases[] = {
        {"a\nb\nc\n", 2, {"b\n", "c\n"}},
        {"a\nb\nc\n", 10, {"a\n", "b\n", "c\n"}},
        {"a\nb\nno end", 2, {"b\n", "no end"}},
        {"a\nb\n", 0, {}},
        {"", 3, {}},
    };
    for (auto& c : cases) {
        std::string p = write_temp(c.text);
        std::vector<std::string> out;
        EXPECT_EQ(kw_log_tail(p.c_str(), c.lines, out), 0);
        EXPECT_EQ(out, c.want) << c.text;
        unlink(p.c_str());
    }
}

TEST(LogTail, LongLinesComeInPiecesAndAMissingFileFails)
{
    // With its newline the line has 16386 bytes: pieces of 8191, 8191 and 4. The count asked for
    // is in lines, so 1 still gives three entries.
    std::string p = write_temp(std::string(8191 * 2 + 3, 'x') + "\n");
    std::vector<std::string> out;
    ASSERT_EQ(kw_log_tail(p.c_str(), 1, out), 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].size(), 8191u);
    EXPECT_EQ(out[2], "xxx\n");
    unlink(p.c_str());

    // Drops the three pieces, so the empty check below speaks for the two failing calls alone.
    out.clear();
    EXPECT_EQ(kw_log_tail("/nonexistent/vorax.log", 5, out), -1);
    EXPECT_EQ(kw_log_tail("/tmp", 5, out), -1);
    EXPECT_TRUE(out.empty());
}

}  // namespace
