// Builders of small HFE and SCP files for the tests, written from the byte
// tables of the two formats and independent of the readers: cells as one
// byte per cell (0 or 1), flux as tick counts. Also the cells of an IBM PC
// track from the program's writer, a sector check over cells in memory,
// and a capture of standard error.
#pragma once

#include "container/container.h"
#include "container/imd.h"
#include "flux/flux.h"
#include "mfm.h"
#include "test_support.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace cont {

using bytes = std::vector<unsigned char>;
using cells_t = std::vector<unsigned char>;  // one cell per element, 0 or 1

inline void put16(bytes &b, size_t at, unsigned v)
{
    b[at] = (unsigned char)v;
    b[at + 1] = (unsigned char)(v >> 8);
}

inline void put32(bytes &b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        b[at + k] = (unsigned char)(v >> (8 * k));
}

// Cells in the HFE order: the first of every 8 in bit 0.
inline bytes hfe_pack(const cells_t &cells)
{
    bytes out((cells.size() + 7) / 8);
    for (size_t i = 0; i < cells.size(); i++)
        out[i / 8] = (unsigned char)(out[i / 8] | (cells[i] & 1) << (i % 8));
    return out;
}

// The cells of native bytes: the first in bit 7.
inline cells_t native_unpack(const unsigned char *b, int ncells)
{
    cells_t out((size_t)ncells);
    for (int i = 0; i < ncells; i++)
        out[(size_t)i] = (unsigned char)(b[i / 8] >> (7 - i % 8) & 1);
    return out;
}

inline bytes native_pack(const cells_t &cells)
{
    bytes out((cells.size() + 7) / 8);
    for (size_t i = 0; i < cells.size(); i++)
        out[i / 8] = (unsigned char)(out[i / 8] | (cells[i] & 1) << (7 - i % 8));
    return out;
}

// An HFE file: side_bytes[c][s] are the stored bytes of each side (of
// equal length within a cylinder); cylinders are laid out from block 2 on
// in the order given by place (a permutation), so that the track list is
// what finds them.
struct hfe_file {
    const char *signature = "HXCPICFE";
    int sides = 2;
    int cylinders_field = -1;  // the header's count, -1: as many as given
    unsigned bit_rate = 250, rpm = 300;
    int encoding = 0, interface_mode = 0;
    unsigned char filler = 0x88;
    std::vector<std::vector<bytes>> side_bytes;
    std::vector<int> place;

    bytes build() const
    {
        int ncyl = (int)side_bytes.size();
        int list_blocks = (4 * ncyl + 511) / 512;
        if (list_blocks == 0)
            list_blocks = 1;
        bytes out((size_t)(512 * (1 + list_blocks)), 0xFF);
        memcpy(out.data(), signature, 8);
        out[8] = 0;
        out[9] = (unsigned char)(cylinders_field >= 0 ? cylinders_field : ncyl);
        out[10] = (unsigned char)sides;
        out[11] = (unsigned char)encoding;
        put16(out, 12, bit_rate);
        put16(out, 14, rpm);
        out[16] = (unsigned char)interface_mode;
        out[17] = 1;
        put16(out, 18, 1);
        std::vector<int> order = place;
        if (order.empty())
            for (int c = 0; c < ncyl; c++)
                order.push_back(c);
        for (int c : order) {
            size_t side_len = side_bytes[(size_t)c][0].size();
            size_t nblocks = (side_len + 255) / 256;
            unsigned block = (unsigned)(out.size() / 512);
            put16(out, (size_t)(512 + 4 * c), block);
            put16(out, (size_t)(512 + 4 * c + 2), (unsigned)(2 * side_len));
            out.resize(out.size() + 512 * nblocks, filler);
            for (int s = 0; s < sides; s++) {
                const bytes &b = side_bytes[(size_t)c][(size_t)s];
                for (size_t i = 0; i < b.size(); i++)
                    out[512 * (block + i / 256) + 256 * (size_t)s + i % 256] = b[i];
            }
        }
        return out;
    }
};

inline unsigned char bit_reversed(unsigned char b)
{
    unsigned char r = 0;
    for (int k = 0; k < 8; k++)
        if (b >> k & 1)
            r = (unsigned char)(r | 0x80 >> k);
    return r;
}

// Flux values of one interval as SCP stores them: 0 for every 65,536.
inline void put_interval(std::vector<uint16_t> &flux, uint64_t ticks)
{
    while (ticks > 65535) {
        flux.push_back(0);
        ticks -= 65536;
    }
    flux.push_back((uint16_t)ticks);
}

struct scp_revolution {
    uint32_t duration;
    std::vector<uint16_t> flux;
};

// An SCP file: tracks[t] holds the revolutions of track t (empty: no
// track); the table has table_entries entries, the track headers follow it
// and each track's flux follows its header.
struct scp_file {
    int flags = 1;  // index cued
    int resolution = 0;
    int width = 0;
    int heads = 0;
    int table_entries = 168;
    bool good_checksum = true;
    std::vector<std::vector<scp_revolution>> tracks;

    bytes build() const
    {
        int revolutions = 0;
        for (const auto &t : tracks)
            if (!t.empty())
                revolutions = (int)t.size();
        bytes out((size_t)(16 + 4 * table_entries), 0);
        memcpy(out.data(), "SCP", 3);
        out[3] = 0x22;
        out[5] = (unsigned char)revolutions;
        out[6] = 0;
        out[7] = (unsigned char)(tracks.empty() ? 0 : tracks.size() - 1);
        out[8] = (unsigned char)flags;
        out[9] = (unsigned char)width;
        out[10] = (unsigned char)heads;
        out[11] = (unsigned char)resolution;
        for (size_t t = 0; t < tracks.size(); t++) {
            if (tracks[t].empty())
                continue;
            size_t at = out.size();
            put32(out, 16 + 4 * t, (uint32_t)at);
            size_t header = 4 + 12 * tracks[t].size();
            out.resize(at + header, 0);
            memcpy(out.data() + at, "TRK", 3);
            out[at + 3] = (unsigned char)t;
            for (size_t r = 0; r < tracks[t].size(); r++) {
                const scp_revolution &rev = tracks[t][r];
                put32(out, at + 4 + 12 * r, rev.duration);
                put32(out, at + 8 + 12 * r, (uint32_t)rev.flux.size());
                put32(out, at + 12 + 12 * r, (uint32_t)(out.size() - at));
                for (uint16_t v : rev.flux) {
                    out.push_back((unsigned char)(v >> 8));
                    out.push_back((unsigned char)v);
                }
            }
        }
        uint32_t sum = 0;
        for (size_t i = 16; i < out.size(); i++)
            sum += out[i];
        put32(out, 12, good_checksum ? sum : sum + 1);
        return out;
    }
};

// Flux of cells: the 1 cell i is a transition at the time of i + 1 cells,
// time 0 being a transition one cell before the first. cell_ticks(i) is the
// length of cell i, shift(k) moves transition k by that many ticks.
template <class Cell, class Shift>
std::vector<uint64_t> intervals_of(const cells_t &cells, Cell cell_ticks, Shift shift)
{
    std::vector<uint64_t> out;
    double t = 0, last = 0;
    int k = 0;
    for (size_t i = 0; i < cells.size(); i++) {
        double w = cell_ticks(i);
        if (cells[i]) {
            double at = t + w + shift(k++);
            out.push_back((uint64_t)std::llround(at - last));
            last = at;
        }
        t += w;
    }
    return out;
}

inline std::vector<uint16_t> flux_of(const std::vector<uint64_t> &intervals)
{
    std::vector<uint16_t> flux;
    for (uint64_t v : intervals)
        put_interval(flux, v);
    return flux;
}

inline std::vector<uint16_t> clean_flux(const cells_t &cells, double ticks_per_cell)
{
    return flux_of(intervals_of(
        cells, [=](size_t) { return ticks_per_cell; }, [](int) { return 0.0; }));
}

// ---- Noisy captures ---------------------------------------------------------
// Flux as worn disks and wobbling drives give it, made from known cells with
// a seeded generator of their own, so that a test can tell what the loop
// should have read.

// Every interval of a clean capture at ticks_per_cell scaled by an
// independent factor, uniform within 1 +- spread (a worn disk, a drive
// whose speed jumps from one transition to the next).
inline std::vector<uint64_t> jittered_intervals(const cells_t &cells, double ticks_per_cell,
                                                double spread, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> factor(1 - spread, 1 + spread);
    std::vector<uint64_t> out;
    int run = 0;
    for (unsigned char c : cells) {
        run++;
        if (c) {
            out.push_back((uint64_t)std::llround(run * ticks_per_cell * factor(rng)));
            run = 0;
        }
    }
    return out;
}

// Every transition displaced by a Gaussian of sigma cells, the cells
// themselves longer and shorter by up to wobble as the speed swings once
// every revolution_cells cells (a motor that does not hold its speed).
inline std::vector<uint64_t> displaced_intervals(const cells_t &cells, double ticks_per_cell,
                                                 double sigma, double wobble,
                                                 double revolution_cells, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> shift(0, sigma * ticks_per_cell);
    return intervals_of(
        cells,
        [&](size_t i) {
            return ticks_per_cell * (1 + wobble * std::sin(2 * M_PI * (double)i / revolution_cells));
        },
        [&](int) { return shift(rng); });
}

// What a fixed clock reads from intervals: each rounded to a whole number
// of cells of ticks_per_cell (at least one), the transition in the last.
inline cells_t rounded_cells(const std::vector<uint64_t> &intervals, double ticks_per_cell)
{
    cells_t out;
    for (uint64_t v : intervals) {
        long long n = std::llround((double)v / ticks_per_cell);
        if (n < 1)
            n = 1;
        out.insert(out.end(), (size_t)n - 1, 0);
        out.push_back(1);
    }
    return out;
}

// The revolutions of a capture whose intervals end in the cells of a
// stream cut at starts (as capture() cuts it): each revolution takes the
// intervals whose transitions fall in its cells, its duration their sum.
inline std::vector<scp_revolution> revolutions_of(const cells_t &stream,
                                                  const std::vector<size_t> &starts,
                                                  const std::vector<uint64_t> &intervals)
{
    std::vector<scp_revolution> revs;
    size_t k = 0;
    for (size_t r = 0; r < starts.size(); r++) {
        size_t end = r + 1 < starts.size() ? starts[r + 1] : stream.size();
        scp_revolution rev;
        uint64_t duration = 0;
        for (size_t i = starts[r]; i < end; i++)
            if (stream[i] && k < intervals.size()) {
                put_interval(rev.flux, intervals[k]);
                duration += intervals[k++];
            }
        rev.duration = (uint32_t)duration;
        revs.push_back(rev);
    }
    return revs;
}

// A capture of a stream of cells at ticks_per_cell, cut into revolutions
// at the cells in starts (starts[0] = 0, each revolution up to the next
// start or the end): each revolution's flux is the intervals that end in
// its cells, its duration the time of its cells.
inline std::vector<scp_revolution> capture(const cells_t &stream, const std::vector<size_t> &starts,
                                           double ticks_per_cell)
{
    std::vector<scp_revolution> revs;
    uint64_t last = 0;
    for (size_t r = 0; r < starts.size(); r++) {
        size_t end = r + 1 < starts.size() ? starts[r + 1] : stream.size();
        scp_revolution rev;
        rev.duration = (uint32_t)std::llround((double)(end - starts[r]) * ticks_per_cell);
        for (size_t i = starts[r]; i < end; i++)
            if (stream[i]) {
                uint64_t at = (uint64_t)std::llround((double)(i + 1) * ticks_per_cell);
                put_interval(rev.flux, at - last);
                last = at;
            }
        revs.push_back(rev);
    }
    return revs;
}

// The cells of an IBM PC track of n sectors, track t, written by the
// program's track writer (its figures are checked against the tests' own
// builder elsewhere); with skip_index_mark as a BK-0010 track.
inline cells_t ibmpc_track_cells(int t, int nsectors, int skip_index_mark = 0)
{
    static mfm_disk_t disk;
    memset(&disk, 0, sizeof disk);
    disk.ntracks = t + 1;
    disk.nsectors_per_track = nsectors;
    for (int s = 0; s < nsectors; s++)
        for (int i = 0; i < MFM_SECTOR_SIZE; i++)
            disk.block[t][s][i] = (unsigned char)(i * 7 + s * 31 + t);
    int saved[3] = {mfm_index_gap, mfm_sector_gap, mfm_data_gap};
    mfm_index_gap = 42;
    mfm_sector_gap = nsectors == 10 ? 46 : 80;  // the front end's defaults
    mfm_data_gap = 22;
    FILE *f = tmpfile();
    mfm_write_ibmpc(&disk, f, skip_index_mark);
    mfm_index_gap = saved[0];
    mfm_sector_gap = saved[1];
    mfm_data_gap = saved[2];
    static unsigned char track[MFM_TRACK_BYTES];
    fseek(f, (long)t * MFM_TRACK_BYTES, SEEK_SET);
    size_t got = fread(track, 1, sizeof track, f);
    fclose(f);
    if (got != sizeof track)
        abort();
    return native_unpack(track, MFM_TRACK_HALFBITS);
}

// The sectors of track t read from native cells (the first 102,400) with
// the program's sector reader: how many were sound, each slot counted once.
inline int sound_ibmpc_sectors(const unsigned char *native_cells, int ncells, int t)
{
    static mfm_reader_t reader;
    test_reader(&reader);
    memset(reader.cells, 0xFF, sizeof reader.cells);
    int nbytes = (ncells < MFM_TRACK_HALFBITS ? ncells : MFM_TRACK_HALFBITS) / 8;
    memcpy(reader.cells, native_cells, (size_t)nbytes);
    reader.input = nullptr;
    reader.track = t;
    reader.halfbit = 0;
    reader.ncells = MFM_TRACK_HALFBITS;
    reader.nrevolutions = 1;
    reader.revolution_start[0] = 0;
    unsigned char data[MFM_SECTOR_SIZE];
    bool seen[256] = {};
    int nsound = 0;
    FILE *saved = mfm_err;
    mfm_err = fopen("/dev/null", "w");
    for (;;) {
        int sound = 0, sector_gap = 0, data_gap = 0;
        int s = mfm_read_sector_ibmpc(&reader, data, &sector_gap, &data_gap, &sound);
        if (s < 0)
            break;
        bool ok = sound;
        for (int i = 0; i < MFM_SECTOR_SIZE && ok; i++)
            ok = data[i] == (unsigned char)(i * 7 + s * 31 + t);
        if (ok && !seen[s & 0xFF]) {
            seen[s & 0xFF] = true;
            nsound++;
        }
    }
    fclose(mfm_err);
    mfm_err = saved;
    return nsound;
}

// Standard error sent to a file while the object lives; text() is what was
// written so far.
struct stderr_capture {
    FILE *file;
    int saved;

    stderr_capture()
    {
        fflush(stderr);
        file = tmpfile();
        saved = dup(2);
        dup2(fileno(file), 2);
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    std::string text()
    {
        fflush(stderr);
        std::string s;
        rewind(file);
        int c;
        while ((c = getc(file)) != EOF)
            s.push_back((char)c);
        return s;
    }
    ~stderr_capture()
    {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        fclose(file);
    }
};

// An opened input over the bytes: its container from the first bytes, then
// the open routine's result in *status.
struct opened {
    FILE *f = nullptr;
    mfm_input_t in{};
    int status = -1;
    std::string messages;

    explicit opened(const bytes &b, const char *name = "in.x")
    {
        f = support::open_bytes(b);
        in.fd = f;
        in.name = name;
        in.size = (long long)b.size();
        in.container = mfm_detect_container(b.data(), b.size());
        stderr_capture err;
        if (in.container == mfm_container_t::scp)
            status = mfm_open_scp(&in);
        else if (in.container == mfm_container_t::imd)
            status = mfm_open_imd(&in);
        else
            status = mfm_open_hfe(&in);
        messages = err.text();
    }
    opened(const opened &) = delete;
    opened &operator=(const opened &) = delete;
    ~opened() { fclose(f); }
};

}  // namespace cont
