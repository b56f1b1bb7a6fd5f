// verdict_script.h: the rules and packets of the verdict's fuzz targets, read
// from the input in the layout that fuzz/make_seeds.py writes.
#pragma once

#include "fuzz/fuzz_input.h"

#include "include/korvel.h"
#include "log/log.h"
#include "platform/harness/harness.h"
#include "platform/kernel/nt_host.h"
#include "rules/rules.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

constexpr size_t MAX_TRANSPORT = 2048;

inline uint32_t interface_index(uint8_t b)
{
    return b == 0xFF ? INVALID_PF_IF_INDEX : b & 7u;
}

// The fields the verdict reads, in a fixed order.
inline RuleRecord read_rule(Input& in)
{
    RuleRecord r{};
    r.flags = in.u32();
    r.number = in.u16();
    r.protocol = in.u8();
    r.port_counts = in.u8();
    in.fill(r.ports, sizeof r.ports);
    r.src_addr = in.u32();
    r.dst_addr = in.u32();
    r.src_mask = in.u32();
    r.dst_mask = in.u32();
    r.match_flags = in.u8();
    r.ipopt_required = in.u8();
    r.ipopt_forbidden = in.u8();
    r.tcpopt_required = in.u8();
    r.tcpopt_forbidden = in.u8();
    r.tcpflags_required = in.u8();
    r.tcpflags_forbidden = in.u8();
    r.recv_if = interface_index(in.u8());
    r.send_if = interface_index(in.u8());
    r.skipto = in.u16();
    r.byte_limit = in.u16();
    r.byte_count = in.u16();
    return r;
}

// A packet's transport bytes in a heap block of exactly their length and its
// header in one of exactly its declared length (at least 20), so that a read
// past either is reported.
struct ScriptPacket {
    uint32_t recv_if;
    uint32_t send_if;
    std::unique_ptr<uint8_t[]> header;
    std::unique_ptr<uint8_t[]> transport;
    size_t length;
    uint16_t total_length;
};

inline ScriptPacket read_packet(Input& in)
{
    ScriptPacket p;
    p.recv_if = interface_index(in.u8());
    p.send_if = interface_index(in.u8());

    uint8_t first = in.u8();
    size_t header_length = std::max<size_t>(20, (first & 0x0Fu) * 4u);
    p.header.reset(new uint8_t[header_length]);
    p.header[0] = first;
    in.fill(p.header.get() + 1, header_length - 1);

    p.length = std::min<size_t>(in.u16() % (MAX_TRANSPORT + 1), in.left());
    std::vector<uint8_t> bytes = in.bytes(p.length);
    // An empty transport still gets a valid, distinct address to read none of.
    p.transport.reset(new uint8_t[p.length == 0 ? 1 : p.length]);
    if (p.length != 0)
        std::memcpy(p.transport.get(), bytes.data(), p.length);
    p.total_length = static_cast<uint16_t>((p.header[2] << 8) | p.header[3]);
    return p;
}

// The machine a verdict target judges on, made once per process. The log
// service runs once and is stopped, so the verdict's log lines are
// formatted in full and then discarded instead of filling a file.
inline void start_verdict_machine(const char* root_name)
{
    static std::string root = (std::filesystem::temp_directory_path() / root_name).string();
    std::filesystem::create_directories(root);
    platform::set_system_root(root);
    rules_init();
    log_start();
    log_stop();
}

}  // namespace fuzz
