/*
 * Turns each feature report from the host into one staged answer that later reads pick up.
 * setFeature passes the report to command, which stages a status with answerNow or sends a radio
 * packet through transmit; getFeature clears the host's buffer, and answerRead copies the staged
 * answer once the caller's clock reaches readyAt_. There is a single answer slot, so a new command
 * replaces or drops an unread answer. The private helpers expect mutex_ held and must not call the
 * locking public methods.
 */
#include "kestrel/sim/RadioReceiver.h"

#include <algorithm>

namespace kestrel::sim {

namespace {

constexpr std::uint8_t kRxVersion = 0x00;
constexpr std::uint8_t kRxRegRead = 0x04;
constexpr std::uint8_t kRxRegWrite = 0x84;
constexpr std::uint8_t kRxSearch = 0x05;
constexpr std::uint8_t kRxAbort = 0x07;
constexpr std::uint8_t kRxFetch = 0x42;
constexpr std::uint8_t kPktSingle = 0xFA;
constexpr std::uint8_t kPktFirst = 0xE2;
constexpr std::uint8_t kPktMiddle = 0xBA;
constexpr std::uint8_t kPktLast = 0xDA;
constexpr std::uint8_t kPktFinish = 0xF2;

constexpr std::uint8_t kRegChannel = 0x6E;
constexpr std::uint8_t kRegAddressLow = 0x71;
constexpr std::uint8_t kRegAddressHigh = 0x72;
constexpr std::uint8_t kSearchChannel = 0;
constexpr std::uint8_t kReplyMark = 0x2A;

constexpr std::uint8_t kStatusOk = 1;
constexpr std::uint8_t kStatusNoAnswer = 2;
constexpr std::uint8_t kStatusMalformed = 3;
constexpr std::uint8_t kFetchMore = 0x01; // bytes remain after this piece
constexpr std::uint8_t kFetchLast = 0x02; // this piece ends the reply
constexpr std::uint8_t kFetchNothing = 0x04;
constexpr std::size_t kFetchMax = 7;
// The read that reaches this count already fails: two busy reads succeed and the third returns
// false.
constexpr unsigned kReadsBeforeUnplug = 3;

} // namespace

// 0x5A3C puts 0x3C in register 0x71 and 0x5A in 0x72. The other registers start at 0, so the
// channel register already holds the search channel.
RadioReceiver::RadioReceiver(std::uint16_t radioAddress, std::uint8_t version, ReceiverTiming timing)
    : timing_(timing), version_(version) {
    registers_[kRegAddressLow] = static_cast<std::uint8_t>(radioAddress & 0xFF);
    registers_[kRegAddressHigh] = static_cast<std::uint8_t>(radioAddress >> 8);
}

void RadioReceiver::setVersion(std::uint8_t version) {
    std::lock_guard lock(mutex_);
    version_ = version;
}

void RadioReceiver::setTiming(ReceiverTiming timing) {
    std::lock_guard lock(mutex_);
    timing_ = timing;
}

void RadioReceiver::placeScanner(std::shared_ptr<WirelessScanner> scanner) {
    std::lock_guard lock(mutex_);
    scanner_ = std::move(scanner);
}

std::shared_ptr<WirelessScanner> RadioReceiver::scanner() const {
    std::lock_guard lock(mutex_);
    return scanner_;
}

void RadioReceiver::addFault(ReceiverFaultPlan fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

void RadioReceiver::setMuted(bool muted) {
    std::lock_guard lock(mutex_);
    muted_ = muted;
}

// Fault plans and counters survive, so fault indexes keep running: an Unplug plan that fired with
// at 0 and times 1 does not fire again on the next search.
void RadioReceiver::replug() {
    std::lock_guard lock(mutex_);
    attached_ = true;
    haveAnswer_ = false;
    searching_ = false;
    assembling_ = false;
    reply_.clear();
}

bool RadioReceiver::attached() const {
    std::lock_guard lock(mutex_);
    return attached_;
}

// Stages at most nine bytes, report number first, and zeroes the rest. With readyAt in the future,
// reads until then show zeros, which means busy.
void RadioReceiver::answerNow(std::initializer_list<std::uint8_t> bytes, double readyAt) {
    answer_.fill(0);
    std::copy(bytes.begin(), bytes.end(), answer_.begin());
    readyAt_ = readyAt;
    haveAnswer_ = true;
}

bool RadioReceiver::searchFault(ReceiverFault kind, unsigned index) const {
    return std::any_of(faults_.begin(), faults_.end(), [&](const ReceiverFaultPlan &plan) {
        return plan.kind == kind && index >= plan.at && index - plan.at < plan.times;
    });
}

bool RadioReceiver::packetFault(ReceiverFault kind, std::uint8_t type, unsigned index, ReceiverFaultPlan *hit) {
    for (const ReceiverFaultPlan &plan : faults_) {
        if (plan.kind != kind)
            continue;
        // transmit has already counted this packet, hence the minus 1: the first packet of a type
        // is 0. The first matching plan in the order added wins.
        const unsigned counted = plan.packetType == 0 ? index : packetsOfType_[type] - 1;
        if ((plan.packetType == 0 || plan.packetType == type) && counted >= plan.at && counted - plan.at < plan.times) {
            if (hit)
                *hit = plan;
            return true;
        }
    }
    return false;
}

bool RadioReceiver::setFeature(std::span<const std::uint8_t, kReceiverReportBytes> report, double nowMicros) {
    std::lock_guard lock(mutex_);
    if (!attached_)
        return false;
    ReceiverReport copy{};
    std::copy(report.begin(), report.end(), copy.begin());
    setReports_.push_back(copy);
    if (!muted_)
        command(copy, nowMicros);
    return true;
}

void RadioReceiver::command(const ReceiverReport &report, double now) {
    const std::uint8_t code = report[1];
    // A search is only worked out by later reads, so any other command, even a register read,
    // abandons it. The host therefore has to set the channel before it starts one.
    if (code != kRxSearch)
        searching_ = false;
    switch (code) {
    case kRxVersion:
        answerNow({0, kStatusOk, version_}, now);
        return;
    case kRxRegRead:
        answerNow({0, kStatusOk, registers_[report[2]]}, now);
        return;
    case kRxRegWrite:
        registers_[report[2]] = report[3];
        if (report[2] == kRegChannel)
            channelWrites_.push_back(report[3]);
        answerNow({0, kStatusOk}, now);
        return;
    case kRxSearch:
        searching_ = true;
        foundAt_ = -1;
        searchReads_ = 0;
        haveAnswer_ = false;
        ++searchIndex_;
        return;
    case kRxAbort:
        ++aborts_;
        haveAnswer_ = false;
        assembling_ = false;
        reply_.clear();
        return;
    case kRxFetch: {
        const std::size_t wanted = std::min<std::size_t>(report[2], kFetchMax);
        const std::size_t available = reply_.size() - replyAt_;
        if (wanted == 0 || available == 0) {
            answerNow({0, kFetchNothing}, now);
            return;
        }
        const std::size_t count = std::min(wanted, available);
        answer_.fill(0);
        // A 10-byte reply fetched with 7 gives 7 bytes marked kFetchMore, then 3 marked
        // kFetchLast; the fetch after that reports kFetchNothing.
        answer_[1] = replyAt_ + count == reply_.size() ? kFetchLast : kFetchMore;
        std::copy_n(reply_.begin() + static_cast<std::ptrdiff_t>(replyAt_), count, answer_.begin() + 2);
        replyAt_ += count;
        readyAt_ = now;
        haveAnswer_ = true;
        return;
    }
    case kPktSingle: {
        // The length byte is 0x80 plus the count, so 0x85 means 5. A byte below 0x80 becomes 0xFF
        // and fails the check below, which also keeps the copy inside the report: 3 + 6 = 9.
        const std::size_t length = report[2] >= 0x80 ? report[2] - 0x80u : 0xFFu;
        assembling_ = false;
        if (length > 6) {
            answerNow({0, kStatusMalformed}, now);
            return;
        }
        transmit(
            std::vector<std::uint8_t>(report.begin() + 3, report.begin() + 3 + static_cast<std::ptrdiff_t>(length)),
            now);
        return;
    }
    case kPktFirst:
        if (report[2] != 6) {
            haveAnswer_ = false;
            return;
        }
        assembling_ = true;
        // The total includes the five bytes taken here: for 20, the first piece brings 5, two
        // middle pieces bring it to 19 and the last must carry exactly 1.
        expected_ = report[3];
        assembly_.assign(report.begin() + 4, report.end());
        answerNow({0, kStatusOk}, now);
        return;
    case kPktMiddle:
        if (!assembling_ || assembly_.size() + 7 > expected_) {
            assembling_ = false;
            haveAnswer_ = false; // not accepted: the sender's poll runs out
            return;
        }
        assembly_.insert(assembly_.end(), report.begin() + 2, report.end());
        answerNow({0, kStatusOk}, now);
        return;
    case kPktLast: {
        const std::size_t count = report[2];
        if (!assembling_ || count > 6 || assembly_.size() + count != expected_) {
            assembling_ = false;
            answerNow({0, kStatusMalformed}, now);
            return;
        }
        assembling_ = false;
        assembly_.insert(assembly_.end(), report.begin() + 3, report.begin() + 3 + static_cast<std::ptrdiff_t>(count));
        transmit(std::move(assembly_), now);
        assembly_.clear();
        return;
    }
    case kPktFinish:
        assembling_ = false;
        if (report[2] != 0x85) {
            answerNow({0, kStatusMalformed}, now);
            return;
        }
        transmit(std::vector<std::uint8_t>(report.begin() + 3, report.begin() + 8), now);
        return;
    default:
        haveAnswer_ = false;
        return;
    }
}

// The packet is counted and logged before any fault is looked up, so fault indexes include it and
// packets() shows undelivered ones too. The old reply is dropped first, so a fetch after a failed
// exchange cannot return bytes of the previous one.
void RadioReceiver::transmit(std::vector<std::uint8_t> packet, double now) {
    const std::uint8_t type = packet.empty() ? 0 : packet[0];
    const unsigned index = packetIndex_++;
    ++packetsOfType_[type];
    const std::uint8_t channel = registers_[kRegChannel];
    packets_.push_back({type, channel, packet, false});
    reply_.clear();
    replyAt_ = 0;

    ReceiverFaultPlan hit{};
    if (packetFault(ReceiverFault::NoAnswer, type, index, &hit)) {
        haveAnswer_ = false; // busy until the next command
        return;
    }
    if (packetFault(ReceiverFault::StatusFailure, type, index, &hit)) {
        radioMicros_ += timing_.radioRoundTripMicros;
        answerNow({0, hit.status}, now + timing_.radioRoundTripMicros);
        return;
    }
    if (scanner_ && packetFault(ReceiverFault::DeviceLost, type, index, &hit))
        scanner_->leaveRange();
    // With a lost reply the scanner still gets the packet and its time is charged, but the host
    // sees status 2 and reply_ stays empty.
    const bool delivered = !packetFault(ReceiverFault::ReplyLost, type, index, &hit);

    const std::optional<RadioAnswer> answer = scanner_ ? scanner_->receive(channel, packet, delivered) : std::nullopt;
    if (!answer) {
        radioMicros_ += timing_.radioTimeOutMicros;
        answerNow({0, kStatusNoAnswer}, now + timing_.radioTimeOutMicros);
        return;
    }
    // With usbFs timing, one erased page makes 3000 + 10000 = 13000 microseconds, and 16
    // programmed half words make 3000 + 840 = 3840.
    const double busy = timing_.radioRoundTripMicros + answer->erasedPages * timing_.eraseMicrosPerPage +
                        answer->programmedHalfWords * timing_.programMicrosPerHalfWord;
    radioMicros_ += busy;
    const double readyAt = now + busy;
    if (!delivered) {
        answerNow({0, kStatusNoAnswer}, readyAt);
        return;
    }
    answerNow({0, kStatusOk, answer->length, kReplyMark, registers_[kRegAddressLow], registers_[kRegAddressHigh]},
              readyAt);
    reply_ = answer->reply;
    packets_.back().answered = true;
}

bool RadioReceiver::getFeature(std::span<std::uint8_t, kReceiverReportBytes> report, double nowMicros) {
    std::lock_guard lock(mutex_);
    ++getCount_;
    if (!attached_)
        return false;
    std::fill(report.begin(), report.end(), std::uint8_t{0});
    // Taken before answerRead, which may end the search, so the read is charged to the phase it
    // began in. A read that unplugs the receiver counts as neither.
    const bool inSearch = searching_;
    answerRead(report, nowMicros);
    if (attached_ && report[1] == 0)
        ++(inSearch ? busySearchReads_ : busyReads_);
    return attached_;
}

void RadioReceiver::answerRead(std::span<std::uint8_t, kReceiverReportBytes> report, double nowMicros) {
    if (muted_)
        return;
    if (searching_) {
        const unsigned search = searchIndex_ - 1;
        if (searchFault(ReceiverFault::Unplug, search)) {
            // Pulled out while still searching: a few busy reads, then it is gone.
            if (++searchReads_ >= kReadsBeforeUnplug) {
                attached_ = false;
                searching_ = false;
            }
            return;
        }
        // The search advances only when the host reads. The first read that finds a scanner on
        // channel 0 fixes foundAt_; the test for a negative value keeps later reads from moving it
        // or charging the time twice. With usbFs, such a read at 500 makes the answer readable at
        // 10500.
        if (foundAt_ < 0 && scanner_ && registers_[kRegChannel] == kSearchChannel && scanner_->hearsSearch()) {
            foundAt_ = nowMicros + timing_.searchAnswerMicros;
            radioMicros_ += timing_.searchAnswerMicros;
        }
        if (foundAt_ >= 0 && nowMicros >= foundAt_) {
            // placeScanner may have removed or swapped the scanner since it was found, so this is
            // the address of the one present now, or 0. Address 0x1234 goes out as 0x34, 0x12, and
            // OddAddress makes the low byte 0x35.
            std::uint16_t address = scanner_ ? scanner_->address() : 0;
            if (searchFault(ReceiverFault::OddAddress, search))
                address |= 1;
            answerNow(
                {0, kStatusOk, static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(address >> 8)},
                foundAt_);
            searching_ = false;
        }
    }
    // Reading does not use up the answer: further reads show it again until the next command.
    if (haveAnswer_ && nowMicros >= readyAt_)
        std::copy(answer_.begin(), answer_.end(), report.begin());
}

std::vector<ReceiverReport> RadioReceiver::setReports() const {
    std::lock_guard lock(mutex_);
    return setReports_;
}

unsigned RadioReceiver::getCount() const {
    std::lock_guard lock(mutex_);
    return getCount_;
}

std::vector<RadioPacket> RadioReceiver::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

std::vector<std::uint8_t> RadioReceiver::channelWrites() const {
    std::lock_guard lock(mutex_);
    return channelWrites_;
}

std::uint8_t RadioReceiver::reg(std::uint8_t number) const {
    std::lock_guard lock(mutex_);
    return registers_[number];
}

unsigned RadioReceiver::aborts() const {
    std::lock_guard lock(mutex_);
    return aborts_;
}

// Exchanges hit by a NoAnswer fault add nothing here, since they never end.
double RadioReceiver::radioMicros() const {
    std::lock_guard lock(mutex_);
    return radioMicros_;
}

unsigned RadioReceiver::busyReads() const {
    std::lock_guard lock(mutex_);
    return busyReads_;
}

unsigned RadioReceiver::busySearchReads() const {
    std::lock_guard lock(mutex_);
    return busySearchReads_;
}

// Also the index that the next search will have for the fault plans.
unsigned RadioReceiver::searches() const {
    std::lock_guard lock(mutex_);
    return searchIndex_;
}

} // namespace kestrel::sim
