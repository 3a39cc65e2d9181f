/*
 * Maps each reason a session can end short of an update to one fixed row: a stable text name, a
 * session result, a plain description, and the operator texts for the wired and the wireless mode.
 * A step names its reason through Session::fail; the lookup here turns that value straight into
 * its row by using it as an array index. That works only while row order and enumerator order
 * agree, which is checked at compile time. The data is constant and nothing here keeps state, so
 * there is no call order to respect.
 */
#include "kestrel/link/FailureReasons.h"

namespace kestrel {
namespace {

using R = Reason;
using S = SessionResult;
namespace T = ReasonText;

// The last two columns are the wired texts, then the wireless texts. An empty list means the row
// has no text for that mode: the receiver rows fill only the wireless one, and handshake-failed
// fills neither. Texts do not identify a reason, since erase-failed, write-failed and
// page-write-failed share T::NoAnswer; the name column does. No row carries S::Updated, because a
// completed update has no reason. Insert a new row at the same position as its enumerator.
constexpr ReasonRow kRows[] = {
    {R::ReceiverNoVersion,
     "receiver-no-version",
     S::Failed,
     "the receiver did not answer the version query",
     {},
     {T::ReceiverNoVersion}},
    {R::ReceiverIncompatible,
     "receiver-incompatible",
     S::Failed,
     "the receiver's version is not supported",
     {},
     {T::ReceiverIncompatible}},
    {R::ReceiverInfoFailed,
     "receiver-info-failed",
     S::Failed,
     "the receiver's address registers could not be read",
     {},
     {T::ReceiverInfoFailed}},
    {R::ReceiverFailed,
     "receiver-failed",
     S::Failed,
     "a receiver register could not be set, or the receiver preparation failed otherwise",
     {},
     {T::ReceiverFailed}},
    {R::ReceiverUnplugged,
     "receiver-unplugged",
     S::Failed,
     "the receiver stopped answering during the device search",
     {},
     {T::ReceiverUnplugged}},
    {R::ReceiverTimeout,
     "receiver-timeout",
     S::Failed,
     "the receiver did not take the found device's settings",
     {},
     {T::ReceiverTimeout}},
    {R::ReceiverChannelFailed,
     "receiver-channel-failed",
     S::Failed,
     "the receiver did not move to the job's channel",
     {},
     {T::ReceiverChannelFailed}},
    {R::ResyncFailed, "resync-failed", S::Failed, "ten hand-overs to the job's channel failed", {}, {T::ResyncFailed}},
    {R::HandshakeFailed, "handshake-failed", S::Failed, "the session handshake failed (no message)", {}, {}},
    {R::NoAnswer, "no-answer", S::Failed, "the device did not answer the probe", {T::NoAnswer}, {}},
    {R::InfoSendFailed,
     "info-send-failed",
     S::Failed,
     "the information request could not be sent",
     {T::InfoSendFailed},
     {}},
    {R::NoReply, "no-reply", S::Failed, "no reply to the information request", {T::NoReply}, {}},
    {R::BootTooOld,
     "boot-too-old",
     S::Refused,
     "bootloader version 0x10 or less, force-upgrade box clear",
     {T::BootTooOld, T::BootTooOldForce},
     {}},
    {R::BootTooNew, "boot-too-new", S::Refused, "bootloader version 0x20 or more", {T::BootTooNew}, {}},
    {R::ChipUnsupported,
     "chip-unsupported",
     S::Refused,
     "an MVE1 image and a bootloader below 0x13",
     {T::ChipUnsupported},
     {}},
    {R::InfoReadFailed,
     "info-read-failed",
     S::Failed,
     "the firmware information block could not be read",
     {T::WiredInfoReadFailed},
     {T::WirelessReadFailed}},
    {R::WrongModel,
     "wrong-model",
     S::Refused,
     "the device's family tag is not the image's",
     {T::WiredWrongModel, T::WrongModelCode},
     {T::WirelessWrongModel}},
    {R::ConfigIncompatible,
     "config-incompatible",
     S::Refused,
     "config-only: the configuration stamps differ",
     {T::ConfigIncompatible},
     {}},
    {R::PageReadFailed,
     "page-read-failed",
     S::Failed,
     "the configuration page could not be read",
     {T::WiredPageReadFailed},
     {T::WirelessPageReadFailed}},
    {R::UpToDate,
     "up-to-date",
     S::UpToDate,
     "same firmware and a page present, force-upgrade box clear",
     {T::UpToDate, T::UpToDateVersion},
     {T::UpToDate, T::UpToDateVersion}},
    {R::IdentityReadFailed,
     "identity-read-failed",
     S::Failed,
     "wireless: the device identity could not be read",
     {},
     {T::WirelessReadFailed}},
    {R::GateRefused, "gate-refused", S::Refused, "any other refusal of the version gate", {}, {}},
    {R::EraseFailed, "erase-failed", S::Failed, "an erase failed or was not confirmed", {T::NoAnswer}, {T::NoAnswer}},
    {R::WriteFailed,
     "write-failed",
     S::Failed,
     "a firmware write failed or was not confirmed",
     {T::NoAnswer},
     {T::NoAnswer}},
    {R::PageWriteFailed,
     "page-write-failed",
     S::Failed,
     "a page write failed or was not confirmed",
     {T::NoAnswer},
     {T::NoAnswer}},
    {R::VerifyMismatch,
     "verify-mismatch",
     S::Failed,
     "verify: a byte read back differs from the byte written",
     {T::VerifyFailed},
     {T::VerifyFailed}},
    {R::VerifyReadFailed,
     "verify-read-failed",
     S::Failed,
     "verify: reading back what was written failed",
     {T::VerifyFailed},
     {T::VerifyFailed}},
    {R::InspectReadFailed,
     "inspect-read-failed",
     S::Failed,
     "inspect: what the device holds could not be read",
     {T::NoAnswer},
     {T::NoAnswer}},
    {R::Unplugged,
     "unplugged",
     S::Failed,
     "the system failed the last transfer of the failing step, whose text the operator sees: the device left the bus",
     {T::NoAnswer},
     {T::NoAnswer}},
    {R::ConfigOnly, "config-only", S::ConfigOnly, "config-only: the page was written, the firmware kept", {}, {}},
};

// The table is indexed by its reasons.
constexpr bool InEnumOrder() {
    // Compares each row's reason with its position: NoAnswer, the tenth row, must have the value
    // 9. Swapping two rows or leaving one out in the middle stops the build.
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        if (static_cast<std::size_t>(kRows[i].reason) != i)
            return false;
    // Rows missing at the end still get here, as the remaining ones are in order; the size check
    // in the assertion catches those.
    return true;
}
// The size check takes ConfigOnly as the highest enumerator (29, so 30 rows). Keep it last, or
// change this line along with the enum: a reason placed after it would not be covered.
static_assert(InEnumOrder() && std::size(kRows) == static_cast<std::size_t>(Reason::ConfigOnly) + 1);

} // namespace

// The views point at string literals, so callers may keep them.
std::string_view ResultName(SessionResult result) {
    // There is no default case, so compilers that check enum switches can warn when a new result
    // has no name.
    switch (result) {
    case SessionResult::Updated:
        return "updated";
    case SessionResult::ConfigOnly:
        return "config-only";
    case SessionResult::UpToDate:
        return "up-to-date";
    case SessionResult::Refused:
        return "refused";
    case SessionResult::Failed:
        return "failed";
    }
    // Reached only by a value outside the cases above, which is reported as a failure rather than
    // a success.
    return "failed";
}

// Position i in the span is the reason with value i; the rows live as long as the program.
std::span<const ReasonRow> ReasonTable() { return kRows; }

// The index is not range-checked: pass only a named enumerator, and test an optional reason for a
// value first.
const ReasonRow &ReasonOf(Reason reason) { return kRows[static_cast<std::size_t>(reason)]; }

} // namespace kestrel
