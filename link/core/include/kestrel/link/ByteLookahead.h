// A source of bytes in order (the deciphered image, a page) read through a batch it fills
// 2 KiB at a time. A session's exchange waits a bus frame or more, long enough for the
// deciphering's tables to leave the cache; filled once per batch instead of once per report,
// they come back once per batch. Job thread (one session's own).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrel {

// `source(buffer, n)` puts the next n bytes into buffer. Never asks it for more than `total`
// bytes in all; the batch, which may hold deciphered firmware, is zeroed when done with.
template <typename Source>
class ByteLookahead {
public:
    ByteLookahead(const Source &source, std::uint32_t total) : source_(source), left_(total) {}
    ~ByteLookahead() { batch_.fill(0); }
    ByteLookahead(const ByteLookahead &) = delete;
    ByteLookahead &operator=(const ByteLookahead &) = delete;

    // The next n bytes into `out`; n at most what is left of `total`.
    void next(std::uint8_t *out, std::uint32_t n) {
        while (n > 0) {
            if (taken_ == filled_) {
                filled_ = std::min<std::uint32_t>(std::uint32_t(batch_.size()), left_);
                if (filled_ == 0)
                    return;
                source_(batch_.data(), filled_);
                left_ -= filled_;
                taken_ = 0;
            }
            const std::uint32_t step = std::min(n, filled_ - taken_);
            std::copy_n(batch_.data() + taken_, step, out);
            taken_ += step;
            out += step;
            n -= step;
        }
    }

private:
    static constexpr std::size_t kBatchBytes = 2048;
    const Source &source_;
    std::uint32_t left_;
    std::uint32_t filled_ = 0;
    std::uint32_t taken_ = 0;
    std::array<std::uint8_t, kBatchBytes> batch_{};
};

} // namespace kestrel
