// wire.cpp: little-endian fields, the network frame, and whole-buffer socket
// transfers.
#include "host/wire.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

void wire_put_u32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void wire_put_u64(uint8_t* at, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t wire_get_u32(const uint8_t* at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

uint64_t wire_get_u64(const uint8_t* at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

void wire_put_packet_frame(uint8_t* at, uint32_t recv_if, uint32_t send_if, uint64_t time,
                           const uint8_t* packet, uint32_t length)
{
    wire_put_u32(at, recv_if);
    wire_put_u32(at + 4, send_if);
    wire_put_u32(at + 8, length);
    wire_put_u64(at + 12, time);
    if (length != 0)
        std::memcpy(at + WIRE_PACKET_HEADER, packet, length);
}

WireRead wire_read(int fd, void* buffer, size_t length)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::read(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done == 0 && n == 0 ? WireRead::closed : WireRead::broken;
        done += static_cast<size_t>(n);
    }
    return WireRead::complete;
}

bool wire_write(int fd, const void* buffer, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::send(fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
