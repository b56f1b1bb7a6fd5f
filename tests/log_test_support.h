// log_test_support.h: a \SystemRoot of its own for each log test, and ways
// to read the day files back.
#pragma once

#include "log/log_internal.h"
#include "platform/harness/harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace log_test {

namespace fs = std::filesystem;

inline TimeFields date(int year, int month, int day)
{
    TimeFields fields{};
    fields.year = (USHORT)year;
    fields.month = (USHORT)month;
    fields.day = (USHORT)day;
    return fields;
}

inline void use_time_zone(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// A fresh system root with security/logs in it (unless told otherwise),
// removed again at the end.
class LogRoot : public testing::Test {
protected:
    void SetUp() override
    {
        use_time_zone("UTC");
        char pattern[] = "/tmp/korvel-log-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        if (create_logs_)
            fs::create_directories(logs());
        platform::set_system_root(root_.string());
        platform::clock_set(platform::ticks_from_local(2004, 3, 7, 14, 5, 9, 42));
        // The numbering goes on across a stop and a start, so in one process
        // a test's first line follows the lines of the tests before it.
        sequence_at_start_ = line_sequence;
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path logs() const { return root_ / "security" / "logs"; }

    fs::path day_file(int year, int month, int day) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "korvel%04d%02d%02d.log", year, month, day);
        return logs() / name;
    }

    // The number of the test's k-th line, counted from 1, as numbers_only
    // shows it: "[k]" in a process of its own.
    std::string numbered(unsigned k) const { return "[" + std::to_string(line_number(k)) + "]"; }
    ULONG line_number(unsigned k) const { return sequence_at_start_ + k; }
    // The same number as the line's front spells it: ten digits.
    std::string number_field(unsigned k) const
    {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%010u", (unsigned)line_number(k));
        return digits;
    }

    bool create_logs_ = true;
    fs::path root_;
    ULONG sequence_at_start_ = 0;
};

// A running log service in its own root; stopped at the end, when the
// stand-in must find every block, thread and handle given back.
class LogService : public LogRoot {
protected:
    void SetUp() override
    {
        LogRoot::SetUp();
        if (start_) {
            ASSERT_EQ(log_start(), STATUS_SUCCESS);
        }
    }
    void TearDown() override
    {
        log_stop();
        // Checks that the service left nothing behind, and puts faults,
        // clock and processor count back for the next test in this process.
        platform::reset();
        LogRoot::TearDown();
    }

    fs::path today() const { return day_file(2004, 3, 7); }

    bool start_ = true;
};

const std::string BEGIN = "--- begin ---\r\n";
const std::string MIDNIGHT = "--- midnight ---\r\n";
const std::string END = "--- end ---\r\n";

// The file's bytes; empty when it does not exist.
inline std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Polls the file until want holds of its contents; false at the deadline.
// For lines that the writer thread puts in some time later.
inline bool wait_for_file(const fs::path& path, const std::function<bool(const std::string&)>& want,
                          std::chrono::seconds limit = std::chrono::seconds(20))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (want(read_file(path)))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline bool wait_for_text(const fs::path& path, const std::string& text)
{
    return wait_for_file(path,
                         [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

// Whether a line's 35-character front (number, date, time, TAB) starts at
// contents[at].
inline bool is_front(const std::string& contents, size_t at)
{
    static const char shape[] = "9999999999 9999.99.99 99:99:99.999\t";
    if (at > contents.size() || contents.size() - at < sizeof shape - 1)
        return false;
    for (size_t i = 0; i < sizeof shape - 1; i++) {
        char c = contents[at + i];
        if (shape[i] == '9' ? (c < '0' || c > '9') : c != shape[i])
            return false;
    }
    return true;
}

// Each line's front becomes its number in brackets, so that expected
// contents read "[1]message\r\n" whatever the clock said.
inline std::string numbers_only(const std::string& contents)
{
    std::string out;
    for (size_t at = 0; at < contents.size();) {
        if (is_front(contents, at)) {
            out += "[" + std::to_string(std::stoul(contents.substr(at, 10))) + "]";
            at += 35;
        } else {
            out += contents[at++];
        }
    }
    return out;
}

inline void at_dispatch(const std::function<void()>& fn)
{
    platform::run_at_irql(DISPATCH_LEVEL, fn);
}

}  // namespace log_test
