// comm: serial port with running checksums, deadline timer and port selector. Hosts
// that need only the port and the timer include comport.h, which brings no window
// classes.
#pragma once

#include "comport.h"
#include "portcombobox.h"
