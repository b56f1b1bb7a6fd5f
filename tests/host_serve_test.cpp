// korvel serve: its root, its options, the two sockets' frames and the
// way it ends. Every host here is a real process on real Unix sockets.
#include "host_test_support.h"

using namespace host_test;

namespace {

constexpr uint32_t IOCTL_UNASSIGNED = 0x432320D4;  // function 0x835

RuleRecord deny_to(const char* dst)
{
    RuleRecord r{};
    r.flags = ACTION_DENY | RF_LOG;
    r.dst_addr = address(dst);
    r.dst_mask = 0xFFFFFFFF;
    return r;
}

mode_t mode_of(const fs::path& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(ServeRoot, MissingRootIsMadePrivateAndSocketsComeAndGo)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    EXPECT_EQ(mode_of(serve.root), 0700u);
    EXPECT_EQ(mode_of(serve.root / "dosdevices"), 0700u);
    EXPECT_EQ(mode_of(serve.ipstack_path()), 0600u);
    EXPECT_EQ(mode_of(serve.device_path()), 0600u);
    EXPECT_EQ(fs::status(serve.device_path()).type(), fs::file_type::socket);
    EXPECT_TRUE(fs::is_directory(serve.logs()));
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
    // The device's socket goes with the driver's link, at unload.
    EXPECT_FALSE(fs::exists(serve.ipstack_path()));
    EXPECT_FALSE(fs::exists(serve.device_path()));
    EXPECT_EQ(serve.stderr_text(), "");
}

TEST(ServeRoot, RootsOthersCanReachOrThatCannotBeUsedAreRefused)
{
    TempDir dir;
    fs::path file = dir.path / "a-file";
    write_text(file, "x");
    fs::path open_group = dir.path / "group";
    fs::create_directory(open_group);
    ::chmod(open_group.c_str(), 0750);
    fs::path open_other = dir.path / "other";
    fs::create_directory(open_other);
    ::chmod(open_other.c_str(), 0701);
    Serve busy;
    ASSERT_TRUE(busy.running());

    const struct {
        std::string root;
        int status;
        const char* says;
    } rows[] = {
        {open_group.string(), 2, "can be reached by other users (mode 0750)"},
        {open_other.string(), 2, "can be reached by other users (mode 0701)"},
        {file.string(), 2, "is not a directory"},
        {(dir.path / "missing" / "root").string(), 2, "cannot create"},
        {busy.root_text(), 1, "is in use by another korvel host"},
    };
    for (const auto& row : rows) {
        Ran ran = korvel({"serve", "--root", row.root});
        EXPECT_EQ(ran.status, row.status) << row.root;
        EXPECT_NE(ran.err.find(row.says), std::string::npos) << ran.err;
        EXPECT_EQ(lines_of(ran.err).size(), 1u) << ran.err;
    }
    EXPECT_FALSE(fs::exists(open_group / "ipstack"));
    EXPECT_EQ(mode_of(open_group), 0750u);
    EXPECT_EQ(busy.stop(), 0);
}

TEST(ServeOptions, BadArgumentsAreUsageErrors)
{
    TempDir dir;
    std::string root = (dir.path / "root").string();
    const std::vector<std::string> rows[] = {
        {"serve", "--root", root, "--cpus", "0"},
        {"serve", "--root", root, "--cpus", "65"},
        {"serve", "--root", root, "--cpus", "two"},
        {"serve", "--root", root, "--clock-start", "2004-02-30T10:00:00"},
        {"serve", "--root", root, "--clock-start", "2005-02-29T10:00:00"},
        {"serve", "--root", root, "--clock-start", "2004-13-01T00:00:00"},
        {"serve", "--root", root, "--clock-start", "2004-03-07T24:00:00"},
        {"serve", "--root", root, "--clock-start", "2004-03-07 14:05:09"},
        {"serve", "--root", root, "--clock-start", "2004-03-07T14:05:09.5"},
        {"serve", "--root", root, "--clock-start", "1600-12-31T23:59:59"},
        {"serve", "--root", root, "--bogus"},
    };
    for (const auto& args : rows) {
        Ran ran = korvel(args);
        EXPECT_EQ(ran.status, 2) << args.back();
        EXPECT_EQ(lines_of(ran.err).size(), 1u) << ran.err;
    }
    // 02:30 on 4 April 2004 does not exist in New York: the clocks went
    // from 02:00 to 03:00.
    Ran skipped = korvel({"serve", "--root", root, "--clock-start", "2004-04-04T02:30:00"}, "",
                         "EST5EDT,M4.1.0,M10.5.0");
    EXPECT_EQ(skipped.status, 2);
    EXPECT_NE(skipped.err.find("does not exist in the time zone"), std::string::npos)
        << skipped.err;
    // Local times outside the years 1601 to 9999, in serve's zone.
    const struct {
        const char* tz;
        const char* start;
        const char* says;
    } outside[] = {
        {"UTC", "1600-12-31T23:59:59.999", "before 1601"},
        {"UTC", "0000-01-01T00:00:00", "before 1601"},
        {"UTC", "10000-01-01T00:00:00", "expected a local time"},
        // 1601-01-01 00:00 at UTC+9 is still 1600 in UTC, before the clock's first tick.
        {"XST-9", "1601-01-01T00:00:00", "before the system clock's first day"},
    };
    for (const auto& row : outside) {
        Ran ran = korvel({"serve", "--root", root, "--clock-start", row.start}, "", row.tz);
        EXPECT_EQ(ran.status, 2) << row.start;
        EXPECT_NE(ran.err.find(row.says), std::string::npos) << ran.err;
        EXPECT_EQ(lines_of(ran.err).size(), 1u) << ran.err;
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(korvel({"serve", "--help"}).status, 0);
}

// The clock starts at the given local time, a packet's time sets it, and
// the day file follows serve's own time zone.
TEST(ServeClock, ClockStartAndPacketTimesInServesTimeZone)
{
    Serve serve({"--clock-start", "2004-03-07T12:00:00.250", "--cpus", "2"}, "JST-9");
    ASSERT_TRUE(serve.running());
    ASSERT_EQ(serve.ctl({"zero"}).status, 0);
    ASSERT_EQ(serve.ctl({"add", "action=deny", "log", "dst=10.9.9.9"}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    int fd = connect_to(serve.ipstack_path());
    // 2004-03-07 20:00:00 UTC is 05:00 the next morning at UTC+9.
    uint64_t time = (1078689600ull + 11644473600ull) * 10000000ull;
    PacketSpec spec;
    spec.dst = "10.9.9.9";
    ASSERT_TRUE(send_bytes(fd, packet_frame(1, 0xFFFFFFFF, ipv4_packet(spec), time)));
    ASSERT_TRUE(send_bytes(fd, packet_frame(1, 0xFFFFFFFF, ipv4_packet(spec), 0)));
    uint8_t verdicts[2];
    ASSERT_EQ(wire_read(fd, verdicts, 2), WireRead::complete);
    EXPECT_EQ(verdicts[0], WIRE_VERDICT_DROP);
    EXPECT_EQ(verdicts[1], WIRE_VERDICT_DROP);
    ::close(fd);
    ASSERT_EQ(serve.stop(), 0) << serve.stderr_text();

    std::string first = read_text(serve.logs() / "korvel20040307.log");
    EXPECT_NE(first.find(" 2004.03.07 12:00:0"), std::string::npos) << first;
    EXPECT_NE(first.find("\tAccounting cleared.\r\n"), std::string::npos) << first;
    std::vector<std::string> next = lines_of(read_text(serve.logs() / "korvel20040308.log"));
    ASSERT_EQ(next.size(), 4u);
    // The clock runs on from the packet's time until the line is stamped.
    EXPECT_EQ(next[1].substr(10, 23), " 2004.03.08 05:00:00.00");
    EXPECT_EQ(next[1].substr(34), "\t100 Deny UDP 10.0.0.1:1025 10.9.9.9:53 in via if1");
    // A time of 0 leaves the clock running on from the last one.
    EXPECT_EQ(next[2].substr(10, 20), " 2004.03.08 05:00:00");
}

// The day files' names.
std::vector<std::string> day_file_names(const fs::path& logs)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(logs, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The clock may start at either end of the years the log can write, and a
// clock that runs past the end stays on its last millisecond.
TEST(ServeClock, ClockStartsAtTheEndsOfTheLogsYears)
{
    const struct {
        const char* tz;
        const char* start;
        const char* file;
        const char* stamp;  // what the stamp of a later line starts with
    } rows[] = {
        {"UTC", "1601-01-01T00:00:00", "korvel16010101.log", " 1601.01.01 00:00:"},
        {"UTC", "9999-12-31T23:59:59", "korvel99991231.log", " 9999.12.31 23:59:59."},
        // West of UTC the system clock is past 9999 already; east of it not.
        {"XST+9", "9999-12-31T23:59:59.999", "korvel99991231.log", " 9999.12.31 23:59:59.999"},
        {"XST-9", "9999-12-31T23:59:59.999", "korvel99991231.log", " 9999.12.31 23:59:59.999"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.tz) + " " + row.start);
        Serve serve({"--clock-start", row.start}, row.tz);
        ASSERT_TRUE(serve.running());
        if (std::string(row.start) == "9999-12-31T23:59:59")
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ASSERT_EQ(serve.ctl({"zero"}).status, 0);
        ASSERT_EQ(serve.stop(), 0) << serve.stderr_text();
        EXPECT_EQ(day_file_names(serve.logs()), std::vector<std::string>{row.file});
        std::vector<std::string> lines = lines_of(read_text(serve.logs() / row.file));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1].substr(10, std::strlen(row.stamp)), row.stamp) << lines[1];
        EXPECT_EQ(lines[1].substr(34), "\tAccounting cleared.");
    }
}

// A frame whose time is, in serve's zone, before 1601 or after 9999 local
// time closes its connection before the packet is judged or logged.
TEST(NetworkSocket, FrameTimesOutsideTheLogsYearsEndTheConnection)
{
    constexpr uint64_t HOUR = 36'000'000'000ull;
    const struct {
        const char* tz;
        uint64_t time;
        const char* stamp;  // nullptr: the connection is closed with nothing sent
    } rows[] = {
        {"XST+9", 1, nullptr},
        {"XST+9", 9 * HOUR - 1, nullptr},
        {"XST+9", 9 * HOUR, " 1601.01.01 00:00:00."},
        {"XST-9", WIRE_MAX_TIME, nullptr},
        {"XST-9", WIRE_MAX_TIME - 9 * HOUR + 1, nullptr},
        {"XST-9", WIRE_MAX_TIME - 9 * HOUR, " 9999.12.31 23:59:59.999"},
        // West of UTC the latest frame time is 9999-12-31 14:59:59.9999999.
        {"XST+9", WIRE_MAX_TIME, " 9999.12.31 "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.tz) + " " + std::to_string(row.time));
        Serve serve({}, row.tz);
        ASSERT_TRUE(serve.running());
        ASSERT_EQ(serve.ctl({"add", "action=deny", "log", "dst=10.9.9.9"}).status, 0);
        ASSERT_EQ(serve.ctl({"start"}).status, 0);
        int fd = connect_to(serve.ipstack_path());
        PacketSpec spec;
        spec.dst = "10.9.9.9";
        bool sent = send_bytes(fd, packet_frame(1, 0xFFFFFFFF, ipv4_packet(spec), row.time));
        if (row.stamp == nullptr) {
            EXPECT_TRUE(closed_silently(fd));
        } else {
            ASSERT_TRUE(sent);
            uint8_t verdict = 0xFF;
            ASSERT_EQ(wire_read(fd, &verdict, 1), WireRead::complete);
            EXPECT_EQ(verdict, WIRE_VERDICT_DROP);
        }
        ::close(fd);
        ASSERT_EQ(serve.stop(), 0) << serve.stderr_text();

        std::vector<std::string> packet_lines;
        for (const std::string& line : serve.log_lines())
            if (line.find(" Deny ") != std::string::npos)
                packet_lines.push_back(line);
        if (row.stamp == nullptr) {
            EXPECT_TRUE(packet_lines.empty()) << packet_lines[0];
        } else {
            ASSERT_EQ(packet_lines.size(), 1u);
            EXPECT_EQ(packet_lines[0].substr(10, std::strlen(row.stamp)), row.stamp);
        }
        for (const std::string& name : day_file_names(serve.logs()))
            EXPECT_EQ(name.size(), std::strlen("korvelYYYYMMDD.log")) << name;
    }
}

TEST(DeviceSocket, OpenAccessDecidesWhatTheHandleMayDo)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    const struct {
        uint32_t desired;
        bool may_delete;
    } rows[] = {
        {0x00000000, false}, {0x00000001, false}, {0x00000002, true}, {0x00000003, true},
        {0x80000000, false}, {0x40000000, true},  {0x10000000, true}, {0x02000000, true},
        {0x00000004, false}, {0x0000FFFC, false},
    };
    for (const auto& row : rows) {
        uint32_t status = 1;
        int fd = open_device(serve.device_path(), row.desired, &status);
        ASSERT_GE(fd, 0) << std::hex << row.desired;
        EXPECT_EQ(status, 0u);
        DeviceReply count = request(fd, IOCTL_RULE_COUNT, {}, 4);
        EXPECT_EQ(count.status, 0u);
        DeviceReply removal = request(fd, IOCTL_RULE_DELETE, number_bytes(100));
        EXPECT_EQ(removal.status, row.may_delete ? 0u : 0xC0000022u) << std::hex << row.desired;
        EXPECT_EQ(removal.information, 0u);
        EXPECT_TRUE(removal.output.empty());
        ::close(fd);
    }
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(DeviceSocket, RepliesCarryTheRequestsStatusInformationAndOutput)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    int fd = open_device(serve.device_path(), 0x3);
    ASSERT_GE(fd, 0);
    RuleRecord r{};
    r.flags = ACTION_ACCEPT;
    ASSERT_EQ(request(fd, IOCTL_RULE_ADD, record_bytes(r), 192).status, 0u);
    ASSERT_EQ(request(fd, IOCTL_RULE_ADD, record_bytes(r), 192).status, 0u);
    std::vector<uint8_t> bad_ports = record_bytes(r);
    bad_ports[0x33] = 0x66;

    const struct {
        const char* what;
        uint32_t code;
        std::vector<uint8_t> in;
        uint32_t out_length;
        uint32_t status;
        uint32_t information;
        uint32_t n;
    } rows[] = {
        {"count", IOCTL_RULE_COUNT, {}, 4, 0, 4, 4},
        {"count into a larger buffer", IOCTL_RULE_COUNT, {}, 100, 0, 4, 4},
        {"list, two records and room", IOCTL_RULE_LIST, {}, 500, 0, 500, 500},
        {"list, room for one", IOCTL_RULE_LIST, {}, 383, 0, 383, 383},
        {"add of 191 bytes", IOCTL_RULE_ADD, std::vector<uint8_t>(191), 192, 0, 0, 0},
        {"unassigned code", IOCTL_UNASSIGNED, {}, 16, 0xC000000D, 0, 0},
        {"refused add: an error status sends no output", IOCTL_RULE_ADD, bad_ports, 192, 0xC000000D,
         192, 0},
    };
    for (const auto& row : rows) {
        DeviceReply reply = request(fd, row.code, row.in, row.out_length);
        EXPECT_EQ(reply.status, row.status) << row.what;
        EXPECT_EQ(reply.information, row.information) << row.what;
        EXPECT_EQ(reply.output.size(), row.n) << row.what;
    }
    DeviceReply list = request(fd, IOCTL_RULE_LIST, {}, 500);
    ASSERT_EQ(list.output.size(), 500u);
    RuleRecord first;
    std::memcpy(&first, list.output.data(), sizeof first);
    EXPECT_EQ(first.number, 100);
    ::close(fd);
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(DeviceSocket, BuffersUpTo64MiBAreServedAndLargerOnesEndTheConnection)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    const uint32_t most = 64u << 20;

    int fd = open_device(serve.device_path(), 0x1);
    ASSERT_GE(fd, 0);
    DeviceReply list = request(fd, IOCTL_RULE_LIST, {}, most);
    EXPECT_EQ(list.status, 0u);
    EXPECT_EQ(list.output.size(), most);
    ::close(fd);

    const struct {
        const char* what;
        uint32_t in_length;
        uint32_t out_length;
    } rows[] = {
        {"input over 64 MiB", most + 1, 0},
        {"output over 64 MiB", 0, most + 1},
        {"both at their largest value", 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& row : rows) {
        fd = open_device(serve.device_path(), 0x1);
        ASSERT_GE(fd, 0);
        std::vector<uint8_t> frame;
        put_frame_u32(&frame, IOCTL_RULE_COUNT);
        put_frame_u32(&frame, row.in_length);
        put_frame_u32(&frame, row.out_length);
        ASSERT_TRUE(send_bytes(fd, frame));
        EXPECT_TRUE(closed_silently(fd)) << row.what;
        ::close(fd);
    }
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

// A stream that ends within a frame ends its own handle and nothing else.
TEST(DeviceSocket, StreamsCutWithinAFrameEndOnlyTheirHandle)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    std::vector<uint8_t> add = request_frame(IOCTL_RULE_ADD, std::vector<uint8_t>(192), 192);
    const struct {
        const char* what;
        bool open_first;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"within the open frame", false, {0x01, 0x00}},
        {"right after the open frame", false, {0x01, 0x00, 0x00, 0x00}},
        {"within a request header", true, std::vector<uint8_t>(add.begin(), add.begin() + 7)},
        {"within a request's input", true, std::vector<uint8_t>(add.begin(), add.begin() + 100)},
    };
    for (const auto& row : rows) {
        int fd;
        if (row.open_first) {
            fd = open_device(serve.device_path(), 0x1);
        } else {
            fd = connect_to(serve.device_path());
        }
        ASSERT_GE(fd, 0) << row.what;
        ASSERT_TRUE(send_bytes(fd, row.bytes)) << row.what;
        ::close(fd);
    }
    int fd = open_device(serve.device_path(), 0x1);
    ASSERT_GE(fd, 0);
    DeviceReply count = request(fd, IOCTL_RULE_COUNT, {}, 4);
    ASSERT_EQ(count.output.size(), 4u);
    EXPECT_EQ(wire_get_u32(count.output.data()), 0u);
    ::close(fd);
    // Every cut handle was closed: the unload's check passes.
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(NetworkSocket, VerdictsForGoodMalformedAndOversizedFrames)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    int control = open_device(serve.device_path(), 0x1);
    ASSERT_GE(control, 0);
    ASSERT_EQ(request(control, IOCTL_RULE_ADD, record_bytes(deny_to("10.9.9.9")), 192).status, 0u);
    ASSERT_EQ(request(control, IOCTL_FILTER_START).status, 0u);

    PacketSpec to_denied;
    to_denied.dst = "10.9.9.9";
    std::vector<uint8_t> good = ipv4_packet(PacketSpec{});
    auto changed = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> p = good;
        p[at] = value;
        return p;
    };
    PacketSpec big;
    big.payload = 65535 - 28;
    const struct {
        const char* what;
        std::vector<uint8_t> frame;
        int verdict;  // -1: the connection is closed with nothing sent
    } rows[] = {
        {"forwarded", packet_frame(1, 0xFFFFFFFF, good), WIRE_VERDICT_FORWARD},
        {"denied", packet_frame(1, 0xFFFFFFFF, ipv4_packet(to_denied)), WIRE_VERDICT_DROP},
        {"empty", packet_frame(1, 0xFFFFFFFF, {}), WIRE_VERDICT_MALFORMED},
        {"19 bytes",
         packet_frame(1, 0xFFFFFFFF, std::vector<uint8_t>(good.begin(), good.begin() + 19)),
         WIRE_VERDICT_MALFORMED},
        {"version 6", packet_frame(1, 0xFFFFFFFF, changed(0, 0x65)), WIRE_VERDICT_MALFORMED},
        {"header of 4 words", packet_frame(1, 0xFFFFFFFF, changed(0, 0x44)),
         WIRE_VERDICT_MALFORMED},
        {"header longer than the bytes", packet_frame(1, 0xFFFFFFFF, changed(0, 0x4F)),
         WIRE_VERDICT_MALFORMED},
        {"total length under the header", packet_frame(1, 0xFFFFFFFF, changed(3, 19)),
         WIRE_VERDICT_MALFORMED},
        {"65535 bytes", packet_frame(1, 0xFFFFFFFF, ipv4_packet(big)), WIRE_VERDICT_FORWARD},
        {"latest time", packet_frame(1, 0xFFFFFFFF, good, WIRE_MAX_TIME), WIRE_VERDICT_FORWARD},
        {"length 65536", packet_frame(1, 0xFFFFFFFF, std::vector<uint8_t>(65536)), -1},
        {"length 4294967295 without bytes",
         std::vector<uint8_t>{0,    0,    0, 0, 0, 0, 0, 0, 0xFF, 0xFF,
                              0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0,    0},
         -1},
        {"time past 9999", packet_frame(1, 0xFFFFFFFF, good, WIRE_MAX_TIME + 1), -1},
        {"time with the top bit", packet_frame(1, 0xFFFFFFFF, good, 0x8000000000000000ull), -1},
    };
    for (const auto& row : rows) {
        int fd = connect_to(serve.ipstack_path());
        ASSERT_GE(fd, 0);
        // A refused frame may stop being read before all of it is sent.
        bool sent = send_bytes(fd, row.frame);
        if (row.verdict < 0) {
            EXPECT_TRUE(closed_silently(fd)) << row.what;
        } else {
            ASSERT_TRUE(sent) << row.what;
            uint8_t verdict = 0xFF;
            ASSERT_EQ(wire_read(fd, &verdict, 1), WireRead::complete) << row.what;
            EXPECT_EQ(verdict, row.verdict) << row.what;
        }
        ::close(fd);
    }

    // Bit 31 of the length asks for the deciding rule as well: five bytes,
    // the verdict and the rule's number, 0xFFFFFFFF when none decided.
    auto asking = [](std::vector<uint8_t> frame) {
        wire_put_u32(frame.data() + 8, wire_get_u32(frame.data() + 8) | WIRE_PACKET_WANT_RULE);
        return frame;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> frame;
        uint8_t verdict;
        uint32_t rule;
    } with_rule[] = {
        {"denied", asking(packet_frame(1, 0xFFFFFFFF, ipv4_packet(to_denied))), WIRE_VERDICT_DROP,
         100},
        {"past the last rule", asking(packet_frame(1, 0xFFFFFFFF, good)), WIRE_VERDICT_FORWARD,
         WIRE_NO_RULE},
        {"malformed", asking(packet_frame(1, 0xFFFFFFFF, changed(0, 0x65))), WIRE_VERDICT_MALFORMED,
         WIRE_NO_RULE},
        {"65535 bytes", asking(packet_frame(1, 0xFFFFFFFF, ipv4_packet(big))), WIRE_VERDICT_FORWARD,
         WIRE_NO_RULE},
    };
    int fd = connect_to(serve.ipstack_path());
    ASSERT_GE(fd, 0);
    for (const auto& row : with_rule) {
        ASSERT_TRUE(send_bytes(fd, row.frame)) << row.what;
        uint8_t answer[WIRE_VERDICT_WITH_RULE];
        ASSERT_EQ(wire_read(fd, answer, sizeof answer), WireRead::complete) << row.what;
        EXPECT_EQ(answer[0], row.verdict) << row.what;
        EXPECT_EQ(wire_get_u32(answer + 1), row.rule) << row.what;
    }
    // On the same connection, a frame without the bit still gets one byte.
    ASSERT_TRUE(send_bytes(fd, packet_frame(1, 0xFFFFFFFF, ipv4_packet(to_denied))));
    ASSERT_TRUE(send_bytes(fd, asking(packet_frame(1, 0xFFFFFFFF, good))));
    uint8_t answers[1 + WIRE_VERDICT_WITH_RULE];
    ASSERT_EQ(wire_read(fd, answers, sizeof answers), WireRead::complete);
    EXPECT_EQ(answers[0], WIRE_VERDICT_DROP);
    EXPECT_EQ(answers[1], WIRE_VERDICT_FORWARD);
    EXPECT_EQ(wire_get_u32(answers + 2), WIRE_NO_RULE);
    ::close(fd);
    ::close(control);
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(Pipelining, RequestsAndPacketsAreAnsweredInTheOrderSent)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    int control = open_device(serve.device_path(), 0x1);
    ASSERT_GE(control, 0);

    // Twenty adds, a count and a list in one write, before any reply.
    std::vector<uint8_t> burst;
    RuleRecord r = deny_to("10.9.9.9");
    r.flags = ACTION_DENY;
    for (int i = 0; i < 20; ++i) {
        std::vector<uint8_t> add = request_frame(IOCTL_RULE_ADD, record_bytes(r), 192);
        burst.insert(burst.end(), add.begin(), add.end());
    }
    std::vector<uint8_t> tail = request_frame(IOCTL_RULE_COUNT, {}, 4);
    burst.insert(burst.end(), tail.begin(), tail.end());
    tail = request_frame(IOCTL_FILTER_START, {}, 0);
    burst.insert(burst.end(), tail.begin(), tail.end());
    ASSERT_TRUE(send_bytes(control, burst));
    for (int i = 0; i < 20; ++i) {
        uint8_t header[12];
        ASSERT_EQ(wire_read(control, header, 12), WireRead::complete);
        ASSERT_EQ(wire_get_u32(header + 8), 192u);
        RuleRecord stored;
        ASSERT_EQ(wire_read(control, &stored, 192), WireRead::complete);
        EXPECT_EQ(stored.number, 100 * (i + 1));
    }
    uint8_t count[16];
    ASSERT_EQ(wire_read(control, count, 16), WireRead::complete);
    EXPECT_EQ(wire_get_u32(count + 12), 20u);
    uint8_t started[12];
    ASSERT_EQ(wire_read(control, started, 12), WireRead::complete);
    EXPECT_EQ(wire_get_u32(started), 0u);

    int fd = connect_to(serve.ipstack_path());
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> packets;
    std::vector<uint8_t> expected;
    for (int i = 0; i < 300; ++i) {
        PacketSpec spec;
        spec.dst = i % 3 == 0 ? "10.9.9.9" : "10.0.0.2";
        std::vector<uint8_t> frame = packet_frame(1, 0xFFFFFFFF, ipv4_packet(spec));
        packets.insert(packets.end(), frame.begin(), frame.end());
        expected.push_back(i % 3 == 0 ? WIRE_VERDICT_DROP : WIRE_VERDICT_FORWARD);
    }
    ASSERT_TRUE(send_bytes(fd, packets));
    std::vector<uint8_t> verdicts(expected.size());
    ASSERT_EQ(wire_read(fd, verdicts.data(), verdicts.size()), WireRead::complete);
    EXPECT_EQ(verdicts, expected);
    ::close(fd);
    ::close(control);
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

// A child that has become another user connects to both sockets; SO_PEERCRED
// tells the host, which closes the connection without a byte.
TEST(Peers, OtherUsersAreClosedAtOnceWithNothingSent)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    Serve serve;
    ASSERT_TRUE(serve.running());
    // Let the other user reach the socket files; the host alone must refuse.
    ::chmod(serve.dir.path.c_str(), 0711);
    ::chmod(serve.root.c_str(), 0711);
    ::chmod((serve.root / "dosdevices").c_str(), 0711);
    ::chmod(serve.device_path().c_str(), 0666);
    ::chmod(serve.ipstack_path().c_str(), 0666);

    for (const fs::path& path : {serve.device_path(), serve.ipstack_path()}) {
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(10);
            std::string why;
            int fd = client_connect(path.string(), &why);
            if (fd < 0)
                ::_exit(11);
            timeval limit{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::vector<uint8_t> frame = packet_frame(1, 0xFFFFFFFF, ipv4_packet(PacketSpec{}));
            if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) < 0 && errno != EPIPE &&
                errno != ECONNRESET)
                ::_exit(12);
            uint8_t byte;
            ssize_t n = ::read(fd, &byte, 1);
            ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << path;
    }
    // The refused peers left nothing open.
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

// SIGUSR1 asks a serve for its queues' figures; a serve without queues has
// none to print and goes on serving.
TEST(Shutdown, ReportSignalLeavesAPlainServeRunning)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    ASSERT_EQ(::kill(serve.pid(), SIGUSR1), 0);
    Ran count = serve.ctl({"count"});
    EXPECT_EQ(count.status, 0) << count.err << serve.stderr_text();
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
    EXPECT_EQ(serve.stderr_text(), "");
}

// Open handles, idle streams and half-sent frames do not keep the host from
// ending cleanly on either signal.
TEST(Shutdown, EndsEveryConnectionUnloadsAndChecks)
{
    for (int signal : {SIGTERM, SIGINT}) {
        Serve serve;
        ASSERT_TRUE(serve.running());
        std::vector<int> fds;
        fds.push_back(open_device(serve.device_path(), 0x3));
        fds.push_back(open_device(serve.device_path(), 0x1));
        int half = open_device(serve.device_path(), 0x1);
        ASSERT_TRUE(send_bytes(half, std::vector<uint8_t>{0xC8, 0x20, 0x23}));
        fds.push_back(half);
        ASSERT_EQ(request(fds[0], IOCTL_FILTER_START).status, 0u);
        fds.push_back(connect_to(serve.ipstack_path()));
        int half_packet = connect_to(serve.ipstack_path());
        ASSERT_TRUE(send_bytes(half_packet, std::vector<uint8_t>(10, 0)));
        fds.push_back(half_packet);
        for (int fd : fds)
            ASSERT_GE(fd, 0);

        EXPECT_EQ(serve.stop(signal), 0) << serve.stderr_text();
        for (int fd : fds) {
            EXPECT_TRUE(closed_silently(fd));
            ::close(fd);
        }
        EXPECT_FALSE(fs::exists(serve.device_path()));
        EXPECT_FALSE(fs::exists(serve.ipstack_path()));
    }
}

}  // namespace
