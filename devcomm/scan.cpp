// The scan's confirmation of one address (vtx/scan.h).
#include <vtx/scan.h>

#include "cancel_check.h"

namespace vtx {
namespace {

// Rounds of waiting for quiet before a confirming query.
constexpr int kQuietRounds = 4;
// The length byte of a request's echo read as a reply: the start byte 0x71 less one.
constexpr unsigned int kEchoedStart = 0x71 - 1;

bool StopAsked() {
    CancelCheck check = nullptr;
    void* context = nullptr;
    detail::CurrentCancelCheck(check, context);
    return check && check(context);
}

bool Spoiled(LinkError error) {
    return error == LinkError::ShortReply || error == LinkError::BadChecksum ||
           error == LinkError::ReplyTooLong || error == LinkError::Collision ||
           error == LinkError::NoEcho;
}

// Turns the link's recovery wait off for one scan step and restores it afterwards.
class RecoveryOff {
public:
    explicit RecoveryOff(CDvbComm& link) : m_link(link), m_wait(link.RecoveryWait()) {
        m_link.SetRecoveryWait(0);
    }
    ~RecoveryOff() { m_link.SetRecoveryWait(m_wait); }
    RecoveryOff(const RecoveryOff&) = delete;
    RecoveryOff& operator=(const RecoveryOff&) = delete;

private:
    CDvbComm& m_link;
    int m_wait;
};

// Reads and drops whatever the line still brings until it stays quiet for a whole
// reply deadline; true when a whole reply came meanwhile.
bool WaitForQuiet(CDvbComm& link) {
    unsigned char scratch[255];
    bool reply = false;
    for (int round = 0; round < kQuietRounds && !StopAsked(); ++round) {
        unsigned int length = 0;
        reply = link.ReadPack(scratch, sizeof scratch, length, link.QueryTimeout()) || reply;
        if (link.LastError() == LinkError::NoReply) break;
    }
    return reply;
}

// Confirmed when address answered twice, the second time after a quiet line; Twice
// when a second reply followed the first; Spoiled when its replies came spoiled.
ScanAnswer Ask(CDvbComm& link, int address, LinkError& spoilage) {
    RP_GETINFO info{};
    const bool answered = link.GetInfo(address, &info);
    if (!answered && !Spoiled(link.LastError())) return ScanAnswer::None;
    if (!answered) spoilage = link.LastError();
    const bool again = WaitForQuiet(link);
    if (StopAsked()) return ScanAnswer::None;
    if (answered && again) return ScanAnswer::Twice;
    if (link.GetInfo(address, &info)) return ScanAnswer::Confirmed;
    if (Spoiled(link.LastError())) {
        spoilage = link.LastError();
        return ScanAnswer::Spoiled;
    }
    return answered ? ScanAnswer::Unconfirmed : ScanAnswer::Spoiled;
}

}  // namespace

bool LooksLikeEcho(const CDvbComm& link) {
    return !link.LocalEcho() && link.LastError() == LinkError::ReplyTooLong &&
           link.LastReplyLength() == kEchoedStart;
}

ScanFinding ScanAddress(CDvbComm& link, int address) {
    ScanFinding finding;
    finding.address = address;
    if (StopAsked()) {
        finding.answer = ScanAnswer::Stopped;
        return finding;
    }
    RecoveryOff recovery(link);
    finding.answer = Ask(link, address, finding.spoilage);
    // The address whose wait a stop cut short was not scanned.
    if (finding.answer != ScanAnswer::Confirmed && StopAsked()) {
        finding.answer = ScanAnswer::Stopped;
        finding.spoilage = LinkError::None;
    }
    finding.echoLike = finding.answer == ScanAnswer::Spoiled && LooksLikeEcho(link);
    return finding;
}

}  // namespace vtx
