// Many clients of one host at once: control connections changing the rule
// list while packet connections are judged, a capture spread over several
// connections, and a shutdown in the middle of all of it. The host runs
// under the same sanitizer as the test, and exits 0 only if its unload
// check passes.
#include "host_test_support.h"

#include <atomic>

using namespace host_test;

namespace {

RuleRecord count_rule(uint16_t number)
{
    RuleRecord r{};
    r.flags = ACTION_COUNT;
    r.number = number;
    return r;
}

TEST(ServeConcurrent, ControlAndPacketConnectionsRunAtOnce)
{
    Serve serve({"--cpus", "4"});
    ASSERT_TRUE(serve.running());
    int first = open_device(serve.device_path(), 0x3);
    ASSERT_GE(first, 0);
    ASSERT_EQ(request(first, IOCTL_RULE_ADD, record_bytes(count_rule(1)), 192).status, 0u);
    ASSERT_EQ(request(first, IOCTL_FILTER_START).status, 0u);

    constexpr int CONTROLLERS = 6;
    constexpr int ADDS = 40;
    constexpr int SENDERS = 4;
    constexpr int PACKETS = 400;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < CONTROLLERS; ++c)
        threads.emplace_back([&] {
            int fd = open_device(serve.device_path(), 0x1);
            if (fd < 0) {
                ++failures;
                return;
            }
            for (int i = 0; i < ADDS; ++i) {
                DeviceReply add = request(fd, IOCTL_RULE_ADD, record_bytes(count_rule(0)), 192);
                DeviceReply count = request(fd, IOCTL_RULE_COUNT, {}, 4);
                DeviceReply list = request(fd, IOCTL_RULE_LIST, {}, 192 * 8);
                if (add.status != 0 || add.output.size() != 192 || count.output.size() != 4 ||
                    list.output.size() != 192 * 8)
                    ++failures;
            }
            ::close(fd);
        });
    for (int s = 0; s < SENDERS; ++s)
        threads.emplace_back([&] {
            int fd = connect_to(serve.ipstack_path());
            std::vector<uint8_t> frame = packet_frame(1, 0xFFFFFFFF, ipv4_packet(PacketSpec{}));
            for (int i = 0; i < PACKETS; ++i) {
                uint8_t verdict = 0xFF;
                if (!send_bytes(fd, frame) || wire_read(fd, &verdict, 1) != WireRead::complete ||
                    verdict != WIRE_VERDICT_FORWARD)
                    ++failures;
            }
            ::close(fd);
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);

    DeviceReply count = request(first, IOCTL_RULE_COUNT, {}, 4);
    ASSERT_EQ(count.output.size(), 4u);
    EXPECT_EQ(wire_get_u32(count.output.data()), 1u + CONTROLLERS * ADDS);
    DeviceReply list = request(first, IOCTL_RULE_LIST, {}, 192 * (1 + CONTROLLERS * ADDS));
    RuleRecord head;
    std::memcpy(&head, list.output.data(), sizeof head);
    EXPECT_EQ(head.number, 1);
    // Every packet went past the first rule, whatever the list did behind it.
    EXPECT_EQ(head.packet_count, static_cast<uint64_t>(SENDERS * PACKETS));
    EXPECT_EQ(head.byte_count, static_cast<uint64_t>(SENDERS * PACKETS * 28));
    uint16_t previous = 0;
    for (size_t i = 0; i < list.output.size() / 192; ++i) {
        RuleRecord r;
        std::memcpy(&r, list.output.data() + 192 * i, sizeof r);
        EXPECT_LE(previous, r.number);
        previous = r.number;
    }
    ::close(first);
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

TEST(ServeConcurrent, ParallelInjectKeepsCaptureOrder)
{
    Serve serve({"--cpus", "3"});
    ASSERT_TRUE(serve.running());
    ASSERT_EQ(serve.ctl({"add", "number=10", "action=count"}).status, 0);
    ASSERT_EQ(serve.ctl({"add", "number=20", "action=deny", "dst=10.9.9.9"}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);

    std::vector<CapturePacket> packets;
    std::vector<std::string> expected;
    size_t seen_by_rules = 0;
    for (int i = 0; i < 1500; ++i) {
        PacketSpec spec;
        spec.dst = i % 7 == 3 ? "10.9.9.9" : "10.0.0.2";
        std::vector<uint8_t> ip = ipv4_packet(spec);
        if (i % 11 == 5)
            ip[0] = 0x48;  // a header longer than the packet's 28 bytes
        uint8_t type = i % 2 == 0 ? 0 : 4;
        packets.push_back(
            CapturePacket{sll2_frame(0x0800, 1 + i % 3, type, ip), 1078668309 + i / 100, 0});
        const char* verdict = i % 11 == 5 ? "malformed -" : i % 7 == 3 ? "drop 20" : "forward -";
        expected.push_back(std::to_string(i + 1) + " " + verdict);
        seen_by_rules += i % 11 != 5;
    }
    fs::path capture = serve.dir.path / "capture.pcap";
    write_pcap(capture, DLT_LINUX_SLL2, packets);

    size_t judged = 0;
    for (const char* parallel : {"1", "4", "7"}) {
        SCOPED_TRACE(parallel);
        fs::path verdicts = serve.dir.path / "verdicts.txt";
        fs::path out = serve.dir.path / "out.pcap";
        Ran ran = serve.inject({capture.string(), "--parallel", parallel, "--verdicts",
                                verdicts.string(), "--out", out.string()});
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(lines_of(read_text(verdicts)), expected);
        int link;
        std::vector<ReadPacket> forwarded = read_capture(out, &link);
        size_t k = 0;
        for (size_t i = 0; i < packets.size(); ++i)
            if (expected[i].ends_with(" forward -")) {
                ASSERT_LT(k, forwarded.size());
                EXPECT_EQ(forwarded[k++].bytes, packets[i].bytes);
            }
        EXPECT_EQ(k, forwarded.size());
        judged += seen_by_rules;
    }
    Ran list = serve.ctl({"list"});
    EXPECT_NE(list.out.find("number=10 action=count # packets=" + std::to_string(judged) + " "),
              std::string::npos)
        << list.out;
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

// A signal while requests and packets are in flight: every connection is
// ended, every handle closed, and the unload finds nothing left.
TEST(ServeConcurrent, ShutdownInTheMiddleOfTraffic)
{
    Serve serve({"--cpus", "2"});
    ASSERT_TRUE(serve.running());
    ASSERT_EQ(serve.ctl({"add", "action=count", "log"}).status, 0);
    ASSERT_EQ(serve.ctl({"start"}).status, 0);
    std::atomic<bool> going{true};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([&] {
            int fd = open_device(serve.device_path(), 0x1);
            ++started;
            while (fd >= 0 && going.load()) {
                DeviceReply reply;
                std::string why;
                RuleRecord r = count_rule(0);
                if (!client_request(fd, IOCTL_RULE_ADD, &r, 192, 192, &reply, &why))
                    break;
            }
            if (fd >= 0)
                ::close(fd);
        });
    for (int s = 0; s < 3; ++s)
        threads.emplace_back([&] {
            int fd = connect_to(serve.ipstack_path());
            ++started;
            std::vector<uint8_t> frame = packet_frame(1, 0xFFFFFFFF, ipv4_packet(PacketSpec{}));
            while (fd >= 0 && going.load()) {
                uint8_t verdict;
                if (!send_bytes(fd, frame) || wire_read(fd, &verdict, 1) != WireRead::complete)
                    break;
            }
            if (fd >= 0)
                ::close(fd);
        });
    while (started.load() < 6)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
    going.store(false);
    for (std::thread& t : threads)
        t.join();
}

}  // namespace
