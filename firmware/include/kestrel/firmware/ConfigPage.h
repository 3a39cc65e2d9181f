// The 1024-byte configuration page a scanner reads at start-up, its eight family templates
// (A to H) and the per-row setters that write the operator's values into it. The page is
// built once per device, on the job thread, immediately before it is written.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "kestrel/firmware/Catalogue.h"

namespace kestrel {

inline constexpr std::size_t kConfigPageBytes = 1024;
using ConfigPage = std::array<std::uint8_t, kConfigPageBytes>;

// Nine optional entry points per image row; an empty column is skipped by its caller.
struct SetterRow {
    void (*initTemplate)(ConfigPage &page) = nullptr;
    void (*setHeader)(ConfigPage &page, std::uint16_t value) = nullptr;
    void (*setBeep)(ConfigPage &page, std::uint16_t frequencyHz, std::uint8_t lengthTens) = nullptr; // length in 10 ms
    void (*setDate)(ConfigPage &page, std::uint32_t bcdDate) = nullptr;
    void (*setInterface)(ConfigPage &page, std::uint8_t index) = nullptr;
    void (*setBaud)(ConfigPage &page, std::uint8_t index) = nullptr;
    void (*setLanguage)(ConfigPage &page, std::uint8_t index) = nullptr;
    void (*setVersionText)(ConfigPage &page, const std::uint8_t *bytes, std::uint8_t count) = nullptr;
    void (*setLongPress)(ConfigPage &page, std::uint32_t on) = nullptr; // on: low 8 bits non-zero
};

// One row per image row (same index as ImageTable()).
const std::array<SetterRow, kImageCount> &SetterTable();

struct ConfigPageRequest {
    std::uint8_t imageIndex = 0; // selected model's imageIndex
    LinkMode linkMode = LinkMode::Wired;
    bool useDefaults = true;                      // the use-defaults box
    const std::uint8_t *deviceIdentity = nullptr; // 12 bytes (m_devId), Wireless jobs only
    // Template path: the settings capture in apply form (it calls the row's setters 2..8).
    std::function<void(ConfigPage &page, const SetterRow &row)> applySettings;
};

// Builds the page: all 0xFF, then the image's own tail (use-defaults) or the family template,
// setHeader(255) and the operator's values; for Wireless jobs the identity at 0x1F0..0x1FB.
// The whole page is rewritten every call, so nothing of a previous device survives. An
// imageIndex outside the table leaves only the 0xFF fill (and the identity); a null
// deviceIdentity stores none. Job thread; the defaults path deciphers up to the page's end
// (about 59 KB for the shipped model, roughly 1.3 ms here).
void buildConfigPage(const ConfigPageRequest &request, ConfigPage &page);

} // namespace kestrel
