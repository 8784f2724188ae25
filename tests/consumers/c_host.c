/* A C host of a downstream project: it knows only <vtx/telvaro_c.h> and libtelvaro.
 *   c_host PORT ADDRESS              prints the device's information record and state
 *                                    in the simulator's option syntax:
 *                                      info HEX
 *                                      chip NAME:ATTR:V1/V2,V1/V2,...
 *   c_host PORT ADDRESS FLASH.bin    programs the flash image into the device at
 *                                    ADDRESS and brings it back to work mode
 * Exit status 0 on success, 1 when a call failed (its error text on stderr), 2 on a
 * usage error. */
#include <stdio.h>
#include <stdlib.h>
#include <vtx/telvaro_c.h>

static int failed(const char* what, int kind) {
    fprintf(stderr, "%s: %s (%d)\n", what, vtx_error_text(kind), kind);
    return 1;
}

static int query(vtx_line* line, uint8_t address) {
    uint8_t record[40] = {0};
    uint32_t length = 0, count = 0, i, p;
    vtx_chip chips[16];
    int kind = vtx_get_info_length(line, address, record, &length);
    if (kind != VTX_OK) return failed("info", kind);
    printf("info ");
    for (i = 0; i < length; ++i) printf("%02X", record[i]);
    printf("\n");
    kind = vtx_get_state(line, address, chips, 16, &count);
    if (kind != VTX_OK) return failed("state", kind);
    for (i = 0; i < count; ++i) {
        printf("chip %s:%d:", chips[i].name, chips[i].attr);
        for (p = 0; p < chips[i].port_count; ++p)
            printf("%s%d/%d", p ? "," : "", chips[i].ports[p][0], chips[i].ports[p][1]);
        printf("\n");
    }
    return 0;
}

static int show_progress(void* context, uint32_t done, uint32_t total) {
    (void)context;
    fprintf(stderr, "\rwritten %u of %u", (unsigned)done, (unsigned)total);
    if (done == total) fprintf(stderr, "\n");
    return 0;
}

static int program(vtx_line* line, uint8_t address, const char* path) {
    uint8_t* image;
    long size;
    uint32_t page_size = 0, pages = 0;
    int kind;
    FILE* file = fopen(path, "rb");
    if (!file) {
        perror(path);
        return 1;
    }
    if (fseek(file, 0, SEEK_END) != 0 || (size = ftell(file)) < 0 || fseek(file, 0, SEEK_SET)) {
        fclose(file);
        perror(path);
        return 1;
    }
    image = (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
    if (!image || fread(image, 1, (size_t)size, file) != (size_t)size) {
        free(image);
        fclose(file);
        fprintf(stderr, "%s: cannot read\n", path);
        return 1;
    }
    fclose(file);

    kind = vtx_connect_address(line, address, NULL);
    if (kind == VTX_OK) kind = vtx_program_info(line, &page_size, &pages, NULL);
    if (kind == VTX_OK)
        kind = vtx_program_image(line, image, (size_t)size, NULL, 0, 3, show_progress, NULL);
    free(image);
    if (kind != VTX_OK) {
        if (vtx_device_in_loader(line)) vtx_disconnect(line);
        return failed("program", kind);
    }
    kind = vtx_to_work(line);
    if (kind != VTX_OK) return failed("to work", kind);
    printf("programmed %ld bytes in pages of %u\n", size, (unsigned)page_size);
    return 0;
}

int main(int argc, char** argv) {
    int error = VTX_OK, status;
    vtx_line* line;
    uint8_t address;
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s PORT ADDRESS [FLASH.bin]\n", argv[0]);
        return 2;
    }
    address = (uint8_t)atoi(argv[2]);
    line = vtx_line_open(argv[1], &error);
    if (!line) return failed(argv[1], error);
    status = argc == 3 ? query(line, address) : program(line, address, argv[3]);
    vtx_line_close(line);
    return status;
}
