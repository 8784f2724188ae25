// telvaro: framed, checksummed request/reply packets to addressed devices on a
// serial line (dvbcomm.h), the programming connection with its scrambled flash and
// EEPROM writes (pgmcomm.h, rng.h), the programming engine (programmer.h) and the
// scan's confirmation of answers (scan.h).
#pragma once

#include "dvbcomm.h"
#include "pgmcomm.h"
#include "programmer.h"
#include "rng.h"
#include "scan.h"
