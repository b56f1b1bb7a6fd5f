// wire.cpp: little-endian fields, the network frame, and whole-buffer socket
// transfers.
#include "host/wire.h"

#include <algorithm>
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

namespace {

void wire_append(std::vector<uint8_t>* out, uint64_t value, unsigned bytes)
{
    for (unsigned i = 0; i < bytes; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void wire_append_name(std::vector<uint8_t>* out, const std::string& name)
{
    size_t length = std::min<size_t>(name.size(), 255);
    wire_append(out, length, 1);
    out->insert(out->end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length));
}

bool wire_name_char(uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_';
}

// Reads the document front to back; every take says what it wanted, so
// that a broken document names the part it broke in.
struct WireStatusReader {
    const uint8_t* bytes;
    size_t length;
    size_t at = 0;
    std::string* error;

    bool fail(const std::string& what)
    {
        *error = "broken status document at byte " + std::to_string(at) + " of " +
                 std::to_string(length) + ": " + what;
        return false;
    }

    bool take(unsigned n, uint64_t* value, const std::string& what)
    {
        if (length - at < n)
            return fail(what + " is cut short");
        *value = 0;
        for (unsigned i = 0; i < n; ++i)
            *value |= uint64_t{bytes[at + i]} << (8 * i);
        at += n;
        return true;
    }

    bool take_text(size_t n, std::string* text, const std::string& what)
    {
        if (length - at < n)
            return fail(what + " is cut short");
        text->assign(reinterpret_cast<const char*>(bytes + at), n);
        at += n;
        return true;
    }

    bool take_name(std::string* name, const std::string& what)
    {
        uint64_t n = 0;
        if (!take(1, &n, what) || !take_text(n, name, what))
            return false;
        if (name->empty() || !std::all_of(name->begin(), name->end(), [](char c) {
                return wire_name_char(static_cast<uint8_t>(c));
            })) {
            at -= name->size();
            return fail(what + " is not a name");
        }
        return true;
    }
};

}  // namespace

std::vector<uint8_t> wire_status_document(const std::vector<WireStatusSection>& sections)
{
    std::vector<uint8_t> out;
    wire_append(&out, sections.size(), 4);
    for (const WireStatusSection& section : sections) {
        wire_append_name(&out, section.name);
        wire_append(&out, section.fields.size(), 4);
        for (const WireStatusField& field : section.fields) {
            wire_append_name(&out, field.name);
            if (const auto* number = std::get_if<uint64_t>(&field.value)) {
                wire_append(&out, WIRE_FIELD_NUMBER, 1);
                wire_append(&out, *number, 8);
            } else if (const auto* flag = std::get_if<bool>(&field.value)) {
                wire_append(&out, WIRE_FIELD_FLAG, 1);
                wire_append(&out, *flag ? 1 : 0, 1);
            } else {
                const std::string& text = std::get<std::string>(field.value);
                size_t length = std::min<size_t>(text.size(), 65535);
                wire_append(&out, WIRE_FIELD_TEXT, 1);
                wire_append(&out, length, 2);
                out.insert(out.end(), text.begin(),
                           text.begin() + static_cast<std::ptrdiff_t>(length));
            }
        }
    }
    return out;
}

bool wire_status_read(const uint8_t* bytes, size_t length, std::vector<WireStatusSection>* sections,
                      std::string* error)
{
    WireStatusReader r{bytes, length, 0, error};
    sections->clear();
    uint64_t count = 0;
    if (!r.take(4, &count, "the section count"))
        return false;
    for (uint64_t s = 0; s < count; ++s) {
        std::string where = "section " + std::to_string(s + 1);
        WireStatusSection section;
        uint64_t fields = 0;
        if (!r.take_name(&section.name, where + "'s name") ||
            !r.take(4, &fields, where + "'s field count"))
            return false;
        for (const WireStatusSection& earlier : *sections)
            if (earlier.name == section.name)
                return r.fail(where + " repeats the name \"" + section.name + "\"");
        for (uint64_t f = 0; f < fields; ++f) {
            std::string field_where = where + ", field " + std::to_string(f + 1);
            WireStatusField field;
            uint64_t kind = 0;
            uint64_t value = 0;
            if (!r.take_name(&field.name, field_where + "'s name") ||
                !r.take(1, &kind, field_where + "'s kind"))
                return false;
            if (kind == WIRE_FIELD_NUMBER) {
                if (!r.take(8, &value, field_where + "'s number"))
                    return false;
                field.value = value;
            } else if (kind == WIRE_FIELD_FLAG) {
                if (!r.take(1, &value, field_where + "'s flag"))
                    return false;
                if (value > 1) {
                    --r.at;
                    return r.fail(field_where + "'s flag is " + std::to_string(value) +
                                  ", not 0 or 1");
                }
                field.value = value == 1;
            } else if (kind == WIRE_FIELD_TEXT) {
                std::string text;
                if (!r.take(2, &value, field_where + "'s text length") ||
                    !r.take_text(value, &text, field_where + "'s text"))
                    return false;
                field.value = std::move(text);
            } else {
                --r.at;
                return r.fail(field_where + " is of unknown kind " + std::to_string(kind));
            }
            section.fields.push_back(std::move(field));
        }
        sections->push_back(std::move(section));
    }
    if (r.at != length)
        return r.fail(std::to_string(length - r.at) + " bytes after the last section");
    return true;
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
