// The record both windows keep, without a toolkit: the station's record opened at start-up
// (a failure is a box text, and the window ends once it is confirmed), the recorder as the
// hub's outcome listener, the job's start and end rows, and the box text when a session could
// not be kept (the hub has stopped the job after it). The texts are the window's own
// (Chinese, translated through the catalogue).
//
// Threads: open, pressing and jobEnded on the UI thread; the listener runs on the job thread
// (the recorder serialises the two).
#pragma once

#include <optional>
#include <string>

#include "kestrel/job/Hub.h"
#include "kestrel/record/Recorder.h"

namespace kestrel::app {

class WindowRecord {
public:
    // Opens the station's record (the defaults until a station file says otherwise) and makes
    // the recorder the hub's outcome listener. False with the box text to show before the
    // window ends.
    bool open(Hub &hub, const record::RecordSettings &settings, std::u16string &boxText);
    // Before the start/stop button reaches the hub: a press that will start a job gets fresh
    // job ids and its start row. A start row that cannot be written is a box text, and the
    // press must not reach the hub then.
    std::optional<std::u16string> beforePress(Hub &hub);
    // After the press: a press that started no job (refused, no comm) ends the job it began.
    void afterPress(Hub &hub);
    // The job has ended (UI thread): its end row; the box text when a session could not be
    // kept, or its start or end row could not be written.
    std::optional<std::u16string> jobEnded(Hub &hub);

    record::Recorder &recorder() { return recorder_; }

private:
    record::Recorder recorder_;
    bool begun_ = false;
};

// The box texts: their first line, then `detail` (the file and the reason).
std::u16string RecordOpenFailedText(const std::string &detail);
std::u16string RecordWriteFailedText(const std::string &detail);

} // namespace kestrel::app
