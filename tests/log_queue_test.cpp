// The queue, the writer thread and the service's start and stop.
#include "log_test_support.h"

#include <vector>

namespace {

using namespace log_test;

using LogQueue = LogService;

unsigned entries_waiting()
{
    return log_queue_state().waiting;
}

// Holds file_lock, so that the writer stops at its next line.
struct HeldWriter {
    HeldWriter() { KeWaitForSingleObject(&file_lock, Executive, KernelMode, FALSE, nullptr); }
    ~HeldWriter() { KeReleaseMutex(&file_lock, FALSE); }
};

// Entry 0 is in the writer's hands when the writer is held up; entries 1 to
// 99 fill the queue and each later one pushes out the oldest. The first 99
// pushed out carry nothing themselves, so entries 100 to 198 carry 1 each;
// 199 and 200 push out 100 and 101 and carry 2 each.
TEST_F(LogQueue, FullQueueCountsWhatItDrops)
{
    const int last = 200;
    {
        HeldWriter writer;
        at_dispatch([] { log_message("entry 0"); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (entries_waiting() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(entries_waiting(), 0u);

        at_dispatch([] {
            for (int i = 1; i <= last; i++)
                log_message("entry %d", i);
        });
        EXPECT_EQ(entries_waiting(), LOG_QUEUE_SLOTS - 1u);
    }
    ASSERT_TRUE(wait_for_text(today(), "\tentry 200\r\n"));
    log_stop();

    std::string want = BEGIN + numbered(1) + "entry 0\r\n";
    for (int i = last - 98; i <= last; i++) {
        want += i <= 198 ? "SKIP\t1\r\n" : "SKIP\t2\r\n";
        want += numbered(i + 1) + "entry " + std::to_string(i) + "\r\n";
    }
    want += END;
    std::string contents = read_file(today());
    EXPECT_EQ(numbers_only(contents), want);

    // Lines written plus the counts in the skip lines: every entry once.
    unsigned accounted = 0;
    std::istringstream lines(contents);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("SKIP\t", 0) == 0)
            accounted += std::stoul(line.substr(5));
        else if (line.find("\tentry ") != std::string::npos)
            accounted++;
    }
    EXPECT_EQ(accounted, last + 1u);
}

// After a stop only PASSIVE_LEVEL lines reach the file; each opens the file
// again. A second stop ends only what was opened in between.
TEST_F(LogQueue, StopTwiceAndLogAfter)
{
    log_message("a");
    log_stop();
    EXPECT_FALSE(log_queue_state().writer);
    EXPECT_FALSE(log_queue_state().queue);
    EXPECT_EQ(platform::system_threads_running(), 0u);
    EXPECT_TRUE(platform::pool_outstanding().empty());
    log_stop();
    EXPECT_EQ(numbers_only(read_file(today())), BEGIN + numbered(1) + "a\r\n" + END);

    at_dispatch([] { log_message("discarded"); });
    log_message("b");
    log_stop();
    log_stop();
    EXPECT_EQ(numbers_only(read_file(today())),
              BEGIN + numbered(1) + "a\r\n" + END + BEGIN + numbered(3) + "b\r\n" + END);
}

// A host that loads the driver again in one process starts the service
// again after a stop: the new writer takes queued lines as the first did,
// and the numbering goes on.
TEST_F(LogQueue, StartAgainAfterAStopWritesQueuedLines)
{
    at_dispatch([] { log_message("first load"); });
    ASSERT_TRUE(wait_for_text(today(), "\tfirst load\r\n"));
    log_stop();
    ASSERT_EQ(log_start(), STATUS_SUCCESS);
    at_dispatch([] { log_message("second load"); });
    ASSERT_TRUE(wait_for_text(today(), "\tsecond load\r\n"));
    log_stop();
    EXPECT_EQ(numbers_only(read_file(today())), BEGIN + numbered(1) + "first load\r\n" + END +
                                                    BEGIN + numbered(2) + "second load\r\n" + END);
}

enum class StartFault { none, pool, thread };

class LogStart : public LogService, public testing::WithParamInterface<StartFault> {
protected:
    LogStart() { start_ = false; }
};

// Without a queue the service still writes PASSIVE_LEVEL lines; a queued
// line is discarded but uses up its number.
TEST_P(LogStart, Faults)
{
    NTSTATUS want_status = STATUS_SUCCESS;
    if (GetParam() == StartFault::pool) {
        platform::pool_fail_tag(LOG_POOL_TAG);
        want_status = STATUS_INSUFFICIENT_RESOURCES;
    } else if (GetParam() == StartFault::thread) {
        platform::thread_fail_next(1, STATUS_UNSUCCESSFUL);
        want_status = STATUS_UNSUCCESSFUL;
    }
    EXPECT_EQ(log_start(), want_status);
    platform::pool_clear_faults();

    bool running = GetParam() == StartFault::none;
    EXPECT_EQ(log_queue_state().queue != FALSE, running);
    EXPECT_EQ(log_queue_state().writer != FALSE, running);
    EXPECT_EQ(platform::system_threads_running(), running ? 1u : 0u);
    std::vector<platform::PoolBlock> blocks = platform::pool_outstanding();
    if (running) {
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].tag, LOG_POOL_TAG);
        EXPECT_EQ(blocks[0].size, LOG_QUEUE_SLOTS * sizeof(LogSlot));
    } else {
        EXPECT_TRUE(blocks.empty());
    }

    at_dispatch([] { log_message("queued"); });
    if (running) {
        ASSERT_TRUE(wait_for_text(today(), "\tqueued\r\n"));
    }
    log_message("direct");
    log_stop();
    std::string want = BEGIN;
    if (running)
        want += numbered(1) + "queued\r\n";
    want += numbered(2) + "direct\r\n" + END;
    EXPECT_EQ(numbers_only(read_file(today())), want);
}

INSTANTIATE_TEST_SUITE_P(Start, LogStart,
                         testing::Values(StartFault::none, StartFault::pool, StartFault::thread),
                         [](const auto& info) {
                             switch (info.param) {
                             case StartFault::pool: return "pool_exhausted";
                             case StartFault::thread: return "thread_fails";
                             default: return "no_fault";
                             }
                         });

// The routines that may wait or touch the file stop the process when called
// above PASSIVE_LEVEL, naming themselves, before they reach any lock.
using LogLevelDeathTest = LogRoot;

TEST_F(LogLevelDeathTest, RoutinesAbovePassiveLevelStopTheProcess)
{
    struct Case {
        const char* routine;
        KIRQL irql;
        void (*call)();
    };
    static const Case cases[] = {
        {"log_start", APC_LEVEL, [] { log_start(); }},
        {"log_stop", APC_LEVEL, [] { log_stop(); }},
        {"log_stop", DISPATCH_LEVEL, [] { log_stop(); }},
        {"log_write_line", DISPATCH_LEVEL,
         [] {
             TimeFields day = date(2004, 3, 7);
             log_write_line(&day, "x\r\n");
         }},
        {"log_end_file", DISPATCH_LEVEL, [] { log_end_file(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        EXPECT_DEATH(platform::run_at_irql(c.irql, c.call),
                     std::string("korvel verifier: driver routine called above the IRQL it "
                                 "allows \\(") +
                         c.routine + "\\)");
    }
}

}  // namespace
