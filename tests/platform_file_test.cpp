// Files under \SystemRoot: name resolution and its refusals, dispositions,
// append and offset writes, share access and injected open failures.
#include "platform/harness/harness.h"
#include "platform/internal/internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// What ZwCreateFile reports in Information.
constexpr ULONG_PTR SUPERSEDED = 0, OPENED = 1, CREATED = 2, OVERWRITTEN = 3;

constexpr ACCESS_MASK APPEND = SYNCHRONIZE | FILE_APPEND_DATA;
constexpr ACCESS_MASK WRITE = SYNCHRONIZE | FILE_WRITE_DATA;
constexpr ACCESS_MASK READ = SYNCHRONIZE | FILE_READ_DATA;
constexpr ULONG CI = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE;

class File : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/korvel-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        outer_ = pattern;
        root_ = outer_ / "root";
        fs::create_directories(root_ / "Security" / "Logs");
        platform::set_system_root(root_.string());
    }
    void TearDown() override
    {
        for (HANDLE h : opened_) {
            ZwClose(h);
        }
        fs::remove_all(outer_);
    }

    struct Opened {
        NTSTATUS status;
        HANDLE handle;
        IO_STATUS_BLOCK iosb;
    };

    Opened open(const std::u16string& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                ULONG attributes = CI)
    {
        UNICODE_STRING us;
        us.Buffer = const_cast<PWSTR>(name.data());
        us.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
        us.MaximumLength = us.Length;
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &us, attributes, nullptr, nullptr);
        Opened o{};
        o.iosb.Status = 0x1234;
        o.iosb.Information = 0x5678;
        o.status = ZwCreateFile(&o.handle, access, &oa, &o.iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                                share, disposition, FILE_SYNCHRONOUS_IO_ALERT, nullptr, 0);
        if (o.status == STATUS_SUCCESS) {
            opened_.push_back(o.handle);
        }
        return o;
    }

    void close(HANDLE h)
    {
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        opened_.erase(std::find(opened_.begin(), opened_.end(), h));
    }

    static NTSTATUS write(HANDLE h, const std::string& data, std::optional<int64_t> offset,
                          IO_STATUS_BLOCK* iosb = nullptr)
    {
        IO_STATUS_BLOCK local;
        LARGE_INTEGER at;
        at.QuadPart = offset.value_or(0);
        return ZwWriteFile(h, nullptr, nullptr, nullptr, iosb ? iosb : &local,
                           const_cast<char*>(data.data()), static_cast<ULONG>(data.size()),
                           offset ? &at : nullptr, nullptr);
    }

    std::optional<std::string> contents(const fs::path& relative) const
    {
        std::ifstream in(root_ / relative, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    void put(const fs::path& relative, const std::string& data) const
    {
        std::ofstream(root_ / relative, std::ios::binary) << data;
    }

    fs::path outer_, root_;
    std::vector<HANDLE> opened_;
};

TEST_F(File, RefusesNamesThatLeaveTheRootOrDoNotResolve)
{
    fs::create_directory(root_ / "dir");
    put("plain.txt", "x");
    fs::create_directory_symlink(outer_, root_ / "out");
    fs::create_symlink(outer_ / "victim", root_ / "link.log");
    struct Case {
        std::u16string name;
        NTSTATUS status;
        ULONG attributes = CI;
    } cases[] = {
        {u"", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"victim", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"/tmp/victim", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\??\\C:\\victim", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRootX\\victim", STATUS_OBJECT_NAME_INVALID},
        {u"\\systemroot\\victim", STATUS_OBJECT_NAME_INVALID, OBJ_KERNEL_HANDLE},
        {u"\\SystemRoot\\..\\victim", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\dir\\..\\..\\victim", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\.\\victim", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\\\victim", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\victim\\", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\dir/../../victim", STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\victim:stream", STATUS_OBJECT_NAME_INVALID},
        {std::u16string(u"\\SystemRoot\\a\0b", 15), STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\x" + std::u16string(1, char16_t(0xD800)), STATUS_OBJECT_NAME_INVALID},
        {u"\\SystemRoot\\out\\victim", STATUS_ACCESS_DENIED},
        {u"\\SystemRoot\\link.log", STATUS_ACCESS_DENIED},
        {u"\\SystemRoot\\missing\\f.log", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\plain.txt\\f.log", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\SystemRoot\\security\\logs\\f.log", STATUS_OBJECT_PATH_NOT_FOUND, OBJ_KERNEL_HANDLE},
        {u"\\SystemRoot", STATUS_FILE_IS_A_DIRECTORY},
        {u"\\SystemRoot\\dir", STATUS_FILE_IS_A_DIRECTORY},
        {u"\\SystemRoot\\" + std::u16string(300, u'n'), STATUS_OBJECT_NAME_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::detail::to_utf8(c.name));
        Opened o = open(c.name, APPEND, FILE_SHARE_READ, FILE_OPEN_IF, c.attributes);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.iosb.Status, c.status);
    }
    EXPECT_FALSE(fs::exists(outer_ / "victim"));
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    EXPECT_FALSE(fs::exists(root_ / "security"));  // only Security, which FILE_OPEN_IF never made
}

TEST_F(File, ResolvesWithoutRegardToCaseWhenAsked)
{
    Opened created = open(u"\\SYSTEMROOT\\security\\LOGS\\Day.log", APPEND, FILE_SHARE_READ,
                          FILE_OPEN_IF);
    ASSERT_EQ(created.status, STATUS_SUCCESS);
    EXPECT_EQ(created.iosb.Information, CREATED);
    EXPECT_TRUE(fs::exists(root_ / "Security" / "Logs" / "Day.log"));
    close(created.handle);

    Opened again = open(u"\\SystemRoot\\Security\\Logs\\DAY.LOG", APPEND, FILE_SHARE_READ,
                        FILE_OPEN);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_EQ(again.iosb.Information, OPENED);

    // Without OBJ_CASE_INSENSITIVE only the exact name will do.
    EXPECT_EQ(open(u"\\SystemRoot\\Security\\Logs\\day.log", READ, FILE_SHARE_READ, FILE_OPEN,
                   OBJ_KERNEL_HANDLE)
                  .status,
              STATUS_OBJECT_NAME_NOT_FOUND);
    // An exact match wins over one that differs in case.
    put("Security/Logs/day.log", "exact");
    Opened exact = open(u"\\SystemRoot\\Security\\Logs\\day.log", WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN);
    ASSERT_EQ(exact.status, STATUS_SUCCESS);
    EXPECT_EQ(write(exact.handle, "EX", 0), STATUS_SUCCESS);
    EXPECT_EQ(contents("Security/Logs/day.log"), "EXact");
}

TEST_F(File, Dispositions)
{
    struct Case {
        ULONG disposition;
        bool exists;
        NTSTATUS status;
        ULONG_PTR information;
        std::optional<std::string> after;  // after writing "new" at offset 0
    } cases[] = {
        {FILE_SUPERSEDE, true, STATUS_SUCCESS, SUPERSEDED, "new"},
        {FILE_SUPERSEDE, false, STATUS_SUCCESS, CREATED, "new"},
        {FILE_OPEN, true, STATUS_SUCCESS, OPENED, "new-data"},
        {FILE_OPEN, false, STATUS_OBJECT_NAME_NOT_FOUND, 5, std::nullopt},
        {FILE_CREATE, true, STATUS_OBJECT_NAME_COLLISION, 4, "old-data"},
        {FILE_CREATE, false, STATUS_SUCCESS, CREATED, "new"},
        {FILE_OPEN_IF, true, STATUS_SUCCESS, OPENED, "new-data"},
        {FILE_OPEN_IF, false, STATUS_SUCCESS, CREATED, "new"},
        {FILE_OVERWRITE, true, STATUS_SUCCESS, OVERWRITTEN, "new"},
        {FILE_OVERWRITE, false, STATUS_OBJECT_NAME_NOT_FOUND, 5, std::nullopt},
        {FILE_OVERWRITE_IF, true, STATUS_SUCCESS, OVERWRITTEN, "new"},
        {FILE_OVERWRITE_IF, false, STATUS_SUCCESS, CREATED, "new"},
        {FILE_OVERWRITE_IF + 1, true, STATUS_INVALID_PARAMETER, 0, "old-data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "disposition " << c.disposition << " exists " << c.exists);
        fs::remove(root_ / "f.log");
        if (c.exists) {
            put("f.log", "old-data");
        }
        Opened o = open(u"\\SystemRoot\\f.log", WRITE, 0, c.disposition);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.iosb.Status, c.status);
        EXPECT_EQ(o.iosb.Information, c.information);
        if (o.status == STATUS_SUCCESS) {
            EXPECT_EQ(write(o.handle, "new", 0), STATUS_SUCCESS);
            close(o.handle);
        }
        EXPECT_EQ(contents("f.log"), c.after);
    }
}

TEST_F(File, WritesLandWhereTheAccessSays)
{
    const int64_t END = -1;                              // FILE_WRITE_TO_END_OF_FILE
    const int64_t CURRENT = 0xFFFFFFFEll - (1ll << 32);  // FILE_USE_FILE_POINTER_POSITION
    struct Step {
        std::string data;
        std::optional<int64_t> offset;
        std::string after;
    };
    struct Case {
        const char* what;
        ACCESS_MASK access;
        std::vector<Step> steps;
    } cases[] = {
        {"append ignores the offset",
         APPEND,
         {{"ab", 0, "0123456789ab"},
          {"cd", 3, "0123456789abcd"},
          {"ef", std::nullopt, "0123456789abcdef"}}},
        {"write data honours it",
         WRITE,
         {{"ab", 2, "01ab456789"},
          {"cd", std::nullopt, "01abcd6789"},
          {"ef", END, "01abcd6789ef"},
          {"gh", CURRENT, "01abcd6789efgh"},
          {"ij", 16, std::string("01abcd6789efgh\0\0ij", 18)}}},
        {"both rights honour it", APPEND | WRITE, {{"ab", 1, "0ab3456789"}}},
        {"generic write", GENERIC_WRITE, {{"ab", 8, "01234567ab"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("w.log", "0123456789");
        Opened o = open(u"\\SystemRoot\\w.log", c.access, FILE_SHARE_READ, FILE_OPEN);
        ASSERT_EQ(o.status, STATUS_SUCCESS);
        for (const Step& s : c.steps) {
            IO_STATUS_BLOCK iosb{};
            EXPECT_EQ(write(o.handle, s.data, s.offset, &iosb), STATUS_SUCCESS);
            EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
            EXPECT_EQ(iosb.Information, s.data.size());
            EXPECT_EQ(contents("w.log"), s.after);
        }
        close(o.handle);
    }
}

TEST_F(File, WriteRefusals)
{
    put("r.log", "r");
    Opened reader = open(u"\\SystemRoot\\r.log", READ, FILE_SHARE_READ, FILE_OPEN);
    ASSERT_EQ(reader.status, STATUS_SUCCESS);
    Opened writer = open(u"\\SystemRoot\\w.log", WRITE, FILE_SHARE_READ, FILE_CREATE);
    ASSERT_EQ(writer.status, STATUS_SUCCESS);
    struct Case {
        const char* what;
        HANDLE handle;
        std::optional<int64_t> offset;
        NTSTATUS status;
    } cases[] = {
        {"no write right", reader.handle, 0, STATUS_ACCESS_DENIED},
        {"unknown handle", reinterpret_cast<HANDLE>(0x7ffc), 0, STATUS_INVALID_HANDLE},
        {"negative offset", writer.handle, -5, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IO_STATUS_BLOCK iosb{};
        EXPECT_EQ(write(c.handle, "data", c.offset, &iosb), c.status);
        EXPECT_EQ(iosb.Status, c.status);
        EXPECT_EQ(iosb.Information, 0u);
    }
    EXPECT_EQ(contents("r.log"), "r");
    EXPECT_EQ(contents("w.log"), "");

    // A closed handle is gone.
    HANDLE closed = writer.handle;
    close(closed);
    EXPECT_EQ(write(closed, "x", 0), STATUS_INVALID_HANDLE);
}

TEST_F(File, ShareAccessAcrossOpens)
{
    struct Case {
        const char* what;
        ACCESS_MASK first_access;
        ULONG first_share;
        ACCESS_MASK second_access;
        ULONG second_share;
        ULONG second_disposition;
        NTSTATUS status;
    } cases[] = {
        {"append then append", APPEND, FILE_SHARE_READ, APPEND, FILE_SHARE_READ | FILE_SHARE_WRITE,
         FILE_OPEN_IF, STATUS_SHARING_VIOLATION},
        {"append then write", APPEND, FILE_SHARE_READ, WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         FILE_OPEN, STATUS_SHARING_VIOLATION},
        {"append then reader sharing write", APPEND, FILE_SHARE_READ, READ,
         FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, STATUS_SUCCESS},
        {"append then reader not sharing write", APPEND, FILE_SHARE_READ, READ, FILE_SHARE_READ,
         FILE_OPEN, STATUS_SHARING_VIOLATION},
        {"append then overwrite", APPEND, FILE_SHARE_READ, READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
         FILE_OVERWRITE, STATUS_SHARING_VIOLATION},
        {"exclusive reader then reader", READ, 0, READ, FILE_SHARE_READ, FILE_OPEN,
         STATUS_SHARING_VIOLATION},
        {"reader then reader", READ, FILE_SHARE_READ, READ, FILE_SHARE_READ, FILE_OPEN,
         STATUS_SUCCESS},
        {"writer then writer, both sharing write", WRITE, FILE_SHARE_WRITE, WRITE, FILE_SHARE_WRITE,
         FILE_OPEN, STATUS_SUCCESS},
        {"delete not shared", READ | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE, READ | DELETE,
         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
         STATUS_SHARING_VIOLATION},
        {"no data access takes no part", SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0, APPEND, 0,
         FILE_OPEN, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("s.log", "keep");
        Opened first = open(u"\\SystemRoot\\s.log", c.first_access, c.first_share, FILE_OPEN);
        ASSERT_EQ(first.status, STATUS_SUCCESS);
        Opened second = open(u"\\SystemRoot\\S.LOG", c.second_access, c.second_share,
                             c.second_disposition);
        EXPECT_EQ(second.status, c.status);
        EXPECT_EQ(contents("s.log"), "keep");  // a refused overwrite truncated nothing
        if (second.status == STATUS_SUCCESS) {
            close(second.handle);
        }
        close(first.handle);
        // Once the first handle is closed, nothing stands in the way.
        Opened later = open(u"\\SystemRoot\\s.log", c.second_access, c.second_share, FILE_OPEN);
        EXPECT_EQ(later.status, STATUS_SUCCESS);
        if (later.status == STATUS_SUCCESS) {
            close(later.handle);
        }
    }
}

TEST_F(File, InjectedOpenFailures)
{
    platform::file_fail_open(u"korvel2004", STATUS_ACCESS_DENIED);
    Opened refused = open(u"\\SystemRoot\\Security\\Logs\\KORVEL20040307.log", APPEND,
                          FILE_SHARE_READ, FILE_OPEN_IF);
    EXPECT_EQ(refused.status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(refused.iosb.Status, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(root_ / "Security" / "Logs" / "KORVEL20040307.log"));
    EXPECT_EQ(open(u"\\SystemRoot\\Security\\Logs\\other.log", APPEND, FILE_SHARE_READ,
                   FILE_OPEN_IF)
                  .status,
              STATUS_SUCCESS);

    platform::file_fail_open(u"", STATUS_SUCCESS);
    EXPECT_EQ(open(u"\\SystemRoot\\Security\\Logs\\KORVEL20040307.log", APPEND, FILE_SHARE_READ,
                   FILE_OPEN_IF)
                  .status,
              STATUS_SUCCESS);
}

TEST_F(File, TwoAppendHandlesInterleave)
{
    Opened a = open(u"\\SystemRoot\\a.log", APPEND, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    FILE_OPEN_IF);
    Opened b = open(u"\\SystemRoot\\a.log", APPEND, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    FILE_OPEN_IF);
    ASSERT_EQ(a.status, STATUS_SUCCESS);
    ASSERT_EQ(b.status, STATUS_SUCCESS);
    EXPECT_EQ(b.iosb.Information, OPENED);
    EXPECT_EQ(write(a.handle, "1", 0), STATUS_SUCCESS);
    EXPECT_EQ(write(b.handle, "2", 0), STATUS_SUCCESS);
    EXPECT_EQ(write(a.handle, "3", 0), STATUS_SUCCESS);
    EXPECT_EQ(contents("a.log"), "123");
}

using FileDeathTest = File;

TEST_F(FileDeathTest, FileCallsNeedPassiveLevel)
{
    EXPECT_DEATH(platform::run_at_irql(
                     DISPATCH_LEVEL,
                     [&] { open(u"\\SystemRoot\\d.log", APPEND, FILE_SHARE_READ, FILE_OPEN_IF); }),
                 "ZwCreateFile");
    Opened o = open(u"\\SystemRoot\\d.log", APPEND, FILE_SHARE_READ, FILE_OPEN_IF);
    ASSERT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_DEATH(platform::run_at_irql(APC_LEVEL, [&] { write(o.handle, "x", 0); }), "ZwWriteFile");
}

}  // namespace
