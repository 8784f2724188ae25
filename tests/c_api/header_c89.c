/* <vtx/telvaro_export.h> and <vtx/telvaro_c.h> compile as strict C89 (no // comments). */
#include <vtx/telvaro_c.h>
#include <vtx/telvaro_export.h>

int header_c89_kind(vtx_line* line);
int header_c89_kind(vtx_line* line) {
    vtx_program_result result;
    result.error = vtx_line_cancel(line);
    return result.error;
}
