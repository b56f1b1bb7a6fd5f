// bench_driver.h: the driver's log and rule list as every benchmark runs
// them, over a system root of their own under /tmp.
#pragma once

#include "log/log.h"
#include "platform/harness/harness.h"
#include "rules/rules.h"

#include <cstdlib>
#include <filesystem>
#include <string>

// Starts the log and the rule list over a fresh root named after the
// benchmark, with this many emulated processors (0: the stand-in's own
// choice); flushes the list, stops the log and removes the root at the end.
class BenchDriver {
public:
    BenchDriver(const char* name, unsigned processors)
    {
        std::string pattern = std::string("/tmp/korvel-") + name + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return;
        root_ = pattern;
        std::filesystem::create_directories(root_ / "security" / "logs");
        platform::set_system_root(root_.string());
        if (processors != 0)
            platform::set_processor_count(processors);
        log_start();
        rules_init();
    }
    ~BenchDriver()
    {
        if (root_.empty())
            return;
        rules_flush();
        log_stop();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    BenchDriver(const BenchDriver&) = delete;
    BenchDriver& operator=(const BenchDriver&) = delete;

    bool started() const { return !root_.empty(); }

private:
    std::filesystem::path root_;
};
