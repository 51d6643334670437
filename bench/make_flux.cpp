// Writes a flux capture for the benchmarks from a native track file: every
// track as REVOLUTIONS revolutions of flux, each transition moved at random
// by up to 5 % of a cell, as an SCP file or as a KryoFlux stream set of the
// first NFILES tracks, made by the tests' own builders. Prints the number
// of flux transitions, which the benchmark divides its time by. An SCP
// capture may have other NOISE, from the tests' noise makers: "intervals"
// scales every interval by up to +-10 % ("intervals8": 8 %), "gauss"
// displaces every transition by a Gaussian of sigma 10 % of a cell around a
// speed that swings by +-2 % once a revolution, "clean" is exact; "jitter"
// is the 5 % above. The input may be an HFE file (version 1) instead: its
// tracks at the cell time of its bit rate (a high-density one at 500
// kbit/s: 1 us cells), both sides of every cylinder.
//   make_flux scp input.mfm revolutions output.scp [noise]
//   make_flux kryoflux input.mfm revolutions nfiles folder
#include "kryoflux_builder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

// The tracks of an HFE file of version 1, side by side, and its cell time
// in ticks of 25 ns; false when the file is no such HFE file.
static bool read_hfe(FILE *in, std::vector<cont::cells_t> *tracks, double *cell_ticks)
{
    cont::bytes file;
    int c;
    while ((c = getc(in)) != EOF)
        file.push_back((unsigned char)c);
    if (file.size() < 1024 || memcmp(file.data(), "HXCPICFE", 8) != 0)
        return false;
    int cylinders = file[9], sides = file[10], rate = file[12] | file[13] << 8;
    size_t list = 512u * (file[18] | file[19] << 8);
    if (rate < 100 || list + 4u * (size_t)cylinders > file.size())
        return false;
    *cell_ticks = 20000.0 / rate;  // 500 kbit/s: 1,000 ns, 40 ticks
    for (int cyl = 0; cyl < cylinders && (int)tracks->size() < MFM_NTRACKS; cyl++) {
        const unsigned char *entry = file.data() + list + 4 * cyl;
        size_t at = 512u * (entry[0] | entry[1] << 8), side_bytes = (entry[2] | entry[3] << 8) / 2u;
        for (int s = 0; s < 2; s++) {
            cont::cells_t cells;
            for (size_t i = 0; s < sides && i < side_bytes; i++) {
                size_t b = at + 512 * (i / 256) + 256 * (size_t)s + i % 256;
                unsigned char v = b < file.size() ? file[b] : 0;
                for (int k = 0; k < 8; k++)
                    cells.push_back((unsigned char)(v >> k & 1));  // first cell in bit 0
            }
            tracks->push_back(cells);
        }
    }
    return true;
}

int main(int argc, char **argv)
{
    bool scp = (argc == 5 || argc == 6) && strcmp(argv[1], "scp") == 0;
    bool kryoflux = argc == 6 && strcmp(argv[1], "kryoflux") == 0;
    const char *noise = scp && argc == 6 ? argv[5] : "jitter";
    bool known = strcmp(noise, "jitter") == 0 || strcmp(noise, "intervals") == 0 ||
                 strcmp(noise, "intervals8") == 0 || strcmp(noise, "gauss") == 0 ||
                 strcmp(noise, "clean") == 0;
    if ((!scp && !kryoflux) || !known) {
        fprintf(stderr, "usage: make_flux scp input.mfm revolutions output.scp "
                        "[jitter|intervals|intervals8|gauss|clean]\n"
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
    std::vector<cont::cells_t> hfe_tracks;
    bool hfe = scp && read_hfe(in, &hfe_tracks, &cell_ticks);
    if (hfe)
        ntracks = (int)hfe_tracks.size();
    else
        rewind(in);
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> jitter(-0.05 * cell_ticks, 0.05 * cell_ticks);
    cont::scp_file capture;
    std::vector<kf::bytes> files;
    long long transitions = 0;
    static unsigned char track[MFM_TRACK_BYTES];
    for (int t = 0; t < ntracks && t < MFM_NTRACKS; t++) {
        if (!hfe && fread(track, 1, sizeof track, in) != sizeof track) {
            fprintf(stderr, "%s: track %d is short\n", argv[2], t);
            return 1;
        }
        cont::cells_t one = hfe ? hfe_tracks[(size_t)t]
                                : cont::native_unpack(track, MFM_TRACK_HALFBITS);
        cont::cells_t stream;
        std::vector<size_t> starts;
        for (int r = 0; r < revolutions; r++) {
            starts.push_back(stream.size());
            stream.insert(stream.end(), one.begin(), one.end());
        }
        starts.push_back(stream.size());
        std::vector<uint64_t> intervals;
        unsigned seed = 12345u + (unsigned)t;
        if (strcmp(noise, "intervals") == 0)
            intervals = cont::jittered_intervals(stream, cell_ticks, 0.10, seed);
        else if (strcmp(noise, "intervals8") == 0)
            intervals = cont::jittered_intervals(stream, cell_ticks, 0.08, seed);
        else if (strcmp(noise, "gauss") == 0)
            intervals = cont::displaced_intervals(stream, cell_ticks, 0.10, 0.02,
                                                  MFM_TRACK_HALFBITS, seed);
        else if (strcmp(noise, "clean") == 0)
            intervals = cont::jittered_intervals(stream, cell_ticks, 0, seed);
        else
            intervals = cont::intervals_of(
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
