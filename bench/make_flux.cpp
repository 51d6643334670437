// Writes a flux capture for the benchmarks from a native track file: every
// track as REVOLUTIONS revolutions of flux, each transition moved at random
// by up to 5 % of a cell, as an SCP file or as a KryoFlux stream set of the
// first NFILES tracks, made by the tests' own builders. Prints the number
// of flux transitions, which the benchmark divides its time by.
//   make_flux scp input.mfm revolutions output.scp
//   make_flux kryoflux input.mfm revolutions nfiles folder
#include "kryoflux_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

int main(int argc, char **argv)
{
    bool scp = argc == 5 && strcmp(argv[1], "scp") == 0;
    bool kryoflux = argc == 6 && strcmp(argv[1], "kryoflux") == 0;
    if (!scp && !kryoflux) {
        fprintf(stderr, "usage: make_flux scp input.mfm revolutions output.scp\n"
                        "       make_flux kryoflux input.mfm revolutions nfiles folder\n");
        return 2;
    }
    FILE *in = fopen(argv[2], "rb");
    if (!in) {
        perror(argv[2]);
        return 1;
    }
    int revolutions = atoi(argv[3]);
    int ntracks = scp ? MFM_NTRACKS : atoi(argv[4]);
    // 2 us in ticks: of 25 ns for SCP, of the sample clock for KryoFlux.
    double cell_ticks = scp ? 80 : kf::CELL_TICKS;
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> jitter(-0.05 * cell_ticks, 0.05 * cell_ticks);
    cont::scp_file capture;
    std::vector<kf::bytes> files;
    long long transitions = 0;
    static unsigned char track[MFM_TRACK_BYTES];
    for (int t = 0; t < ntracks && t < MFM_NTRACKS; t++) {
        if (fread(track, 1, sizeof track, in) != sizeof track) {
            fprintf(stderr, "%s: track %d is short\n", argv[2], t);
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
        std::vector<uint64_t> intervals = cont::intervals_of(
            stream, [&](size_t) { return cell_ticks; }, [&](int) { return jitter(random); });
        transitions += (long long)intervals.size();
        if (kryoflux) {
            // An index at the start of every revolution and after the last.
            kf::stream_file f;
            f.intervals = intervals;
            for (size_t c : starts)
                f.index_times.push_back((uint64_t)((double)c * cell_ticks));
            files.push_back(f.build());
            continue;
        }
        // Cut into revolutions at the intervals that end in each one's cells.
        std::vector<cont::scp_revolution> revs((size_t)revolutions);
        size_t k = 0;
        for (size_t r = 0; r < (size_t)revolutions; r++) {
            size_t ones_in = 0;
            for (size_t i = starts[r]; i < starts[r + 1]; i++)
                ones_in += stream[i];
            revs[r].duration = (uint32_t)((double)(starts[r + 1] - starts[r]) * cell_ticks);
            for (size_t j = 0; j < ones_in; j++)
                cont::put_interval(revs[r].flux, intervals[k++]);
        }
        capture.tracks.push_back(revs);
    }
    fclose(in);
    if (kryoflux) {
        kf::write_set(argv[5], files);
    } else {
        cont::bytes out = capture.build();
        FILE *o = fopen(argv[4], "wb");
        if (!o || fwrite(out.data(), 1, out.size(), o) != out.size() || fclose(o) != 0) {
            perror(argv[4]);
            return 1;
        }
    }
    printf("%lld\n", transitions);
    return 0;
}
