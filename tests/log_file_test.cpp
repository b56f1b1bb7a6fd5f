// The day file: its markers, the change of day and failing opens, through
// log_write_line with the dates given directly.
#include "log_test_support.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace log_test;

class LogFile : public LogService {
protected:
    size_t files_in_logs() const
    {
        size_t n = 0;
        if (fs::exists(logs()))
            for ([[maybe_unused]] auto& entry : fs::directory_iterator(logs()))
                n++;
        return n;
    }
};

struct Day {
    int year, month, day;
    bool operator<(const Day& o) const
    {
        return std::tie(year, month, day) < std::tie(o.year, o.month, o.day);
    }
};

struct Step {
    Day date;
    const char* text;
};

struct DayCase {
    const char* name;
    std::vector<Step> steps;
    std::map<Day, std::string> files;  // after log_stop
};

TEST_F(LogFile, ChangeOfDay)
{
    const std::vector<DayCase> cases = {
        {"same day",
         {{{2004, 3, 7}, "a\r\n"}, {{2004, 3, 7}, "b\r\n"}},
         {{{2004, 3, 7}, BEGIN + "a\r\nb\r\n" + END}}},
        {"next day",
         {{{2004, 3, 7}, "a\r\n"}, {{2004, 3, 8}, "b\r\n"}},
         {{{2004, 3, 7}, BEGIN + "a\r\n" + MIDNIGHT}, {{2004, 3, 8}, BEGIN + "b\r\n" + END}}},
        // The whole date decides, not the day of the month alone.
        {"same day of month, next month",
         {{{2004, 1, 5}, "a\r\n"}, {{2004, 2, 5}, "b\r\n"}},
         {{{2004, 1, 5}, BEGIN + "a\r\n" + MIDNIGHT}, {{2004, 2, 5}, BEGIN + "b\r\n" + END}}},
        {"same day and month, next year",
         {{{2004, 1, 5}, "a\r\n"}, {{2005, 1, 5}, "b\r\n"}},
         {{{2004, 1, 5}, BEGIN + "a\r\n" + MIDNIGHT}, {{2005, 1, 5}, BEGIN + "b\r\n" + END}}},
        {"new year",
         {{{2004, 12, 31}, "a\r\n"}, {{2005, 1, 1}, "b\r\n"}},
         {{{2004, 12, 31}, BEGIN + "a\r\n" + MIDNIGHT}, {{2005, 1, 1}, BEGIN + "b\r\n" + END}}},
        // A late queued line of the day before, between two lines of today.
        {"back and forth",
         {{{2004, 3, 8}, "a\r\n"}, {{2004, 3, 7}, "b\r\n"}, {{2004, 3, 8}, "c\r\n"}},
         {{{2004, 3, 8}, BEGIN + "a\r\n" + MIDNIGHT + BEGIN + "c\r\n" + END},
          {{2004, 3, 7}, BEGIN + "b\r\n" + MIDNIGHT}}},
    };

    // Each case in a system root of its own, all under this test's root.
    fs::path base = root_;
    for (const DayCase& c : cases) {
        SCOPED_TRACE(c.name);
        root_ = base / c.name;
        fs::create_directories(logs());
        platform::set_system_root(root_.string());

        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& s = c.steps[i];
            InterlockedExchange((LONG volatile*)&line_sequence, 40);
            TimeFields f = date(s.date.year, s.date.month, s.date.day);
            log_write_line(&f, s.text);
            bool changed = i > 0 && (s.date.year != c.steps[i - 1].date.year ||
                                     s.date.month != c.steps[i - 1].date.month ||
                                     s.date.day != c.steps[i - 1].date.day);
            EXPECT_EQ(ULONG(line_sequence), changed ? 0u : 40u) << "step " << i;
        }
        log_end_file();

        EXPECT_EQ(files_in_logs(), c.files.size());
        for (const auto& [day, contents] : c.files)
            EXPECT_EQ(read_file(day_file(day.year, day.month, day.day)), contents)
                << day.year << "-" << day.month << "-" << day.day;
    }
    root_ = base;
}

TEST_F(LogFile, ExistingFileIsContinued)
{
    std::ofstream(day_file(2004, 3, 7), std::ios::binary) << "earlier load\r\n" << END;
    TimeFields f = date(2004, 3, 7);
    log_write_line(&f, "a\r\n");
    log_end_file();
    EXPECT_EQ(read_file(day_file(2004, 3, 7)), "earlier load\r\n" + END + BEGIN + "a\r\n" + END);
}

// A file size limit cuts the day file's writes short where a test wants:
// write() puts in what fits under the limit and fails after it.
class FileSizeLimit {
public:
    FileSizeLimit()
    {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    // Files may grow to size plus room bytes.
    void allow(const fs::path& file, uintmax_t room)
    {
        rlimit limit = saved_;
        limit.rlim_cur = fs::file_size(file) + room;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
    void (*old_handler_)(int) = SIG_DFL;
};

// A write that falls short leaves its line without an end. The next write
// into that file, a line or a marker, ends it with CR LF first; while that
// CR LF cannot be written, what comes is dropped rather than fused on.
TEST_F(LogFile, ShortWriteIsEndedBeforeTheNextWrite)
{
    enum Act { line, next_day_line, end_file };
    struct Step {
        long room;  // -1: no limit; else bytes the file may still grow by
        Act act;
        const char* text;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string today;     // after a final log_end_file
        std::string next_day;  // empty: no such file
    };
    const std::vector<Case> cases = {
        {"line cut, then a line",
         {{2, line, "bcdef\r\n"}, {-1, line, "g\r\n"}},
         BEGIN + "a\r\nbc\r\ng\r\n" + END,
         ""},
        {"line cut, then the end marker",
         {{2, line, "bcdef\r\n"}, {-1, end_file, ""}},
         BEGIN + "a\r\nbc\r\n" + END,
         ""},
        {"line cut, then the midnight marker; the new file starts clean",
         {{2, line, "bcdef\r\n"}, {-1, next_day_line, "n\r\n"}},
         BEGIN + "a\r\nbc\r\n" + MIDNIGHT,
         BEGIN + "n\r\n" + END},
        {"the CR LF cannot be written: the line after it is dropped",
         {{2, line, "bcdef\r\n"}, {0, line, "lost\r\n"}, {-1, line, "g\r\n"}},
         BEGIN + "a\r\nbc\r\ng\r\n" + END,
         ""},
        {"only the CR of the CR LF goes in",
         {{2, line, "bcdef\r\n"}, {1, line, "lost\r\n"}, {-1, line, "g\r\n"}},
         BEGIN + "a\r\nbc\r\r\ng\r\n" + END,
         ""},
        {"a write that fails whole may have cut too",
         {{0, line, "lost\r\n"}, {-1, line, "g\r\n"}},
         BEGIN + "a\r\n\r\ng\r\n" + END,
         ""},
        {"end marker cut, then the same day's file is opened again",
         {{4, end_file, ""}, {-1, line, "g\r\n"}},
         BEGIN + "a\r\n--- \r\n" + BEGIN + "g\r\n" + END,
         ""},
    };

    fs::path base = root_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root_ = base / c.name;
        fs::create_directories(logs());
        platform::set_system_root(root_.string());
        TimeFields march7 = date(2004, 3, 7);
        TimeFields march8 = date(2004, 3, 8);
        log_write_line(&march7, "a\r\n");

        FileSizeLimit limit;
        for (const Step& s : c.steps) {
            if (s.room < 0)
                limit.lift();
            else
                limit.allow(day_file(2004, 3, 7), uintmax_t(s.room));
            if (s.act == end_file)
                log_end_file();
            else
                log_write_line(s.act == line ? &march7 : &march8, s.text);
        }
        limit.lift();
        log_end_file();

        EXPECT_EQ(read_file(day_file(2004, 3, 7)), c.today);
        EXPECT_EQ(read_file(day_file(2004, 3, 8)), c.next_day);
    }
    root_ = base;
}

// A tmpfs of 64 KiB at dir, for one test; it needs root.
class TinyDisk {
public:
    explicit TinyDisk(const fs::path& dir) : dir_(dir)
    {
        fs::create_directories(dir);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~TinyDisk()
    {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    TinyDisk(const TinyDisk&) = delete;
    TinyDisk& operator=(const TinyDisk&) = delete;

    bool mounted() const { return mounted_; }

    // Takes every free byte into a file of its own.
    void fill()
    {
        int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        static const char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        while (::write(fd, block, 1) > 0) {
        }
        ::close(fd);
    }
    void free_space() { fs::remove(dir_ / "filler"); }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// Whether piece is a log line whose message is "line " and digits, or a
// marker, without its CR LF; or, with cut_ok, a proper prefix of one with
// its CR.
bool is_line_or_cut(const std::string& piece, bool cut_ok)
{
    if (cut_ok && !piece.empty() && piece.back() == '\r')
        return is_line_or_cut(piece.substr(0, piece.size() - 1), false);
    for (const std::string& marker : {BEGIN, MIDNIGHT, END}) {
        std::string bare = marker.substr(0, marker.size() - 2);
        bool prefix = piece.size() < bare.size() && bare.compare(0, piece.size(), piece) == 0;
        if (piece == bare || (cut_ok && prefix))
            return true;
    }
    static const std::string shape = "9999999999 9999.99.99 99:99:99.999\tline 9";
    for (size_t i = 0; i < piece.size(); i++) {
        char want = i < shape.size() ? shape[i] : '9';
        char c = piece[i];
        if (want == '9' ? (c < '0' || c > '9') : c != want)
            return false;
    }
    return piece.size() >= shape.size() || cut_ok;
}

// On a full disk a line is cut where the space ended and the lines after
// it are lost; once there is space again, the cut line is ended and the
// next line starts on a line of its own. The lost lines leave a gap in the
// numbering.
TEST_F(LogFile, FullDiskCutsLinesButFusesNone)
{
    TinyDisk disk(root_ / "disk");
    if (!disk.mounted())
        GTEST_SKIP() << "needs root to mount a tmpfs";
    fs::path base = root_;
    root_ = base / "disk";
    fs::create_directories(logs());
    platform::set_system_root(root_.string());

    for (int i = 0; i < 10; i++)
        log_message("line %d", i);
    disk.fill();
    for (int i = 10; i < 400; i++)
        log_message("line %d", i);
    disk.free_space();
    for (int i = 400; i < 420; i++)
        log_message("line %d", i);
    log_end_file();
    std::string contents = read_file(today());
    root_ = base;

    ASSERT_GE(contents.size(), 2u);
    ASSERT_EQ(contents.substr(contents.size() - 2), "\r\n");
    std::vector<std::string> pieces;
    for (size_t at = 0; at < contents.size();) {
        size_t end = contents.find("\r\n", at);
        pieces.push_back(contents.substr(at, end - at));
        at = end + 2;
    }
    size_t cuts = 0;
    std::vector<unsigned long> numbers;
    for (const std::string& piece : pieces) {
        for (size_t at = 1; at < piece.size(); at++)
            EXPECT_FALSE(is_front(piece, at)) << "two stamps in: " << piece;
        bool whole = is_line_or_cut(piece, false);
        EXPECT_TRUE(whole || is_line_or_cut(piece, true))
            << "neither a line nor a cut one: " << piece;
        cuts += whole ? 0 : 1;
        if (whole && is_front(piece, 0))
            numbers.push_back(std::stoul(piece.substr(0, 10)));
    }
    EXPECT_GE(cuts, 1u) << contents;
    EXPECT_EQ(pieces.front() + "\r\n", BEGIN);
    EXPECT_EQ(pieces.back() + "\r\n", END);
    // Numbers rise, with the lost lines as a gap, up to the last line.
    ASSERT_FALSE(numbers.empty());
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_LT(numbers.size(), 420u);
    EXPECT_EQ(numbers.back(), line_number(420));
}

// The open can fail for a refused name or for a missing directory, which is
// never created. Either way the line is lost and the next one tries again.
enum class OpenFault { refused, missing_directory };

class LogFileOpenFailure : public LogFile, public testing::WithParamInterface<OpenFault> {
protected:
    void break_open()
    {
        if (GetParam() == OpenFault::refused)
            platform::file_fail_open(u"KORVEL", STATUS_ACCESS_DENIED);
        else
            fs::remove_all(logs());
    }
    void mend_open()
    {
        if (GetParam() == OpenFault::refused)
            platform::file_fail_open(u"", STATUS_SUCCESS);
        else
            fs::create_directories(logs());
    }
};

TEST_P(LogFileOpenFailure, LineLostThenRetried)
{
    TimeFields march7 = date(2004, 3, 7);
    break_open();
    log_write_line(&march7, "lost\r\n");
    EXPECT_EQ(log_file, nullptr);
    EXPECT_FALSE(fs::exists(day_file(2004, 3, 7)));
    EXPECT_EQ(last_fields.day, 7);

    mend_open();
    log_write_line(&march7, "kept\r\n");
    log_end_file();
    EXPECT_EQ(read_file(day_file(2004, 3, 7)), BEGIN + "kept\r\n" + END);
}

TEST_P(LogFileOpenFailure, AtChangeOfDay)
{
    TimeFields march7 = date(2004, 3, 7);
    TimeFields march8 = date(2004, 3, 8);
    log_write_line(&march7, "a\r\n");
    break_open();
    log_write_line(&march8, "lost\r\n");
    EXPECT_EQ(log_file, nullptr);
    EXPECT_FALSE(fs::exists(day_file(2004, 3, 8)));

    mend_open();
    // The midnight marker went into the old file before the failed open, so
    // this line of the same new day writes none.
    log_write_line(&march8, "c\r\n");
    log_end_file();
    if (GetParam() == OpenFault::refused) {
        EXPECT_EQ(read_file(day_file(2004, 3, 7)), BEGIN + "a\r\n" + MIDNIGHT);
    }
    EXPECT_EQ(read_file(day_file(2004, 3, 8)), BEGIN + "c\r\n" + END);
}

INSTANTIATE_TEST_SUITE_P(Faults, LogFileOpenFailure,
                         testing::Values(OpenFault::refused, OpenFault::missing_directory),
                         [](const auto& info) {
                             return info.param == OpenFault::refused ? "refused"
                                                                     : "missing_directory";
                         });

}  // namespace
