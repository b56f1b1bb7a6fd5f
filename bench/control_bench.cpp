// control_bench: the control side's cost on a large table, in one process:
// deleting single rules, zeroing, flushing. It reads the table as rule text
// (shape_bench --write-rules), so that the same source measures any build
// of the rule module, with or without an index.
//
//   control_bench FILE...
//
// For each file: load it, then
//   delete        one rule at a time, 100 rules spread over the table, each
//                 delete timed alone (median and mean, in microseconds);
//   delete half   every second rule of the table, one delete at a time: the
//                 mean, which includes whatever rebuilds the deletes cause;
//   count         one walk of the list under the mutex, nothing else: what
//                 the list's layout in the pool costs any command's walk;
//   zero one, zero all, flush   (microseconds, the median of 5 loads).
// The zero commands write their log line through the log writer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_driver.h"
#include "host/rule_syntax.h"
#include "log/log.h"
#include "platform/harness/harness.h"
#include "rules/rules.h"

#include <stdlib.h>

namespace {

using Clock = std::chrono::steady_clock;

double micros(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double>& v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / (double)v.size();
}

std::vector<RuleRecord> read_rules(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return rule_text_parse_file(text.str()).rules;
}

void load(const std::vector<RuleRecord>& rules)
{
    rules_flush();
    for (RuleRecord r : rules)
        if (rule_add(&r) != STATUS_SUCCESS) {
            std::fprintf(stderr, "control_bench: rule_add failed\n");
            std::exit(1);
        }
}

void measure(const std::string& path)
{
    std::vector<RuleRecord> rules = read_rules(path);
    if (rules.empty()) {
        std::fprintf(stderr, "control_bench: no rules in %s\n", path.c_str());
        std::exit(1);
    }
    size_t n = rules.size();

    load(rules);
    std::vector<double> deletes;
    for (size_t i = 0; i < 100; i++) {
        USHORT number = rules[(i * 97 + n / 3) * 7919 % n].number;
        auto a = Clock::now();
        rule_delete(number);
        deletes.push_back(micros(a, Clock::now()));
    }

    load(rules);
    std::vector<double> half;
    for (size_t i = 0; i < n; i += 2) {
        auto a = Clock::now();
        rule_delete(rules[i].number);
        half.push_back(micros(a, Clock::now()));
    }

    std::vector<double> zero_one, zero_all, flush, count;
    for (int round = 0; round < 5; round++) {
        load(rules);
        for (int k = 0; k < 10; k++) {
            auto a = Clock::now();
            rules_count();
            count.push_back(micros(a, Clock::now()));
        }
        auto a = Clock::now();
        rules_zero(rules[n / 2].number);
        auto b = Clock::now();
        rules_zero(0);
        auto c = Clock::now();
        rules_flush();
        auto d = Clock::now();
        zero_one.push_back(micros(a, b));
        zero_all.push_back(micros(b, c));
        flush.push_back(micros(c, d));
    }
    std::string name = std::filesystem::path(path).stem().string();
    std::printf("%-14s %6zu %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", name.c_str(), n,
                median(count), median(deletes), mean(deletes),
                *std::max_element(deletes.begin(), deletes.end()), mean(half), median(zero_one),
                median(zero_all), median(flush));
}

}  // namespace

int main(int argc, char** argv)
{
    BenchDriver driver("control-bench", 0);
    if (!driver.started())
        return 1;

    std::printf("%-14s %6s %9s %9s %9s %9s %9s %9s %9s %9s\n", "table", "rules", "count", "del_med",
                "del_mean", "del_max", "del_half", "zero1", "zero_all", "flush");
    std::printf("%-14s %6s %9s %9s %9s %9s %9s %9s %9s %9s\n", "", "", "us", "us", "us", "us", "us",
                "us", "us", "us");
    for (int i = 1; i < argc; i++)
        measure(argv[i]);
    return 0;
}
