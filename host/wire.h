// wire.h: the frames of the host's two sockets, byte for byte.
//
// Every integer is little-endian and no frame has padding, so a client in
// any language can speak them with a few fixed-size reads. docs/host.md
// describes the exchanges; this header holds their sizes and limits.
#pragma once

#include <cstddef>
#include <cstdint>

// The device socket: desired_access u32 in, status u32 out; then requests
// of code, in_len, out_len (u32 each) and in_len bytes, each answered with
// status, information, n (u32 each) and n bytes.
#define WIRE_OPEN_SIZE      4u
#define WIRE_REQUEST_HEADER 12u
#define WIRE_REPLY_HEADER   12u
// Larger buffer lengths end the connection before any request is made.
#define WIRE_MAX_BUFFER (64u << 20)

// desired_access bits as a client sends them.
#define WIRE_ACCESS_READ  0x00000001u
#define WIRE_ACCESS_WRITE 0x00000002u

// The network socket: recv_if, send_if, length (u32 each), time (u64), then
// length bytes of one IPv4 packet; answered with one verdict byte.
#define WIRE_PACKET_HEADER 20u
#define WIRE_MAX_PACKET    65535u
// Set in length, asks for the deciding rule too: the answer is the verdict
// byte and then the rule's number as a u32, 0xFFFFFFFF when no rule decided.
#define WIRE_PACKET_WANT_RULE  0x80000000u
#define WIRE_VERDICT_WITH_RULE 5u
#define WIRE_NO_RULE           0xFFFFFFFFu
// 9999-12-31 23:59:59.9999999 UTC in 100-ns ticks since 1601. Later times
// are refused like oversized lengths: the clock's conversions to local time
// would overflow near the top of the 64-bit range.
#define WIRE_MAX_TIME 2650467743999999999ull

#define WIRE_VERDICT_FORWARD   0u
#define WIRE_VERDICT_DROP      1u
#define WIRE_VERDICT_MALFORMED 2u

void wire_put_u32(uint8_t* at, uint32_t value);
void wire_put_u64(uint8_t* at, uint64_t value);
uint32_t wire_get_u32(const uint8_t* at);
uint64_t wire_get_u64(const uint8_t* at);

// A whole network socket frame at `at`, which has room for
// WIRE_PACKET_HEADER + length bytes.
void wire_put_packet_frame(uint8_t* at, uint32_t recv_if, uint32_t send_if, uint64_t time,
                           const uint8_t* packet, uint32_t length);

enum class WireRead {
    complete,  // all bytes arrived
    closed,    // the peer ended the stream before the first byte
    broken,    // the stream ended or failed within the bytes
};

// Blocking socket I/O that retries on EINTR and short transfers. Writes
// never raise SIGPIPE; a peer that has gone is a failed write.
WireRead wire_read(int fd, void* buffer, size_t length);
bool wire_write(int fd, const void* buffer, size_t length);
