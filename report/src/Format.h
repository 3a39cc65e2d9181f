// What the formats share: how a number of the report is written for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestrel::report::format {

// "87.5%", or "-" for none.
std::string Percent(const std::optional<double> &value);
// "1.25", or "-".
std::string Ratio(const std::optional<double> &value);
// "850ms", "12.3s", "754s", or "-".
std::string Duration(const std::optional<std::int64_t> &ms);
// "%.1f" of a rate.
std::string Rate(double value);
// RFC 3339 UTC with milliseconds.
std::string Utc(std::int64_t ms);
// "2026-12-22 08:41" in the report's time zone.
std::string Minute(std::int64_t ms, bool utc);

} // namespace kestrel::report::format
