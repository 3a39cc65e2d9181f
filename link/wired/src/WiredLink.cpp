/*
 * Carries out the wired session steps by exchanging masked fixed-size reports with the device.
 * Requests are built in clear, masked with the next eight keystream words and sent; the reply
 * lands in the same buffer and uses up the following eight. Handshake seeds m_lfsr, and from then
 * on both ends must consume the same number of words in the same order, so a lost or skipped
 * report puts all later ones out of step. The writes, the read-back and the inspection build the
 * configuration page and the firmware stream from the same session choices, which must therefore
 * stay unchanged during a session.
 */
#include "kestrel/link/WiredLink.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kestrel/base/LittleEndian.h"
#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/i18n/Translation.h"
#include "kestrel/link/ByteLookahead.h"
#include "kestrel/link/SessionLfsr.h"
#include "kestrel/link/StepRunner.h"

namespace kestrel::wired {

namespace {

// Byte 1 carries the opcode in clear; every other byte starts at 0.
BootReport ClearRequest(std::uint8_t opcode) {
    BootReport report{};
    report[kOpcodeByte] = opcode;
    return report;
}

// XOR with the next eight keystream words: masking the clear request equals XORing its fields
// into 65 masked zero bytes. Byte 0, the report number, stays 0.
void Mask(Session &session, BootReport &report) {
    report[0] = 0;
    // Moves m_lfsr on by eight words, so it must run exactly once per request, after the last
    // field is filled in and just before sending.
    maskPayload(session.m_lfsr, report.data() + 1);
}

bool Send(Session &session, BootReport &report) {
    // Handshake sends without going through Mask, so the report number is set here as well.
    report[0] = 0;
    return session.sndData(report.data(), kBootReportBytes) != 0;
}

bool Receive(Session &session, BootReport &report) { return session.rcvData(report.data(), kBootReportBytes) != 0; }

// One request, one reply into the same buffer; no retry, no draining of stale input.
bool Exchange(Session &session, BootReport &report) { return Send(session, report) && Receive(session, report); }

// The page WriteConfigPage writes for the selected model and options; the same request gives
// the same bytes, so the read-back and the inspection build it again to compare.
ConfigPage PageToWrite(Session &session) {
    ConfigPageRequest request;
    request.imageIndex = session.selectedModelRecord().imageIndex;
    request.linkMode = LinkMode::Wired;
    request.useDefaults = session.useDefaultsChecked();
    // The callback borrows the session by reference; the request that holds it lives only until
    // this function returns.
    request.applySettings = [&session](ConfigPage &page, const SetterRow &row) { session.applySettings(page, row); };
    ConfigPage page;
    buildConfigPage(request, page);
    return page;
}

bool AllZero(const std::uint8_t *bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Logs then pauses 1000 ms: the refusal form of every version-gate check but the first.
bool Refuse(Session &session, Reason reason, std::string_view text) {
    session.appendLog(text);
    session.pause(1000);
    return session.fail(reason);
}

// Text beyond 127 characters is cut off. The patterns come from the translations, so each
// translation must keep conversions that fit the types of the values passed.
template <typename... Values>
std::string Format(const char *pattern, Values... values) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// The write loop shared by the firmware and the page: OpWrite requests of at most 58 bytes
// from `start` up to `end`, each reply checked against the keystream. `fill` puts the n
// data bytes for address A into the report; `afterChunk` sees each chunk's start address.
template <typename Fill, typename AfterChunk>
bool writeRange(Session &session, std::uint32_t start, std::uint32_t end, Fill fill, AfterChunk afterChunk) {
    BootReport report;
    // An empty range sends nothing and succeeds. The full firmware area of 58368 bytes takes 1006
    // chunks of 58 and a last one of 20.
    for (std::uint32_t address = start; address < end;) {
        const std::uint32_t count = std::min<std::uint32_t>(kMaxWriteBytes, end - address);
        // The buffer still holds the previous reply. Without the clearing, the address would be
        // XORed into old bytes and a short last chunk would carry leftovers behind its data.
        report.fill(0);
        report[kOpcodeByte] = OpWrite;
        report[kCountByte] = static_cast<std::uint8_t>(count);
        XorLe32(report.data() + kAddressByte, address);
        fill(report.data() + kWriteDataByte, address, count);
        Mask(session, report);
        // A reply equal to the raw keystream is one whose clear payload is all zeros, the same
        // answer EraseFlash expects. The comparison is skipped if no reply came, and the first
        // failure ends the loop with the earlier chunks already written.
        if (!Exchange(session, report) || !PayloadMatchesKeystream(session.m_lfsr, report.data() + 1))
            return false;
        afterChunk(address);
        address += count;
    }
    return true;
}

} // namespace

bool CheckReceiver(Session &) { return true; }

bool Handshake(Session &session) {
    // The report goes out unmasked: bytes 1 to 8 are the seed, bytes 9 to 16 the word that follows
    // from it, and bytes 17 to 64 stay as drawn.
    BootReport report{};
    DrawHandshakeBytes(report.data() + 1);
    session.m_lfsr = LoadLe64(report.data() + 1);
    // This one step is word 1 of the keystream. The eight steps made while comparing the reply are
    // words 2 to 9, so the first masked request starts at word 10.
    lfsrStep(session.m_lfsr);
    StoreLe64(report.data() + 9, session.m_lfsr);
    if (!Exchange(session, report))
        return false;
    return PayloadMatchesKeystream(session.m_lfsr, report.data() + 1);
}

bool CheckDeviceAnswer(Session &session) {
    if (session.mode() != LinkMode::Wired)
        return true;
    BootReport report = ClearRequest(OpProbe);
    Mask(session, report);
    if (!Exchange(session, report))
        return false;
    // The probe counts as answered only if the reply decodes to 64 zero bytes.
    return PayloadMatchesKeystream(session.m_lfsr, report.data() + 1);
}

bool ReadMemory(Session &session, std::uint8_t *destination, std::uint32_t address, std::uint32_t length) {
    // Tested before anything is masked, so a refused length leaves the keystream where it was. A
    // longer read would not fit into the 64 payload bytes of one reply.
    if (length > kMaxReadBytes)
        return false;
    BootReport report = ClearRequest(OpRead);
    report[kCountByte] = static_cast<std::uint8_t>(length);
    // The XOR works as a plain store because ClearRequest left these bytes at zero.
    XorLe32(report.data() + kAddressByte, address);
    Mask(session, report);
    if (!Exchange(session, report))
        return false;
    // The whole payload is unmasked even for a 4-byte read, because the keystream has to advance
    // by eight words per report whatever the length.
    maskPayload(session.m_lfsr, report.data() + 1);
    std::copy_n(report.data() + 1, length, destination);
    return true;
}

// Decides from the bootloader version and the information block whether the erase may go ahead.
// Forcing lets old bootloaders through and skips the up-to-date check, but it does not override a
// bootloader that is too new, an unsupported chip or a wrong model.
bool VersionGate(Session &session) {
    const ImageRecord &image = session.selectedImage();
    const bool force = session.forceUpgradeChecked();

    BootReport report = ClearRequest(OpInfo);
    Mask(session, report);
    // Sent and received separately instead of through Exchange, so that each failure gets its own
    // message and reason.
    if (!Send(session, report)) {
        session.appendLog(tr(ReasonText::InfoSendFailed));
        return session.fail(Reason::InfoSendFailed);
    }
    if (!Receive(session, report)) {
        session.appendLog(tr(ReasonText::NoReply));
        return session.fail(Reason::NoReply);
    }
    maskPayload(session.m_lfsr, report.data() + 1);
    const std::uint8_t bootVersion = report[1];
    // Recorded before the checks, so the report also shows the version of a device that is then
    // refused.
    session.m_report.bootVersionRead = true;
    session.m_report.bootVersion = bootVersion;

    // Versions 0x11 to 0x1F go on to the later checks. A forced old bootloader passes at once, so
    // its information block is not read and stays out of the report.
    if (bootVersion <= 0x10) {
        if (force)
            return true;
        session.appendLog(tr(ReasonText::BootTooOld));
        return Refuse(session, Reason::BootTooOld, tr(ReasonText::BootTooOldForce));
    }
    if (bootVersion >= 0x20)
        return Refuse(session, Reason::BootTooNew, tr(ReasonText::BootTooNew));
    // For this tag the lowest accepted version is higher: 0x12 is refused and 0x13 goes on.
    if (image.tag == FamilyTag("MVE1") && bootVersion < 0x13)
        return Refuse(session, Reason::ChipUnsupported, tr(ReasonText::ChipUnsupported));

    std::array<std::uint8_t, kInfoBlockBytes> info{};
    if (!ReadMemory(session, info.data(), kInfoBlockAddress, kInfoBlockBytes))
        return Refuse(session, Reason::InfoReadFailed, tr(ReasonText::WiredInfoReadFailed));
    // Four little-endian words: build date, tag, variant and configuration stamp. Inspect reads
    // the same layout.
    const std::uint32_t deviceDate = LoadLe32(info.data());
    const std::uint32_t deviceTag = LoadLe32(info.data() + 4);
    const std::uint32_t deviceVariant = LoadLe32(info.data() + 8);
    const std::uint32_t deviceConfigStamp = LoadLe32(info.data() + 12);
    session.m_report.infoBlockRead = true;
    session.m_report.buildDate = deviceDate;
    session.m_report.tag = deviceTag;
    session.m_report.variant = deviceVariant;
    session.m_report.configStamp = deviceConfigStamp;

    // An erased tag word names no model, so a blank device is accepted for whichever image is
    // selected.
    if (deviceTag != kErasedWord && deviceTag != image.tag) {
        session.appendLog(tr(ReasonText::WiredWrongModel));
        return Refuse(session, Reason::WrongModel,
                      Format(tr(ReasonText::WrongModelCode), static_cast<unsigned>(deviceTag & 0xFFFF)));
    }
    // The message shows the word the check compared, so the operator sees the stamp at fault.
    if (!session.useDefaultsChecked() && session.configOnlyChecked() && image.configStamp != deviceConfigStamp)
        return Refuse(session, Reason::ConfigIncompatible,
                      Format(tr(ReasonText::ConfigIncompatible), static_cast<unsigned>(deviceConfigStamp)));

    if (!force && image.buildDate == deviceDate && image.variant == deviceVariant) {
        std::array<std::uint8_t, 4> pageStart{};
        if (!ReadMemory(session, pageStart.data(), kConfigPageAddress, 4))
            return Refuse(session, Reason::PageReadFailed, tr(ReasonText::WiredPageReadFailed));
        // Matching firmware alone is not enough: if the page still reads as erased, the update
        // goes on so that the page gets written.
        if (LoadLe32(pageStart.data()) != kErasedWord) {
            session.appendLog(tr(ReasonText::UpToDate));
            session.appendLog(tr(ReasonText::UpToDateVersion));
            session.appendLog(tr(session.selectedModelRecord().modelName));
            session.appendLog("\r\n");
            // RunSteps does not finish a session whose step failed, so the gate closes it here.
            // UpToDate travels as a failure because that is what stops the later steps.
            FinishSession(session);
            session.pause(1000);
            return session.fail(Reason::UpToDate);
        }
    }
    session.appendLog(tr("当前版本是: "));
    session.appendLog(tr(session.selectedModelRecord().modelName));
    session.appendLog("\r\n");
    return true;
}

bool EraseFlash(Session &session) {
    // Config-only mode must not start lower, since WriteImage then writes nothing and erased
    // firmware would stay erased. A full erase also clears the configuration page, which is why
    // WriteConfigPage runs in both modes.
    const std::uint32_t start = session.configOnlyChecked() ? kConfigPageAddress : kFirmwareStart;
    BootReport report;
    // The bound is inclusive because kEraseLastPage is the address of a page that is itself
    // erased.
    for (std::uint32_t page = start; page <= kEraseLastPage; page += kFlashPageBytes) {
        report = ClearRequest(OpErase);
        XorLe32(report.data() + kEraseAddressByte, page);
        Mask(session, report);
        if (!Exchange(session, report))
            return false;
        maskPayload(session.m_lfsr, report.data() + 1);
        if (!AllZero(report.data() + 1, kPayloadBytes))
            return false;
    }
    return true;
}

bool WriteImage(Session &session) {
    if (session.configOnlyChecked())
        return true;
    const ImageRecord &image = session.selectedImage();
    ImageStream stream(image, LinkMode::Wired);
    // The stream cannot yield bytes past the stored image; a short row is never streamed.
    if (stream.firmwareEnd() > image.length)
        return false;
    // The end follows the length of this image's stream, which can lie below the end of the flash
    // area.
    const std::uint32_t end = kFirmwareStart + stream.firmwareEnd();
    const auto decipher = [&stream](std::uint8_t *bytes, std::uint32_t n) { stream.nextBytes(bytes, n); };
    ByteLookahead firmware(decipher, stream.firmwareEnd());
    session.storeStatus(0);
    return writeRange(
        session, kFirmwareStart, end,
        [&firmware](std::uint8_t *data, std::uint32_t, std::uint32_t count) { firmware.next(data, count); },
        [&session](std::uint32_t address) {
            // Counted from the chunk's start: 0x08008000 is 29696 bytes in and gives 50. The last
            // chunk of a full area starts at 58348 and gives 99, which leaves 100 to RunSteps.
            session.storeStatus(static_cast<std::uint8_t>((address - kFirmwareStart) * 100 / kFirmwareBytes));
        });
}

bool WriteConfigPage(Session &session) {
    const ImageRecord &image = session.selectedImage();
    const ConfigPage page = PageToWrite(session);
    // Size and CRC are recorded before the first write, so they describe the intended page even if
    // the writing fails.
    session.m_report.pageBytes = static_cast<std::uint32_t>(kConfigPageBytes);
    session.m_report.pageCrc = ImageCrc(page.data(), kConfigPageBytes);
    const std::uint32_t base = image.configBase;
    return writeRange(
        session, base, base + static_cast<std::uint32_t>(kConfigPageBytes),
        [&page, base](std::uint8_t *data, std::uint32_t address, std::uint32_t count) {
            // The page is indexed by distance from its base: the second chunk, at base + 58,
            // copies from byte 58.
            std::copy_n(page.data() + (address - base), count, data);
        },
        [](std::uint32_t) {});
}

// Must be the last request of a session: the eight keystream words of the reply are not consumed,
// so m_lfsr would be out of step for a further exchange.
void FinishSession(Session &session) {
    BootReport report = ClearRequest(OpFinish);
    Mask(session, report);
    if (Send(session, report))
        Receive(session, report); // whatever comes back, if anything, is not looked at
}

bool VerifyWritten(Session &session) {
    const ImageRecord &image = session.selectedImage();
    // The page as WriteConfigPage built it: the same request gives the same bytes.
    const ConfigPage page = PageToWrite(session);

    // A new stream is needed, because the one in WriteImage was used up by writing and belonged to
    // that call.
    ImageStream stream(image, LinkMode::Wired);
    std::uint32_t pageOffset = 0;
    const WrittenRange firmware{kFirmwareStart, stream.firmwareEnd(),
                                [&stream](std::uint8_t *bytes, std::uint32_t n) { stream.nextBytes(bytes, n); }};
    const WrittenRange pageRange{image.configBase, static_cast<std::uint32_t>(kConfigPageBytes),
                                 [&page, &pageOffset](std::uint8_t *bytes, std::uint32_t n) {
                                     // The callback gets no address, so it keeps its own offset
                                     // and relies on being asked for the page once, from front to
                                     // back.
                                     std::copy_n(page.data() + pageOffset, n, bytes);
                                     pageOffset += n;
                                 }};
    std::vector<WrittenRange> ranges;
    // Config-only mode wrote no firmware, so comparing it could report a difference this session
    // did not cause.
    if (!session.configOnlyChecked())
        ranges.push_back(firmware);
    ranges.push_back(pageRange);
    return ReadBackWritten(session, ranges, kMaxReadBytes,
                           [&session](std::uint8_t *destination, std::uint32_t address, std::uint32_t length) {
                               return ReadMemory(session, destination, address, length);
                           });
}

// Applies none of the gate's checks, so a device the gate would refuse can still be read. Any
// failed exchange ends it with the same reason.
bool Inspect(Session &session) {
    BootReport report = ClearRequest(OpInfo);
    Mask(session, report);
    if (!Exchange(session, report))
        return session.fail(Reason::InspectReadFailed);
    maskPayload(session.m_lfsr, report.data() + 1);
    session.m_report.bootVersionRead = true;
    session.m_report.bootVersion = report[1];

    std::array<std::uint8_t, kInfoBlockBytes> info{};
    if (!ReadMemory(session, info.data(), kInfoBlockAddress, kInfoBlockBytes))
        return session.fail(Reason::InspectReadFailed);
    session.m_report.infoBlockRead = true;
    session.m_report.buildDate = LoadLe32(info.data());
    session.m_report.tag = LoadLe32(info.data() + 4);
    session.m_report.variant = LoadLe32(info.data() + 8);
    session.m_report.configStamp = LoadLe32(info.data() + 12);

    const ImageRecord &image = session.selectedImage();
    const ConfigPage page = PageToWrite(session);
    ImageStream stream(image, LinkMode::Wired);
    InspectionPlan plan;
    plan.firmwareAddress = kFirmwareStart;
    plan.firmwareAreaBytes = kFirmwareBytes;
    // An image stored too short for its stream yields 0: the area is still read and its CRC taken,
    // but nothing is drawn from the stream and firmwareMatches ends up false.
    plan.firmwareBytes = stream.firmwareEnd() <= image.length ? stream.firmwareEnd() : 0;
    plan.catalogue = [&stream](std::uint8_t *bytes, std::uint32_t n) { stream.nextBytes(bytes, n); };
    plan.pageAddress = image.configBase;
    plan.expectedPage = page;
    return InspectMemory(session, plan, kMaxReadBytes,
                         [&session](std::uint8_t *destination, std::uint32_t address, std::uint32_t length) {
                             return ReadMemory(session, destination, address, length);
                         });
}

} // namespace kestrel::wired

namespace kestrel {

const LinkSteps &WiredSteps() {
    // Filled by position, so the order must follow the members of LinkSteps. All but the last
    // share one signature, and swapping two of them would still compile. The table is built on the
    // first call and lives until the program ends, so the reference can be kept.
    static const LinkSteps steps{wired::CheckReceiver,   wired::Handshake,    wired::CheckDeviceAnswer,
                                 wired::VersionGate,     wired::EraseFlash,   wired::WriteImage,
                                 wired::WriteConfigPage, wired::FinishSession};
    return steps;
}

} // namespace kestrel
