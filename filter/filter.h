// filter.h: the packet verdict and its header matchers.
//
// filter_packet is the IP Filter Driver's hook: DISPATCH_LEVEL, any
// processor, several at once. It allocates nothing and waits for nothing.
// It visits only the rules that the rule index leaves as candidates for the
// packet, and walks the whole list when there is no index.
#pragma once

#include "include/korvel.h"
#include "platform/kernel/kernel.h"

USHORT swap16(USHORT value);

// The first test of a rule that a packet failed, or FILTER_MATCH.
#define FILTER_MATCH                 0
#define FILTER_MISS_DIRECTION        1
#define FILTER_MISS_INTERFACE        2
#define FILTER_MISS_PROTOCOL         3
#define FILTER_MISS_SOURCE           4
#define FILTER_MISS_DESTINATION      5
#define FILTER_MISS_IP_OPTIONS       6
#define FILTER_MISS_ICMP_TYPE        7
#define FILTER_MISS_TCP_OPTIONS      8
#define FILTER_MISS_TCP_FLAGS        9
#define FILTER_MISS_SOURCE_PORT      10
#define FILTER_MISS_DESTINATION_PORT 11
#define FILTER_MISS_SHORT            12  // the packet ends before a field a test needs

// Each matcher answers 1 when the packet passes, 0 when it fails. The caller
// guarantees that the bytes the matcher reads lie within the packet.
int match_ports(const USHORT* entries, LONG count, USHORT port, ULONG range_flag, ULONG mask_flag);
int match_ip_options(const UCHAR* ip_header, const RuleRecord* rule);
int match_tcp_options(const UCHAR* tcp_header, const RuleRecord* rule);
int match_tcp_flags(const UCHAR* tcp_header, const RuleRecord* rule);
int match_icmp_type(const UCHAR* icmp_header, const RuleRecord* rule);

// NTAPI: the IP Filter Driver calls its hook as the platform's
// PacketFilterExtensionPtr, __stdcall on x86.
PF_FORWARD_ACTION NTAPI filter_packet(unsigned char* PacketHeader, unsigned char* Packet,
                                      unsigned int PacketLength, unsigned int RecvInterfaceIndex,
                                      unsigned int SendInterfaceIndex, IPAddr RecvLinkNextHop,
                                      IPAddr SendLinkNextHop);
// The same verdict by the plain walk of the list, rule by rule, with the
// same effects: the reference that the index is checked and measured
// against.
PF_FORWARD_ACTION NTAPI filter_packet_linear(unsigned char* PacketHeader, unsigned char* Packet,
                                             unsigned int PacketLength,
                                             unsigned int RecvInterfaceIndex,
                                             unsigned int SendInterfaceIndex,
                                             IPAddr RecvLinkNextHop, IPAddr SendLinkNextHop);

// The number of the rule that decided the last packet that filter_packet
// (or filter_packet_linear) judged on the current processor, FILTER_NO_RULE
// when that walk ran past the last rule, or FILTER_NOT_JUDGED when no walk
// has run there since filter_forget_deciding_rule. The hook's form has no
// room for it: the hook's caller reads it on the processor that judged,
// before leaving DISPATCH_LEVEL.
#define FILTER_NO_RULE    0xFFFFFFFFu
#define FILTER_NOT_JUDGED 0xFFFFFFFEu
ULONG filter_deciding_rule(void);
void filter_forget_deciding_rule(void);

// One rule that a traced packet reached, in walk order.
#define FILTER_STEP_MISSED     0  // a test failed: miss says which
#define FILTER_STEP_COUNTED    1  // a count rule counted it; the walk goes on
#define FILTER_STEP_SKIPPED    2  // a skip-to rule moved the walk on
#define FILTER_STEP_DENIED     3  // dropped
#define FILTER_STEP_ACCEPTED   4  // forwarded
#define FILTER_STEP_OVER_LIMIT 5  // dropped: the rule has counted past its byte limit

struct FilterTraceStep {
    ULONG position;  // in list order, from 0
    USHORT number;
    UCHAR outcome;
    UCHAR miss;
    UCHAR action;  // the action code the walk acted on
    UCHAR logs;    // the verdict would write a log line here
};

// The verdict's walk of the list for one packet, without its effects: no
// counter, flag word or log line changes. Writes up to room steps and
// returns how many the walk made; *result is the verdict it reached.
// DISPATCH_LEVEL, under the rule-list guard like the verdict.
ULONG filter_trace_packet(const unsigned char* PacketHeader, const unsigned char* Packet,
                          unsigned int PacketLength, unsigned int RecvInterfaceIndex,
                          unsigned int SendInterfaceIndex, FilterTraceStep* steps, ULONG room,
                          PF_FORWARD_ACTION* result);
