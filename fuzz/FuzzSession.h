// A session for the fuzzers: the shipped model (or a given table), the check boxes taken from
// the input's first byte, no window, no pauses.
#pragma once

#include "kestrel/link/Session.h"

namespace kestrel::fuzz {

class FuzzSession final : public Session {
public:
    explicit FuzzSession(std::uint8_t boxes, std::span<const ModelRecord> rows = {}) : boxes_(boxes), rows_(rows) {}
    int selectedModel() override { return 0; }
    bool forceUpgradeChecked() override { return boxes_ & 1; }
    bool configOnlyChecked() override { return boxes_ & 2; }
    bool useDefaultsChecked() override { return (boxes_ & 4) == 0; }
    std::u16string channelText() override { return u"7"; }
    void applySettings(ConfigPage &, const SetterRow &) override {}
    void pause(unsigned) override {}
    std::span<const ModelRecord> modelRows() override { return rows_.empty() ? Session::modelRows() : rows_; }

private:
    std::uint8_t boxes_;
    std::span<const ModelRecord> rows_;
};

} // namespace kestrel::fuzz
