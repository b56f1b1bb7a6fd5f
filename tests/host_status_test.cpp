// Status values as the control tool prints them.
#include "host/status_names.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusNames, NameAndValue)
{
    const struct {
        uint32_t status;
        const char* text;
    } rows[] = {
        {0x00000000, "STATUS_SUCCESS (0x00000000)"},
        {0xC000009A, "STATUS_INSUFFICIENT_RESOURCES (0xc000009a)"},
        {0xC000000D, "STATUS_INVALID_PARAMETER (0xc000000d)"},
        {0xC0000022, "STATUS_ACCESS_DENIED (0xc0000022)"},
        {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST (0xc0000010)"},
        {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND (0xc0000034)"},
        {0xC0000035, "STATUS_OBJECT_NAME_COLLISION (0xc0000035)"},
        {0x00000103, "STATUS_PENDING (0x00000103)"},
        {0xC0001234, "status 0xc0001234"},
        {0x80000005, "status 0x80000005"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(status_text(row.status), row.text);
    EXPECT_EQ(status_name(0xC0001234), nullptr);
}

}  // namespace
