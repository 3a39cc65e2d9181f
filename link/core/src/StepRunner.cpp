/*
 * Drives a device session through a table of link-specific steps, stops at the first one that
 * fails and returns it as a StepFailure; success is nullopt. An update runs the checks, the erase
 * and the two writes, then an optional read-back; an inspection runs the opening checks and then a
 * reader in place of the rest. The reason and the failed call travel in the Session: they are
 * cleared before a step, set during it and collected after it. The two memory walkers at the end
 * know no protocol: they work through a read callback and a chunk size and leave their results in
 * the session's report.
 */
#include "kestrel/link/StepRunner.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <vector>

#include "kestrel/base/NameTable.h"
#include "kestrel/firmware/Catalogue.h"
#include "kestrel/link/ByteLookahead.h"

namespace kestrel {

std::string_view StepName(SessionStep step) {
    // The entries carry no key, so they must stand in the order of the SessionStep values.
    static constexpr std::array<std::string_view, 9> kNames = {
        "CheckReceiver", "Handshake",       "CheckDeviceAnswer", "VersionGate",   "EraseFlash",
        "WriteImage",    "WriteConfigPage", "FinishSession",     "VerifyWritten",
    };
    return NameIn(kNames, step);
}

namespace {

// Both fields are cleared first, so a failure cannot carry a reason or a call left behind by an
// earlier step that still succeeded.
bool Run(bool (*step)(Session &), Session &session) {
    session.m_reason.reset();
    session.m_failedCall.reset();
    return step(session);
}

StepFailure FailureOf(SessionStep step, Session &session) {
    StepFailure failure{step, session.m_reason, session.m_failedCall, std::nullopt};
    // A verdict of the device ended the session, whatever a call after it did (the finish
    // after an up-to-date answer goes unanswered).
    if (failure.reason && ReasonOf(*failure.reason).result != SessionResult::Failed)
        failure.call.reset();
    return failure;
}

} // namespace

std::optional<StepFailure> RunSteps(const LinkSteps &steps, Session &session) { return RunSteps(steps, session, {}); }

// An empty `verify` skips the read-back. Nothing is rolled back: a failure after the erase leaves
// the flash as far as the steps had come.
std::optional<StepFailure> RunSteps(const LinkSteps &steps, Session &session,
                                    const std::function<bool(Session &)> &verify) {
    struct Stage {
        SessionStep step;
        bool (*LinkSteps::*run)(Session &);
    };
    // The order matters: the gate has to agree before the erase destroys anything. A failure in
    // this table returns without FinishSession, so a step that wants the session closed must do
    // that itself.
    static constexpr Stage kBeforeWrite[] = {
        {SessionStep::CheckReceiver, &LinkSteps::CheckReceiver},
        {SessionStep::Handshake, &LinkSteps::Handshake},
        {SessionStep::CheckDeviceAnswer, &LinkSteps::CheckDeviceAnswer},
        {SessionStep::VersionGate, &LinkSteps::VersionGate},
        {SessionStep::EraseFlash, &LinkSteps::EraseFlash},
    };
    for (const Stage &stage : kBeforeWrite) {
        if (!Run(steps.*stage.run, session))
            return FailureOf(stage.step, session);
    }
    // This percentage covers the writes alone. It reaches 100 before the read-back starts, which
    // counts separately in m_verifyPercent.
    session.storeStatus(0);
    if (!Run(steps.WriteImage, session))
        return FailureOf(SessionStep::WriteImage, session);
    if (!Run(steps.WriteConfigPage, session))
        return FailureOf(SessionStep::WriteConfigPage, session);
    session.storeStatus(100);
    if (verify) {
        // `verify` is a std::function, which the plain function pointer of Run cannot hold, so the
        // two fields are cleared by hand.
        session.m_reason.reset();
        session.m_failedCall.reset();
        if (!verify(session)) {
            // Named before the finish, whose calls are not the read-back's: comm's code of the
            // read that failed is gone once the finish has made a call of its own.
            StepFailure failure = FailureOf(SessionStep::VerifyWritten, session);
            // Asked only if a failed call is on record and the link supplies the function;
            // otherwise errorCode keeps its default.
            if (failure.call && session.m_link.GetErrorCode != nullptr)
                failure.errorCode = session.m_link.GetErrorCode();
            steps.FinishSession(session);
            return failure;
        }
    }
    steps.FinishSession(session);
    return std::nullopt;
}

std::optional<StepFailure> RunInspection(const LinkSteps &steps, Session &session,
                                         const std::function<bool(Session &)> &inspect) {
    static constexpr std::pair<SessionStep, bool (*LinkSteps::*)(Session &)> kOpening[] = {
        {SessionStep::CheckReceiver, &LinkSteps::CheckReceiver},
        {SessionStep::Handshake, &LinkSteps::Handshake},
        {SessionStep::CheckDeviceAnswer, &LinkSteps::CheckDeviceAnswer},
    };
    for (const auto &[step, run] : kOpening) {
        if (!Run(steps.*run, session))
            return FailureOf(step, session);
    }
    session.m_reason.reset();
    session.m_failedCall.reset();
    if (!inspect(session))
        return FailureOf(SessionStep::Inspect, session);
    // Reached only after a successful inspection; a failed step or a failed `inspect` has returned
    // above without the finish.
    steps.FinishSession(session);
    return std::nullopt;
}

// `chunk` must be above 0, or the offset would never advance, and no larger than `read` accepts.
// The report is built locally and moved into the session at the very end, so a failed read leaves
// the session's inspection as it was.
bool InspectMemory(Session &session, const InspectionPlan &plan, std::uint32_t chunk,
                   const std::function<bool(std::uint8_t *, std::uint32_t, std::uint32_t)> &read) {
    InspectionReport report;
    report.firmwareAddress = plan.firmwareAddress;
    report.firmwareBytes = std::min(plan.firmwareBytes, plan.firmwareAreaBytes);
    report.firmwareAreaBytes = plan.firmwareAreaBytes;
    report.pageAddress = plan.pageAddress;
    std::vector<std::uint8_t> expected(chunk);
    std::vector<std::uint8_t> got(chunk);
    bool matches = true;
    ByteLookahead catalogue(plan.catalogue, report.firmwareBytes);
    for (std::uint32_t offset = 0; offset < plan.firmwareAreaBytes;) {
        // A read never spans the end of the compared firmware, so each CRC sees whole reads.
        const std::uint32_t limit = offset < report.firmwareBytes ? report.firmwareBytes : plan.firmwareAreaBytes;
        // With 64-byte chunks and 100 firmware bytes the first two reads are 64 and 36 bytes long;
        // the area behind the firmware then starts with a new read at offset 100.
        const std::uint32_t n = std::min(chunk, limit - offset);
        if (!read(got.data(), plan.firmwareAddress + offset, n)) {
            std::fill(expected.begin(), expected.end(), 0);
            return session.fail(Reason::InspectReadFailed);
        }
        if (offset < report.firmwareBytes) {
            // Drawn even after a mismatch, so the catalogue stays level with the offset. The loop
            // does not stop there either, because both CRCs need the remaining bytes.
            catalogue.next(expected.data(), n);
            matches = matches && std::equal(got.begin(), got.begin() + n, expected.begin());
            report.firmwareCrc = ImageCrc(got.data(), n, report.firmwareCrc);
        }
        report.firmwareAreaCrc = ImageCrc(got.data(), n, report.firmwareAreaCrc);
        offset += n;
    }
    std::fill(expected.begin(), expected.end(), 0); // the catalogue's plaintext lives no longer
    // With no firmware to compare, `matches` is still true after the loop, so a length of zero has
    // to be ruled out here.
    report.firmwareMatches = matches && report.firmwareBytes != 0;
    const auto pageBytes = std::uint32_t(plan.expectedPage.size());
    report.page.resize(pageBytes);
    for (std::uint32_t offset = 0; offset < pageBytes;) {
        const std::uint32_t n = std::min(chunk, pageBytes - offset);
        if (!read(report.page.data() + offset, plan.pageAddress + offset, n))
            return session.fail(Reason::InspectReadFailed);
        offset += n;
    }
    report.pageCrc = ImageCrc(report.page.data(), pageBytes);
    // The page was resized to the expected size above, so the comparison cannot run past either
    // end.
    report.pageMatches = std::equal(report.page.begin(), report.page.end(), plan.expectedPage.begin());
    session.m_report.inspection = std::move(report);
    return true;
}

bool ReadBackWritten(Session &session, std::span<const WrittenRange> ranges, std::uint32_t chunk,
                     const std::function<bool(std::uint8_t *, std::uint32_t, std::uint32_t)> &read) {
    const auto started = std::chrono::steady_clock::now();
    DeviceReport &report = session.m_report;
    std::vector<std::uint8_t> expected(chunk);
    std::vector<std::uint8_t> got(chunk);
    auto finish = [&](bool ok) {
        report.verified = ok;
        report.verifyMs = std::uint32_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        return ok;
    };
    auto failAt = [&](Reason reason, std::uint32_t address) {
        std::fill(expected.begin(), expected.end(), 0); // the firmware's plaintext lives no longer
        finish(false);
        report.verifyAddress = address;
        char text[64];
        std::snprintf(text, sizeof text, tr(ReasonText::VerifyFailed), unsigned(address));
        session.appendLog(std::string_view(text));
        return session.fail(reason);
    };
    std::uint64_t total = 0;
    for (const WrittenRange &range : ranges)
        total += range.bytes;
    std::uint64_t done = 0;
    auto progress = [&session](std::uint8_t percent) {
        // The percent goes in before the status that announces it, so it is already in place when
        // the status changes.
        session.m_verifyPercent.store(percent);
        session.storeStatus(StatusCode::VerifyProgress);
    };
    progress(0);
    for (const WrittenRange &range : ranges) {
        ByteLookahead written(range.expected, range.bytes);
        for (std::uint32_t offset = 0; offset < range.bytes;) {
            const std::uint32_t n = std::min(chunk, range.bytes - offset);
            const std::uint32_t address = range.address + offset;
            written.next(expected.data(), n);
            if (!read(got.data(), address, n))
                return failAt(Reason::VerifyReadFailed, address);
            const auto differs = std::mismatch(expected.begin(), expected.begin() + n, got.begin());
            if (differs.first != expected.begin() + n) {
                const auto at = std::uint32_t(differs.first - expected.begin());
                // Both bytes are copied out before failAt runs, because failAt zeroes the buffer
                // that differs.first points into.
                report.verifyExpected = *differs.first;
                report.verifyRead = *differs.second;
                // Reports the first differing byte, not the chunk: index 5 in the chunk at
                // 0x08000C40 gives 0x08000C45. A failed read can only name the start of its chunk.
                return failAt(Reason::VerifyMismatch, address + at);
            }
            offset += n;
            done += n;
            // Reached only with n above 0, so total is not zero here. With 200 bytes in all, the
            // first 64 give 32; the last chunk would give 100 but is held at 99 until the loops
            // are done.
            progress(static_cast<std::uint8_t>(std::min<std::uint64_t>(99, done * 100 / total)));
        }
    }
    std::fill(expected.begin(), expected.end(), 0);
    progress(100);
    return finish(true);
}

} // namespace kestrel
