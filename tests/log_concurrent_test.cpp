// Many threads logging at both levels at once: every line whole, every
// number used once, and every message either written or counted in a skip
// line. PASSIVE_LEVEL lines are never dropped.
#include "log_test_support.h"

#include <atomic>
#include <map>
#include <set>
#include <vector>

namespace {

using namespace log_test;

using LogConcurrent = LogService;

TEST_F(LogConcurrent, ManyThreadsBothLevels)
{
    const int threads = 8;
    const int per_thread = 400;
    platform::set_processor_count(4);
    platform::clock_set(platform::ticks_from_local(2004, 3, 7, 12, 0, 0));

    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; t++) {
        loggers.emplace_back([t] {
            for (int i = 0; i < per_thread; i++) {
                if ((t + i) % 2 == 0)
                    log_message("t%d i%d", t, i);
                else
                    at_dispatch([&] { log_message("t%d i%d", t, i); });
            }
        });
    }
    for (std::thread& logger : loggers)
        logger.join();
    // Queued lines are written in order, so once this one is in, all
    // earlier queued lines are written or counted.
    at_dispatch([] { log_message("sentinel"); });
    ASSERT_TRUE(wait_for_text(today(), "\tsentinel\r\n"));
    log_stop();

    const unsigned total = threads * per_thread + 1;
    std::string contents = read_file(today());
    ASSERT_GE(contents.size(), BEGIN.size() + END.size());
    EXPECT_EQ(contents.substr(0, BEGIN.size()), BEGIN);
    EXPECT_EQ(contents.substr(contents.size() - END.size()), END);
    std::string body = contents.substr(BEGIN.size(), contents.size() - BEGIN.size() - END.size());

    const unsigned lowest = line_number(1);
    const unsigned highest = line_number(total);
    std::set<unsigned> numbers;
    unsigned written = 0, skipped = 0;
    // Per thread, its messages by index with their numbers.
    std::map<int, std::map<int, unsigned>> seen;
    std::map<int, int> last_queued, last_direct;
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "unterminated line at " << at;
        std::string line = body.substr(at, end - at);
        at = end + 2;
        if (line.rfind("SKIP\t", 0) == 0) {
            std::string count = line.substr(5);
            ASSERT_TRUE(!count.empty() && count[0] != '0' &&
                        count.find_first_not_of("0123456789") == std::string::npos)
                << line;
            skipped += std::stoul(count);
            continue;
        }
        ASSERT_TRUE(is_front(line, 0)) << line;
        EXPECT_EQ(line.substr(11, 13), "2004.03.07 12") << line;
        unsigned number = std::stoul(line.substr(0, 10));
        EXPECT_GE(number, lowest);
        EXPECT_LE(number, highest);
        EXPECT_TRUE(numbers.insert(number).second) << "number twice: " << number;
        written++;
        std::string message = line.substr(35);
        if (message == "sentinel")
            continue;
        int t = -1, i = -1, used = 0;
        ASSERT_EQ(std::sscanf(message.c_str(), "t%d i%d%n", &t, &i, &used), 2) << line;
        ASSERT_EQ(size_t(used), message.size()) << line;
        ASSERT_TRUE(t >= 0 && t < threads && i >= 0 && i < per_thread) << line;
        EXPECT_TRUE(seen[t].emplace(i, number).second) << line;
        // Each level keeps a thread's own order.
        std::map<int, int>& last = (t + i) % 2 == 0 ? last_direct : last_queued;
        if (last.count(t)) {
            EXPECT_GT(i, last[t]) << line;
        }
        last[t] = i;
    }
    EXPECT_EQ(written + skipped, total);

    for (int t = 0; t < threads; t++) {
        unsigned previous = 0;
        for (auto [i, number] : seen[t]) {
            EXPECT_GT(number, previous) << "thread " << t << " message " << i;
            previous = number;
        }
        for (int i = t % 2; i < per_thread; i += 2)
            EXPECT_TRUE(seen[t].count(i)) << "direct line lost: t" << t << " i" << i;
    }
}

// Stop requests may arrive on several control threads at once: the writer
// is waited for and its handle closed once, the queue is freed once it has
// ended, and the file is ended once. The host's status view asks for the
// queue's state at any moment, so a query runs beside the stops.
TEST_F(LogConcurrent, StopFromManyThreadsAtOnce)
{
    log_message("before");
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::thread watcher([&done] {
        while (!done) {
            LogQueueState state = log_queue_state();
            EXPECT_TRUE(state.queue || !state.writer || state.stopped);
        }
    });
    std::vector<std::thread> stoppers;
    for (int t = 0; t < 4; t++) {
        stoppers.emplace_back([&go] {
            while (!go)
                std::this_thread::yield();
            log_stop();
        });
    }
    go = true;
    for (std::thread& stopper : stoppers)
        stopper.join();
    done = true;
    watcher.join();
    EXPECT_FALSE(log_queue_state().writer);
    EXPECT_FALSE(log_queue_state().queue);
    EXPECT_EQ(numbers_only(read_file(today())), BEGIN + numbered(1) + "before\r\n" + END);
}

}  // namespace
