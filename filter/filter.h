// filter.h: the packet verdict and its header matchers.
//
// filter_packet is the IP Filter Driver's hook: DISPATCH_LEVEL, any
// processor, several at once. It allocates nothing and waits for nothing.
#pragma once

#include "include/korvel.h"
#include "platform/kernel/kernel.h"

USHORT swap16(USHORT value);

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
