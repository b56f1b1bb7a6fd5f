// harness.h: the stand-in's harness, which the host program and tests drive.
//
// Driver sources never include this. It sets up the emulated machine (its
// processors, its clock, its system root), injects faults, and asks the
// verifier what the driver left behind.
#pragma once

#include "platform/kernel/nt_host.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// --- The machine -----------------------------------------------------------

// Sets the number of emulated processors (KeNumberProcessors), 1 to 64. Only
// while no thread is at DISPATCH_LEVEL.
void set_processor_count(unsigned count);

// Runs fn with the calling thread raised to irql (PASSIVE_LEVEL, APC_LEVEL
// or DISPATCH_LEVEL), then lowers it back.
void run_at_irql(KIRQL irql, const std::function<void()>& fn);

// --- The clock -------------------------------------------------------------

// Sets the system clock (100-ns ticks since 1601 UTC); it runs on from there.
void clock_set(int64_t system_ticks);
// Local ticks for system ticks in the host's time zone (TZ), not held to
// the years 1601 to 9999 as ExSystemTimeToLocalTime holds them.
int64_t local_ticks(int64_t system_ticks);
// Back to the host's own clock.
void clock_use_host();
// System ticks for a local time in the host's time zone (TZ), with
// milliseconds.
int64_t ticks_from_local(int year, int month, int day, int hour, int minute, int second,
                         int millisecond = 0);

// --- Files -----------------------------------------------------------------

// The host directory that \SystemRoot names.
void set_system_root(const std::string& host_dir);
// The same for a directory open as dir_fd: names resolve through a
// duplicate of the descriptor, so no later change to the path's components
// moves \SystemRoot; host_dir is what system_root() says. False when the
// descriptor cannot be duplicated.
bool set_system_root_directory(int dir_fd, const std::string& host_dir);
std::string system_root();

// Hears every ZwWriteFile that got as far as writing: the bytes asked to be
// written, their number, and how many of them reached the file. It is called
// in the writer's thread, under the file's lock and a lock of its own, so it
// must be quick and must not touch files; it must not throw. Null removes
// it; once the call that replaces it returns, the old one is called no more.
using FileWriteObserver = std::function<void(const uint8_t* bytes, size_t asked, size_t written)>;
void file_set_write_observer(FileWriteObserver observer);

// Makes ZwCreateFile refuse with this status for every name that contains
// the given piece (case-insensitive); an empty piece clears the fault.
void file_fail_open(const std::u16string& name_piece, NTSTATUS status);

// --- Pool ------------------------------------------------------------------

// The next n allocations fail.
void pool_fail_next(unsigned n);
// Allocations with this tag fail until cleared (tag 0 clears).
void pool_fail_tag(ULONG tag);
// Every allocation that the pool counts from now on, index k (from 0) fails.
void pool_fail_nth(unsigned k);
void pool_clear_faults();

struct PoolBlock {
    void* address;
    size_t size;
    ULONG tag;
};
std::vector<PoolBlock> pool_outstanding();
// Allocations made since the pool started, successful or not.
uint64_t pool_allocation_count();

// --- Threads ---------------------------------------------------------------

// The next n calls of PsCreateSystemThread fail with this status.
void thread_fail_next(unsigned n, NTSTATUS status);

// Number of system threads still running.
unsigned system_threads_running();

// --- Verifier --------------------------------------------------------------

// Stops the process with a message naming the broken rule and the call.
[[noreturn]] void verifier_stop(const char* rule, const char* call);

// Checks that the calling thread holds no spin lock and is back at
// PASSIVE_LEVEL; stops the process otherwise. Tests call it after each test.
void verify_thread_clean(const char* where);

// Declares the driver unloaded: every pool block must be freed, every
// system thread ended and every handle closed, or the process stops.
void verify_driver_unloaded();

// Resets the stand-in between tests that leave it clean: every armed
// fault (pool, file, thread, I/O request and security), the IP Filter
// Driver's mode and hold, the clock, the processor count and the handle
// table. Stops the process if anything is still in use.
void reset();

}  // namespace platform
