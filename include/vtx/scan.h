// Scanning a line for devices: the rules that confirm an answer to the information
// query (command 3). A reply carries no address, so a late reply that lands in the
// next address's wait looks like an answer from that address: each answer is
// confirmed by a second query once the line has been quiet. An address whose replies
// came spoiled, or that answered one query twice (two devices at one address), is
// told apart. Used by the telvaro tool's scan, the C interface's vtx_scan and Python.
#pragma once

#include "dvbcomm.h"
#include "errors.h"
#include "telvaro_export.h"

namespace vtx {

enum class ScanAnswer : int {
    None = 0,         // nothing answered
    Confirmed = 1,    // answered, and again after the line had been quiet: a device
    Unconfirmed = 2,  // answered once, not again (a late reply of another device?)
    Spoiled = 3,      // its replies came spoiled (cut, bad checksum, too long, collision)
    Twice = 4,        // a second reply followed the first (two devices at one address?)
    Stopped = 5       // the calling thread's cancel check cut the wait short: not scanned
};

// What one address of a scan came to. spoilage: for Spoiled, what the reply came to;
// echoLike: for Spoiled, the reply announced 112 bytes with local echo off, which is
// what the line's echo of a request looks like (the line hands back what it is sent).
struct ScanFinding {
    int address = 0;
    ScanAnswer answer = ScanAnswer::None;
    LinkError spoilage = LinkError::None;
    bool echoLike = false;
};

// Asks address for its information record through link's relay path and confirms the
// answer as above. Reply deadline: link's query timeout per query; the quiet wait
// before the confirming query reads up to four more deadlines while replies keep
// coming. The link's recovery wait is off during the call (the quiet wait does its
// work; a silent address costs one deadline) and restored afterwards. Gives up within
// one exchange when the calling thread's cancel check (SetCancelCheck) asks to stop:
// Stopped, unless the address was already confirmed.
TELVARO_API ScanFinding ScanAddress(CDvbComm& link, int address);

// A spoiled reply that looks like the line's echo of the request (see echoLike): the
// last exchange of link failed ReplyTooLong with 112 bytes announced, local echo off.
TELVARO_API bool LooksLikeEcho(const CDvbComm& link);

}  // namespace vtx
