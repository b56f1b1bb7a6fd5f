// fuzz_input.h: the fuzzer's bytes read front to back as a script.
//
// Reads past the end yield zeros, so every input is a complete script and a
// truncated one means the same as its prefix with zeros behind it. Seeds can
// therefore be written by hand, field by field, in the order the targets
// read them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ == size_; }
    size_t left() const { return size_ - at_; }

    uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }

    uint16_t u16()
    {
        uint16_t low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }

    uint32_t u32()
    {
        uint32_t low = u16();
        return low | (static_cast<uint32_t>(u16()) << 16);
    }

    // Up to n bytes, fewer when the input runs out.
    std::vector<uint8_t> bytes(size_t n)
    {
        n = std::min(n, left());
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

    // Exactly n bytes into out, zeros where the input has run out.
    void fill(void* out, size_t n)
    {
        size_t have = std::min(n, left());
        if (have != 0)
            std::memcpy(out, data_ + at_, have);
        if (n > have)
            std::memset(static_cast<uint8_t*>(out) + have, 0, n - have);
        at_ += have;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz
