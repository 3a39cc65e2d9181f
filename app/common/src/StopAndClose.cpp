#include "kestrel/app/StopAndClose.h"

namespace kestrel::app {

void StopAndClose::startStopPressed() {
    // The button is disabled while busy; this also covers a press already queued, and one made
    // between the job's restore of the window and its end.
    if (closePending_ || closed_ || pending_)
        return;
    const bool wasRunning = hub_.jobRunning();
    hub_.OnStartStop();
    // The job may have ended just before (then this press started a new one, or nothing):
    // only a job that still runs with the stop request set has a stop pending. Its end comes
    // through jobEnded(), after this handler.
    if (wasRunning && hub_.jobRunning() && hub_.stopRequested())
        beginPending();
}

bool StopAndClose::closeRequested() {
    if (closed_ || closePending_) // a second request: the first one completes the close
        return closed_;
    hub_.requestClose();
    if (hub_.jobRunning()) {
        closePending_ = true; // jobEnded() completes the close
        beginPending();
        return false;
    }
    completeClose();
    return closed_;
}

void StopAndClose::startCaptionSet() {
    // A job sets the caption only when it starts and when it has restored the window at its
    // end: a pending stop is no longer busy then. A pending close stays busy until the window
    // ends.
    if (pending_ && !closePending_)
        endBusy();
}

void StopAndClose::jobEnded() {
    if (hub_.jobRunning())
        return; // a newer job's end comes later
    pending_ = false;
    endBusy();
    if (closePending_)
        completeClose();
}

void StopAndClose::beginPending() {
    pending_ = true;
    if (busy_)
        return;
    busy_ = true;
    toolkit_.showBusy();
}

void StopAndClose::endBusy() {
    if (!busy_)
        return;
    busy_ = false;
    toolkit_.endBusy();
}

void StopAndClose::completeClose() {
    if (!hub_.finishClose()) // joins the ended job thread, then unloads comm
        return;              // still running: its jobEnded() comes later
    closePending_ = false;
    closed_ = true;
    toolkit_.endWindow();
}

} // namespace kestrel::app
