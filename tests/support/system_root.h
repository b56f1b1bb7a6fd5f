// A system root of a test's own, for the tests that log: a fresh directory
// with security/logs in it, named as \SystemRoot, with local time in UTC so
// that day files have predictable names.
#pragma once

#include "platform/harness/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Use with ASSERT_NO_FATAL_FAILURE.
inline void make_test_system_root(const char* name, std::filesystem::path* root)
{
    setenv("TZ", "UTC", 1);
    tzset();
    std::string pattern = std::string("/tmp/korvel-") + name + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    *root = pattern;
    std::filesystem::create_directories(*root / "security" / "logs");
    platform::set_system_root(root->string());
}

inline void remove_test_system_root(const std::filesystem::path& root)
{
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

inline std::string read_whole_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
