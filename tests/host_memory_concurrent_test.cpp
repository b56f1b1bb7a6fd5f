// The host's memory: requests of the largest buffers the wire allows on
// several connections at once, in an address space too small for all of
// them; the cap on what requests in progress may hold; and connections
// that go idle after a large request.
#include "host_test_support.h"

#include <sys/resource.h>

#include <atomic>

using namespace host_test;

namespace {

// The sanitizers reserve terabytes of address space for their shadow, so
// that no address-space limit leaves them room to run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool reserves_shadow = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool reserves_shadow = true;
#else
constexpr bool reserves_shadow = false;
#endif
#else
constexpr bool reserves_shadow = false;
#endif

constexpr uint32_t STATUS_INSUFFICIENT = 0xC000009A;
constexpr uint32_t MIB = 1u << 20;

// A count request with the largest input and output the wire allows: the
// host holds both buffers and the I/O manager a system buffer as large,
// while the answer is four bytes.
const std::vector<uint8_t>& largest_input()
{
    static const std::vector<uint8_t> input(WIRE_MAX_BUFFER, 0x5A);
    return input;
}

bool largest_request(int fd, DeviceReply* reply)
{
    std::string why;
    return client_request(fd, IOCTL_RULE_COUNT, largest_input().data(), WIRE_MAX_BUFFER,
                          WIRE_MAX_BUFFER, reply, &why);
}

bool refused(const DeviceReply& reply)
{
    return reply.status == STATUS_INSUFFICIENT && reply.information == 0 && reply.output.empty();
}

void expect_serves_and_stops_cleanly(Serve& serve)
{
    int fd = open_device(serve.device_path(), 0x1);
    ASSERT_GE(fd, 0);
    DeviceReply count = request(fd, IOCTL_RULE_COUNT, {}, 4);
    EXPECT_EQ(count.status, 0u);
    EXPECT_EQ(count.output.size(), 4u);
    ::close(fd);
    EXPECT_EQ(serve.stop(), 0) << serve.stderr_text();
}

uint64_t resident_kib(pid_t pid)
{
    for (const std::string& line : lines_of(read_text("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoull(line.substr(6));
    ADD_FAILURE() << "no VmRSS for " << pid;
    return 0;
}

// Under 1 GiB of address space, six requests of 64 MiB in and out at once
// need more than there is. Each is answered, or at worst its connection is
// closed, and the host serves on and unloads cleanly. With the default cap
// the cap refuses most of them; with a cap far above the limit the
// allocations themselves fail.
TEST(HostMemory, RequestsBeyondTheAddressSpaceFailAlone)
{
    if (reserves_shadow)
        GTEST_SKIP() << "a sanitizer's shadow needs more address space than any limit allows";
    const std::vector<std::vector<std::string>> caps{{}, {"--request-memory", "64G"}};
    for (const std::vector<std::string>& cap : caps) {
        SCOPED_TRACE(cap.empty() ? "default cap" : cap[1]);
        Serve serve(cap);
        ASSERT_TRUE(serve.running());
        rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
        ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);

        constexpr int CLIENTS = 6;
        std::atomic<int> bad_replies{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < CLIENTS; ++i)
            clients.emplace_back([&] {
                // Under the limit even the connection's thread may not be
                // made: then the open is closed unanswered, which is allowed.
                int fd = connect_to(serve.device_path());
                uint32_t status = 0xFFFFFFFF;
                std::string why;
                if (fd >= 0 && (!client_open(fd, 0x1, &status, &why) || status != 0)) {
                    ::close(fd);
                    fd = -1;
                }
                DeviceReply reply;
                // A closed connection is allowed; a reply is one of the two.
                if (fd >= 0 && largest_request(fd, &reply) && reply.status != 0 && !refused(reply))
                    ++bad_replies;
                if (fd >= 0)
                    ::close(fd);
            });
        for (std::thread& t : clients)
            t.join();
        EXPECT_EQ(bad_replies.load(), 0);
        expect_serves_and_stops_cleanly(serve);
    }
}

// A request beyond the cap fails at once, its input read and dropped, and
// the connection goes on; one that fits exactly is made. Each request is
// charged its input, its output, and the larger of the two again.
TEST(HostMemory, RequestsBeyondTheCapFailAtOnce)
{
    Serve serve({"--request-memory", "1M"});
    ASSERT_TRUE(serve.running());
    int fd = open_device(serve.device_path(), 0x1);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* name;
        uint32_t in_length;
        uint32_t out_length;
        bool fits;
    };
    const Case cases[] = {
        {"small", 0, 4, true},
        {"output of the cap", 0, MIB, false},
        {"input of the cap", MIB, 0, false},
        {"output of half the cap", 0, MIB / 2, true},
        {"input and output of a third", MIB / 3, MIB / 3, true},
        {"input and output of half", MIB / 2, MIB / 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceReply reply = request(fd, IOCTL_RULE_COUNT, std::vector<uint8_t>(c.in_length, 1),
                                    c.out_length);
        if (c.fits) {
            EXPECT_EQ(reply.status, 0u);
            EXPECT_EQ(reply.output.size(), 4u);
        } else {
            EXPECT_TRUE(refused(reply)) << std::hex << reply.status;
        }
        // The stream is where it should be.
        EXPECT_EQ(request(fd, IOCTL_RULE_COUNT, {}, 4).output.size(), 4u);
    }
    ::close(fd);
    expect_serves_and_stops_cleanly(serve);
}

// One connection holds a request of 64 MiB in and out, its input part
// sent; under the default cap another connection's request of a 64 MiB
// output then fails, and is made once the first request is done.
TEST(HostMemory, CapIsSharedByAllConnections)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    int holder = open_device(serve.device_path(), 0x1);
    int other = open_device(serve.device_path(), 0x1);
    ASSERT_GE(holder, 0);
    ASSERT_GE(other, 0);
    std::vector<uint8_t> header;
    put_frame_u32(&header, IOCTL_RULE_COUNT);
    put_frame_u32(&header, WIRE_MAX_BUFFER);
    put_frame_u32(&header, WIRE_MAX_BUFFER);
    ASSERT_TRUE(send_bytes(holder, header));
    // Far more than a socket holds: once written, the host is reading the
    // input, and so holds the request's memory.
    constexpr uint32_t part = 8 * MIB;
    ASSERT_TRUE(wire_write(holder, largest_input().data(), part));

    EXPECT_TRUE(refused(request(other, IOCTL_RULE_COUNT, {}, WIRE_MAX_BUFFER)));

    ASSERT_TRUE(wire_write(holder, largest_input().data() + part, WIRE_MAX_BUFFER - part));
    uint8_t reply[WIRE_REPLY_HEADER + 4];  // the count and its four bytes
    ASSERT_EQ(wire_read(holder, reply, sizeof reply), WireRead::complete);
    EXPECT_EQ(wire_get_u32(reply), 0u);
    EXPECT_EQ(request(other, IOCTL_RULE_COUNT, {}, WIRE_MAX_BUFFER).status, 0u);
    ::close(holder);
    ::close(other);
    expect_serves_and_stops_cleanly(serve);
}

// Connections that made one request of 64 MiB in and out each and then
// stay open hold none of it: the host's resident size stays far below what
// their buffers came to. Half of it leaves room for AddressSanitizer's
// quarantine, which keeps up to 256 MiB of freed memory.
TEST(HostMemory, IdleConnectionsKeepNoLargeBuffers)
{
    Serve serve;
    ASSERT_TRUE(serve.running());
    constexpr int CONNECTIONS = 8;
    std::vector<int> open;
    for (int i = 0; i < CONNECTIONS; ++i) {
        int fd = open_device(serve.device_path(), 0x1);
        ASSERT_GE(fd, 0);
        open.push_back(fd);
        DeviceReply reply;
        ASSERT_TRUE(largest_request(fd, &reply));
        EXPECT_EQ(reply.status, 0u);
    }
    uint64_t buffers_kib = uint64_t{CONNECTIONS} * 2 * WIRE_MAX_BUFFER / 1024;
    EXPECT_LT(resident_kib(serve.pid()), buffers_kib / 2);
    for (int fd : open)
        ::close(fd);
    expect_serves_and_stops_cleanly(serve);
}

}  // namespace
