/* telvaro C interface: device queries and programming over a serial line for hosts
 * that cannot use the C++ classes (C, C#, LabVIEW, Python through ctypes). Compiles
 * as C99 and as C++; part of libtelvaro (telvaro.dll on Windows).
 *
 * Conventions:
 * - A vtx_line is one open serial line to devices, made by vtx_line_open and freed by
 *   vtx_line_close. Every call blocks the caller's thread until it is done.
 * - Threads: different lines may be used from different threads at once. The calls on
 *   one line must not overlap (serialise them, as the Python package does with a lock
 *   per line); the exceptions are vtx_line_cancel, which any thread may call at any
 *   time while the line is open, and vtx_error_text, vtx_error_token and vtx_version,
 *   which are safe everywhere. vtx_line_close must not overlap a call on its line: to
 *   close from another thread, call vtx_line_cancel until the running call returned
 *   (it does within one exchange), then vtx_line_close.
 * - Calls that return int return VTX_OK (0) or an error kind below; the kinds are
 *   stable numbers. vtx_error_text names each one, vtx_error_token gives its stable
 *   token ("noReply"); both come from the library's one list of error kinds.
 * - Buffers belong to the caller; the library keeps no pointer after a call returns,
 *   except the progress callback, which is called only during the call it was given to.
 * - Device addresses are one byte. Nothing is thrown across this interface.
 * - Exchange safety is on from the open: pending input is dropped before each request,
 *   and after a failed reply the line is drained until it stayed quiet for the recovery
 *   wait (100 ms), so that a late or doubled reply cannot answer a later request. A
 *   reply later than that (deadline plus recovery wait) cannot be told from an answer:
 *   the protocol carries no request number.
 */
#ifndef VTX_TELVARO_C_H
#define VTX_TELVARO_C_H

#include <stddef.h>
#include <stdint.h>

#include "telvaro_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error kinds. Families: 1xx the serial port (the library's port error + 100), 2xx an
 * exchange with a device (its link error + 200), 3xx this interface's own, 4xx how a
 * programming job ended (the engine's job error + 400). The numbers never change
 * meaning; new kinds get new numbers. */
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
    VTX_E_CANCELLED = 210,        /* vtx_line_cancel (or a C++ cancel check) stopped the call */
    VTX_E_DTR_FAILED = 211,       /* the port could not set DTR: no pulse was given */
    VTX_E_COLLISION = 212,        /* the request's echo differed from it: a collision */
    VTX_E_NO_ECHO = 213,          /* local echo on, and the request did not come back */

    /* This interface's own. */
    VTX_E_INVALID_ARGUMENT = 301, /* a null line or pointer, or a size or value out of range */
    VTX_E_STOPPED = 302,          /* the progress callback stopped the run */
    VTX_E_NOT_CONNECTED = 303,    /* a programming call without a programming connection */
    VTX_E_IMAGE_TOO_LARGE = 304,  /* the image does not fit the device's memory */
    VTX_E_BAD_STATE = 305,        /* the state named a chip it did not list */
    VTX_E_NO_ROOM = 306,          /* more chips than the caller's array holds */
    VTX_E_NO_MEMORY = 307,        /* memory ran out */
    VTX_E_INTERNAL = 308,         /* an unexpected failure inside the library */
    VTX_E_MOVED_ACK_LOST = 309,   /* set-address: the device took the new address, its
                                     acknowledgement was lost (it answers there now) */

    /* A programming job ended early (vtx_program, vtx_program_image). A job that failed
     * on an exchange returns that exchange's 2xx kind; a stop by vtx_line_cancel returns
     * VTX_E_CANCELLED, a refused image VTX_E_IMAGE_TOO_LARGE and a job on no connection
     * VTX_E_NOT_CONNECTED. */
    VTX_E_SEVERAL_DEVICES = 402,  /* more than one device answered (the query, command 7,
                                     a later request) or waits in its loader (resume) */
    VTX_E_LOADER_OCCUPIED = 403,  /* a device already waits in its loader on the line */
    VTX_E_NOT_ACKNOWLEDGED = 404, /* the device did not acknowledge entering programming,
                                     for no cause the link names (a job reports a missing,
                                     collided or spoiled acknowledgement by its link kind) */
    VTX_E_NO_PROGRAM_INFO = 405,  /* the loader gave no program information */
    VTX_E_GEOMETRY_CHANGED = 406, /* the memory geometry read again differed */
    VTX_E_PAGE_TOO_LONG = 408,    /* a flash page does not fit a frame through the relay path */
    VTX_E_WRONG_DEVICE = 409,     /* the information check refused the device */
    VTX_E_NO_LOADER = 411,        /* resume: no device waits in its loader */
    VTX_E_BAD_JOB = 412,          /* the job's settings are out of range */
    VTX_E_NOT_LEFT = 413,         /* the device did not acknowledge the return to work */
    VTX_E_RESUME_UNCHECKED = 415  /* a resume cannot check an address or an information
                                     record (vtx_program ignores a resume's address) */
};

/* The library's version ("0.3"); static storage. */
TELVARO_API const char* vtx_version(void);

/* A short English phrase for kind ("no reply", ...); "unknown error" for numbers that
 * are not kinds. Never null; static storage. */
TELVARO_API const char* vtx_error_text(int kind);
/* The stable token of kind ("noReply", "portBusy", "severalDevices", ...): the same
 * token the telvaro tool prints in its JSON; "unknown" for numbers that are not kinds.
 * Never null; static storage. */
TELVARO_API const char* vtx_error_token(int kind);

typedef struct vtx_line vtx_line;

/* Opens a serial line at 38400 baud, 8N1. port: a device path on POSIX
 * ("/dev/ttyUSB0", a pseudo-terminal); "COM5" or "\\.\COM5" on Windows. Nothing is
 * sent. Returns null on failure; *error (when error is not null) receives VTX_OK or
 * the kind (1xx, or VTX_E_INVALID_ARGUMENT for a null or empty port). */
TELVARO_API vtx_line* vtx_line_open(const char* port, int* error);
/* As vtx_line_open; *system_error (when not null) also receives the system's error
 * code behind a 1xx kind (errno, or the Win32 error; 0 when none applies). */
TELVARO_API vtx_line* vtx_line_open_ex(const char* port, int* error, int* system_error);

/* Closes the port. A programming connection still active (vtx_connect_*) is ended
 * with command 11, unless a flash write was left unfinished (pages written with
 * vtx_write_page and the connection not ended by vtx_to_work or vtx_disconnect, or a
 * vtx_program_image that did not finish the flash): that device stays in its loader,
 * as after vtx_detach. When the last exchange's reply was missing or spoiled, the line
 * is first drained until quiet for the recovery wait (100 ms at least), so that a late
 * reply cannot answer the next program on the port. A null line does nothing. Must not
 * overlap another call on the line (see the conventions). */
TELVARO_API void vtx_line_close(vtx_line* line);

/* From any thread while the line is open: the call running on the line stops within
 * one exchange (an exchange in flight is finished first, at most its reply deadline, so
 * that no reply is left on the line) and returns VTX_E_CANCELLED, or the failure of that
 * last exchange (a programming job leaves the device by its policy first). A call that starts after
 * it runs normally. VTX_E_INVALID_ARGUMENT for a null line. */
TELVARO_API int vtx_line_cancel(vtx_line* line);

/* Exchange safety (see the conventions). purge: drop pending input before each request
 * (1, the default) or not (0). recovery_ms: the quiet time wanted after a failed reply,
 * 0 to 2000 (default 100; 0 turns the draining off). */
TELVARO_API int vtx_set_exchange_safety(vtx_line* line, int purge, int32_t recovery_ms);
/* The current settings; any pointer may be null. */
TELVARO_API int vtx_get_settings(vtx_line* line, int* purge, int32_t* recovery_ms,
                                 int32_t* query_timeout_ms);

/* Appends hop to the relay path: later requests go through that device. The hop
 * added last is the first device on the line. */
TELVARO_API int vtx_relay_through(vtx_line* line, uint8_t hop);
/* Empties the relay path: requests go to devices on the line itself. */
TELVARO_API int vtx_relay_clear(vtx_line* line);

/* Reply deadline of vtx_get_info, vtx_get_state and each try of vtx_set_address, in
 * ms (default 500; 0 restores it); VTX_E_INVALID_ARGUMENT outside 0 to 60000. */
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

/* Scanning for devices: each address of a range is asked for its information record,
 * and an answer counts once it came again after the line had been quiet (a reply
 * carries no address, so a late reply of another device looks like an answer); the
 * rules are the telvaro tool's scan. */
enum {
    VTX_SCAN_CONFIRMED = 1,   /* answered, and again: a device is there */
    VTX_SCAN_UNCONFIRMED = 2, /* answered once, not again (a late reply of another device?) */
    VTX_SCAN_SPOILED = 3,     /* its replies came spoiled (cause: the 2xx kind) */
    VTX_SCAN_TWICE = 4        /* a second reply followed the first (two devices at one address?) */
};
/* One address that answered. cause: for VTX_SCAN_SPOILED, the 2xx kind the reply came to
 * (else VTX_OK); echo_like: 1 when that reply looked like the line's echo of the request
 * (a line that hands back what it is sent needs vtx_set_local_echo). */
typedef struct vtx_scan_finding {
    int32_t address;
    int32_t answer; /* VTX_SCAN_* */
    int32_t cause;
    int32_t echo_like;
} vtx_scan_finding;
/* Told of each address that answered, as soon as it is known; a non-zero result stops
 * the scan (VTX_E_STOPPED). */
typedef int (*vtx_scan_fn)(void* context, const vtx_scan_finding* finding);

/* Scans addresses first to last (0 to 253, first <= last) through the relay path.
 * timeout_ms: reply deadline of each query, 1 to 60000, or 0 for the line's query
 * timeout (vtx_set_query_timeout); a silent address costs one deadline (the recovery
 * wait is not spent during a scan: the quiet wait before each confirming query does its
 * work). found (may be null) is told of each address that answered. *next (may be
 * null) receives the first address not scanned: last + 1 when the scan was whole.
 * vtx_line_cancel stops it within one exchange (VTX_E_CANCELLED). */
TELVARO_API int vtx_scan(vtx_line* line, int first, int last, int32_t timeout_ms, vtx_scan_fn found,
                         void* context, int* next);

/* Gives the device at old_address the address new_address (command 4), trying again
 * for up to 10 s. When no acknowledgement came, the new address is asked once (and
 * the old one): VTX_E_MOVED_ACK_LOST when the device answers at the new address only. */
TELVARO_API int vtx_set_address(vtx_line* line, uint8_t old_address, uint8_t new_address);

/* Programming: whole jobs. vtx_program runs one job of the library's programming engine
 * (the one the telvaro tool uses): it brings the device into its loader with the
 * checks that keep the wrong device from being written (the device answers its
 * information query alone, no other device waits in its loader, command 7 is
 * acknowledged, the geometry is read once and fits the images), writes the flash pages
 * and EEPROM bytes with retries, and leaves the device by the leave policy. */

/* How the device is reached (vtx_program's entry). */
enum {
    VTX_ENTRY_DIRECT = 0,  /* command 7 to 255: the one device on a point-to-point line */
    VTX_ENTRY_ADDRESS = 1, /* command 7 to address, through the line's relay path */
    VTX_ENTRY_DTR = 2,     /* a DTR pulse resets the device on a direct line into its loader */
    VTX_ENTRY_RESUME = 3   /* a device already waiting in its loader (left there by a job) */
};
/* Where the device is left when the job ends (vtx_program's leave). */
enum {
    VTX_LEAVE_INTERRUPTED = 0, /* back to work, except with a flash write begun and not
                                  finished: then in its loader, for a resume job */
    VTX_LEAVE_WORK = 1,        /* back to work mode whatever happened */
    VTX_LEAVE_LOADER = 2       /* in its loader whatever happened */
};
/* vtx_program's flags. */
enum {
    VTX_ERASE_REST = 1, /* also write every flash page the image leaves out, as 0xFF */
    VTX_DRY_RUN = 2     /* enter, read and check the geometry, write nothing, leave */
};
/* The step a job reached, and the state it left the device in. */
enum {
    VTX_STEP_ENTRY = 0,
    VTX_STEP_CHECK = 1,
    VTX_STEP_FLASH = 2,
    VTX_STEP_EEPROM = 3,
    VTX_STEP_LEAVE = 4,
    VTX_STEP_DONE = 5
};
/* VTX_LEFT_UNTOUCHED: nothing that moves a device was sent (refused before command 7,
 * or a resume that found several devices waiting): each device is where it was. */
enum { VTX_LEFT_WORK = 0, VTX_LEFT_LOADER = 1, VTX_LEFT_UNKNOWN = 2, VTX_LEFT_UNTOUCHED = 3 };

/* The outcome of a job: every field is a fixed-size integer (no padding), info last. */
typedef struct vtx_program_result {
    int32_t error;          /* the call's result */
    int32_t step;           /* VTX_STEP_*: reached (VTX_STEP_DONE when all was written) */
    int32_t page;           /* the flash page that failed, -1 for none */
    int32_t eeprom_address; /* the EEPROM byte that failed, -1 for none */
    int32_t retries;        /* retries used */
    int32_t left;           /* VTX_LEFT_*: where the device was left */
    uint32_t pages_planned, pages_written;
    uint32_t eeprom_planned, eeprom_written;
    uint32_t page_size, pages, eeprom_size; /* the geometry the loader reported (0: none) */
    uint32_t info_length;                   /* bytes of info the device sent (0: none) */
    uint8_t info[40];                       /* its information record */
} vtx_program_result;

/* Told during a job: done of total. A non-zero result stops the job (VTX_E_STOPPED);
 * the device is then left by the job's policy. */
typedef int (*vtx_progress_fn)(void* context, uint32_t done, uint32_t total);

/* One whole job. entry: VTX_ENTRY_*; address: 0 to 253 for VTX_ENTRY_ADDRESS (ignored
 * otherwise). flash: the image's bytes from address 0 (the last flash page is filled
 * with 0xFF; the interface reads no files: an Intel HEX or S-record file is the
 * caller's to read, and its gapped runs go to vtx_program_runs); eeprom: bytes from
 * EEPROM address eeprom_start (a serial number, say). Either image may be null with
 * size 0. retries: further tries of a failed write, 0 to 1000. leave: VTX_LEAVE_*;
 * flags: VTX_ERASE_REST, VTX_DRY_RUN. progress (may be null) is told bytes written of
 * bytes planned. result (may be null) receives the outcome. Every argument is checked
 * before the line is used. */
TELVARO_API int vtx_program(vtx_line* line, int entry, int address, const uint8_t* flash,
                            size_t flash_size, const uint8_t* eeprom, size_t eeprom_size,
                            uint32_t eeprom_start, int32_t retries, int leave, int flags,
                            vtx_progress_fn progress, void* context, vtx_program_result* result);

/* A gapped image: runs of consecutive bytes, each from its own address, as an Intel HEX
 * or S-record file gives them (the C interface reads no files: it takes bytes only).
 * Runs may come in any order; where they overlap, the later one wins. */
typedef struct vtx_run {
    uint32_t address;    /* of the first byte */
    const uint8_t* data; /* size bytes; may be null for size 0 */
    size_t size;
} vtx_run;

/* vtx_program with gapped images: flash_runs runs of flash (addresses from 0), and
 * eeprom_runs runs of EEPROM. Only the flash pages that a run touches are written (a
 * page partly given is filled with 0xFF), unless VTX_ERASE_REST. Either array may be
 * null with count 0. VTX_E_IMAGE_TOO_LARGE when a run ends past what any device can
 * hold, or past the device's memory (before anything is written). */
TELVARO_API int vtx_program_runs(vtx_line* line, int entry, int address, const vtx_run* flash_runs,
                                 size_t flash_run_count, const vtx_run* eeprom_runs,
                                 size_t eeprom_run_count, int32_t retries, int leave, int flags,
                                 vtx_progress_fn progress, void* context,
                                 vtx_program_result* result);

/* Programming on a connection of the caller's: a connection brings one device into
 * programming mode and reads its memory geometry (an engine job that writes nothing
 * and leaves the device in its loader); the writes then go to it; vtx_to_work or
 * vtx_disconnect ends it, vtx_detach forgets it. record (may be null) receives the
 * device's information record, as far as it came (byte 36, the status, is 254 when
 * the device gave none).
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

/* Writes a whole image on the current connection, as an engine job: flash from page 0
 * (the last page filled with 0xFF), then EEPROM from address 0. Either image may be
 * null with size 0; an image larger than the device's memory is refused
 * (VTX_E_IMAGE_TOO_LARGE) before anything is written. A failed write is tried again up
 * to retries times (at most 1000), each time after the geometry is read again and
 * found unchanged. progress (may be null) is told pages and EEPROM bytes written of
 * those planned; a stop leaves the connection as a failure does. The connection stays
 * open: end it with vtx_to_work or vtx_disconnect; when a flash write was left
 * unfinished, the device stays in its loader and the connection is forgotten (as by
 * vtx_detach). */
TELVARO_API int vtx_program_image(vtx_line* line, const uint8_t* flash, size_t flash_size,
                                  const uint8_t* eeprom, size_t eeprom_size, uint32_t retries,
                                  vtx_progress_fn progress, void* context);

/* Back to work mode (command 11). When the device acknowledged, the connection ends
 * and the relay path is emptied; otherwise the connection stays, to try again or to
 * leave to vtx_disconnect or vtx_line_close. VTX_E_NOT_CONNECTED, nothing sent,
 * without a connection. */
TELVARO_API int vtx_to_work(vtx_line* line);
/* Sends command 11 (its answer not required), ends the connection and empties the
 * relay path: VTX_OK for any valid line. */
TELVARO_API int vtx_disconnect(vtx_line* line);
/* Forgets the connection without a word to the device: it stays in its loader on
 * purpose (finish it later with a VTX_ENTRY_RESUME job); vtx_line_close then sends
 * nothing. VTX_OK for any valid line. */
TELVARO_API int vtx_detach(vtx_line* line);
/* 1 when the device may still be in programming mode (after an interrupted or failed
 * run), else 0; 0 for a null line. */
TELVARO_API int vtx_device_in_loader(const vtx_line* line);

/* Words for people. vtx_hint: what to try after kind came back from a call on line
 * (line may be null): "" when there is nothing to add; looks at the line's last
 * exchange, so ask before the next call (the echo of a request read as a reply, a
 * missing or spoiled echo, a device waiting in its loader, the dialout group...).
 * Static storage; safe as vtx_error_text is.
 * vtx_result_text: a job's outcome as the telvaro tool says it: the step and the page or
 * EEPROM byte, the failure, the retries and what was written, where the device was
 * left (and how to finish it), and the hint. Writes at most size bytes, zero-terminated,
 * into buffer (may be null with size 0); returns the length of the whole text, as
 * snprintf does, or -1 for a null result. */
TELVARO_API const char* vtx_hint(const vtx_line* line, int kind);
TELVARO_API int vtx_result_text(const vtx_program_result* result, char* buffer, size_t size);

/* A trace of the line: monitor is told every byte sent (sent 1) and received (sent 0),
 * on the thread of the call that moves it; it must not call into the line. A null
 * monitor ends the trace. */
typedef void (*vtx_monitor_fn)(void* context, int sent, uint8_t value);
TELVARO_API int vtx_set_monitor(vtx_line* line, vtx_monitor_fn monitor, void* context);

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
