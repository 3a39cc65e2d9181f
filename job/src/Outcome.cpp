#include "kestrel/job/Outcome.h"

#include "kestrel/link/FailureReasons.h"

namespace kestrel {

std::string_view JobEndName(JobEndReason reason) {
    switch (reason) {
    case JobEndReason::None:
        return "";
    case JobEndReason::Devices:
        return "devices";
    case JobEndReason::Stopped:
        return "stopped";
    case JobEndReason::TimeOut:
        return "timeout";
    case JobEndReason::Failure:
        return "failure";
    case JobEndReason::Damaged:
        return "damaged";
    case JobEndReason::Refused:
        return "refused";
    case JobEndReason::NoComm:
        return "no-comm";
    }
    return "";
}

OutcomeClass ClassifyOutcome(const DeviceOutcome &outcome) {
    if (!outcome.failure) {
        if (outcome.configOnly) {
            const ReasonRow &row = ReasonOf(Reason::ConfigOnly);
            return {ResultName(row.result), row.code};
        }
        return {ResultName(SessionResult::Updated), ""};
    }
    if (!outcome.failure->reason)
        return {ResultName(SessionResult::Failed), "failed"}; // never from the hub, which names one
    const ReasonRow &row = ReasonOf(*outcome.failure->reason);
    return {ResultName(row.result), row.code};
}

} // namespace kestrel
