/* telvaro C interface: device queries and programming over a serial line for hosts
 * that cannot use the C++ classes (C, C#, LabVIEW, Python through ctypes). Compiles
 * as C99 and as C++; part of libtelvaro (telvaro.dll on Windows).
 *
 * Conventions:
 * - A vtx_line is one open serial line to devices, made by vtx_line_open and freed by
 *   vtx_line_close. Every call blocks the caller's thread until it is done; a line
 *   serves one caller at a time (different lines may be used from different threads).
 * - Calls that return int return VTX_OK (0) or an error kind below; the kinds are
 *   stable numbers. vtx_error_text names each one.
 * - Buffers belong to the caller; the library keeps no pointer after a call returns,
 *   except the progress callback, which is called only during vtx_program_image.
 * - Device addresses are one byte. Nothing is thrown across this interface.
 */
#ifndef VTX_TELVARO_C_H
#define VTX_TELVARO_C_H

#include <stddef.h>
#include <stdint.h>

#include "telvaro_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error kinds. Families: 1xx the serial port, 2xx an exchange with a device,
 * 3xx this interface's own. The numbers never change meaning; new kinds get new
 * numbers. */
enum {
    VTX_OK = 0,

    /* The port did not open (vtx_line_open). */
    VTX_E_PORT_NOT_FOUND = 101,  /* no such device */
    VTX_E_PORT_BUSY = 102,       /* held open or locked by another process */
    VTX_E_PORT_PERMISSION = 103, /* no access to the device (dialout group?) */
    VTX_E_PORT_NOT_SERIAL = 104, /* the path is not a serial port */
    VTX_E_PORT_BAUD = 105,       /* the driver refused 38400 baud */
    VTX_E_PORT_IO = 106,         /* another failure of the system */
    /* The driver refused RS-485 direction control (vtx_set_rs485). */
    VTX_E_PORT_RS485_REFUSED = 107,

    /* An exchange with a device failed. */
    VTX_E_NO_PORT = 201,          /* the port is not open: nothing was sent */
    VTX_E_REQUEST_TOO_LONG = 202, /* the request does not fit a frame through the relay path */
    VTX_E_WRITE_FAILED = 203,     /* the line did not take the whole request in time */
    VTX_E_NO_REPLY = 204,         /* no reply before the deadline */
    VTX_E_SHORT_REPLY = 205,      /* the reply stopped before its end */
    VTX_E_BAD_CHECKSUM = 206,     /* the reply's checksum or length byte was wrong */
    VTX_E_REPLY_TOO_LONG = 207,   /* the reply was longer than the command takes */
    VTX_E_REFUSED = 208,          /* a well-formed reply that refuses (status 0, no record) */
    VTX_E_OUT_OF_RANGE = 209,     /* page or EEPROM address outside the device's memory */
    VTX_E_CANCELLED = 210,        /* the calling thread's C++ cancel check stopped a call */
    VTX_E_COLLISION = 211,        /* the request's echo differed from it: a collision */
    VTX_E_NO_ECHO = 212,          /* local echo on, and the request did not come back */

    /* This interface's own. */
    VTX_E_INVALID_ARGUMENT = 301, /* a null line or pointer, or a size that does not fit */
    VTX_E_STOPPED = 302,          /* the progress callback stopped the run */
    VTX_E_NOT_CONNECTED = 303,    /* a programming call without a programming connection */
    VTX_E_IMAGE_TOO_LARGE = 304,  /* the image does not fit the device's memory */
    VTX_E_BAD_STATE = 305,        /* the state named a chip it did not list */
    VTX_E_NO_ROOM = 306,          /* more chips than the caller's array holds */
    VTX_E_NO_MEMORY = 307,        /* memory ran out */
    VTX_E_INTERNAL = 308          /* an unexpected failure inside the library */
};

/* A short English phrase for kind ("no reply", ...); "unknown error" for numbers that
 * are not kinds. Never null; static storage. */
TELVARO_API const char* vtx_error_text(int kind);

typedef struct vtx_line vtx_line;

/* Opens a serial line at 38400 baud, 8N1. port: a device path on POSIX
 * ("/dev/ttyUSB0", a pseudo-terminal); "COM5" or "\\.\COM5" on Windows. Nothing is
 * sent. Returns null on failure; *error (when error is not null) receives VTX_OK or
 * the kind (1xx, or VTX_E_INVALID_ARGUMENT for a null or empty port).
 * The open goes through port number 60000 of comm's process-wide SetComPortPath
 * mapping, under a lock, for the time of the open only; a host that also uses the
 * C++ classes leaves that number alone. */
TELVARO_API vtx_line* vtx_line_open(const char* port, int* error);

/* Ends a programming connection that is still active (command 11, as vtx_disconnect)
 * and closes the port. A null line does nothing. */
TELVARO_API void vtx_line_close(vtx_line* line);

/* Appends hop to the relay path: later requests go through that device. The hop
 * added last is the first device on the line. */
TELVARO_API int vtx_relay_through(vtx_line* line, uint8_t hop);
/* Empties the relay path: requests go to devices on the line itself. */
TELVARO_API int vtx_relay_clear(vtx_line* line);

/* Reply deadline of vtx_get_info, vtx_get_state and each try of vtx_set_address, in
 * ms (default 500; 0 or less restores it). */
TELVARO_API int vtx_set_query_timeout(vtx_line* line, int32_t ms);

/* The device's information record (command 3) into record[0..39]. A device may send
 * fewer than 40 bytes: *length (when not null) receives how many it sent; the rest
 * of record is left as it was. */
TELVARO_API int vtx_get_info(vtx_line* line, uint8_t address, uint8_t record[40]);
TELVARO_API int vtx_get_info_length(vtx_line* line, uint8_t address, uint8_t record[40],
                                    uint32_t* length);

/* One chip of a device's state. */
typedef struct vtx_chip {
    char name[16];         /* zero-terminated, at most 15 characters */
    uint8_t attr;          /* attribute byte */
    uint16_t port_count;   /* entries in ports, 0 to 256 */
    uint8_t ports[256][2]; /* port entries: value 1, value 2 */
} vtx_chip;

/* The device's state (command 1, page by page) into chips[0..capacity-1]; *count
 * receives the number of chips the device listed. VTX_E_NO_ROOM when that is more
 * than capacity (the first capacity chips are filled). */
TELVARO_API int vtx_get_state(vtx_line* line, uint8_t address, vtx_chip* chips, uint32_t capacity,
                              uint32_t* count);

/* Gives the device at old_address the address new_address (command 4), trying again
 * for up to 10 s. */
TELVARO_API int vtx_set_address(vtx_line* line, uint8_t old_address, uint8_t new_address);

/* Programming. A connection brings one device into programming mode and reads its
 * memory geometry; the writes then go to it; vtx_to_work or vtx_disconnect ends it.
 * record (may be null) receives the device's information record, as far as it came
 * (vtx_connect_address sets its byte 36, the status, to 254 when the query failed).
 * - vtx_connect_direct: the device on the line itself, by command (address 255);
 * - vtx_connect_dtr: the same by a DTR pulse (a device wired to reset into its loader);
 * - vtx_connect_address: the device at address, through the current relay path. */
TELVARO_API int vtx_connect_direct(vtx_line* line, uint8_t record[40]);
TELVARO_API int vtx_connect_dtr(vtx_line* line, uint8_t record[40]);
TELVARO_API int vtx_connect_address(vtx_line* line, uint8_t address, uint8_t record[40]);

/* The geometry the device reported at connection: flash page size and page count,
 * EEPROM size, in bytes and pages. Any pointer may be null. */
TELVARO_API int vtx_program_info(vtx_line* line, uint32_t* page_size, uint32_t* pages,
                                 uint32_t* eeprom_size);

/* Writes flash page page from data; size must equal the page size. */
TELVARO_API int vtx_write_page(vtx_line* line, uint32_t page, const uint8_t* data, size_t size);
/* Writes value at EEPROM address address. */
TELVARO_API int vtx_write_eeprom(vtx_line* line, uint32_t address, uint8_t value);

/* Told after each page or EEPROM byte written: done of total steps. A non-zero result
 * stops the run (VTX_E_STOPPED); the device then stays in programming mode. */
typedef int (*vtx_progress_fn)(void* context, uint32_t done, uint32_t total);

/* Writes a whole image on the current connection: flash from page 0 (the last page
 * filled with 0xFF), then EEPROM from address 0. Either image may be null with size 0.
 * A failed write is tried again up to retries times, each time after the geometry is
 * read again (which restarts the scrambling stream on both ends). progress may be
 * null. The connection stays open: end it with vtx_to_work or vtx_disconnect. */
TELVARO_API int vtx_program_image(vtx_line* line, const uint8_t* flash, size_t flash_size,
                                  const uint8_t* eeprom, size_t eeprom_size, uint32_t retries,
                                  vtx_progress_fn progress, void* context);

/* Back to work mode (command 11). When the device acknowledged, the connection ends
 * and the relay path is emptied; otherwise the connection stays, to try again or to
 * leave to vtx_disconnect or vtx_line_close. */
TELVARO_API int vtx_to_work(vtx_line* line);
/* Sends command 11 (its answer not required), ends the connection and empties the
 * relay path: VTX_OK for any valid line. */
TELVARO_API int vtx_disconnect(vtx_line* line);
/* 1 when the device may still be in programming mode (after an interrupted or failed
 * run), else 0; 0 for a null line. */
TELVARO_API int vtx_device_in_loader(const vtx_line* line);

/* Line settings for a two-wire RS-485 bus; both are off when a line opens.
 * vtx_set_rs485: who switches the transceiver between sending and receiving by RTS:
 * VTX_RS485_OFF nobody here (adapters with automatic direction), VTX_RS485_DRIVER the
 * port's driver (Linux TIOCSRS485, Windows RTS_CONTROL_TOGGLE), VTX_RS485_SOFTWARE this
 * library (RTS raised before a request, dropped once the output drained: RTS drops a
 * system wake-up after the last byte, so devices must not answer faster). rts_on_send:
 * non-zero raises RTS while sending, 0 clears it; delays 0 to 100 ms before and after
 * sending (the Windows driver mode takes 0 only). VTX_E_PORT_RS485_REFUSED when the
 * driver does not take it (the previous setting stays), VTX_E_INVALID_ARGUMENT for a
 * value out of range.
 * vtx_set_local_echo: non-zero when the line hands back every byte sent (a transceiver
 * whose receiver stays on): each request's echo is read back and compared;
 * VTX_E_COLLISION or VTX_E_NO_ECHO then name a spoiled or missing echo. */
enum { VTX_RS485_OFF = 0, VTX_RS485_DRIVER = 1, VTX_RS485_SOFTWARE = 2 };
TELVARO_API int vtx_set_rs485(vtx_line* line, int mode, int rts_on_send, int32_t delay_before_ms,
                              int32_t delay_after_ms);
TELVARO_API int vtx_set_local_echo(vtx_line* line, int on);

#ifdef __cplusplus
}
#endif

#endif /* VTX_TELVARO_C_H */
