// A program of a downstream project: it knows the libraries only as installed
// (<vtx/...> headers, libcomm and libtelvaro). It asks the device at ADDRESS on the
// serial device PATH for its information record and its state and prints them in the
// simulator's own option syntax:
//   info HEX
//   chip NAME:ATTR:V1/V2,V1/V2,...   (one line per chip)
// Exit status 0 when both queries succeeded, 1 when one failed (saying why, from the
// libraries' error record), 2 on a usage error.
#include <vtx/platform/app.h>
#include <vtx/telvaro.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PATH ADDRESS\n", argv[0]);
        return 2;
    }
    const int port = 0;  // COM1:, put on PATH
    const int address = std::atoi(argv[2]);
    SetComPortPath(port, argv[1]);

    CWinApp app;
    CDvbComm link(port);
    if (!link.PortOk()) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], vtx::Describe(link.OpenError()));
        return 1;
    }

    RP_GETINFO info{};
    if (!link.GetInfo(address, &info)) {
        std::fprintf(stderr, "GetInfo failed: %s\n", vtx::Describe(link.LastError()));
        return 1;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&info);
    std::printf("info ");
    for (size_t i = 0; i < sizeof info; ++i) std::printf("%02X", bytes[i]);
    std::printf("\n");

    CArray<CChip, CChip> chips;
    if (!link.GetState(address, chips)) {
        std::fprintf(stderr, "GetState failed: %s\n", vtx::Describe(link.LastError()));
        return 1;
    }
    for (int i = 0; i < chips.GetSize(); ++i) {
        const CChip& chip = chips[i];
        std::printf("chip %s:%d:", chip.m_szName, chip.m_nAttr);
        for (int p = 0; p < chip.m_nPorts; ++p)
            std::printf("%s%d/%d", p ? "," : "", chip.m_Ports[p].m_nValue1,
                        chip.m_Ports[p].m_nValue2);
        std::printf("\n");
    }
    return 0;
}
