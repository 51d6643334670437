// Writes the capture that costs kadrix the most time per byte of all the
// ones tried: tracks 0 to 158 hold 255 revolutions each of one-tick flux
// values, which the loop takes one by one but which make almost no cells,
// and track 159 holds 255 revolutions of the last track of a track file,
// so that every pass of extract over the tracks (the layout, the search for
// a first sector, the sectors per track, the extraction) reads every
// revolution of every track before it meets a sector. No two revolutions
// share flux: that is refused. Prints the file's size in bytes.
#include "container_builder.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_hostile_scp input.mfm output.scp\n");
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    static unsigned char track[MFM_TRACK_BYTES];
    if (!in || fseek(in, 159L * MFM_TRACK_BYTES, SEEK_SET) != 0 ||
        fread(track, 1, sizeof track, in) != sizeof track) {
        perror(argv[1]);
        return 1;
    }
    fclose(in);
    constexpr int REVOLUTIONS = 255;
    constexpr int ONE_TICK_VALUES = 600;
    constexpr double CELL_TICKS = 80;  // 2 us in ticks of 25 ns
    cont::scp_revolution few_cells;
    few_cells.flux.assign(ONE_TICK_VALUES, 1);
    few_cells.duration = 8000000;
    cont::scp_revolution real;
    real.flux = cont::clean_flux(cont::native_unpack(track, MFM_TRACK_HALFBITS), CELL_TICKS);
    real.duration = (uint32_t)(MFM_TRACK_HALFBITS * CELL_TICKS);
    cont::scp_file f;
    f.tracks.assign(MFM_NTRACKS, std::vector<cont::scp_revolution>(REVOLUTIONS, few_cells));
    f.tracks[MFM_NTRACKS - 1].assign(REVOLUTIONS, real);
    cont::bytes out = f.build();
    FILE *o = fopen(argv[2], "wb");
    if (!o || fwrite(out.data(), 1, out.size(), o) != out.size() || fclose(o) != 0) {
        perror(argv[2]);
        return 1;
    }
    printf("%zu\n", out.size());
    return 0;
}
