// internal.h: what the stand-in's own areas share with one another.
//
// Not for driver code. The handle table is common to every kind of object
// (threads, files, device handles), because ZwClose takes them all; the
// thread record carries the level, the owned processor and the locks held,
// which the verifier checks.
#pragma once

#include "platform/harness/harness.h"
#include "platform/kernel/nt_host.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform::detail {

// --- Handles ---------------------------------------------------------------

struct KernelObject {
    virtual ~KernelObject() = default;
    virtual const char* kind() const = 0;
    // Called when the last handle to the object is closed.
    virtual void on_last_close() {}
};

// Inserts an object and returns its new handle, with the access granted.
HANDLE handle_insert(std::shared_ptr<KernelObject> object, ACCESS_MASK granted);
// The object a handle names, or null; granted receives the handle's access.
std::shared_ptr<KernelObject> handle_lookup(HANDLE handle, ACCESS_MASK* granted = nullptr);
// Removes the handle; on its last handle the object hears on_last_close.
NTSTATUS handle_close(HANDLE handle);
// Open handles, and a description of each, for the leak check.
size_t handles_open();
std::string handles_report();

// --- The calling thread ----------------------------------------------------

struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    int processor = -1;  // owned while at DISPATCH_LEVEL, else -1
    int last_processor = 0;
    unsigned spin_locks_held = 0;
    bool system_thread = false;
    uintptr_t token = 0;  // nonzero, unique per thread
};
ThreadState& current_thread();

// Stops the process unless the caller is at PASSIVE_LEVEL: for calls that
// may block (waits with a time-out other than zero, file I/O, thread
// creation).
void require_passive(const char* call);
// Stops the process if the caller is above DISPATCH_LEVEL.
void require_at_most_dispatch(const char* call);

// --- Pool (for the leak check) ---------------------------------------------

size_t pool_blocks_outstanding();
std::string pool_report();
// A pool tag as its four characters in memory order, quoted.
std::string pool_tag_text(ULONG tag);

// --- Wide strings ----------------------------------------------------------

std::u16string to_u16(const UNICODE_STRING* s);
std::string to_utf8(const std::u16string& s);
// Code points of a UTF-16 string; a lone surrogate stays as it is.
std::u32string decode_utf16(const std::u16string& s);

}  // namespace platform::detail
