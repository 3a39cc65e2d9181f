// Model rows that exercise what the shipped row (mask 0, Wired) cannot: every mask bit, the
// Wireless rows with a one-digit radio, a row without interface names.
#pragma once

#include <span>
#include <string_view>

#include "kestrel/firmware/Catalogue.h"

namespace kestrel::test {

inline constexpr std::string_view kTwoInterfaces[] = {"USB键盘", "UART接口", ""};
inline constexpr std::string_view kNoInterfaces[] = {""};

enum TestRow { RowLocked, RowAllBits, RowRadio13, RowRadioOther, RowNoInterfaces, RowRadio14 };

inline constexpr ModelRecord kTestModels[] = {
    {0, 7, 0, 0x000, "LOCKED", 1, 2048, kTwoInterfaces, "Locked V1", "20171123", "select locked", "job locked"},
    {0, 7, 0, 0xFFF, "ALLBITS", 0, 4000, kTwoInterfaces, "All V2", "20200101", "select all", "job all"},
    {1, 13, 0, 0x7FF, "RADIO13", 1, 3000, kTwoInterfaces, "Radio V3", "20190305", "select radio", "job radio", true},
    {1, 2, 0, 0x000, "RADIO2", 0, 2500, kTwoInterfaces, "Radio V4", "20190306", "select radio2", "job radio2"},
    {0, 7, 0, 0x410, "NOIFACE", 0, 1000, kNoInterfaces, "Plain V5", "20180808", "select plain", "job plain"},
    {1, 14, 0, 0x000, "RADIO14", 0, 3100, kTwoInterfaces, "Radio V6", "20190307", "select r14", "job r14", true},
};

} // namespace kestrel::test
