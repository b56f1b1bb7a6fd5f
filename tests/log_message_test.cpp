// Messages into lines: numbering, time stamps, the shaping of the text at
// PASSIVE_LEVEL and the further cut on the queued path.
#include "log_test_support.h"

#include <vector>

namespace {

using namespace log_test;

using LogMessage = LogService;

TEST_F(LogMessage, LineLayout)
{
    log_message("Accounting cleared.");
    std::string contents = read_file(today());
    EXPECT_EQ(numbers_only(contents), BEGIN + numbered(1) + "Accounting cleared.\r\n");
    // The clock runs on from 14:05:09.042, so only the millisecond may move.
    ASSERT_GE(contents.size(), BEGIN.size() + 35);
    EXPECT_EQ(contents.substr(BEGIN.size(), 31), number_field(1) + " 2004.03.07 14:05:09.");
    EXPECT_GE(std::stoi(contents.substr(BEGIN.size() + 31, 3)), 42);
}

// Dates are local: 22:30 UTC is already the next day three hours east.
TEST_F(LogMessage, LocalDateChoosesTheFile)
{
    int64_t utc = platform::ticks_from_local(2004, 3, 7, 22, 30, 0);
    use_time_zone("EAST-3");
    platform::clock_set(utc);
    log_message("east");
    EXPECT_FALSE(fs::exists(day_file(2004, 3, 7)));
    std::string contents = read_file(day_file(2004, 3, 8));
    EXPECT_EQ(numbers_only(contents), BEGIN + numbered(1) + "east\r\n");
    EXPECT_EQ(contents.substr(BEGIN.size(), 31), number_field(1) + " 2004.03.08 01:30:00.");
}

TEST_F(LogMessage, TextShaping)
{
    struct Case {
        std::string message;
        std::string line_tail;  // what follows the line's front
    } cases[] = {
        {"plain", "plain\r\n"},
        {"two line feeds\n\n", "two line feeds\r\n"},
        {"keeps its CR\r\n", "keeps its CR\r\r\n"},
        {"\n\n\n", "\r\n"},
        {"", "\r\n"},
        {"inner\nline feed", "inner\nline feed\r\n"},
        {std::string(255, 'x'), std::string(255, 'x') + "\r\n"},
        {std::string(256, 'y'), std::string(255, 'y') + "\r\n"},
        {std::string(300, 'z'), std::string(255, 'z') + "\r\n"},
        // The cut comes before the line feeds are looked at.
        {std::string(255, 'w') + "\n", std::string(255, 'w') + "\r\n"},
        {std::string(254, 'v') + "\n\n", std::string(254, 'v') + "\r\n"},
    };
    std::string want = BEGIN;
    unsigned number = 0;
    for (const Case& c : cases) {
        log_message("%s", c.message.c_str());
        want += numbered(++number) + c.line_tail;
    }
    log_message("Entry %d cleared.", 7);
    want += numbered(++number) + "Entry 7 cleared.\r\n";
    log_message("DRIVER\terror starting driver 0x%x", (unsigned)STATUS_INSUFFICIENT_RESOURCES);
    want += numbered(++number) + "DRIVER\terror starting driver 0xc000009a\r\n";

    EXPECT_EQ(numbers_only(read_file(today())), want);
}

// A queued line keeps 127 characters: the 35-character front leaves room
// for 90 characters of message with its CR LF.
TEST_F(LogMessage, QueuedLineCut)
{
    struct Case {
        size_t length;
        std::string line_end;
        size_t kept;
    } cases[] = {
        {90, "\r\n", 90},
        {91, "\r", 91},
        {92, "", 92},
        {300, "", 92},
    };
    std::string want = BEGIN;
    unsigned number = 0;
    at_dispatch([&] {
        for (const Case& c : cases) {
            log_message("%s", std::string(c.length, 'q').c_str());
            // A cut line runs on into the next one.
            want += numbered(++number) + std::string(c.kept, 'q') + c.line_end;
        }
        log_message("last");
    });
    want += numbered(++number) + "last\r\n";

    ASSERT_TRUE(wait_for_text(today(), "\tlast\r\n"));
    EXPECT_EQ(numbers_only(read_file(today())), want);
}

// The line that changes the day was numbered before the reset; the next one
// numbered after it bears 1.
TEST_F(LogMessage, NumberingAcrossChangeOfDay)
{
    platform::clock_set(platform::ticks_from_local(2004, 3, 7, 23, 59, 59));
    log_message("a");
    log_message("b");
    platform::clock_set(platform::ticks_from_local(2004, 3, 8, 0, 0, 1));
    log_message("c");
    log_message("d");
    log_stop();

    EXPECT_EQ(numbers_only(read_file(day_file(2004, 3, 7))),
              BEGIN + numbered(1) + "a\r\n" + numbered(2) + "b\r\n" + MIDNIGHT);
    EXPECT_EQ(numbers_only(read_file(day_file(2004, 3, 8))),
              BEGIN + numbered(3) + "c\r\n[1]d\r\n" + END);
}

}  // namespace
