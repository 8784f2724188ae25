// Changing a device's bus address on a line, with the checks that keep the bus sound.
#pragma once

#include "station/line.h"

namespace station {

// Gives device oldAddress the address newAddress through the line's relay path. Unless
// force, a device that answers at newAddress already refuses the change before it is
// sent (addressTaken: two devices at one address would answer over each other). Stops
// when the calling thread's cancel check asks (interrupted: "nothing changed" before the
// change, "may or may not have taken it" during it). Throws Failure.
void ChangeAddress(Line& line, int oldAddress, int newAddress, bool force);

}  // namespace station
