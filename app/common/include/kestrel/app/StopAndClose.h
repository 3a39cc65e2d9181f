// The start/stop button and the close procedure of the main window while a job may run, the
// same in every window. A stop or a close that has to wait for the device under way is pending
// until the job reports its end; further presses and close requests meanwhile do nothing more.
// While a request waits the window is busy: the start/stop button is disabled (its caption
// kept) and the busy cursor is on. A pending stop's busy state ends as soon as the job has
// restored the window (it sets the start/stop caption again just before it ends), so a window
// whose job is seen ended is never still busy; a press between that and the job's end does
// nothing. A pending close stays busy until the window ends: at the job's end the job thread
// is joined and comm unloaded (Hub::finishClose), then the window ends.
//
// The window implements the three toolkit calls (Toolkit), forwards its start/stop presses,
// close requests and start/stop captions here, and carries the job's end (WindowSeam::jobEnded,
// called on the job thread) over to its UI thread before it calls jobEnded() below.
//
// Toolkit-free. Not thread-safe: every member runs on the UI thread.
#pragma once

#include "kestrel/job/Hub.h"

namespace kestrel::app {

class StopAndClose {
public:
    // What the procedure asks of the window's toolkit. UI thread.
    class Toolkit {
    public:
        virtual ~Toolkit() = default;
        // The start/stop button disabled, its caption kept, and the busy cursor on.
        virtual void showBusy() = 0;
        // Both restored.
        virtual void endBusy() = 0;
        // The close procedure has completed (job joined, comm unloaded): the window ends.
        virtual void endWindow() = 0;
    };

    // Neither is used before the first event: a window may pass members it builds later.
    StopAndClose(Hub &hub, Toolkit &toolkit) : hub_(hub), toolkit_(toolkit) {}

    // The start/stop button: starts a job or asks the running one to stop. Nothing once the
    // window is closing or while a request is pending.
    void startStopPressed();
    // A close request (close box, Alt+F4, Esc, a failed binding). Without a running job the
    // window ends at once; otherwise the close is pending until the job's end. Returns
    // closed(): false tells a toolkit that asks to refuse the request for now.
    bool closeRequested();
    // The window has set the start/stop caption (its WindowSeam::setText).
    void startCaptionSet();
    // The job has ended (WindowSeam::jobEnded, carried to the UI thread).
    void jobEnded();

    // True once the close procedure has completed.
    bool closed() const { return closed_; }
    // True while a close waits for the job's end.
    bool closePending() const { return closePending_; }
    // True while a stop or a close waits for the job's end.
    bool pending() const { return pending_; }
    // True while the window shows itself busy (Toolkit::showBusy without endBusy yet).
    bool busy() const { return busy_; }

private:
    void beginPending();
    void endBusy();
    void completeClose();

    Hub &hub_;
    Toolkit &toolkit_;
    bool pending_ = false;
    bool busy_ = false;
    bool closePending_ = false;
    bool closed_ = false;
};

} // namespace kestrel::app
