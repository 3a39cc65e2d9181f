// The fuzzer's input as a stream the fake devices draw their answers from. Once it is used up
// every draw fails, so a session ends soon after the input does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrel::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    // False when the input is used up.
    bool byte(std::uint8_t &out) {
        if (empty())
            return false;
        out = data_[at_++];
        return true;
    }
    // Copies up to `count` bytes, zero-filling what the input no longer has.
    void bytes(std::uint8_t *out, std::size_t count) {
        if (count == 0)
            return;
        const std::size_t available = empty() ? 0 : size_ - at_;
        const std::size_t taken = count < available ? count : available;
        if (taken)
            std::memcpy(out, data_ + at_, taken);
        std::memset(out + taken, 0, count - taken);
        at_ += taken;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

} // namespace kestrel::fuzz
