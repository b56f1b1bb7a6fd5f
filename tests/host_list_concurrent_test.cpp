// korvel ctl list while other clients add and delete rules through their
// own connections: every listing holds only rules that exist.
#include "host/rule_syntax.h"
#include "host_test_support.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <set>

using namespace host_test;

namespace {

const char* const FIXED[] = {"number=1000 action=accept", "number=2000 action=accept proto=tcp",
                             "number=3000 action=accept dport=80", "number=4000 action=accept"};
// Each churner adds and deletes its own rule: the first ones land between
// the fixed rules, the last one behind them.
const uint16_t CHURNED[] = {500, 1500, 2500, 9000};

std::string churned_line(uint16_t number)
{
    return "number=" + std::to_string(number) + " action=count";
}

void churn(const Serve& serve, uint16_t number, const std::atomic<bool>& stop,
           std::atomic<unsigned>* changes)
{
    int fd = open_device(serve.device_path(), 0x80000000u | 0x40000000u);
    ASSERT_GE(fd, 0);
    RuleRecord record = rule_text_parse_line(churned_line(number), 1).record;
    while (!stop.load()) {
        EXPECT_EQ(request(fd, IOCTL_RULE_ADD, record_bytes(record), RULE_RECORD_SIZE).status, 0u);
        EXPECT_EQ(request(fd, IOCTL_RULE_DELETE, number_bytes(number)).status, 0u);
        changes->fetch_add(1);
    }
    ::close(fd);
}

// The churners run until the end of the test, whichever way it ends.
struct Churners {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> changes{0};
    std::vector<std::thread> threads;

    explicit Churners(const Serve& serve)
    {
        for (uint16_t number : CHURNED)
            threads.emplace_back(churn, std::cref(serve), number, std::cref(stop), &changes);
    }
    ~Churners()
    {
        stop.store(true);
        for (std::thread& t : threads)
            t.join();
    }
};

TEST(ListConcurrent, ListingsUnderChurnHoldOnlyRulesThatExist)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    std::set<std::string> allowed;
    std::vector<std::string> fixed_lines;
    for (const char* rule : FIXED) {
        RuleLine line = rule_text_parse_line(rule, 1);
        ASSERT_EQ(line.kind, RuleLineKind::rule);
        int fd = open_device(serve.device_path(), 0x80000000u);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(request(fd, IOCTL_RULE_ADD, record_bytes(line.record), RULE_RECORD_SIZE).status,
                  0u);
        ::close(fd);
        fixed_lines.push_back(std::string(rule) + " # packets=0 bytes=0");
        allowed.insert(fixed_lines.back());
    }
    std::set<unsigned> allowed_numbers{1000, 2000, 3000, 4000};
    for (uint16_t number : CHURNED) {
        allowed.insert(churned_line(number) + " # packets=0 bytes=0");
        allowed_numbers.insert(number);
    }

    auto churners = std::make_unique<Churners>(serve);
    while (churners->changes.load() < 100 && !HasFailure())
        std::this_thread::yield();

    for (int i = 0; i < 200; ++i) {
        bool json = i % 4 == 3;
        Ran ran = serve.ctl(json ? std::vector<std::string>{"list", "--json"}
                                 : std::vector<std::string>{"list"});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        if (ran.status != 0)
            break;
        std::vector<std::string> fixed_seen;
        if (json) {
            nlohmann::json doc = nlohmann::json::parse(ran.out);
            for (const nlohmann::json& rule : doc["rules"]) {
                unsigned number = rule["number"];
                EXPECT_TRUE(allowed_numbers.count(number)) << rule.dump();
                EXPECT_NE(rule["action"], "deny") << rule.dump();
                if (rule["action"] == "accept")
                    fixed_seen.push_back(std::to_string(number));
            }
            EXPECT_EQ(fixed_seen, (std::vector<std::string>{"1000", "2000", "3000", "4000"}))
                << ran.out;
            if (HasFailure())
                break;
            continue;
        }
        for (const std::string& line : lines_of(ran.out)) {
            EXPECT_TRUE(allowed.count(line)) << "listing " << i << ": " << line;
            if (line.find("action=accept") != std::string::npos)
                fixed_seen.push_back(line);
        }
        EXPECT_EQ(fixed_seen, fixed_lines) << ran.out;
        if (HasFailure())
            break;
    }
    churners.reset();
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

}  // namespace
