// A session whose window is a few fields, for what runs the steps without a hub: the step
// harnesses, the fuzzers and the VM's wireless update. Every pause is recorded (and slept only
// when asked); the log is read under its lock. Used on the thread that runs the steps; log()
// and clearLog() from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/base/Utf.h"
#include "kestrel/link/Session.h"

namespace kestrel::testing {

class ScriptedSession : public Session {
public:
    int selection = 0;
    bool force = false;
    bool configOnly = false;
    bool useDefaults = true;
    std::u16string channel = u"0";
    // The model table; empty: the shipped one.
    std::span<const ModelRecord> rows;
    // Every pause asked for (ms), in order.
    std::vector<unsigned> pauses;
    // True: a pause really waits its time (a real device on the other side).
    bool sleepPauses = false;
    // Called at every pause with the number of pauses so far (tests set m_stop from here).
    std::function<void(std::size_t)> onPause;
    unsigned settingsApplied = 0;

    // A wireless session as the job starts one: the mode set and the job not failed.
    void beginWireless() {
        m_mode = static_cast<std::uint8_t>(LinkMode::Wireless);
        m_jobOk = true;
    }

    int selectedModel() override { return selection; }
    bool forceUpgradeChecked() override { return force; }
    bool configOnlyChecked() override { return configOnly; }
    bool useDefaultsChecked() override { return useDefaults; }
    std::u16string channelText() override { return channel; }
    void applySettings(ConfigPage &, const SetterRow &) override { ++settingsApplied; }
    void pause(unsigned milliseconds) override {
        pauses.push_back(milliseconds);
        if (sleepPauses)
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        if (onPause)
            onPause(pauses.size());
    }
    std::span<const ModelRecord> modelRows() override { return rows.empty() ? Session::modelRows() : rows; }

    std::string log() {
        std::lock_guard lock(m_logLock);
        return Utf8FromUtf16(m_log);
    }
    void clearLog() {
        std::lock_guard lock(m_logLock);
        m_log.clear();
    }
};

} // namespace kestrel::testing
