/*
 * Ties the recorder to the hub, so that a job started from the window gets a start row and an end
 * row. open() comes first; then beforePress() and afterPress() enclose the hub's handling of a
 * press, and jobEnded() closes a job that ran. begun_ is the shared state: it is true while a
 * start row still awaits its end row, which keeps a job from being ended twice.
 */
#include "kestrel/app/WindowRecord.h"

#include "kestrel/base/Utf.h"
#include "kestrel/i18n/Translation.h"

namespace kestrel::app {
namespace {

// The first line of each box; the file and the reason follow on the next.
constexpr const char *kRecordOpenFailed = trNoop("记录无法打开, 程序将退出\r\n");
constexpr const char *kRecordWriteFailed = trNoop("记录无法写入, 作业已停止, 该设备未计数\r\n");

std::u16string WithDetail(const char *text, const std::string &detail) {
    return Utf16FromUtf8(std::string(tr(std::string_view(text))) + detail);
}

} // namespace

std::u16string RecordOpenFailedText(const std::string &detail) { return WithDetail(kRecordOpenFailed, detail); }
std::u16string RecordWriteFailedText(const std::string &detail) { return WithDetail(kRecordWriteFailed, detail); }

bool WindowRecord::open(Hub &hub, const record::RecordSettings &settings, std::u16string &boxText) {
    std::string error;
    if (!recorder_.open(settings, error)) {
        boxText = RecordOpenFailedText(error);
        return false;
    }
    // Without recording the hub gets no listener. The lambda holds this object's address, so the
    // object must stay in place while the hub can report outcomes.
    if (recorder_.recording())
        hub.setOutcomeListener([this](const DeviceOutcome &outcome) { return recorder_(outcome); });
    return true;
}

std::optional<std::u16string> WindowRecord::beforePress(Hub &hub) {
    if (hub.jobRunning() || !recorder_.recording())
        return std::nullopt;
    if (begun_) { // the last job's end has not reached this thread yet
        std::string error;
        recorder_.endJob(hub.lastJobEnd().reason, hub.count(), error);
    }
    // The model list is locked while the job runs: the selection now is the job's.
    const int row = int(&hub.selectedModelRow() - hub.modelRows().data());
    std::string error;
    // On failure begun_ stays false, so no end row is written for a job without a start row.
    begun_ = recorder_.beginJob(0, std::nullopt, row, hub.selectedModelRow().modelName, error);
    if (!begun_)
        return RecordWriteFailedText(error);
    return std::nullopt;
}

void WindowRecord::afterPress(Hub &hub) {
    // A job still running is left to jobEnded().
    if (!begun_ || hub.jobRunning())
        return;
    std::string error;
    recorder_.endJob(hub.lastJobEnd().reason, hub.count(), error);
    begun_ = false;
}

std::optional<std::u16string> WindowRecord::jobEnded(Hub &hub) {
    std::string failure = recorder_.lastFailure();
    if (begun_) {
        std::string error;
        // endJob() stands first in the condition, so the end row is attempted even when an earlier
        // failure is already the one to show.
        if (!recorder_.endJob(hub.lastJobEnd().reason, hub.count(), error) && failure.empty())
            failure = error;
        begun_ = false;
    }
    if (failure.empty())
        return std::nullopt;
    return RecordWriteFailedText(failure);
}

} // namespace kestrel::app
