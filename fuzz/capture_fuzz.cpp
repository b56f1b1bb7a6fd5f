// capture_fuzz.cpp: the capture reader of `korvel inject`.
//
// The input is the capture file itself. inject_replay reads it with
// libpcap, frames its IPv4 packets and sends them over two connections to a
// stand-in host here, which checks every frame against the wire format and
// answers with verdicts taken from the packets' bytes. Whatever the file
// holds, the replay either fails with a message and an exit status or
// accounts for every packet it read, once each, in its summary and in the
// verdict file.
#include "host/inject.h"
#include "host/wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path directory;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "capture fuzz: %s\n", what.c_str());
    std::abort();
}

// One connection of the host's IP stack: frames in, one verdict byte out,
// or the verdict and a deciding rule's number when the frame asks for it.
void answer(int fd)
{
    std::vector<uint8_t> packet(WIRE_MAX_PACKET);
    for (;;) {
        uint8_t header[WIRE_PACKET_HEADER];
        WireRead r = wire_read(fd, header, sizeof header);
        if (r == WireRead::closed)
            break;
        if (r != WireRead::complete)
            fail("a frame header was cut short");
        uint32_t word = wire_get_u32(header + 8);
        bool want_rule = (word & WIRE_PACKET_WANT_RULE) != 0;
        uint32_t length = word & ~WIRE_PACKET_WANT_RULE;
        if (length > WIRE_MAX_PACKET || wire_get_u64(header + 12) > WIRE_MAX_TIME)
            fail("a frame beyond the wire's limits");
        if (wire_read(fd, packet.data(), length) != WireRead::complete)
            fail("a frame's packet was cut short");
        uint8_t reply[WIRE_VERDICT_WITH_RULE];
        reply[0] = length == 0 ? WIRE_VERDICT_MALFORMED
                               : static_cast<uint8_t>(packet[length - 1] % 3);
        // Forwarded packets decided by no rule, the others by one named
        // after their length, so that the verdicts file shows both forms.
        wire_put_u32(reply + 1, reply[0] == WIRE_VERDICT_FORWARD ? WIRE_NO_RULE : length);
        if (!wire_write(fd, reply, want_rule ? sizeof reply : 1))
            break;
    }
    ::close(fd);
}

size_t count_lines(const fs::path& path)
{
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    directory = fs::temp_directory_path() / ("korvel-fuzz-capture-" + std::to_string(getpid()));
    fs::create_directories(directory);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path capture = directory / "in.pcap";
    const fs::path verdicts = directory / "verdicts.txt";
    {
        std::ofstream out(capture, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::error_code ignored;
    fs::remove(verdicts, ignored);

    InjectOptions options;
    options.capture = capture.string();
    options.verdicts = verdicts.string();
    options.out = (directory / "out.pcap").string();
    options.parallel = 2;
    std::string why;
    if (!inject_parse_local("10.0.0.0/8", &options, &why))
        fail("--local: " + why);

    std::vector<std::thread> hosts;
    InjectConnector connect = [&hosts](HostError* error) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            *error = HostError{1, "socketpair failed"};
            return -1;
        }
        hosts.emplace_back(answer, fds[1]);
        return fds[0];
    };
    InjectSummary summary;
    HostError error;
    bool replayed = inject_replay(options, connect, &summary, &error);
    for (std::thread& t : hosts)
        t.join();

    if (!replayed) {
        if (error.message.empty() || (error.exit_status != 1 && error.exit_status != 2))
            fail("a failed replay without a message and an exit status");
        return 0;
    }
    if (summary.forwarded + summary.dropped + summary.malformed + summary.skipped !=
        summary.packets)
        fail("the summary does not account for every packet: " + inject_summary_line(summary));
    if (count_lines(verdicts) != summary.packets)
        fail("the verdict file does not have one line per packet");
    return 0;
}
