// A program of a downstream project that uses only telvaro's generator, so it links
// libtelvaro alone (libcomm comes in through libtelvaro). Prints the scrambling
// parameters the library was built with and the first COUNT bytes of its stream:
//   params SEED START STEP        (decimal)
//   stream B1 B2 ...              (decimal)
#include <vtx/rng.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 8;
    std::printf("params %u %u %u\n", static_cast<unsigned>(SCRAMBLE_SEED),
                static_cast<unsigned>(RNG_COUNTER_START), static_cast<unsigned>(RNG_COUNTER_STEP));
    CRng rng;
    rng.Init(SCRAMBLE_SEED);
    std::printf("stream");
    for (int i = 0; i < count; ++i) std::printf(" %u", static_cast<unsigned>(rng.Next()));
    std::printf("\n");
    return 0;
}
