// A session for the fuzzers: the shipped model (or a given table), the check boxes taken from
// the input's first byte, no window, no pauses slept; and one fuzz run of a session's steps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FuzzInput.h"
#include "kestrel/link/LinkFunctions.h"
#include "kestrel/link/LinkSteps.h"
#include "kestrel/link/StepRunner.h"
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

// One run: a session in `mode` over `table`, its check boxes from the input's first byte and
// `link` as its entry points, which draw from the rest of the input through `input` and see
// the session through `session` while the steps run as the job runs them.
inline int RunFuzzSession(const std::uint8_t *data, std::size_t size, LinkMode mode, const LinkFunctions &link,
                          const LinkSteps &steps, std::span<const ModelRecord> table, FuzzInput *&input,
                          Session *&session) {
    if (size == 0)
        return 0;
    FuzzInput in(data + 1, size - 1);
    FuzzSession s(data[0], table);
    if (mode == LinkMode::Wireless)
        s.beginWireless();
    else
        s.m_mode = static_cast<std::uint8_t>(mode);
    s.m_link = link;
    input = &in;
    session = &s;
    RunSteps(steps, s);
    input = nullptr;
    session = nullptr;
    return 0;
}

} // namespace kestrel::fuzz
