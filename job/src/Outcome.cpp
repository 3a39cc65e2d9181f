/*
 * Turns job and device results into names and codes, and reads a configuration page back into
 * named fields. For most fields the decoder has no offsets of its own: it runs the row's setter on
 * a blank page and takes the first byte that changed as the field's place, so it follows the
 * setters when they change. The version text is found through an address held in the page instead.
 * The functions keep no state between calls.
 */
#include "kestrel/job/Outcome.h"

#include <algorithm>

#include "kestrel/base/LittleEndian.h"
#include "kestrel/base/Utf.h"
#include "kestrel/link/FailureReasons.h"

namespace kestrel {

std::string_view JobEndName(JobEndReason reason) {
    switch (reason) {
    case JobEndReason::None:
        return "";
    case JobEndReason::Devices:
        return "devices";
    case JobEndReason::Stopped:
        return "stopped";
    case JobEndReason::TimeOut:
        return "timeout";
    case JobEndReason::Failure:
        return "failure";
    case JobEndReason::Damaged:
        return "damaged";
    case JobEndReason::Refused:
        return "refused";
    case JobEndReason::NoComm:
        return "no-comm";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

namespace {

// The first offset a setter changes on a page of zeros (the setters write fixed offsets).
template <typename Write>
std::optional<std::uint32_t> FirstWritten(Write write) {
    // The probe value must put a non-zero byte at the start of the field, otherwise the offset
    // found is too high or missing.
    ConfigPage blank{};
    write(blank);
    const auto at = std::find_if(blank.begin(), blank.end(), [](std::uint8_t b) { return b != 0; });
    if (at == blank.end())
        return std::nullopt;
    return std::uint32_t(at - blank.begin());
}

} // namespace

// A field is left out when the row has no setter for it or when it would not fit in the page, so a
// short page yields fewer fields, not an error.
std::vector<PageField> DecodePageFields(const SetterRow &row, LinkMode link, std::span<const std::uint8_t> page) {
    std::vector<PageField> fields;
    // Added in 64 bits, so an offset near the top of the 32-bit range cannot wrap round and pass.
    auto fits = [&](std::uint32_t offset, std::uint32_t bytes) { return std::uint64_t(offset) + bytes <= page.size(); };
    if (row.setVersionText != nullptr) {
        // Where the page itself says its text is, as setVersionText reads it.
        const bool wired = link == LinkMode::Wired;
        const std::uint32_t word = wired ? 0x030 : 0x004;
        const std::uint32_t base = wired ? 0x0800F000 : 0x7C00;
        if (fits(word, 4)) {
            // The stored word is an address, and the base turns it into a page offset. On a wired
            // page 0x0800F100 gives 0x100: the byte there is the length, and the characters follow
            // it.
            const std::uint32_t address = LoadLe32(page.data() + word);
            const std::uint32_t offset = address - base;
            if (address >= base && fits(offset, 1) && fits(offset + 1, page[offset])) {
                std::u16string text;
                for (std::uint32_t i = 0; i < page[offset]; ++i)
                    text += char16_t(page[offset + 1 + i]);
                fields.push_back({"version_text", offset, page[offset], Utf8FromUtf16(text)});
            }
        }
    }
    auto number = [&](std::string_view name, std::optional<std::uint32_t> offset, std::uint32_t bytes) {
        if (!offset || !fits(*offset, bytes))
            return;
        // Assembled with the low byte first: 0x34 followed by 0x12 gives 0x1234.
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < bytes; ++i)
            value |= std::uint32_t(page[*offset + i]) << (8 * i);
        fields.push_back({name, *offset, value, std::nullopt});
    };
    if (row.setDate != nullptr)
        number("production_date", FirstWritten([&](ConfigPage &p) { row.setDate(p, 0xFFFFFFFF); }), 4);
    if (row.setBeep != nullptr) {
        // The two beep values share one setter, so each probe passes zero for the other; the first
        // changed byte then belongs to the value sought.
        number("beep_hz", FirstWritten([&](ConfigPage &p) { row.setBeep(p, 0xFFFF, 0); }), 2);
        const auto length = FirstWritten([&](ConfigPage &p) { row.setBeep(p, 0, 0xFF); });
        // The page holds the length in tens of milliseconds, as CaptureSettings stores it: a byte
        // of 255 reads back as 2550.
        if (length && fits(*length, 1))
            fields.push_back({"beep_ms", *length, std::uint32_t(page[*length]) * 10, std::nullopt});
    }
    if (row.setInterface != nullptr)
        number("interface", FirstWritten([&](ConfigPage &p) { row.setInterface(p, 0xFF); }), 1);
    if (row.setBaud != nullptr)
        number("baud", FirstWritten([&](ConfigPage &p) { row.setBaud(p, 0xFF); }), 1);
    if (row.setLanguage != nullptr)
        number("language", FirstWritten([&](ConfigPage &p) { row.setLanguage(p, 0xFF); }), 1);
    if (row.setLongPress != nullptr) {
        // The setting is a single bit, 0x10, of a flag byte, so the byte is masked and not
        // reported whole.
        const auto flags = FirstWritten([&](ConfigPage &p) { row.setLongPress(p, 1); });
        if (flags && fits(*flags, 1))
            fields.push_back({"long_press", *flags, (page[*flags] & 0x10) != 0 ? 1u : 0u, std::nullopt});
    }
    return fields;
}

// A failure takes precedence over the inspected and configOnly marks, which count only when there
// is none.
OutcomeClass ClassifyOutcome(const DeviceOutcome &outcome) {
    if (!outcome.failure && outcome.inspected)
        return {"inspected", ""};
    if (!outcome.failure) {
        if (outcome.configOnly) {
            const ReasonRow &row = ReasonOf(Reason::ConfigOnly);
            return {ResultName(row.result), row.code};
        }
        return {ResultName(SessionResult::Updated), ""};
    }
    if (!outcome.failure->reason)
        return {ResultName(SessionResult::Failed), "failed"}; // never from the hub, which names one
    const ReasonRow &row = ReasonOf(*outcome.failure->reason);
    return {ResultName(row.result), row.code};
}

} // namespace kestrel
