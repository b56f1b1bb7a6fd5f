// verifier.cpp: the stand-in's checks on what the driver does and leaves.
//
// A broken rule stops the process at once with one line on stderr, so that
// the fault is reported where it happens rather than as a later hang or a
// corrupted result.
#include "platform/harness/io_harness.h"
#include "platform/internal/ke_private.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void verifier_stop(const char* rule, const char* call)
{
    std::fprintf(stderr, "korvel verifier: %s (%s)\n", rule, call);
    std::fflush(stderr);
    std::abort();
}

void verify_thread_clean(const char* where)
{
    detail::verify_thread_state(where);
}

namespace {

void verify_nothing_left(const char* call)
{
    if (detail::pool_blocks_outstanding() != 0)
        verifier_stop(("pool blocks not freed: " + detail::pool_report()).c_str(), call);
    if (system_threads_running() != 0)
        verifier_stop("system threads still running", call);
    if (detail::handles_open() != 0)
        verifier_stop(("handles still open: " + detail::handles_report()).c_str(), call);
}

}  // namespace

void verify_driver_unloaded()
{
    verify_nothing_left("verify_driver_unloaded");
}

void reset()
{
    detail::verify_thread_state("reset");
    verify_nothing_left("reset");
    detail::handles_reset();
    detail::thread_faults_clear();
    pool_clear_faults();
    file_fail_open(std::u16string(), STATUS_SUCCESS);
    io_fail_build_next(0);
    io_fail_set_security_next(0, STATUS_SUCCESS);
    ipfilter_hold(false);
    ipfilter_set_mode(IpFilterMode::immediate);
    clock_use_host();
    detail::processors_reset();
}

}  // namespace platform

namespace platform::detail {

void verify_thread_state(const char* where)
{
    const ThreadState& t = current_thread();
    if (t.spin_locks_held != 0)
        verifier_stop("spin lock still held", where);
    if (t.irql != PASSIVE_LEVEL)
        verifier_stop("IRQL not back at PASSIVE_LEVEL", where);
    if (mutexes_held() != 0)
        verifier_stop("kernel mutex still held", where);
}

}  // namespace platform::detail
