// wire.h: the frames of the host's two sockets, byte for byte.
//
// Every integer is little-endian and no frame has padding, so a client in
// any language can speak them with a few fixed-size reads. docs/host.md
// describes the exchanges; this header holds their sizes and limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

// The status socket: the client sends requests of one u32 each; the one
// request there is asks for the host's status. Each is answered with a
// result and a length (u32 each), then length bytes of the status document
// (below). A request of any other value is answered with
// WIRE_STATUS_UNKNOWN_REQUEST and length 0, and the host closes.
#define WIRE_STATUS_REQUEST         1u
#define WIRE_STATUS_OK              0u
#define WIRE_STATUS_UNKNOWN_REQUEST 1u
#define WIRE_STATUS_REPLY_HEADER    8u
// A longer document is a broken reply.
#define WIRE_MAX_STATUS (1u << 20)

// The status document: a u32 count of sections; each section a name (u8
// length, bytes) and a u32 count of fields; each field a name (u8 length,
// bytes), a u8 kind and its value: a u64 for a number, a u8 0 or 1 for a
// flag, a u16 length and bytes for a text. Names are lower case, digits,
// blanks and underscores; section names are unique.
#define WIRE_FIELD_NUMBER 0u
#define WIRE_FIELD_FLAG   1u
#define WIRE_FIELD_TEXT   2u

struct WireStatusField {
    std::string name;
    std::variant<uint64_t, bool, std::string> value;
};

struct WireStatusSection {
    std::string name;
    std::vector<WireStatusField> fields;
};

// The document for these sections. Names over 255 bytes and texts over
// 65,535 are cut to fit.
std::vector<uint8_t> wire_status_document(const std::vector<WireStatusSection>& sections);
// Reads a whole document. False, with error naming the byte where it
// broke and why, for a document that is cut short, has bytes after its
// end, a field of an unknown kind or a name that is not one.
bool wire_status_read(const uint8_t* bytes, size_t length, std::vector<WireStatusSection>* sections,
                      std::string* error);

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
