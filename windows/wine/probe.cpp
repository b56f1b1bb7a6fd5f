// probe.cpp: probe.exe, the Wine tier's user-mode side. It sends korvel.sys
// its control codes with the lengths and handles that the codes' edges are
// about, reads the device's security descriptor, builds packets and hands
// them to the stand-in IP Filter Driver one at a time or as a storm from its
// kernel threads, and reads the test drivers' counts.
//
//   probe codes               the eight codes at their edges; FAIL lines
//   probe security            the device's DACL
//   probe send DIR PROTO SRC DST SPORT DPORT [cut=N] [flags=HEX]
//   probe storm THREADS ROUNDS DIR PROTO SRC DST SPORT DPORT
//   probe storm-end           waits for the storm; its counts
//   probe state | gaps        the stand-in's and the gap driver's counts
//   probe pf-user             the hook's code from user mode
//   probe service NAME [GROUP DEPENDENCY]
//                             a service's type, start, group and dependencies
//                             as the service manager holds them; given GROUP
//                             and DEPENDENCY ("-" for none), sets them first
// Exit status 0 when the probe's own checks pass, 1 otherwise.
#include "include/korvel.h"

#include <aclapi.h>
#include <windows.h>

#include "windows/wine/wine_test.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int failures = 0;

void fail(const std::string& what)
{
    std::printf("FAIL: %s\n", what.c_str());
    failures++;
}

HANDLE open_device(const wchar_t* path, DWORD access)
{
    HANDLE handle = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "probe: cannot open %ls: error %lu\n", path, GetLastError());
        std::exit(1);
    }
    return handle;
}

struct Reply {
    bool ok;
    DWORD error;
    DWORD returned;
};

Reply control(HANDLE device, DWORD code, const void* in, DWORD in_length, void* out,
              DWORD out_length)
{
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(device, code, const_cast<void*>(in), in_length, out, out_length,
                              &returned, nullptr);
    return Reply{ok != FALSE, ok ? 0 : GetLastError(), returned};
}

void expect(const char* what, const Reply& reply, bool ok, DWORD error, DWORD returned)
{
    if (reply.ok != ok || (!ok && reply.error != error) || reply.returned != returned) {
        char text[256];
        std::snprintf(text, sizeof(text),
                      "%s: ok=%d error=%lu returned=%lu, wanted ok=%d error=%lu returned=%lu", what,
                      reply.ok, reply.error, reply.returned, ok, ok ? 0ul : error, returned);
        fail(text);
    }
}

uint32_t count_rules(HANDLE device)
{
    uint32_t count = 0xFFFFFFFFu;
    Reply reply = control(device, IOCTL_RULE_COUNT, nullptr, 0, &count, sizeof(count));
    expect("count", reply, true, 0, 4);
    return count;
}

RuleRecord count_rule(uint16_t number)
{
    RuleRecord record;
    std::memset(&record, 0, sizeof(record));
    record.flags = ACTION_COUNT;
    record.number = number;
    return record;
}

bool zero_from(const std::vector<unsigned char>& bytes, size_t from)
{
    for (size_t i = from; i < bytes.size(); i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

uint16_t number_at(const std::vector<unsigned char>& bytes, size_t record)
{
    RuleRecord r;
    std::memcpy(&r, bytes.data() + record * RULE_RECORD_SIZE, sizeof(r));
    return r.number;
}

int run_codes()
{
    HANDLE rw = open_device(L"\\\\.\\kor_vel", GENERIC_READ | GENERIC_WRITE);
    HANDLE ro = open_device(L"\\\\.\\kor_vel", GENERIC_READ);

    expect("flush", control(rw, IOCTL_RULE_FLUSH, nullptr, 0, nullptr, 0), true, 0, 0);
    if (count_rules(rw) != 0)
        fail("count after flush is not 0");
    uint32_t small = 0;
    expect("count into 2 bytes", control(rw, IOCTL_RULE_COUNT, nullptr, 0, &small, 2), false,
           ERROR_INSUFFICIENT_BUFFER, 0);

    // Add: only exactly 192 input bytes add a rule, numbered from 100 by 100.
    unsigned char big[400] = {};
    RuleRecord record = count_rule(0);
    std::memcpy(big, &record, sizeof(record));
    for (DWORD length : {191u, 193u, 0u}) {
        char what[64];
        std::snprintf(what, sizeof(what), "add with %lu input bytes", length);
        expect(what, control(rw, IOCTL_RULE_ADD, big, length, big, sizeof(big)), true, 0, 0);
    }
    if (count_rules(rw) != 0)
        fail("an add of the wrong length added a rule");
    RuleRecord stored;
    expect("add", control(rw, IOCTL_RULE_ADD, &record, 192, &stored, 192), true, 0, 192);
    if (stored.number != 100)
        fail("the first rule is numbered " + std::to_string(stored.number) + ", not 100");
    unsigned char part[100];
    std::memset(part, 0xAA, sizeof(part));
    expect("add into a 100-byte output", control(rw, IOCTL_RULE_ADD, &record, 192, part, 100), true,
           0, 100);
    uint16_t second = 0;
    std::memcpy(&second, part + offsetof(RuleRecord, number), sizeof(second));
    if (second != 200)
        fail("the second rule's number is not in the short output");
    if (count_rules(rw) != 2)
        fail("two adds did not make two rules");

    // List: whole records from the start, the rest of the output zeroed.
    for (DWORD length : {500u, 383u, 192u, 100u}) {
        std::vector<unsigned char> bytes(length, 0xAA);
        char what[64];
        std::snprintf(what, sizeof(what), "list into %lu bytes", length);
        expect(what, control(ro, IOCTL_RULE_LIST, nullptr, 0, bytes.data(), length), true, 0,
               length);
        size_t whole = std::min<size_t>(length / RULE_RECORD_SIZE, 2);
        for (size_t i = 0; i < whole; i++) {
            if (number_at(bytes, i) != 100 * (i + 1))
                fail(std::string(what) + ": record " + std::to_string(i) + " is not rule " +
                     std::to_string(100 * (i + 1)));
        }
        if (!zero_from(bytes, whole * RULE_RECORD_SIZE))
            fail(std::string(what) + ": the bytes after the last whole record are not zero");
    }

    // Delete: write access, exactly 4 bytes.
    uint32_t number = 100;
    expect("delete on a read-only handle", control(ro, IOCTL_RULE_DELETE, &number, 4, nullptr, 0),
           false, ERROR_ACCESS_DENIED, 0);
    uint32_t eight[2] = {100, 0};
    expect("delete with 8 bytes", control(rw, IOCTL_RULE_DELETE, eight, 8, nullptr, 0), true, 0, 0);
    uint32_t none = 300;
    expect("delete of a missing number", control(rw, IOCTL_RULE_DELETE, &none, 4, nullptr, 0), true,
           0, 0);
    uint32_t wide = 100 + 65536;
    expect("delete of a number past 16 bits", control(rw, IOCTL_RULE_DELETE, &wide, 4, nullptr, 0),
           true, 0, 0);
    if (count_rules(rw) != 2)
        fail("a refused or empty delete removed a rule");
    expect("delete", control(rw, IOCTL_RULE_DELETE, &number, 4, nullptr, 0), true, 0, 0);
    if (count_rules(rw) != 1)
        fail("delete 100 did not leave one rule");

    // Zero: 4 bytes of 0, none and 8 bytes all clear every rule; then one.
    uint32_t zero = 0;
    expect("zero 0", control(rw, IOCTL_RULE_ZERO, &zero, 4, nullptr, 0), true, 0, 0);
    expect("zero", control(ro, IOCTL_RULE_ZERO, nullptr, 0, nullptr, 0), true, 0, 0);
    expect("zero with 8 bytes", control(rw, IOCTL_RULE_ZERO, eight, 8, nullptr, 0), true, 0, 0);
    uint32_t two_hundred = 200;
    expect("zero 200", control(rw, IOCTL_RULE_ZERO, &two_hundred, 4, nullptr, 0), true, 0, 0);

    // Codes the driver does not know, and delete's function without write.
    const DWORD unassigned = KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x835, 0, 0);
    const DWORD delete_any = KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x833, 0, 0);
    expect("function 0x835", control(rw, unassigned, nullptr, 0, nullptr, 0), false,
           ERROR_INVALID_PARAMETER, 0);
    expect("function 0x833 with any access", control(rw, delete_any, &number, 4, nullptr, 0), false,
           ERROR_INVALID_PARAMETER, 0);

    expect("flush", control(rw, IOCTL_RULE_FLUSH, nullptr, 0, nullptr, 0), true, 0, 0);
    if (count_rules(ro) != 0)
        fail("count after the last flush is not 0");
    CloseHandle(ro);
    CloseHandle(rw);
    return failures == 0 ? 0 : 1;
}

int run_security()
{
    HANDLE device = open_device(L"\\\\.\\kor_vel", READ_CONTROL);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetSecurityInfo(device, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        fail("GetSecurityInfo: error " + std::to_string(error));
        return 1;
    }
    if (dacl == nullptr) {
        fail("the device has no DACL: everyone may open it");
        return 1;
    }
    const char* wanted[] = {"S-1-5-18", "S-1-5-32-544"};
    if (dacl->AceCount != 2)
        fail("the DACL has " + std::to_string(dacl->AceCount) + " entries, not 2");
    for (DWORD i = 0; i < dacl->AceCount && i < 2; i++) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, (void**)&ace)) {
            fail("GetAce");
            continue;
        }
        char sid[64] = "";
        PSID owner = (PSID)&ace->SidStart;
        SID_IDENTIFIER_AUTHORITY* authority = GetSidIdentifierAuthority(owner);
        int at = std::snprintf(sid, sizeof(sid), "S-%u-%u", ((SID*)owner)->Revision,
                               (unsigned)authority->Value[5]);
        for (UCHAR s = 0; s < *GetSidSubAuthorityCount(owner); s++)
            at += std::snprintf(sid + at, sizeof(sid) - at, "-%lu", *GetSidSubAuthority(owner, s));
        std::printf("ace %lu: type %u mask 0x%lx %s\n", i, ace->Header.AceType, ace->Mask, sid);
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || ace->Mask != FILE_ALL_ACCESS ||
            std::strcmp(sid, wanted[i]) != 0)
            fail(std::string("entry ") + std::to_string(i) + " is not " + wanted[i] +
                 " with all access");
    }
    LocalFree(descriptor);
    CloseHandle(device);
    return failures == 0 ? 0 : 1;
}

uint32_t parse_address(const char* text)
{
    unsigned a, b, c, d;
    if (std::sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
        std::fprintf(stderr, "probe: bad address %s\n", text);
        std::exit(2);
    }
    return a | b << 8 | c << 16 | d << 24;
}

// argv: DIR PROTO SRC DST SPORT DPORT [cut=N] [flags=HEX]
StandinPacket build_packet(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "probe: packet: DIR PROTO SRC DST SPORT DPORT [cut=N] [flags=HEX]\n");
        std::exit(2);
    }
    StandinPacket packet;
    std::memset(&packet, 0, sizeof(packet));
    bool in = std::strcmp(argv[0], "in") == 0;
    packet.recv_if = 1;
    packet.send_if = in ? 0xFFFFFFFFu : 2;
    std::string proto = argv[1];
    unsigned char number = proto == "tcp" ? 6 : proto == "udp" ? 17 : proto == "icmp" ? 1 : 0;
    unsigned sport = (unsigned)std::strtoul(argv[4], nullptr, 0);
    unsigned dport = (unsigned)std::strtoul(argv[5], nullptr, 0);
    long cut = -1;
    unsigned flags = 0x02;
    for (int i = 6; i < argc; i++) {
        if (std::strncmp(argv[i], "cut=", 4) == 0)
            cut = std::strtol(argv[i] + 4, nullptr, 0);
        else if (std::strncmp(argv[i], "flags=", 6) == 0)
            flags = (unsigned)std::strtoul(argv[i] + 6, nullptr, 16);
    }
    unsigned char* ip = packet.bytes;
    unsigned char* l4 = ip + 20;
    size_t l4_length = number == 6 ? 20 : 8;
    size_t total = 20 + l4_length;
    ip[0] = 0x45;
    ip[2] = (unsigned char)(total >> 8);
    ip[3] = (unsigned char)total;
    ip[8] = 64;
    ip[9] = number;
    uint32_t src = parse_address(argv[2]);
    uint32_t dst = parse_address(argv[3]);
    std::memcpy(ip + 12, &src, 4);
    std::memcpy(ip + 16, &dst, 4);
    if (number == 1) {
        l4[0] = (unsigned char)sport;  // type
        l4[1] = (unsigned char)dport;  // code
    } else {
        l4[0] = (unsigned char)(sport >> 8);
        l4[1] = (unsigned char)sport;
        l4[2] = (unsigned char)(dport >> 8);
        l4[3] = (unsigned char)dport;
        if (number == 6) {
            l4[12] = 0x50;
            l4[13] = (unsigned char)flags;
        } else {
            l4[5] = (unsigned char)l4_length;
        }
    }
    packet.header_length = 20;
    packet.length = (ULONG)(20 + (cut >= 0 && (size_t)cut < l4_length ? (size_t)cut : l4_length));
    return packet;
}

void print_verdicts(const StandinVerdicts& v)
{
    std::printf("calls=%lu forwarded=%lu dropped=%lu unhooked=%lu irql=%lu-%lu\n", v.hook_calls,
                v.forwarded, v.dropped, v.unhooked, v.lowest_irql_in_hook, v.highest_irql_in_hook);
}

// What an INF's service section left in the service manager; Wine's sc.exe
// has no qc or config, so the probe asks and changes it itself.
int run_service(int argc, char** argv)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        std::printf("error=%lu\n", GetLastError());
        return 1;
    }
    SC_HANDLE service = OpenServiceA(manager, argv[0],
                                     SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
    if (service == nullptr) {
        std::printf("error=%lu\n", GetLastError());
        CloseServiceHandle(manager);
        return 1;
    }
    int status = 0;
    if (argc >= 3) {
        // A dependency list ends in an empty name; "-" clears it.
        std::string dependencies = std::strcmp(argv[2], "-") == 0 ? "" : argv[2];
        dependencies.push_back('\0');
        if (!ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                  nullptr, argv[1], nullptr, dependencies.c_str(), nullptr, nullptr,
                                  nullptr)) {
            std::printf("change_error=%lu\n", GetLastError());
            status = 1;
        }
    }
    std::vector<unsigned char> buffer(8192);
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (!QueryServiceConfigA(service, config, (DWORD)buffer.size(), &needed)) {
        std::printf("error=%lu\n", GetLastError());
        status = 1;
    } else {
        std::string dependencies;
        for (const char* name = config->lpDependencies; name != nullptr && *name != 0;
             name += std::strlen(name) + 1)
            dependencies += (dependencies.empty() ? "" : ",") + std::string(name);
        std::printf("type=%lu start=%lu error_control=%lu group=%s depends=%s binary=%s\n",
                    config->dwServiceType, config->dwStartType, config->dwErrorControl,
                    config->lpLoadOrderGroup ? config->lpLoadOrderGroup : "",
                    dependencies.empty() ? "-" : dependencies.c_str(),
                    config->lpBinaryPathName ? config->lpBinaryPathName : "");
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status;
}

int usage()
{
    std::fputs("usage: probe codes | security | send ... | storm ... | storm-end | state | gaps | "
               "pf-user | service NAME [GROUP DEPENDENCY]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    std::string command = argv[1];
    if (command == "codes")
        return run_codes();
    if (command == "security")
        return run_security();
    if (command == "service" && (argc == 3 || argc == 5))
        return run_service(argc - 2, argv + 2);
    if (command == "gaps") {
        HANDLE gaps = open_device(L"\\\\.\\korvel_gaps", GENERIC_READ);
        GapReport r{};
        Reply reply = control(gaps, IOCTL_GAP_REPORT, nullptr, 0, &r, sizeof(r));
        if (!reply.ok)
            return 1;
        std::printf("images=%lu patched=%lu check_failures=%lu violations=%lu highest_irql=%lu "
                    "system_root_opens=%lu lookups=%lu found=%lu\n",
                    r.images, r.patched, r.check_failures, r.violations, r.highest_irql,
                    r.system_root_opens, r.lookups, r.lookups_found);
        if (r.first_failure[0] != 0)
            std::printf("first failure: %s\n", r.first_failure);
        if (r.first_violation[0] != 0)
            std::printf("first violation: %s\n", r.first_violation);
        return r.check_failures == 0 && r.violations == 0 ? 0 : 1;
    }
    HANDLE standin = open_device(L"\\\\.\\korvel_ipfilter", GENERIC_READ | GENERIC_WRITE);
    if (command == "state") {
        StandinState s{};
        if (!control(standin, IOCTL_STANDIN_STATE, nullptr, 0, &s, sizeof(s)).ok)
            return 1;
        std::printf("hook=%lu installs=%lu removals=%lu busy=%lu user=%lu other=%lu waits=%lu\n",
                    s.hook_installed, s.installs, s.removals, s.refused_busy, s.refused_user,
                    s.refused_other, s.waits);
        return 0;
    }
    if (command == "pf-user") {
        struct {
            void* extension_pointer;
        } info{nullptr};  // PF_SET_EXTENSION_HOOK_INFO
        Reply reply = control(standin, 0x00128058, &info, sizeof(info), nullptr, 0);
        std::printf("ok=%d error=%lu\n", reply.ok, reply.error);
        return 0;
    }
    if (command == "send") {
        StandinPacket packet = build_packet(argc - 2, argv + 2);
        StandinVerdicts v{};
        Reply reply = control(standin, IOCTL_STANDIN_SEND, &packet, sizeof(packet), &v, sizeof(v));
        if (!reply.ok) {
            std::fprintf(stderr, "probe: send: error %lu\n", reply.error);
            return 1;
        }
        print_verdicts(v);
        return 0;
    }
    if (command == "storm" && argc >= 4) {
        StandinPacket packet = build_packet(argc - 4, argv + 4);
        packet.threads = (ULONG)std::strtoul(argv[2], nullptr, 0);
        packet.rounds = (ULONG)std::strtoul(argv[3], nullptr, 0);
        Reply reply = control(standin, IOCTL_STANDIN_STORM, &packet, sizeof(packet), nullptr, 0);
        if (!reply.ok) {
            std::fprintf(stderr, "probe: storm: error %lu\n", reply.error);
            return 1;
        }
        return 0;
    }
    if (command == "storm-end") {
        StandinVerdicts v{};
        Reply reply = control(standin, IOCTL_STANDIN_STORM_END, nullptr, 0, &v, sizeof(v));
        if (!reply.ok) {
            std::fprintf(stderr, "probe: storm-end: error %lu\n", reply.error);
            return 1;
        }
        print_verdicts(v);
        return 0;
    }
    return usage();
}
