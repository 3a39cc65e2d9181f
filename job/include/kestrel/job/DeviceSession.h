// One device session as the job runs it: opens the link mode's device, runs its steps, reacts
// to a failed step (close, pauses, the operator's text, whether the job stops) and hands the
// record of what happened (DeviceOutcome) to the job's listener before a counted device is
// counted. It holds the session fields under their protocol names (Session) and reads the
// window's controls for the steps through WindowSeam.
//
// Threads: configure before a job starts (UI thread); beginJob and run on the job thread (or
// a test's or benchmark's own thread). The window reads may be marshalled to the UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "kestrel/job/Outcome.h"
#include "kestrel/job/WindowSeam.h"
#include "kestrel/link/LinkSteps.h"
#include "kestrel/link/Session.h"
#include "kestrel/link/StepRunner.h"

namespace kestrel {

class StatusPoller;

class DeviceSession : public Session {
public:
    explicit DeviceSession(WindowSeam &window);

    // --- Set before a job starts.
    // The rows the selection indexes (default: ModelTable()); an empty span is ignored.
    void setModelTable(std::span<const ModelRecord> rows);
    // The step tables of the two link modes (default: WiredSteps(), WirelessSteps()).
    void setLinkSteps(const LinkSteps *wired, const LinkSteps *wireless);
    // Replaces the plain sleep of the pauses (tests record pauses; benchmarks skip them).
    void setPauseFunction(std::function<void(unsigned)> pauseFunction);
    // Called after every device session that reached a device (see DeviceOutcome), once the
    // poller has shown what the session left pending, before a counted device is counted.
    // False: the record could not be kept; the job stops and the device is not counted.
    // Without a listener nothing extra is asked of comm.
    void setOutcomeListener(std::function<bool(const DeviceOutcome &)> listener);
    // How a failed step stops the job (default: m_stop alone); the job names its reason.
    void setFailureStop(std::function<void()> stop);
    // The poller that shows the session's texts: a record waits until it caught up, and a
    // counted device is announced to it. None: the session waits for nobody.
    void attachPoller(StatusPoller *poller) { poller_ = poller; }
    // --verify: every session reads back what it wrote before its finish and is counted only
    // when every byte matches (default: off, the sessions as they always were).
    void setVerify(bool verify) { verify_ = verify; }
    // --inspect: every session reads what the device holds and writes nothing (RunInspection);
    // an inspected device is not counted. Default: off.
    void setInspect(bool inspect) { inspect_ = inspect; }
    // Devices inspected in this job; any thread.
    std::uint32_t inspectedCount() const { return inspected_.load(); }

    bool linkBound() const; // all nine entry points present; any thread

    // --- Job thread.
    // A job begins: m_jobOk is set, the sessions are numbered from 1 again, no record is lost.
    void beginJob();
    // One session: nothing when comm is unbound or m_mode names no link mode, or when a
    // wired poll finds no device; without a receiver the job stops (wireless).
    void run();
    // A record of this job could not be kept.
    bool recordLost() const { return recordLost_; }

    WindowSeam &window() { return window_; }

    // Session: reads go through the window.
    std::span<const ModelRecord> modelRows() override { return models_; }
    int selectedModel() override;
    bool forceUpgradeChecked() override;
    bool configOnlyChecked() override;
    bool useDefaultsChecked() override;
    std::u16string channelText() override;
    int deviceIndexSelection() override;
    // The settings capture; a refusal shows in an OK box.
    void applySettings(ConfigPage &page, const SetterRow &row) override;
    void pause(unsigned milliseconds) override;

private:
    void appendFoundLine();
    // The job's reaction to a failed step; names the reason where the step did not.
    void react(StepFailure &failure);
    // The record of the session that ran; true when it was kept (or nobody listens).
    bool reportOutcome(DeviceOutcome &outcome);
    std::uint32_t firmwareCrc(const ImageRecord &image, LinkMode link);
    void stopOnFailure();
    void awaitTaking(std::uint8_t request);
    bool verifyWritten(Session &session);

    WindowSeam &window_;
    std::span<const ModelRecord> models_;
    const LinkSteps *wiredSteps_ = nullptr;
    const LinkSteps *wirelessSteps_ = nullptr;
    std::function<void(unsigned)> pause_;
    std::function<bool(const DeviceOutcome &)> outcomeListener_;
    std::function<void()> failureStop_;
    StatusPoller *poller_ = nullptr;
    bool verify_ = false;
    bool inspect_ = false;
    std::atomic<std::uint32_t> inspected_{0};
    // Job thread only.
    unsigned sessionsInJob_ = 0;
    bool recordLost_ = false;
    std::map<std::pair<const ImageRecord *, LinkMode>, std::uint32_t> firmwareCrcs_;
};

} // namespace kestrel
