/* <vtx/telvaro_c.h> compiles as strict C99 on its own. */
#include <vtx/telvaro_c.h>

int header_c99_kind(vtx_line* line, vtx_progress_fn progress);
int header_c99_kind(vtx_line* line, vtx_progress_fn progress) {
    vtx_chip chip;
    uint32_t count = 0;
    chip.port_count = 0;
    if (!progress) return VTX_E_INVALID_ARGUMENT;
    return vtx_get_state(line, 5, &chip, 1, &count);
}
