// status_names.cpp: the statuses of the stand-in's kernel, by name.
#include "host/status_names.h"

#include <cstdio>

// Last, for its macros; it is the one list of the values the kernel uses.
#include "platform/kernel/nt_host.h"

static_assert(status_success == static_cast<uint32_t>(STATUS_SUCCESS));

namespace {

struct StatusName {
    uint32_t value;
    const char* name;
};

// clang-format off
#define STATUS_ENTRY(s) {static_cast<uint32_t>(s), #s}
// clang-format on

const StatusName status_names[] = {
    STATUS_ENTRY(STATUS_SUCCESS),
    STATUS_ENTRY(STATUS_ALERTED),
    STATUS_ENTRY(STATUS_TIMEOUT),
    STATUS_ENTRY(STATUS_PENDING),
    STATUS_ENTRY(STATUS_UNSUCCESSFUL),
    STATUS_ENTRY(STATUS_NOT_IMPLEMENTED),
    STATUS_ENTRY(STATUS_INVALID_HANDLE),
    STATUS_ENTRY(STATUS_INVALID_PARAMETER),
    STATUS_ENTRY(STATUS_NO_SUCH_FILE),
    STATUS_ENTRY(STATUS_INVALID_DEVICE_REQUEST),
    STATUS_ENTRY(STATUS_ACCESS_DENIED),
    STATUS_ENTRY(STATUS_BUFFER_TOO_SMALL),
    STATUS_ENTRY(STATUS_OBJECT_TYPE_MISMATCH),
    STATUS_ENTRY(STATUS_OBJECT_NAME_INVALID),
    STATUS_ENTRY(STATUS_OBJECT_NAME_NOT_FOUND),
    STATUS_ENTRY(STATUS_OBJECT_NAME_COLLISION),
    STATUS_ENTRY(STATUS_OBJECT_PATH_INVALID),
    STATUS_ENTRY(STATUS_OBJECT_PATH_NOT_FOUND),
    STATUS_ENTRY(STATUS_OBJECT_PATH_SYNTAX_BAD),
    STATUS_ENTRY(STATUS_SHARING_VIOLATION),
    STATUS_ENTRY(STATUS_MUTANT_NOT_OWNED),
    STATUS_ENTRY(STATUS_INSUFFICIENT_RESOURCES),
    STATUS_ENTRY(STATUS_FILE_IS_A_DIRECTORY),
    STATUS_ENTRY(STATUS_NOT_SUPPORTED),
    STATUS_ENTRY(STATUS_NOT_A_DIRECTORY),
};

}  // namespace

const char* status_name(uint32_t status)
{
    for (const StatusName& entry : status_names)
        if (entry.value == status)
            return entry.name;
    return nullptr;
}

std::string status_text(uint32_t status)
{
    char value[16];
    std::snprintf(value, sizeof(value), "0x%08x", status);
    const char* name = status_name(status);
    if (!name)
        return std::string("status ") + value;
    return std::string(name) + " (" + value + ")";
}
