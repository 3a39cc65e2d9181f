// An enumeration value's name from a table of names in the enumerators' order. Pure; any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace kestrel {

// "?" for a value past the table's end.
template <typename Enum, std::size_t N>
constexpr std::string_view NameIn(const std::array<std::string_view, N> &names, Enum value) {
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view("?");
}

} // namespace kestrel
