// set-address: the new address must be free, and a stop is told with what it left.
#include "station/address.h"

#include "station/failure.h"
#include "station/outcome.h"
#include "station/signals.h"

namespace station {
namespace {

// A stop by a signal, or one the last exchange gave up for (the thread's cancel check).
void ThrowIfCancelled(Line& line, const std::string& what) {
    if (StopRequested() || line.device().LastError() == vtx::LinkError::Cancelled)
        throw StopFailure(what);
}

// Two devices at one address would answer over each other: NEW must be free.
void RefuseTakenAddress(Line& line, int newAddress) {
    CPgmComm& device = line.device();
    RP_GETINFO info{};
    const bool answered = device.GetInfo(newAddress, &info);
    line.FlushTrace();
    ThrowIfCancelled(line, "before the address change; nothing changed");
    if (!answered && device.LastError() == vtx::LinkError::NoReply) return;
    throw Failure(ExitStatusOf("addressTaken"),
                  line.DeviceText(newAddress) + " answers already" +
                      (answered ? std::string()
                                : std::string(" (") + vtx::Describe(device.LastError()) + ")") +
                      ": two devices at one address would answer over each other; nothing "
                      "changed (--force changes the address all the same)",
                  "addressTaken");
}

}  // namespace

void ChangeAddress(Line& line, int oldAddress, int newAddress, bool force) {
    line.UseRelayPath();
    if (!force) RefuseTakenAddress(line, newAddress);
    if (!line.device().ChangeAddr(oldAddress, newAddress)) {
        ThrowIfCancelled(line,
                         "during the address change; the device may or may not have taken it");
        line.FailExchange(oldAddress, "address change, tried for 10 s");
    }
    line.FlushTrace();
}

}  // namespace station
