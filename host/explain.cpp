// explain.cpp: one packet from words, traced in a private machine.
#include "host/explain.h"

#include "host/ctl.h"
#include "host/machine.h"
#include "host/run.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>

#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const char* const explain_keys[] = {"proto",  "src",       "dst",       "sport",    "dport",
                                    "dir",    "recv-if",   "send-if",   "tcpflags", "tcpopts",
                                    "ipopts", "icmp-type", "icmp-code", "len",      "cut"};

bool explain_fail(HostError* error, const std::string& word, const std::string& why)
{
    *error = HostError{2, (word.empty() ? "" : "'" + word + "': ") + why};
    return false;
}

bool explain_number(const std::string& text, uint32_t low, uint32_t high, uint32_t* value)
{
    return rule_text_parse_u32(text, value) && *value >= low && *value <= high;
}

// a.b.c.d, each part 0-255 in decimal; the bytes in header order.
bool explain_address(const std::string& text, uint8_t out[4])
{
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        size_t digits = 0;
        unsigned value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || value > 255)
            return false;
        out[part] = static_cast<uint8_t>(value);
    }
    return at == text.size();
}

// A comma list of names, each mapped to the option bytes it adds or the
// flag bits it sets; false with the name that is none of them.
bool explain_list(const std::string& text, const std::map<std::string, std::vector<uint8_t>>& names,
                  std::vector<uint8_t>* bytes, std::string* bad)
{
    size_t start = 0;
    for (;;) {
        size_t end = text.find(',', start);
        std::string name = text.substr(start, end == std::string::npos ? end : end - start);
        auto found = names.find(name);
        if (found == names.end()) {
            *bad = name;
            return false;
        }
        bytes->insert(bytes->end(), found->second.begin(), found->second.end());
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

std::string explain_names(const std::map<std::string, std::vector<uint8_t>>& names)
{
    std::string text;
    for (const auto& [name, bytes] : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

void explain_pad(std::vector<uint8_t>* options)
{
    while (options->size() % 4 != 0)
        options->push_back(0);  // end of options
}

void explain_put16(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void explain_checksum(uint8_t* header, size_t length)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>((header[i] << 8) | header[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    explain_put16(header + 10, ~sum & 0xFFFF);
}

}  // namespace

bool explain_parse_packet(const std::vector<std::string>& words, ExplainPacket* packet,
                          HostError* error)
{
    std::map<std::string, std::string> given;  // key: value
    std::map<std::string, std::string> text;   // key: the word as typed
    for (const std::string& word : words) {
        size_t equals = word.find('=');
        if (equals == std::string::npos || equals == 0)
            return explain_fail(error, word, "expected KEY=VALUE, e.g. proto=tcp");
        std::string key = word.substr(0, equals);
        bool known = false;
        for (const char* k : explain_keys)
            known = known || key == k;
        if (!known) {
            std::string all;
            for (const char* k : explain_keys)
                all += std::string(all.empty() ? "" : " ") + k + "=";
            return explain_fail(error, word, "unknown word; a packet's words are " + all);
        }
        if (given.count(key) != 0)
            return explain_fail(error, word, "given twice (first as '" + text[key] + "')");
        given[key] = word.substr(equals + 1);
        text[key] = word;
    }
    auto has = [&](const char* key) { return given.count(key) != 0; };
    for (const char* key : {"proto", "src", "dst"})
        if (!has(key))
            return explain_fail(error, "",
                                std::string("expected a ") + key +
                                    "= word (a packet needs proto=, src= and dst=)");

    uint32_t protocol = 0;
    const std::string& proto = given["proto"];
    if (proto == "tcp")
        protocol = 6;
    else if (proto == "udp")
        protocol = 17;
    else if (proto == "icmp")
        protocol = 1;
    else if (!explain_number(proto, 1, 255, &protocol))
        return explain_fail(error, text["proto"], "expected tcp, udp, icmp or a protocol 1-255");
    bool tcp = protocol == 6;
    bool ports = tcp || protocol == 17;
    bool icmp = protocol == 1;
    uint8_t src[4];
    uint8_t dst[4];
    if (!explain_address(given["src"], src))
        return explain_fail(error, text["src"], "expected an address a.b.c.d");
    if (!explain_address(given["dst"], dst))
        return explain_fail(error, text["dst"], "expected an address a.b.c.d");

    // Words that belong to another protocol would be silently left out.
    auto only_for = [&](const char* key, bool allowed, const char* which) {
        if (has(key) && !allowed)
            return explain_fail(error, text[key], std::string("only for ") + which + " packets");
        return true;
    };
    if (!only_for("sport", ports, "tcp and udp") || !only_for("dport", ports, "tcp and udp") ||
        !only_for("tcpflags", tcp, "tcp") || !only_for("tcpopts", tcp, "tcp") ||
        !only_for("icmp-type", icmp, "icmp") || !only_for("icmp-code", icmp, "icmp"))
        return false;
    uint32_t sport = 0;
    uint32_t dport = 0;
    if (ports) {
        for (const char* key : {"sport", "dport"})
            if (!has(key))
                return explain_fail(error, "",
                                    std::string("expected a ") + key + "= word for a " + proto +
                                        " packet");
        if (!explain_number(given["sport"], 0, 65535, &sport))
            return explain_fail(error, text["sport"], "expected a port 0-65535");
        if (!explain_number(given["dport"], 0, 65535, &dport))
            return explain_fail(error, text["dport"], "expected a port 0-65535");
    }

    // A packet with a send interface is outgoing; one without is incoming.
    bool out = has("send-if");
    if (has("dir")) {
        if (given["dir"] != "in" && given["dir"] != "out")
            return explain_fail(error, text["dir"], "expected dir=in or dir=out");
        if (given["dir"] == "in" && out)
            return explain_fail(error, text["send-if"],
                                "an incoming packet has no send interface (dir=in)");
        out = given["dir"] == "out";
    }
    packet->recv_if = out ? 0xFFFFFFFFu : 1;
    packet->send_if = out ? 1 : 0xFFFFFFFFu;
    if (has("recv-if") && !rule_text_parse_u32(given["recv-if"], &packet->recv_if))
        return explain_fail(error, text["recv-if"], "expected an interface index 0-4294967295");
    if (has("send-if") && !rule_text_parse_u32(given["send-if"], &packet->send_if))
        return explain_fail(error, text["send-if"], "expected an interface index 0-4294967295");

    // An option list, padded to whole words; false with the error given.
    using Names = std::map<std::string, std::vector<uint8_t>>;
    auto option_list = [&](const char* key, const Names& names, const std::string& kind,
                           const std::string& header, std::vector<uint8_t>* options) {
        std::string bad;
        if (!explain_list(given[key], names, options, &bad))
            return explain_fail(error, text[key],
                                "'" + bad + "' is no " + kind +
                                    " option; expected a comma list of " + explain_names(names));
        explain_pad(options);
        if (options->size() > 40)
            return explain_fail(error, text[key], "more options than " + header + " holds");
        return true;
    };
    std::vector<uint8_t> ip_options;
    // Each with room for one address or time stamp.
    if (has("ipopts") && !option_list("ipopts",
                                      {{"lsrr", {131, 7, 4, 0, 0, 0, 0}},
                                       {"ssrr", {137, 7, 4, 0, 0, 0, 0}},
                                       {"rr", {7, 7, 4, 0, 0, 0, 0}},
                                       {"ts", {68, 8, 5, 0, 0, 0, 0, 0}}},
                                      "IP", "an IP header", &ip_options))
        return false;
    std::vector<uint8_t> tcp_options;
    uint8_t tcp_flags = 0;
    if (has("tcpopts") && !option_list("tcpopts",
                                       {{"mss", {2, 4, 0x05, 0xB4}},
                                        {"window", {3, 3, 7}},
                                        {"sack", {4, 2}},
                                        {"timestamp", {8, 10, 0, 0, 0, 0, 0, 0, 0, 0}},
                                        {"cc", {11, 6, 0, 0, 0, 0}}},
                                       "TCP", "a TCP header", &tcp_options))
        return false;
    if (has("tcpflags")) {
        const std::map<std::string, std::vector<uint8_t>> names{{"fin", {0x01}}, {"syn", {0x02}},
                                                                {"rst", {0x04}}, {"psh", {0x08}},
                                                                {"ack", {0x10}}, {"urg", {0x20}}};
        std::vector<uint8_t> bits;
        std::string bad;
        if (!explain_list(given["tcpflags"], names, &bits, &bad))
            return explain_fail(error, text["tcpflags"],
                                "'" + bad + "' is no TCP flag; expected a comma list of " +
                                    explain_names(names));
        for (uint8_t bit : bits)
            tcp_flags |= bit;
    }
    uint32_t icmp_type = 8;  // echo request
    uint32_t icmp_code = 0;
    if (has("icmp-type") && !explain_number(given["icmp-type"], 0, 255, &icmp_type))
        return explain_fail(error, text["icmp-type"], "expected an ICMP type 0-255");
    if (has("icmp-code") && !explain_number(given["icmp-code"], 0, 255, &icmp_code))
        return explain_fail(error, text["icmp-code"], "expected an ICMP code 0-255");

    size_t header = 20 + ip_options.size();
    size_t transport = tcp ? 20 + tcp_options.size() : ports || icmp ? 8 : 0;
    uint32_t total = static_cast<uint32_t>(header + transport);
    if (has("len")) {
        uint32_t least = total;
        if (!explain_number(given["len"], least, 65535, &total))
            return explain_fail(error, text["len"],
                                "expected the IP total length, " + std::to_string(least) +
                                    "-65535 for these headers");
    }
    uint32_t kept = total;
    if (has("cut")) {
        uint32_t least = static_cast<uint32_t>(header);
        if (!explain_number(given["cut"], least, total, &kept))
            return explain_fail(error, text["cut"],
                                "expected the bytes handed over, " + std::to_string(least) +
                                    " (the IP header) to " + std::to_string(total) +
                                    " (the total length)");
    }

    std::vector<uint8_t>& p = packet->bytes;
    p.assign(total, 0);
    p[0] = static_cast<uint8_t>(0x40 | (header / 4));
    explain_put16(&p[2], total);
    p[8] = 64;  // time to live
    p[9] = static_cast<uint8_t>(protocol);
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    std::copy(ip_options.begin(), ip_options.end(), p.begin() + 20);
    explain_checksum(p.data(), header);
    uint8_t* t = p.data() + header;
    if (ports) {
        explain_put16(t, sport);
        explain_put16(t + 2, dport);
    }
    if (tcp) {
        t[12] = static_cast<uint8_t>((transport / 4) << 4);
        t[13] = tcp_flags;
        explain_put16(t + 14, 65535);  // window
        std::copy(tcp_options.begin(), tcp_options.end(), t + 20);
    } else if (ports) {
        explain_put16(t + 4, total - static_cast<uint32_t>(header));
    } else if (icmp) {
        t[0] = static_cast<uint8_t>(icmp_type);
        t[1] = static_cast<uint8_t>(icmp_code);
    }
    p.resize(kept);
    return true;
}

namespace {

int explain_report(const HostError& error)
{
    return host_report("explain", error);
}

// The running host's list, fetched as ctl list fetches it: listing reads
// nothing but the records.
bool explain_fetch(const ExplainOptions& options, RuleTextFile* rules, HostError* error)
{
    std::string why;
    int fd = client_connect_waiting(client_device_path(options.root, CTL_DOS_DEVICE), options.wait,
                                    &why);
    if (fd < 0) {
        *error = HostError{1, why};
        return false;
    }
    bool ok = ctl_open(fd, false, error) && ctl_list_rules(fd, &rules->rules, error);
    ::close(fd);
    if (!ok)
        return false;
    for (size_t i = 0; i < rules->rules.size(); ++i) {
        rules->rules[i].next = 0;
        rules->rule_lines.push_back(static_cast<unsigned>(i + 1));
    }
    // A numbered rule goes in front of the first one numbered above it, so
    // only an ascending list loads back in the order it is judged in.
    for (size_t i = 1; i < rules->rules.size(); ++i) {
        if (rules->rules[i].number < rules->rules[i - 1].number) {
            std::cerr << "korvel explain: warning: rule " << rules->rules[i].number
                      << " follows rule " << rules->rules[i - 1].number
                      << " in the host's list: the copy traced here holds the rules in "
                         "ascending order, and its walk may differ from the host's\n";
            break;
        }
    }
    return true;
}

// A fresh private directory for the machine, removed when done.
struct ExplainRoot {
    std::string path;
    ExplainRoot()
    {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/korvel-explain-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~ExplainRoot()
    {
        std::error_code ignored;
        if (!path.empty())
            fs::remove_all(path, ignored);
    }
    ExplainRoot(const ExplainRoot&) = delete;
    ExplainRoot& operator=(const ExplainRoot&) = delete;
};

// Loads the records, starts filtering and traces; the machine is shut down
// by the caller whatever happens here.
bool explain_job(Machine* machine, const RuleTextFile& rules, const std::string& source,
                 const ExplainPacket& packet, HostError* error)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *error = HostError{1, "cannot make a socket pair: " + host_errno_text(errno)};
        return false;
    }
    machine_attach_device(machine, ends[1], u"\\DosDevices\\" CTL_DOS_DEVICE,
                          static_cast<uint32_t>(::geteuid()));
    int device = ends[0];
    size_t added = 0;
    DeviceReply reply;
    bool ok = ctl_open(device, false, error) &&
              ctl_add_rules(device, rules, source, &added, error) &&
              ctl_control(device, IOCTL_FILTER_START, nullptr, 0, 0, &reply, error);
    if (ok)
        run_trace("packet", packet.bytes.data(), packet.bytes.size(), packet.recv_if,
                  packet.send_if);
    HostError later;
    bool stopped = ctl_control(device, IOCTL_FILTER_STOP, nullptr, 0, 0, &reply, &later);
    ::close(device);
    if (ok && !stopped) {
        *error = later;
        ok = false;
    }
    return ok;
}

}  // namespace

int explain_main(const ExplainOptions& options)
{
    ExplainPacket packet;
    HostError error;
    if (!explain_parse_packet(options.words, &packet, &error))
        return explain_report(error);
    RuleTextFile rules;
    std::string source;
    if (!options.rules.empty()) {
        if (!ctl_read_rules(options.rules, &rules, &error))
            return explain_report(error);
        source = options.rules;
    } else {
        if (!explain_fetch(options, &rules, &error))
            return explain_report(error);
        source = options.root + "'s list";
    }

    ExplainRoot root;
    if (root.path.empty())
        return explain_report(
            HostError{1, "cannot make a private directory: " + host_errno_text(errno)});
    MachineOptions machine_options;
    machine_options.root = root.path;
    machine_options.sockets = false;
    machine_options.cpus = 1;
    Machine* machine = machine_boot(machine_options, &error);
    if (machine == nullptr)
        return explain_report(error);
    bool ok = explain_job(machine, rules, source, packet, &error);
    std::string leftover;
    bool clean = machine_shutdown(machine, &leftover);
    if (!ok)
        return explain_report(error);
    if (!clean)
        return explain_report(HostError{1, "left behind at unload: " + leftover});
    return 0;
}
