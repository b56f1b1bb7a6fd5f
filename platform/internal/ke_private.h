// ke_private.h: what the stand-in's scheduler, dispatcher, threads and
// handle table share with one another and with the verifier.
#pragma once

#include "platform/internal/internal.h"

#include <condition_variable>
#include <mutex>

namespace platform::detail {

// --- The dispatcher --------------------------------------------------------

// One lock guards the state of every dispatcher object (events, mutexes,
// threads), as the kernel's dispatcher lock does.
std::mutex& dispatcher_lock();

// Header type of a thread object: signalled, for every waiter, once the
// thread has ended.
constexpr UCHAR dispatcher_type_thread = 6;

// Waits on a dispatcher object with NT's time-out rules (null: for ever;
// negative: relative, in 100-ns units; positive: absolute system time;
// zero: test only). call names the caller for the verifier.
NTSTATUS dispatcher_wait(DISPATCHER_HEADER* header, const LARGE_INTEGER* timeout, const char* call);
// Signals a thread object whose thread has ended.
void dispatcher_signal_thread(DISPATCHER_HEADER* header);

// Kernel mutexes the calling thread owns; a thread must own none when it
// ends.
unsigned& mutexes_held();

// Stops the process unless the calling thread holds no lock and is at
// PASSIVE_LEVEL; where names the point of the check.
void verify_thread_state(const char* where);

// --- Restoring the machine between tests -----------------------------------

void processors_reset();
void thread_faults_clear();
void handles_reset();

}  // namespace platform::detail
