// korvel-log-demo: starts the log service, logs from PASSIVE_LEVEL and from
// DISPATCH_LEVEL, stops it and prints the day's file.
//
// Usage: korvel-log-demo [system-root]   (default: a folder in the build tree)
#include "log/log_internal.h"
#include "platform/harness/harness.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The writer thread puts queued lines in a little later; wait for the last
// one rather than guess how long it takes. The directory is fresh, so any
// file in it is today's (or, just after midnight, tomorrow's).
bool wait_for_line(const fs::path& logs, const std::string& text)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator(logs))
            if (read_file(entry.path()).find(text) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    fs::path root = argc > 1 ? fs::path(argv[1]) : fs::path(KORVEL_LOG_DEMO_ROOT);
    fs::path logs = root / "security" / "logs";
    // Each run shows its own lines: a day file that exists would be continued.
    std::error_code error;
    fs::remove_all(logs, error);
    fs::create_directories(logs, error);
    if (error) {
        std::cerr << "korvel-log-demo: cannot create " << logs << ": " << error.message() << "\n";
        return 1;
    }
    platform::set_system_root(root.string());

    NTSTATUS status = log_start();
    if (status != STATUS_SUCCESS)
        std::cerr << "korvel-log-demo: log_start returned 0x" << std::hex << (ULONG)status
                  << std::dec << "; only PASSIVE_LEVEL lines will be written\n";

    log_message("korvel log demo: written by the calling thread at PASSIVE_LEVEL");
    log_message("Entry %d cleared.", 100);
    platform::run_at_irql(DISPATCH_LEVEL, [] {
        for (int i = 1; i <= 3; i++)
            log_message("queued at DISPATCH_LEVEL, %d of 3, for the writer thread", i);
    });
    bool queued_written =
        wait_for_line(logs, "\tqueued at DISPATCH_LEVEL, 3 of 3, for the writer thread\r\n");
    log_message("Accounting cleared.");
    log_stop();

    char name[32];
    std::snprintf(name, sizeof name, "korvel%04d%02d%02d.log", last_fields.year, last_fields.month,
                  last_fields.day);
    fs::path day_file = logs / name;
    std::cout << "== " << day_file.string() << " ==\n" << read_file(day_file);

    platform::verify_driver_unloaded();
    if (status == STATUS_SUCCESS && !queued_written) {
        std::cerr << "korvel-log-demo: the queued lines did not reach the file\n";
        return 1;
    }
    return 0;
}
