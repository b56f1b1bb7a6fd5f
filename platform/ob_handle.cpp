// ob_handle.cpp: the one handle table, for every kind of object.
//
// Handles are kernel handles as NT shows them: nonzero multiples of 4. A
// value is never given out twice while the table lives, so a stale handle
// names nothing instead of another object.
#include "platform/internal/ke_private.h"

#include <cstdio>
#include <map>
#include <unordered_map>

namespace {

struct HandleEntry {
    std::shared_ptr<platform::detail::KernelObject> object;
    ACCESS_MASK granted;
};

struct HandleTable {
    std::mutex lock;
    std::map<uintptr_t, HandleEntry> entries;  // ordered, for the report
    std::unordered_map<const platform::detail::KernelObject*, size_t> handle_counts;
    uintptr_t next_value = 4;
};

HandleTable& handles()
{
    // Never destroyed: detached system threads may still close handles
    // while the process exits.
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

namespace platform::detail {

HANDLE handle_insert(std::shared_ptr<KernelObject> object, ACCESS_MASK granted)
{
    HandleTable& table = handles();
    std::lock_guard<std::mutex> held(table.lock);
    uintptr_t value = table.next_value;
    table.next_value += 4;
    ++table.handle_counts[object.get()];
    table.entries.emplace(value, HandleEntry{std::move(object), granted});
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> handle_lookup(HANDLE handle, ACCESS_MASK* granted)
{
    HandleTable& table = handles();
    std::lock_guard<std::mutex> held(table.lock);
    auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == table.entries.end())
        return nullptr;
    if (granted != nullptr)
        *granted = it->second.granted;
    return it->second.object;
}

NTSTATUS handle_close(HANDLE handle)
{
    HandleTable& table = handles();
    std::shared_ptr<KernelObject> object;
    bool last;
    {
        std::lock_guard<std::mutex> held(table.lock);
        auto it = table.entries.find(reinterpret_cast<uintptr_t>(handle));
        if (it == table.entries.end())
            return STATUS_INVALID_HANDLE;
        object = std::move(it->second.object);
        table.entries.erase(it);
        auto count = table.handle_counts.find(object.get());
        last = --count->second == 0;
        if (last)
            table.handle_counts.erase(count);
    }
    // Outside the table's lock: closing a file may write, and may itself
    // open or close handles.
    if (last)
        object->on_last_close();
    return STATUS_SUCCESS;
}

size_t handles_open()
{
    HandleTable& table = handles();
    std::lock_guard<std::mutex> held(table.lock);
    return table.entries.size();
}

std::string handles_report()
{
    HandleTable& table = handles();
    std::lock_guard<std::mutex> held(table.lock);
    std::string report;
    for (const auto& [value, entry] : table.entries) {
        char line[96];
        std::snprintf(line, sizeof line, "%shandle 0x%llx: %s (access 0x%08x)",
                      report.empty() ? "" : "; ", static_cast<unsigned long long>(value),
                      entry.object->kind(), static_cast<unsigned>(entry.granted));
        report += line;
    }
    return report;
}

void handles_reset()
{
    if (handles_open() != 0)
        verifier_stop(("handles still open: " + handles_report()).c_str(), "reset");
    HandleTable& table = handles();
    std::lock_guard<std::mutex> held(table.lock);
    table.next_value = 4;
}

}  // namespace platform::detail

extern "C" NTSTATUS ZwClose(HANDLE Handle)
{
    platform::detail::require_passive("ZwClose");
    // A kernel-mode close of a handle that names nothing is a driver fault
    // the kernel itself stops on.
    if (platform::detail::handle_close(Handle) != STATUS_SUCCESS)
        platform::verifier_stop("invalid handle closed", "ZwClose");
    return STATUS_SUCCESS;
}
