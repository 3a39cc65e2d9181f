// A session for the fuzzers: the shipped model (or a given table), the check boxes taken from
// the input's first byte, no window, no pauses slept.
#pragma once

#include "kestrel/testing/ScriptedSession.h"

namespace kestrel::fuzz {

class FuzzSession final : public testing::ScriptedSession {
public:
    explicit FuzzSession(std::uint8_t boxes, std::span<const ModelRecord> table = {}) {
        force = boxes & 1;
        configOnly = boxes & 2;
        useDefaults = (boxes & 4) == 0;
        channel = u"7";
        rows = table;
    }
};

} // namespace kestrel::fuzz
