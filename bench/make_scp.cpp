// Writes a flux capture for the benchmarks: every track of a native track
// file as REVOLUTIONS revolutions of flux, made by the tests' own SCP
// builder and noise makers. NOISE: "jitter" (the default) moves each
// transition at random by up to 5 % of a cell; "intervals" scales every
// interval by up to +-10 % ("intervals8": 8 %); "gauss" displaces every transition by a
// Gaussian of sigma 10 % of a cell around a speed that swings by +-2 % once
// a revolution; "clean" is exact. Prints the number of flux transitions,
// which the benchmark divides its time by.
#include "container_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: make_scp input.mfm revolutions output.scp "
                        "[jitter|intervals|intervals8|gauss|clean]\n");
        return 2;
    }
    const char *noise = argc == 5 ? argv[4] : "jitter";
    if (strcmp(noise, "jitter") != 0 && strcmp(noise, "intervals") != 0 &&
        strcmp(noise, "intervals8") != 0 && strcmp(noise, "gauss") != 0 &&
        strcmp(noise, "clean") != 0) {
        fprintf(stderr, "make_scp: unknown noise '%s'\n", noise);
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    int revolutions = atoi(argv[2]);
    constexpr double CELL_TICKS = 80;  // 2 us in ticks of 25 ns
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> jitter(-0.05 * CELL_TICKS, 0.05 * CELL_TICKS);
    cont::scp_file f;
    long long transitions = 0;
    static unsigned char track[MFM_TRACK_BYTES];
    for (int t = 0; t < MFM_NTRACKS; t++) {
        size_t got = fread(track, 1, sizeof track, in);
        if (got != sizeof track) {
            fprintf(stderr, "%s: track %d is short\n", argv[1], t);
            return 1;
        }
        cont::cells_t one = cont::native_unpack(track, MFM_TRACK_HALFBITS);
        cont::cells_t stream;
        std::vector<size_t> starts;
        for (int r = 0; r < revolutions; r++) {
            starts.push_back(stream.size());
            stream.insert(stream.end(), one.begin(), one.end());
        }
        std::vector<uint64_t> intervals;
        unsigned seed = 12345u + (unsigned)t;
        if (strcmp(noise, "intervals") == 0)
            intervals = cont::jittered_intervals(stream, CELL_TICKS, 0.10, seed);
        else if (strcmp(noise, "intervals8") == 0)
            intervals = cont::jittered_intervals(stream, CELL_TICKS, 0.08, seed);
        else if (strcmp(noise, "gauss") == 0)
            intervals = cont::displaced_intervals(stream, CELL_TICKS, 0.10, 0.02,
                                                  MFM_TRACK_HALFBITS, seed);
        else if (strcmp(noise, "clean") == 0)
            intervals = cont::jittered_intervals(stream, CELL_TICKS, 0, seed);
        else
            intervals = cont::intervals_of(
                stream, [&](size_t) { return CELL_TICKS; }, [&](int) { return jitter(random); });
        transitions += (long long)intervals.size();
        // Cut into revolutions at the intervals that end in each one's cells.
        std::vector<cont::scp_revolution> revs(revolutions);
        size_t k = 0;
        for (int r = 0; r < revolutions; r++) {
            size_t end = r + 1 < revolutions ? starts[r + 1] : stream.size();
            size_t ones_in = 0;
            for (size_t i = starts[r]; i < end; i++)
                ones_in += stream[i];
            revs[r].duration = (uint32_t)((end - starts[r]) * CELL_TICKS);
            for (size_t j = 0; j < ones_in; j++)
                cont::put_interval(revs[r].flux, intervals[k++]);
        }
        f.tracks.push_back(revs);
    }
    fclose(in);
    cont::bytes out = f.build();
    FILE *o = fopen(argv[3], "wb");
    if (!o || fwrite(out.data(), 1, out.size(), o) != out.size() || fclose(o) != 0) {
        perror(argv[3]);
        return 1;
    }
    printf("%lld\n", transitions);
    return 0;
}
