// status_names.h: NTSTATUS values as the control tool prints them.
#pragma once

#include <cstdint>
#include <string>

// STATUS_SUCCESS: the status of an open or a request that succeeded.
constexpr uint32_t status_success = 0;

// The name of a status that the driver or the I/O manager can complete a
// request with, or null for any other value.
const char* status_name(uint32_t status);

// "STATUS_INSUFFICIENT_RESOURCES (0xc000009a)"; a value without a name
// reads "status 0xc0001234".
std::string status_text(uint32_t status);
