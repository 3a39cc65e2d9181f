// The Wireless forms of the bootloader session steps: radio packets to the scanner's
// bootloader through the receiver, scrambled with the session keystream.
#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "kestrel/base/LittleEndian.h"
#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/i18n/Translation.h"
#include "kestrel/link/ByteLookahead.h"
#include "kestrel/link/SessionLfsr.h"
#include "kestrel/link/StepRunner.h"
#include "kestrel/link/WirelessLink.h"

namespace kestrel::wireless {

namespace {

// The largest packet is a write of 48 data bytes, 11 + 48 = 59, at work bytes 1..59. The seven key
// words reach work byte 63, so both fit.
constexpr std::size_t kWorkBytes = 65;      // byte 0 is not sent; bytes 1.. are the packet
// The fixed number of draws keeps the keystream position independent of packet length. Scrambled
// bytes beyond the packet's length stay in the work buffer and are not sent.
constexpr std::size_t kRequestKeyWords = 7; // drawn for every request, however short
constexpr unsigned kRefusePauseMs = 1000;
constexpr unsigned kReplyFetchTries = 5;
constexpr unsigned kFinishSends = 50;
constexpr unsigned kFinishWaits = 100;
constexpr std::uint8_t kResultReplyLength = 7; // status length of an erase or write reply
// The status fills reply bytes 0..3 and the fetched bytes start at 4. A full 50-byte read fetches
// 58 bytes into 4..61, with its data in 9..58.
constexpr std::size_t kReadDataByte = 9;       // data of a read reply, in the reply buffer
constexpr std::uint32_t kErasedWord = 0xFFFFFFFF;

using Work = std::array<std::uint8_t, kWorkBytes>;

std::uint8_t Low(std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
std::uint8_t High(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }

bool IsAddress(const std::uint8_t *bytes, std::uint16_t address) { return LoadLe16(bytes) == address; }

// An empty run counts as erased, as std::all_of is true for it.
bool AllErased(const std::uint8_t *bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == 0xFF; });
}

bool Refuse(Session &session, Reason reason, const char *text) {
    session.appendLog(tr(text));
    session.pause(kRefusePauseMs);
    return session.fail(reason);
}

// One request of the bootloader services, built and scrambled once; retries resend it as it
// stands. The plaintext field and data exist only inside this packet while it is built.
class Request {
public:
    // Call fill(clear) to put the field and data in clear at packet bytes 7 onwards, then
    // seal() to checksum and scramble them.
    Request(Session &session, std::uint8_t type, std::size_t dataBytes) : length_(kRequestBytes + dataBytes) {
        // Type and addresses lie before packet byte 7, where the keystream begins, so they travel
        // in clear. The rest of the work buffer starts at zero, which lets EraseFlash fill only
        // two of the four field bytes.
        bytes()[0] = type;
        StoreLe16(bytes() + 1, session.m_rxAddr);
        StoreLe16(bytes() + 3, session.m_devAddr);
    }
    std::uint8_t *clear() { return bytes() + kRequestHeaderBytes; }
    // Must run exactly once, after the field and data are complete. A second call would take
    // another sequence number and scramble bytes that are already scrambled.
    void seal(Session &session) {
        // Raised before use: Handshake leaves 0, so the first request of a session carries 1.
        ++session.m_seq;
        bytes()[5] = session.m_seq;
        // Taken over the clear bytes, so it has to come before the XOR below. Erasing page 0x0200
        // has the field 00 02 00 00, whose sum of 2 gives the checksum 0xFE.
        bytes()[6] = FrameChecksum(clear(), length_ - kRequestHeaderBytes);
        // Packet byte 7 is work byte 8, the first byte of the first of the seven words.
        for (std::size_t k = 1; k <= kRequestKeyWords; ++k) {
            // Stepped before each use, so the word left by the previous exchange or the handshake
            // is not applied again to the start of this packet.
            lfsrStep(session.m_lfsr);
            XorLe64(work_.data() + 8 * k, session.m_lfsr);
        }
    }
    const std::uint8_t *packet() const { return work_.data() + 1; }
    std::size_t length() const { return length_; }

private:
    std::uint8_t *bytes() { return work_.data() + 1; }
    Work work_{};
    std::size_t length_;
};

// Sends the sealed request until a reply passes every test, 50 attempts at most. `fetched`
// is the number of reply bytes after the status; `reply` receives the unmasked buffer.
bool Exchange(Session &session, const Request &request, std::uint8_t expectedLength, std::size_t fetched,
              bool resultCoded, Work &reply) {
    // A missing or unsuitable reply costs one attempt and the same packet goes out again. A failed
    // send or a failed fetch ends the exchange at once, without using up the remaining attempts.
    for (unsigned attempt = 0; attempt < kExchangeAttempts; ++attempt) {
        if (!SendRadioPacket(session, request.packet(), request.length()))
            return false;
        // Clears what an earlier attempt left behind, since the unmasking below is not told how
        // many bytes were fetched.
        reply.fill(0);
        if (!WaitRadioStatus(session, reply.data()))
            continue;
        // Checked on the four status bytes alone, before anything is fetched: the announced
        // length, the reply type, then the receiver's own address. A mismatch here goes straight
        // to the next attempt.
        if (reply[0] != expectedLength || reply[1] != WlReply || !IsAddress(reply.data() + 2, session.m_rxAddr))
            continue;
        if (!FetchRadioReply(session, reply.data() + 4, fetched, kReplyFetchTries))
            return false;
        // Compared before the unmasking, because the device address arrives in clear.
        if (!IsAddress(reply.data() + 4, session.m_devAddr))
            continue;
        maskPayload(session.m_lfsr, reply.data() + 1, 0);
        // Both result bytes must be zero for an erase or a write to count as done. A read passes
        // `resultCoded` false and skips this test.
        if (resultCoded && (reply[6] != 0 || reply[7] != 0))
            continue; // the device refused this time: same packet, same m_seq again
        return true;
    }
    return false;
}

// The field and data must be in place on entry, as sealing happens here. Erase and write replies
// share one shape: announced length 7, four fetched bytes, the last two of them the result.
bool EraseOrWrite(Session &session, Request &request) {
    request.seal(session);
    Work reply{};
    return Exchange(session, request, kResultReplyLength, kResultReplyBytes, true, reply);
}

// `count` must not exceed kWriteChunkMax: address and data then take at most 52 of the 56 bytes
// the keystream covers. The address uses all four field bytes, while a read or an erase stores
// only 16 bits of it.
bool WriteBytes(Session &session, std::uint32_t address, const std::uint8_t *bytes, std::size_t count) {
    Request request(session, WlWrite, count);
    StoreLe32(request.clear(), address);
    std::copy_n(bytes, count, request.clear() + kRequestFieldBytes);
    return EraseOrWrite(session, request);
}

// The page WriteConfigPage writes for the selected model and options, the identity in
// m_devId included; the same request gives the same bytes, so the read-back and the
// inspection build it again to compare.
ConfigPage PageToWrite(Session &session) {
    // m_devId must be settled before this is called: VersionGate reads or draws it ahead of
    // WriteConfigPage, and Inspect reads it first. The request only borrows the identity and the
    // session, and is used up before this function returns.
    ConfigPageRequest request;
    request.imageIndex = session.selectedModelRecord().imageIndex;
    request.linkMode = LinkMode::Wireless;
    request.useDefaults = session.useDefaultsChecked();
    request.deviceIdentity = session.m_devId.data();
    request.applySettings = [&session](ConfigPage &page, const SetterRow &row) { session.applySettings(page, row); };
    ConfigPage page;
    buildConfigPage(request, page);
    return page;
}

std::string_view CrossFlashLine(std::uint32_t imageTag) {
    if (imageTag == FamilyTag("GXN3"))
        return tr("HPD1固件变为GXN3HB固件\r\n");
    if (imageTag == FamilyTag("GXN5"))
        return tr("HPF1固件变为GXN5HB固件\r\n");
    if (imageTag == FamilyTag("HPD1"))
        return tr("GXN3HB固件变为HPD1固件\r\n");
    if (imageTag == FamilyTag("HPF1"))
        return tr("GXN5HB固件变为HPF1固件\r\n");
    // The empty line is a verdict, not just missing text: VersionGate refuses the device as the
    // wrong model when it gets one.
    return {};
}

} // namespace

bool Handshake(Session &session) {
    Work buffer{};
    // Fills the packet before the type and addresses are laid over its start, so the drawn seed in
    // bytes 7..14 survives. Drawing later would destroy the header.
    DrawHandshakeBytes(buffer.data() + 1);

    for (unsigned attempt = 0; attempt < kHandshakeAttempts; ++attempt) {
        // The buffer is not refilled: a later attempt's seed is whatever bytes 7..14 hold then.
        buffer[0] = WlHandshake;
        StoreLe16(buffer.data() + 1, session.m_rxAddr);
        StoreLe16(buffer.data() + 3, session.m_devAddr);
        // The keystream starts from the seed in bytes 7..14, and bytes 15..22 carry the same value
        // one step on. Reloading it on each attempt undoes the steps of the attempt before, so the
        // register always matches the packet being sent.
        session.m_lfsr = LoadLe64(buffer.data() + 7);
        lfsrStep(session.m_lfsr);
        StoreLe64(buffer.data() + 15, session.m_lfsr);

        if (!SendRadioPacket(session, buffer.data(), kHandshakePacketBytes))
            return false;
        // A failed wait leaves the buffer untouched, so the next attempt sends the identical
        // packet. On success the four status bytes land in 0..3.
        if (!WaitRadioStatus(session, buffer.data()))
            continue;
        // Eleven bytes go to 3..13, over the last status byte. If the address test then fails, the
        // next seed is bytes 7..13 of this reply followed by the old byte 14.
        if (!FetchRadioReply(session, buffer.data() + 3, kHandshakeReplyBytes, kReplyFetchTries))
            return false;
        if (!IsAddress(buffer.data() + 3, session.m_devAddr))
            continue;
        // The first two words already cover the reply, but all eight are drawn: the session
        // keystream goes on from this point, and the first request takes the ninth word after the
        // reply began.
        for (std::size_t k = 0; k < 8; ++k) {
            lfsrStep(session.m_lfsr);
            XorLe64(buffer.data() + 8 * k, session.m_lfsr);
        }
        // Once unmasked, bytes 5..11 are zero only if both ends run the same keystream. A mismatch
        // fails the handshake at once instead of trying another seed.
        if (std::any_of(buffer.begin() + 5, buffer.begin() + 12, [](std::uint8_t b) { return b != 0; }))
            return false;
        session.m_seq = 0;
        return true;
    }
    return false;
}

bool ReadMemory(Session &session, std::uint8_t *destination, std::uint32_t address, std::size_t length) {
    // Longer reads are refused before a request is built, so m_seq and the keystream do not move.
    if (length > kReadLengthMax)
        return false;
    // Reading the 16-byte information block at 0x001C gives the field 1C 00 00 10. The reply must
    // then announce 24 bytes, 24 are fetched, and the data is taken from reply bytes 9..24.
    // `destination` is untouched on failure.
    Request request(session, WlRead, 0);
    StoreLe16(request.clear(), static_cast<std::uint16_t>(address));
    request.clear()[2] = 0;
    request.clear()[3] = static_cast<std::uint8_t>(length);
    request.seal(session);
    Work reply{};
    const std::size_t fetched = length + kReplyHeaderBytes;
    if (!Exchange(session, request, static_cast<std::uint8_t>(fetched), fetched, false, reply))
        return false;
    std::copy_n(reply.begin() + kReadDataByte, length, destination);
    return true;
}

bool VersionGate(Session &session) {
    // Four little-endian words: build date, tag, variant and configuration stamp. They go into the
    // report before any of them is judged, so a device that is refused below is still described
    // there.
    std::uint8_t info[kInfoBlockBytes];
    if (!ReadMemory(session, info, kInfoBlockAddress, sizeof info))
        return Refuse(session, Reason::InfoReadFailed, ReasonText::WirelessReadFailed);
    const std::uint32_t buildDate = LoadLe32(info + 0);
    const std::uint32_t tag = LoadLe32(info + 4);
    const std::uint32_t variant = LoadLe32(info + 8);
    session.m_report.infoBlockRead = true;
    session.m_report.buildDate = buildDate;
    session.m_report.tag = tag;
    session.m_report.variant = variant;
    session.m_report.configStamp = LoadLe32(info + 12);

    const ImageRecord &image = session.selectedImage();
    const ModelRecord &model = session.selectedModelRecord();

    // An erased tag passes as a blank device. Another tag that differs from the image's passes
    // only when it equals the image's variant and CrossFlashLine knows the image's tag; both
    // conditions are needed.
    if (tag != kErasedWord && tag != image.tag) {
        const std::string_view line = tag == image.variant ? CrossFlashLine(image.tag) : std::string_view{};
        if (line.empty())
            return Refuse(session, Reason::WrongModel, ReasonText::WirelessWrongModel);
        session.appendLog(line);
    }

    // Matching date and variant alone do not stop the job: the first four bytes at 0x7C00 must
    // also hold something. When they are erased, the device is updated although its firmware
    // matches. Config-only and forced jobs skip the whole test.
    if (!session.configOnlyChecked() && !session.forceUpgradeChecked() && buildDate == image.buildDate &&
        variant == image.variant) {
        std::uint8_t pageStart[4];
        if (!ReadMemory(session, pageStart, kConfigProbeAddress, sizeof pageStart))
            return Refuse(session, Reason::PageReadFailed, ReasonText::WirelessPageReadFailed);
        if (!AllErased(pageStart, sizeof pageStart)) {
            session.appendLog(tr(ReasonText::UpToDate));
            session.appendLog(tr(ReasonText::UpToDateVersion));
            session.appendLog(tr(model.modelName));
            session.appendLog("\r\n");
            // The result is ignored because the outcome is already settled: the job ends as
            // UpToDate whether or not the device took the finish packet.
            FinishSession(session);
            session.pause(kRefusePauseMs);
            return session.fail(Reason::UpToDate);
        }
    }

    session.appendLog(tr("当前版本是: "));
    session.appendLog(tr(model.modelName));
    session.appendLog("\r\n");

    // Has to happen before EraseFlash: the identity at 0x7DF0..0x7DFB lies in the page at 0x7C00,
    // which is erased even in config-only mode. From here on m_devId is the copy that
    // WriteConfigPage puts back.
    if (!ReadMemory(session, session.m_devId.data(), kIdentityAddress, kIdentityBytes))
        return Refuse(session, Reason::IdentityReadFailed, ReasonText::WirelessReadFailed);
    // A single byte other than 0xFF is enough to keep the identity as it was read.
    if (AllErased(session.m_devId.data(), kIdentityBytes)) {
        // A real random source: two stations started in the same second must not hand two
        // devices the same identity (nor one equal to their handshake draw).
        std::random_device source;
        std::uniform_int_distribution<unsigned> byte(0, 0xFF);
        for (auto &b : session.m_devId)
            b = static_cast<std::uint8_t>(byte(source));
    }
    session.m_report.identityRead = true;
    return true;
}

bool EraseFlash(Session &session) {
    // A full job erases the 64 pages from 0x0000 to 0x7E00; config-only erases just the two at
    // 0x7C00 and 0x7E00 and leaves the firmware alone.
    const std::uint32_t first = session.configOnlyChecked() ? kConfigProbeAddress : 0;
    for (std::uint32_t page = first; page <= kLastPageAddress; page += kFlashPageBytes) {
        Request request(session, WlErase, 0);
        StoreLe16(request.clear(), static_cast<std::uint16_t>(page));
        // The first page that fails ends the step, with the pages before it already erased.
        if (!EraseOrWrite(session, request))
            return false;
    }
    return true;
}

bool WriteImage(Session &session) {
    if (session.configOnlyChecked())
        return true;
    session.storeStatus(0);
    ImageStream stream(session.selectedImage(), LinkMode::Wireless);
    const std::uint32_t end = stream.firmwareEnd();
    // A call for zero bytes, made for the address it returns. It stands before the lookahead is
    // built, so that no byte has been drawn from the stream when the address of offset 0 is taken.
    const std::uint32_t firstAddress = stream.nextBytes(nullptr, 0);
    const auto decipher = [&stream](std::uint8_t *bytes, std::uint32_t n) { stream.nextBytes(bytes, n); };
    ByteLookahead firmware(decipher, end);
    for (std::uint32_t offset = 0; offset < end; offset += kWriteChunkMax) {
        // The tail is sent short, not padded: an image of 100 bytes goes out as 48, 48 and 4.
        const std::size_t count = std::min<std::size_t>(kWriteChunkMax, end - offset);
        Request request(session, WlWrite, count);
        std::uint8_t *clear = request.clear();
        // The stream runs forward only, so chunks must be taken in address order and once each.
        // Retries do not disturb this, as Exchange resends the sealed packet. Writing straight
        // into the request avoids a second clear copy in this function.
        firmware.next(clear + kRequestFieldBytes, static_cast<std::uint32_t>(count));
        StoreLe32(clear, firstAddress + offset);
        if (!EraseOrWrite(session, request))
            return false;
        // Computed from the start of the chunk just written, so it stays below 100: with 100 bytes
        // the values are 0, 48 and 96. The 64-bit product cannot overflow, and `end` is not zero
        // inside the loop.
        session.storeStatus(static_cast<std::uint8_t>(std::uint64_t(offset) * 100 / end));
    }
    return true;
}

bool WriteConfigPage(Session &session) {
    const ConfigPage page = PageToWrite(session);
    session.m_report.pageBytes = static_cast<std::uint32_t>(kWrittenPageBytes);
    // Covers exactly the 512 bytes sent below, whatever else the page object holds, and is
    // recorded before the first write, so it is present even when a write fails.
    session.m_report.pageCrc = ImageCrc(page.data(), kWrittenPageBytes);

    const std::uint32_t base = session.selectedImage().configBase;
    // Eleven packets: ten of 48 bytes and a last one of 32.
    for (std::size_t offset = 0; offset < kWrittenPageBytes; offset += kWriteChunkMax) {
        const std::size_t count = std::min(kWriteChunkMax, kWrittenPageBytes - offset);
        if (!WriteBytes(session, base + static_cast<std::uint32_t>(offset), page.data() + offset, count))
            return false;
    }
    return true;
}

bool FinishSession(Session &session) {
    // The finish packet is five bytes, the type and both addresses, in a report of its own kind.
    // It bypasses Request, so it has no sequence number, checksum or scrambling and leaves the
    // keystream where it was.
    const std::array<std::uint8_t, kFeatureReportBytes> finish{0,
                                                               RxPktFinish,
                                                               kFinishPieceMarker,
                                                               WlFinish,
                                                               Low(session.m_rxAddr),
                                                               High(session.m_rxAddr),
                                                               Low(session.m_devAddr),
                                                               High(session.m_devAddr),
                                                               0};
    for (unsigned send = 0; send < kFinishSends; ++send) {
        // Each send carries the report unchanged: the status wait has its own buffer.
        std::array<std::uint8_t, kFeatureReportBytes> report = finish;
        // Here the send result does matter: a refused report ends the step with false, whereas
        // Send in the packet code ignores it.
        if (session.setRep(report.data(), kFeatureReportBytes) == 0)
            return false;
        for (unsigned wait = 0; wait < kFinishWaits; ++wait) {
            std::uint8_t status[4];
            switch (AwaitRadioStatus(session, status)) {
            case RadioWait::Done:
                return true; // the device has the finish packet: it is leaving the bootloader
            case RadioWait::Failed:
                // Leaves only the switch: the status is awaited again for the same send, and a new
                // send follows after 100 such answers.
                break;
            case RadioWait::Silent:
            case RadioWait::Unreadable:
                return true; // a receiver that no longer answers will not end another wait
            }
        }
    }
    // Running out of sends is not an error for the job; only the send itself can fail this step.
    return true;
}

bool VerifyWritten(Session &session) {
    // Built anew from the same selections and m_devId, so it equals the page that was written only
    // while neither has changed since.
    const ConfigPage page = PageToWrite(session);

    const ImageRecord &image = session.selectedImage();
    ImageStream stream(image, LinkMode::Wireless);
    // A receiver image reaches into its own page, which the page write then covers.
    const std::uint32_t firmwareBytes = std::min<std::uint32_t>(stream.firmwareEnd(), image.configBase);
    // Read position within the page, moved on by the range's callback. Page bytes must therefore
    // be requested in order and once each; asking for a block twice would return the following
    // one.
    std::uint32_t pageOffset = 0;
    std::vector<WrittenRange> ranges;
    // The new stream supplies the image from its first byte again. The callbacks refer to locals
    // of this function, so the ranges must not be used after it returns.
    if (!session.configOnlyChecked() && firmwareBytes != 0)
        ranges.push_back(
            {0, firmwareBytes, [&stream](std::uint8_t *bytes, std::uint32_t n) { stream.nextBytes(bytes, n); }});
    ranges.push_back({image.configBase, static_cast<std::uint32_t>(kWrittenPageBytes),
                      [&page, &pageOffset](std::uint8_t *bytes, std::uint32_t n) {
                          std::copy_n(page.data() + pageOffset, n, bytes);
                          pageOffset += n;
                      }});
    // ReadMemory refuses more than 50 bytes, so that limit is passed on as the block size.
    return ReadBackWritten(session, ranges, static_cast<std::uint32_t>(kReadLengthMax),
                           [&session](std::uint8_t *destination, std::uint32_t address, std::uint32_t length) {
                               return ReadMemory(session, destination, address, length);
                           });
}

bool Inspect(Session &session) {
    std::uint8_t info[kInfoBlockBytes];
    // A failure here leaves infoBlockRead unset by this function, and one at the identity read
    // does the same for identityRead, so the report shows how far the inspection came.
    if (!ReadMemory(session, info, kInfoBlockAddress, sizeof info))
        return session.fail(Reason::InspectReadFailed);
    session.m_report.infoBlockRead = true;
    session.m_report.buildDate = LoadLe32(info + 0);
    session.m_report.tag = LoadLe32(info + 4);
    session.m_report.variant = LoadLe32(info + 8);
    session.m_report.configStamp = LoadLe32(info + 12);
    // The identity as the device holds it (a blank one is reported blank, never drawn).
    if (!ReadMemory(session, session.m_devId.data(), kIdentityAddress, kIdentityBytes))
        return session.fail(Reason::InspectReadFailed);
    session.m_report.identityRead = true;

    // Must follow the identity read, as the expected page is built from m_devId. For a blank
    // device that means twelve 0xFF bytes, with nothing drawn in their place.
    const ConfigPage page = PageToWrite(session);
    const ImageRecord &image = session.selectedImage();
    ImageStream stream(image, LinkMode::Wireless);
    InspectionPlan plan;
    plan.firmwareAddress = 0;
    plan.firmwareAreaBytes = kConfigProbeAddress;
    // Clamped to the area below 0x7C00: an image ending at 0x7D00 is compared over its first
    // 0x7C00 bytes, and the bytes above belong to the page comparison.
    plan.firmwareBytes = std::min<std::uint32_t>(stream.firmwareEnd(), kConfigProbeAddress);
    plan.catalogue = [&stream](std::uint8_t *bytes, std::uint32_t n) { stream.nextBytes(bytes, n); };
    plan.pageAddress = image.configBase;
    // A view, not a copy: `page` and `stream` have to live until InspectMemory returns, which they
    // do as locals of this function.
    plan.expectedPage = std::span<const std::uint8_t>(page.data(), kWrittenPageBytes);
    return InspectMemory(session, plan, static_cast<std::uint32_t>(kReadLengthMax),
                         [&session](std::uint8_t *destination, std::uint32_t address, std::uint32_t length) {
                             return ReadMemory(session, destination, address, length);
                         });
}

} // namespace kestrel::wireless
