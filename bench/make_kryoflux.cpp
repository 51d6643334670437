// Writes a KryoFlux stream set for the benchmarks: the first NFILES tracks
// of a native track file, each as REVOLUTIONS revolutions of flux between
// indexes, every transition moved at random by up to 5 % of a cell, made by
// the tests' own stream writer. Prints the number of flux transitions,
// which the benchmark divides its time by.
#include "kryoflux_builder.h"

#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: make_kryoflux input.mfm revolutions nfiles folder\n");
        return 2;
    }
    FILE *in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    int revolutions = atoi(argv[2]);
    int nfiles = atoi(argv[3]);
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> jitter(-0.05 * kf::CELL_TICKS, 0.05 * kf::CELL_TICKS);
    long long transitions = 0;
    static unsigned char track[MFM_TRACK_BYTES];
    std::vector<kf::bytes> files;
    for (int t = 0; t < nfiles && t < MFM_NTRACKS; t++) {
        if (fread(track, 1, sizeof track, in) != sizeof track) {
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
        starts.push_back(stream.size());
        kf::stream_file f;
        f.intervals = cont::intervals_of(
            stream, [&](size_t) { return kf::CELL_TICKS; }, [&](int) { return jitter(random); });
        for (size_t c : starts)
            f.index_times.push_back((uint64_t)((double)c * kf::CELL_TICKS));
        transitions += (long long)f.intervals.size();
        files.push_back(f.build());
    }
    fclose(in);
    kf::write_set(argv[4], files);
    printf("%lld\n", transitions);
    return 0;
}
