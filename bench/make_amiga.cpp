// Writes a full Amiga track file for the benchmarks: 160 tracks of the 11
// standard sectors, made by the tests' own builder, not by kadrix.
#include "amiga_builder.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_amiga output.mfm\n");
        return 2;
    }
    FILE *out = fopen(argv[1], "wb");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    for (int t = 0; t < MFM_NTRACKS; t++) {
        amiga::bytes track = amiga::pack(amiga::make_track(t, amiga::standard_sectors(t)));
        fwrite(track.data(), 1, track.size(), out);
    }
    if (fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
