// korvel.h: what the driver and its control tool share.
//
// The rule record, its constants and the control codes. Byte for byte this
// is the interface between user mode and the driver, so every offset is
// pinned below. It depends on fixed-width integers alone, so a control tool
// on any compiler can include it.
#pragma once

#include <stdint.h>

// ---------------------------------------------------------------------------
// The rule record: 192 bytes, little-endian integers, addresses and masks in
// network order as they stand in the IP header, ports in host order.

// clang-format off
struct RuleRecord {
    uint32_t next;          // link to the next rule; owned by the driver
    uint32_t flags;         // action code in the low byte, RF_ bits above it
    uint64_t packet_count;
    uint64_t byte_count;    // sum of IP total lengths counted
    uint64_t byte_limit;    // 0: none
    uint32_t src_addr;
    uint32_t dst_addr;
    uint32_t src_mask;
    uint32_t dst_mask;
    uint16_t number;
    uint8_t protocol;       // 0: any
    uint8_t port_counts;    // low nibble: source entries; high: destination
    union {
        uint16_t ports[10];      // source list, then destination list
        uint32_t icmp_types[4];  // type t is bit t%32 of word t/32
    };
    uint8_t match_flags;    // MF_ESTABLISHED only
    uint8_t reserved_49[7];
    uint8_t ipopt_required;
    uint8_t ipopt_forbidden;
    uint8_t reserved_52[4];
    uint8_t tcpopt_required;
    uint8_t tcpopt_forbidden;
    uint8_t tcpflags_required;
    uint8_t tcpflags_forbidden;
    uint8_t reserved_5a[26];
    uint32_t recv_if;
    uint8_t reserved_78[12];
    uint32_t send_if;
    uint16_t skipto;
    uint8_t reserved_8a[54];
};
// clang-format on

#define RULE_RECORD_SIZE 192u

static_assert(sizeof(RuleRecord) == RULE_RECORD_SIZE, "RuleRecord is 192 bytes");
static_assert(__builtin_offsetof(RuleRecord, next) == 0x00, "next");
static_assert(__builtin_offsetof(RuleRecord, flags) == 0x04, "flags");
static_assert(__builtin_offsetof(RuleRecord, packet_count) == 0x08, "packet_count");
static_assert(__builtin_offsetof(RuleRecord, byte_count) == 0x10, "byte_count");
static_assert(__builtin_offsetof(RuleRecord, byte_limit) == 0x18, "byte_limit");
static_assert(__builtin_offsetof(RuleRecord, src_addr) == 0x20, "src_addr");
static_assert(__builtin_offsetof(RuleRecord, dst_addr) == 0x24, "dst_addr");
static_assert(__builtin_offsetof(RuleRecord, src_mask) == 0x28, "src_mask");
static_assert(__builtin_offsetof(RuleRecord, dst_mask) == 0x2C, "dst_mask");
static_assert(__builtin_offsetof(RuleRecord, number) == 0x30, "number");
static_assert(__builtin_offsetof(RuleRecord, protocol) == 0x32, "protocol");
static_assert(__builtin_offsetof(RuleRecord, port_counts) == 0x33, "port_counts");
static_assert(__builtin_offsetof(RuleRecord, ports) == 0x34, "ports");
static_assert(__builtin_offsetof(RuleRecord, icmp_types) == 0x34, "icmp_types");
static_assert(__builtin_offsetof(RuleRecord, match_flags) == 0x48, "match_flags");
static_assert(__builtin_offsetof(RuleRecord, reserved_49) == 0x49, "reserved_49");
static_assert(__builtin_offsetof(RuleRecord, ipopt_required) == 0x50, "ipopt_required");
static_assert(__builtin_offsetof(RuleRecord, ipopt_forbidden) == 0x51, "ipopt_forbidden");
static_assert(__builtin_offsetof(RuleRecord, reserved_52) == 0x52, "reserved_52");
static_assert(__builtin_offsetof(RuleRecord, tcpopt_required) == 0x56, "tcpopt_required");
static_assert(__builtin_offsetof(RuleRecord, tcpopt_forbidden) == 0x57, "tcpopt_forbidden");
static_assert(__builtin_offsetof(RuleRecord, tcpflags_required) == 0x58, "tcpflags_required");
static_assert(__builtin_offsetof(RuleRecord, tcpflags_forbidden) == 0x59, "tcpflags_forbidden");
static_assert(__builtin_offsetof(RuleRecord, reserved_5a) == 0x5A, "reserved_5a");
static_assert(__builtin_offsetof(RuleRecord, recv_if) == 0x74, "recv_if");
static_assert(__builtin_offsetof(RuleRecord, reserved_78) == 0x78, "reserved_78");
static_assert(__builtin_offsetof(RuleRecord, send_if) == 0x84, "send_if");
static_assert(__builtin_offsetof(RuleRecord, skipto) == 0x88, "skipto");
static_assert(__builtin_offsetof(RuleRecord, reserved_8a) == 0x8A, "reserved_8a");

// The flag word.
#define RF_ACTION_MASK 0x000000FFu
#define RF_IN          0x00000100u
#define RF_OUT         0x00000200u
#define RF_RECV_IF     0x00000400u
#define RF_SEND_IF     0x00000800u
#define RF_VIA         0x00000F00u  // all four bits above together
#define RF_LOG         0x00001000u
#define RF_SRC_RANGE   0x00002000u
#define RF_DST_RANGE   0x00004000u
#define RF_SRC_INVERT  0x00040000u
#define RF_DST_INVERT  0x00080000u
#define RF_ICMP_TYPES  0x00100000u
#define RF_SRC_MASK    0x01000000u
#define RF_DST_MASK    0x02000000u

// Action codes, in the low byte of the flag word. Codes without a name act
// as ACTION_ACCEPT.
#define ACTION_DENY   0u
#define ACTION_ACCEPT 2u
#define ACTION_COUNT  3u
#define ACTION_SKIPTO 6u

// match_flags.
#define MF_ESTABLISHED 0x20u

// ipopt_required / ipopt_forbidden.
#define IPOPT_BIT_LSRR 0x01u  // kind 131
#define IPOPT_BIT_SSRR 0x02u  // kind 137
#define IPOPT_BIT_RR   0x04u  // kind 7
#define IPOPT_BIT_TS   0x08u  // kind 68

// tcpopt_required / tcpopt_forbidden.
#define TCPOPT_BIT_MSS       0x01u  // kind 2
#define TCPOPT_BIT_WINDOW    0x02u  // kind 3
#define TCPOPT_BIT_SACK      0x04u  // kinds 4 and 5
#define TCPOPT_BIT_TIMESTAMP 0x08u  // kind 8
#define TCPOPT_BIT_CC        0x10u  // kinds 11, 12 and 13

// TCP header flag bits, for tcpflags_required / tcpflags_forbidden.
#define TCPFLAG_FIN 0x01u
#define TCPFLAG_SYN 0x02u
#define TCPFLAG_RST 0x04u
#define TCPFLAG_PSH 0x08u
#define TCPFLAG_ACK 0x10u
#define TCPFLAG_URG 0x20u

// The two port counts of one record may not exceed the ten entries of the
// port area; the driver refuses a record that breaks this.
#define RULE_PORT_ENTRIES 10u

// ---------------------------------------------------------------------------
// The control device and its codes. All are METHOD_BUFFERED; numbers in the
// buffers are unsigned 32-bit little-endian.

#define FILTER_DEVICE_TYPE 0x00654323u

#define KORVEL_METHOD_BUFFERED   0u
#define KORVEL_FILE_ANY_ACCESS   0u
#define KORVEL_FILE_READ_ACCESS  1u
#define KORVEL_FILE_WRITE_ACCESS 2u

// The device-type field of a code holds 16 bits: of FILTER_DEVICE_TYPE only
// 0x4323 survives the cut to 32 bits.
constexpr uint32_t KORVEL_CTL_CODE(uint32_t device_type, uint32_t function, uint32_t method,
                                   uint32_t access)
{
    return (uint32_t)(((uint64_t)device_type << 16) | (access << 14) | (function << 2) | method);
}

// clang-format off
// Input not read; output none.
#define IOCTL_FILTER_START KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x830, KORVEL_METHOD_BUFFERED, KORVEL_FILE_ANY_ACCESS)
// Input not read; output none.
#define IOCTL_FILTER_STOP  KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x831, KORVEL_METHOD_BUFFERED, KORVEL_FILE_ANY_ACCESS)
// Input: one RuleRecord (exactly 192 bytes, else ignored). Output: the record
// as stored, with its number.
#define IOCTL_RULE_ADD     KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x832, KORVEL_METHOD_BUFFERED, KORVEL_FILE_ANY_ACCESS)
// Input: a rule number (exactly 4 bytes, else ignored). Needs write access.
#define IOCTL_RULE_DELETE  KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x833, KORVEL_METHOD_BUFFERED, KORVEL_FILE_WRITE_ACCESS)
// Input not read; output none.
#define IOCTL_RULE_FLUSH   KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x834, KORVEL_METHOD_BUFFERED, KORVEL_FILE_ANY_ACCESS)
// Output: the rule count, 4 bytes.
#define IOCTL_RULE_COUNT   KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x836, KORVEL_METHOD_BUFFERED, KORVEL_FILE_ANY_ACCESS)
// Output: the records back to back, as many whole ones as fit; the rest of
// the output is zeroed.
#define IOCTL_RULE_LIST    KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x837, KORVEL_METHOD_BUFFERED, KORVEL_FILE_ANY_ACCESS)
// Input: a rule number (4 bytes), 0 or any other length meaning every rule.
#define IOCTL_RULE_ZERO    KORVEL_CTL_CODE(FILTER_DEVICE_TYPE, 0x838, KORVEL_METHOD_BUFFERED, KORVEL_FILE_ANY_ACCESS)
// clang-format on

static_assert(IOCTL_FILTER_START == 0x432320C0u, "IOCTL_FILTER_START");
static_assert(IOCTL_FILTER_STOP == 0x432320C4u, "IOCTL_FILTER_STOP");
static_assert(IOCTL_RULE_ADD == 0x432320C8u, "IOCTL_RULE_ADD");
static_assert(IOCTL_RULE_DELETE == 0x4323A0CCu, "IOCTL_RULE_DELETE");
static_assert(IOCTL_RULE_FLUSH == 0x432320D0u, "IOCTL_RULE_FLUSH");
static_assert(IOCTL_RULE_COUNT == 0x432320D8u, "IOCTL_RULE_COUNT");
static_assert(IOCTL_RULE_LIST == 0x432320DCu, "IOCTL_RULE_LIST");
static_assert(IOCTL_RULE_ZERO == 0x432320E0u, "IOCTL_RULE_ZERO");
