// Receiver preparation of a wireless session: check the receiver, find a scanner in
// bootloader mode on the search channel and move both onto the job's channel.
#include <array>

#include "kestrel/base/Decimal.h"
#include "kestrel/base/LittleEndian.h"
#include "kestrel/i18n/Translation.h"
#include "kestrel/link/WirelessLink.h"

namespace kestrel::wireless {

namespace {

using Report = std::array<std::uint8_t, kFeatureReportBytes>;

constexpr unsigned kVersionTries = 100;
constexpr unsigned kSearchPauseMs = 10;
constexpr unsigned kHandOverFetchTries = 3;
constexpr std::size_t kHandOverReplyBytes = 2;
constexpr std::uint8_t kNewestVersion = 3;

bool Refuse(Session &session, Reason reason, const char *text) {
    session.m_jobOk = false;
    session.appendLog(tr(text));
    return session.fail(reason);
}

// Bit 7 marks a receiver build; a bare 0x80 is not a version.
bool VersionAccepted(std::uint8_t version) {
    std::uint8_t plain = version & 0x7F;
    if (plain == 0)
        plain = version;
    return plain <= kNewestVersion;
}

std::uint8_t Low(std::uint16_t value) { return static_cast<std::uint8_t>(value & 0xFF); }
std::uint8_t High(std::uint16_t value) { return static_cast<std::uint8_t>(value >> 8); }

// The device acknowledges a channel packet with two bytes; their contents carry nothing.
bool PacketAnswered(Session &session, const std::uint8_t *packet, std::size_t length) {
    SendRadioPacket(session, packet, length); // 3 and 6 bytes go out as one unanswered report
    std::uint8_t status[4];
    std::uint8_t reply[kHandOverReplyBytes];
    return WaitRadioStatus(session, status) &&
           FetchRadioReply(session, reply, kHandOverReplyBytes, kHandOverFetchTries);
}

enum class SearchResult { Found, Stopped, ReceiverLost };

// Waits, with no limit of its own, for the receiver to report a device; the operator's stop
// request is the way out.
SearchResult WaitForDevice(Session &session, Report &answer) {
    for (;;) {
        if (session.m_stop.load())
            return SearchResult::Stopped;
        if (session.getRep(answer.data(), kFeatureReportBytes) == 0)
            return SearchResult::ReceiverLost;
        if (answer[1] != 0)
            return SearchResult::Found;
        session.pause(kSearchPauseMs);
    }
}

} // namespace

std::uint8_t ChannelFromText(std::u16string_view text) { return static_cast<std::uint8_t>(ReadDecimalModulo(text)); }

bool CheckReceiver(Session &session) {
    if (session.m_mode != static_cast<std::uint8_t>(LinkMode::Wireless))
        return true;

    Report version{}; // all zero: RxVersion
    session.setRep(version.data(), kFeatureReportBytes);
    if (!PollReceiver(session, version.data(), kVersionTries))
        return Refuse(session, Reason::ReceiverNoVersion, ReasonText::ReceiverNoVersion);
    if (!VersionAccepted(version[2]))
        return Refuse(session, Reason::ReceiverIncompatible, ReasonText::ReceiverIncompatible);

    std::uint8_t low = 0;
    std::uint8_t high = 0;
    if (!ReadReceiverReg(session, kRegAddressLow, low) || !ReadReceiverReg(session, kRegAddressHigh, high))
        return Refuse(session, Reason::ReceiverInfoFailed, ReasonText::ReceiverInfoFailed);
    session.m_rxAddr = static_cast<std::uint16_t>(low | (high << 8));

    return SetUpReceiver(session);
}

bool SetUpReceiver(Session &session) {
    session.m_devAddr = 0;
    if (session.m_stop.load())
        return false;

    for (;;) {
        if (!WriteReceiverReg(session, kRegChannel, kSearchChannel))
            return Refuse(session, Reason::ReceiverFailed, ReasonText::ReceiverFailed);
        Report search{};
        search[1] = RxSearch;
        search[2] = WlLocate;
        StoreLe16(search.data() + 3, session.m_rxAddr);
        session.setRep(search.data(), kFeatureReportBytes);
        session.appendLog(tr("正在搜索设备...\r\n"));

        Report answer{};
        switch (WaitForDevice(session, answer)) {
        case SearchResult::Stopped:
            return false; // the operator's stop: no message, m_jobOk kept
        case SearchResult::ReceiverLost:
            session.m_jobOk = false;
            session.replaceLog(tr(ReasonText::ReceiverUnplugged));
            return session.fail(Reason::ReceiverUnplugged);
        case SearchResult::Found:
            break;
        }
        session.appendLog(tr("发现设备\r\n"));
        session.m_devAddr = LoadLe16(answer.data() + 2);
        if ((session.m_devAddr & 1) == 0)
            break;
        session.appendLog(tr("设备地址无效,重新搜索\r\n"));
        if (session.m_stop.load())
            return false;
    }

    if (!WriteReceiverReg(session, kRegTimeOut, kTimeOutValue) ||
        !WriteReceiverReg(session, kRegRetry, kRetrySearchValue))
        return Refuse(session, Reason::ReceiverTimeout, ReasonText::ReceiverTimeout);

    session.m_channel = ChannelFromText(session.channelText());

    const std::array<std::uint8_t, 6> setChannel{
        WlSetChannel,           Low(session.m_rxAddr),   High(session.m_rxAddr),
        Low(session.m_devAddr), High(session.m_devAddr), session.m_channel};
    const std::array<std::uint8_t, 3> locate{WlLocate, Low(session.m_rxAddr), High(session.m_rxAddr)};

    for (unsigned attempt = 0; attempt < kHandOverAttempts; ++attempt) {
        // First half, still on the search channel: ask the device to move.
        if (PacketAnswered(session, setChannel.data(), setChannel.size())) {
            if (!WriteReceiverReg(session, kRegChannel, session.m_channel))
                return Refuse(session, Reason::ReceiverChannelFailed, ReasonText::ReceiverChannelFailed);
            if (!WriteReceiverReg(session, kRegRetry, kRetryReadyValue))
                return Refuse(session, Reason::ReceiverTimeout, ReasonText::ReceiverTimeout);
            return true;
        }
        // Second half: the device may already be on the job's channel (moved earlier, or its
        // answer was lost).
        if (!WriteReceiverReg(session, kRegChannel, session.m_channel))
            return Refuse(session, Reason::ReceiverFailed, ReasonText::ReceiverFailed);
        if (PacketAnswered(session, locate.data(), locate.size())) {
            if (!WriteReceiverReg(session, kRegChannel, session.m_channel) ||
                !WriteReceiverReg(session, kRegRetry, kRetryReadyValue))
                return Refuse(session, Reason::ReceiverFailed, ReasonText::ReceiverFailed);
            return true;
        }
        if (!WriteReceiverReg(session, kRegChannel, kSearchChannel))
            return Refuse(session, Reason::ReceiverFailed, ReasonText::ReceiverFailed);
    }
    return Refuse(session, Reason::ResyncFailed, ReasonText::ResyncFailed);
}

} // namespace kestrel::wireless
