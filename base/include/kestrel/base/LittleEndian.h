// Little-endian access to byte buffers: reports, flash images, information blocks and
// keystream words all lay their multi-byte values out least significant byte first, whatever
// the host's byte order. The caller bounds the buffer: each call touches exactly 2, 4 or 8
// bytes from `bytes`. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kestrel {

template <typename Unsigned>
constexpr Unsigned LoadLe(const std::uint8_t *bytes) {
    static_assert(std::is_unsigned_v<Unsigned>);
    Unsigned value = 0;
    for (std::size_t i = sizeof(Unsigned); i-- > 0;)
        value = static_cast<Unsigned>((value << 8) | bytes[i]);
    return value;
}

template <typename Unsigned>
constexpr void StoreLe(std::uint8_t *bytes, Unsigned value) {
    static_assert(std::is_unsigned_v<Unsigned>);
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
        bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// XORs `value`, laid out little-endian, into the bytes (masking a field of a scrambled report).
template <typename Unsigned>
constexpr void XorLe(std::uint8_t *bytes, Unsigned value) {
    static_assert(std::is_unsigned_v<Unsigned>);
    for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
        bytes[i] ^= static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint16_t LoadLe16(const std::uint8_t *bytes) { return LoadLe<std::uint16_t>(bytes); }
constexpr std::uint32_t LoadLe32(const std::uint8_t *bytes) { return LoadLe<std::uint32_t>(bytes); }
constexpr std::uint64_t LoadLe64(const std::uint8_t *bytes) { return LoadLe<std::uint64_t>(bytes); }
constexpr void StoreLe16(std::uint8_t *bytes, std::uint16_t value) { StoreLe(bytes, value); }
constexpr void StoreLe32(std::uint8_t *bytes, std::uint32_t value) { StoreLe(bytes, value); }
constexpr void StoreLe64(std::uint8_t *bytes, std::uint64_t value) { StoreLe(bytes, value); }
constexpr void XorLe32(std::uint8_t *bytes, std::uint32_t value) { XorLe(bytes, value); }
constexpr void XorLe64(std::uint8_t *bytes, std::uint64_t value) { XorLe(bytes, value); }

} // namespace kestrel
