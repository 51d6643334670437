// Micro-benchmarks of the hot routines on one track: the cell reader by
// cell, by data bit and by data byte, the IBM PC, FM and Amiga sector loops,
// the dump, the IBM PC and FM track writers, the loop from flux to cells, a
// DMK file turned into cells, the Teledisk reader on a whole disk and the
// ImageDisk reader. The track file is a real file, so the stream's refills
// are part of every figure.
#include "amiga_builder.h"
#include "container/container.h"
#include "container/dmk.h"
#include "container/imd.h"
#include "container/teledisk.h"
#include "dmk_builder.h"
#include "imd_builder.h"
#include "flux/flux.h"
#include "layout/fm.h"
#include "mfm.h"

#include "teledisk_builder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

mfm_disk_t bench_disk;

FILE *null_output()
{
    FILE *f = fopen("/dev/null", "wb");
    if (!f)
        abort();
    return f;
}

void set_ibmpc_gaps()
{
    mfm_index_gap = 42;
    mfm_sector_gap = 80;
    mfm_data_gap = 22;
}

// One IBM PC track of 9 random sectors, as the create action writes it.
std::vector<unsigned char> ibmpc_track()
{
    std::mt19937 rng(7);
    bench_disk.ntracks = 1;
    bench_disk.nsectors_per_track = 9;
    for (int s = 0; s < 9; s++)
        for (int i = 0; i < MFM_SECTOR_SIZE; i++)
            bench_disk.block[0][s][i] = (unsigned char)rng();
    set_ibmpc_gaps();
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    mfm_write_ibmpc(&bench_disk, f, 0);
    fclose(f);
    std::vector<unsigned char> track(buf, buf + len);
    free(buf);
    return track;
}

FILE *ibmpc_file()
{
    static std::vector<unsigned char> track = ibmpc_track();
    return amiga::open_bytes(track);
}

FILE *amiga_file()
{
    return amiga::open_bytes(amiga::pack(amiga::make_track(0, amiga::standard_sectors())));
}

void BM_read_halfbit(benchmark::State &state)
{
    FILE *fin = ibmpc_file();
    mfm_reader_t reader;
    for (auto _ : state) {
        mfm_read_seek(&reader, fin, 0);
        int ones = 0, cell;
        while ((cell = mfm_read_halfbit(&reader)) >= 0)
            ones += cell;
        benchmark::DoNotOptimize(ones);
    }
    state.SetItemsProcessed(state.iterations() * MFM_TRACK_HALFBITS);
    fclose(fin);
}
BENCHMARK(BM_read_halfbit);

void BM_read_bit(benchmark::State &state)
{
    FILE *fin = ibmpc_file();
    mfm_reader_t reader;
    for (auto _ : state) {
        mfm_read_seek(&reader, fin, 0);
        int ones = 0, bit;
        while ((bit = mfm_read_bit(&reader)) >= 0)
            ones += bit;
        benchmark::DoNotOptimize(ones);
    }
    state.SetItemsProcessed(state.iterations() * MFM_TRACK_HALFBITS / 2);
    fclose(fin);
}
BENCHMARK(BM_read_bit);

void BM_read_byte(benchmark::State &state)
{
    FILE *fin = ibmpc_file();
    mfm_reader_t reader;
    for (auto _ : state) {
        mfm_read_seek(&reader, fin, 0);
        int sum = 0;
        for (int i = 0; i < MFM_TRACK_BYTES / 2; i++)
            sum += mfm_read_byte(&reader);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * MFM_TRACK_BYTES / 2);
    fclose(fin);
}
BENCHMARK(BM_read_byte);

// The extraction's loop (no gap counters), and the report's with them; the
// argument is mfm_verbose.
void BM_scan_ibmpc(benchmark::State &state)
{
    FILE *fin = ibmpc_file();
    FILE *saved_err = mfm_err;
    mfm_err = null_output();
    mfm_verbose = (int)state.range(0);
    int with_gaps = (int)state.range(1);
    mfm_reader_t reader;
    unsigned char block[MFM_SECTOR_SIZE];
    int sector_gap, data_gap;
    int nsectors = 0;
    for (auto _ : state) {
        mfm_read_seek(&reader, fin, 0);
        nsectors = 0;
        while (mfm_read_sector_ibmpc(&reader, block, with_gaps ? &sector_gap : nullptr,
                                     with_gaps ? &data_gap : nullptr) >= 0)
            nsectors++;
        benchmark::DoNotOptimize(block);
    }
    if (nsectors != 9)
        state.SkipWithError("the track did not decode to 9 sectors");
    state.SetItemsProcessed(state.iterations() * MFM_TRACK_HALFBITS);
    fclose(mfm_err);
    mfm_err = saved_err;
    mfm_verbose = 0;
    fclose(fin);
}
BENCHMARK(BM_scan_ibmpc)->Args({0, 0})->Args({1, 1})->Args({2, 1});

// One FM track as acorn.dfs lays it out: 10 random sectors of 256 bytes,
// 50,000 cells of 4 us (125 kbit/s, 300 rpm). Items are cells.
constexpr int FM_TRACK_CELLS = 50000;

struct fm_track_t {
    std::vector<unsigned char> data;
    std::vector<mfm_track_sector_t> sectors;
    mfm_track_gaps_t gaps;
};

fm_track_t fm_track()
{
    std::mt19937 rng(9);
    fm_track_t tr;
    tr.data.resize(10 * 256);
    for (unsigned char &b : tr.data)
        b = (unsigned char)rng();
    for (int i = 0; i < 10; i++)
        tr.sectors.push_back({0, 0, (i * 3) % 10, 1, tr.data.data() + 256 * i, 0, 0, 0});
    tr.gaps = {20, 0, 26, 11, 21, 0xFF};
    return tr;
}

// The argument is the number of sectors: 10, or 0 for the mark search
// alone over a track of gap bytes.
void BM_scan_fm(benchmark::State &state)
{
    fm_track_t tr = fm_track();
    int want = (int)state.range(0);
    static mfm_reader_t reader;
    reader.track = 0;
    reader.ncells = FM_TRACK_CELLS;
    reader.nrevolutions = 1;
    mfm_write_track_fm(reader.cells, FM_TRACK_CELLS, &tr.gaps, tr.sectors.data(), want);
    unsigned char block[256];
    mfm_sector_info_t info;
    int nsectors = 0;
    for (auto _ : state) {
        reader.halfbit = 0;
        nsectors = 0;
        while (mfm_read_sector_fm(&reader, block, sizeof block, &info) >= 0)
            nsectors += info.data_ok;
        benchmark::DoNotOptimize(block);
    }
    if (nsectors != want)
        state.SkipWithError("the track did not decode to its sound sectors");
    state.SetItemsProcessed(state.iterations() * FM_TRACK_CELLS);
}
BENCHMARK(BM_scan_fm)->Arg(10)->Arg(0);

void BM_write_fm(benchmark::State &state)
{
    fm_track_t tr = fm_track();
    static unsigned char cells[FM_TRACK_CELLS / 8 + 1];
    for (auto _ : state) {
        mfm_write_track_fm(cells, FM_TRACK_CELLS, &tr.gaps, tr.sectors.data(), 10);
        benchmark::DoNotOptimize(cells);
    }
    state.SetItemsProcessed(state.iterations() * FM_TRACK_CELLS);
}
BENCHMARK(BM_write_fm);

void BM_scan_amiga(benchmark::State &state)
{
    FILE *fin = amiga_file();
    mfm_reader_t reader;
    unsigned char block[MFM_SECTOR_SIZE];
    int nsectors = 0;
    for (auto _ : state) {
        mfm_read_seek(&reader, fin, 0);
        nsectors = 0;
        while (mfm_read_sector_amiga(&reader, block) >= 0)
            nsectors++;
        benchmark::DoNotOptimize(block);
    }
    if (nsectors != 11)
        state.SkipWithError("the track did not decode to 11 sectors");
    state.SetItemsProcessed(state.iterations() * MFM_TRACK_HALFBITS);
    fclose(fin);
}
BENCHMARK(BM_scan_amiga);

// The argument is mfm_verbose: data bits, or cells.
void BM_dump(benchmark::State &state)
{
    FILE *fin = ibmpc_file();
    FILE *saved_err = mfm_err;
    mfm_err = null_output();
    mfm_verbose = (int)state.range(0);
    for (auto _ : state)
        mfm_dump(fin, 1);
    state.SetItemsProcessed(state.iterations() * MFM_TRACK_HALFBITS);
    fclose(mfm_err);
    mfm_err = saved_err;
    mfm_verbose = 0;
    fclose(fin);
}
BENCHMARK(BM_dump)->Arg(0)->Arg(1);

void BM_write_ibmpc(benchmark::State &state)
{
    ibmpc_track();  // fills bench_disk with one track
    FILE *fout = null_output();
    for (auto _ : state)
        mfm_write_ibmpc(&bench_disk, fout, 0);
    state.SetItemsProcessed(state.iterations() * MFM_TRACK_HALFBITS);
    fclose(fout);
}
BENCHMARK(BM_write_ibmpc);

// One IBM PC track as SCP flux of 25 ns ticks, 2 us cells, every
// transition moved at random by up to 10 % of a cell: items are
// transitions.
void BM_pll_flux(benchmark::State &state)
{
    std::vector<unsigned char> track = ibmpc_track();
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> jitter(-8, 8);
    std::vector<unsigned char> flux;
    int last = 0, shift = 0;
    for (int i = 0; i < MFM_TRACK_HALFBITS; i++)
        if (track[(size_t)(i / 8)] >> (7 - i % 8) & 1) {
            int next_shift = jitter(rng);
            int ticks = (i + 1 - last) * 80 + next_shift - shift;
            flux.push_back((unsigned char)(ticks >> 8));
            flux.push_back((unsigned char)ticks);
            last = i + 1;
            shift = next_shift;
        }
    int nflux = (int)(flux.size() / 2);
    static unsigned char cells[MFM_TRACK_BYTES * 2];
    for (auto _ : state) {
        mfm_pll_t pll;
        mfm_pll_start(&pll, 80);
        int ncells = 0;
        mfm_pll_flux(&pll, flux.data(), nflux, cells, &ncells, MFM_TRACK_HALFBITS * 2);
        benchmark::DoNotOptimize(ncells);
    }
    state.SetItemsProcessed(state.iterations() * nflux);
}
BENCHMARK(BM_pll_flux);

// Every track of a 40-cylinder, two-sided DMK file in memory turned into
// cells: MFM tracks of 18 x 256 (argument 0) or doubled FM tracks of
// 16 x 128 (argument 1). ns/byte is per byte of the file.
void BM_read_dmk(benchmark::State &state)
{
    bool fm = state.range(0) != 0;
    dmk::disk d;
    d.cylinders = 40;
    for (int c = 0; c < 40; c++)
        for (int h = 0; h < 2; h++) {
            dmk::track t;
            t.fm = fm;
            for (int k = 0; k < (fm ? 16 : 18); k++) {
                dmk::sector s;
                s.cyl = c;
                s.head = h;
                s.number = k * 11 % (fm ? 16 : 18) + 1;
                s.size_code = fm ? 0 : 1;
                s.gap3 = fm ? -1 : 20;
                t.sectors.push_back(s);
            }
            d.tracks.push_back(t);
        }
    std::vector<unsigned char> file = dmk::file(d);
    auto opened = std::make_unique<mfm_dmk_t>();
    if (mfm_open_dmk(file.data(), file.size(), opened.get(), nullptr, 0) != 0) {
        state.SkipWithError("the DMK file did not open");
        return;
    }
    std::vector<unsigned char> cells(MFM_DMK_MAX_CELLS / 8 + 1);
    long long ncells = 0;
    auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ncells = 0;
        for (int t = 0; t < 80; t++)
            ncells += mfm_read_track_dmk(opened.get(), file.data(), t, cells.data(),
                                         MFM_DMK_MAX_CELLS, nullptr);
        benchmark::DoNotOptimize(cells.data());
    }
    if (ncells != 80LL * (fm ? 50176 : 100352))
        state.SkipWithError("the tracks did not give their cells");
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - began;
    state.counters["ns/byte"] = spent.count() / ((double)state.iterations() * (double)file.size());
    state.SetBytesProcessed(state.iterations() * (long long)file.size());
}
BENCHMARK(BM_read_dmk)->Arg(0)->Arg(1);

// A Teledisk file of 80 cylinders, 2 heads, 15 sectors of 512 bytes (about
// 1 MB of records) in the three encodings, opened and every track read; the
// argument is the compression (0 none, 1 new, 2 old). per_byte is the time
// per byte of the file as stored.
void BM_teledisk(benchmark::State &state)
{
    teledisk::disk d;
    d.compression = (int)state.range(0);
    std::mt19937 rng(5);
    for (int c = 0; c < 80; c++)
        for (int h = 0; h < 2; h++) {
            teledisk::track t;
            t.cyl = c;
            t.head = h;
            for (int r = 1; r <= 15; r++) {
                int kind = (int)(rng() % 5);
                teledisk::sector s = teledisk::make_sector(r, 2, kind, (int)(rng() % 3));
                s.data = teledisk::sector_data(2, kind, (int)(rng() % 1000));
                s.run_unit = kind == 4 ? 3 : 1;
                t.sectors.push_back(s);
            }
            d.tracks.push_back(t);
        }
    std::vector<unsigned char> file = teledisk::file(d);
    std::unique_ptr<mfm_imd_track_t> track(new mfm_imd_track_t);
    char why[256];
    for (auto _ : state) {
        mfm_teledisk_t td;
        if (mfm_open_teledisk(file.data(), file.size(), &td, why, sizeof why) != 0) {
            state.SkipWithError(why);
            break;
        }
        int sectors = 0;
        for (int t = 0; t < MFM_TELEDISK_MAX_TRACKS; t++)
            if (mfm_read_track_teledisk(&td, t, track.get()))
                sectors += track->nsectors;
        benchmark::DoNotOptimize(sectors);
        mfm_close_teledisk(&td);
    }
    state.counters["file_bytes"] = (double)file.size();
    state.counters["per_byte"] = benchmark::Counter(
        (double)file.size(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_teledisk)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
// Every record of an ImageDisk file read, in a real file: 160 tracks of 9
// x 512 bytes as stored (argument 0), of 32 x 128 (1: the most maps and
// data records for the bytes), or of 32 x 128 each compressed to its one
// byte (2: the most records for the bytes of the file). ns/byte is per
// byte of the file, the check at open included.
void BM_read_imd(benchmark::State &state)
{
    int kind = (int)state.range(0);
    std::vector<imd::track> tracks;
    for (int t = 0; t < 160; t++) {
        imd::track tr = imd::at(t >> 1, t & 1);
        int n = kind == 0 ? 9 : 32;
        for (int k = 0; k < n; k++)
            tr.sectors.push_back(imd::make_sector(k * 7 % n + 1, kind == 2 ? imd::NORMAL_SAME
                                                                           : imd::NORMAL,
                                                  kind == 0 ? 2 : 0, t));
        tracks.push_back(tr);
    }
    std::vector<unsigned char> bytes = imd::file(tracks);
    FILE *f = tmpfile();
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fflush(f) != 0) {
        state.SkipWithError("the ImageDisk file could not be written");
        return;
    }
    auto in = std::make_unique<mfm_input_t>();
    in->fd = f;
    in->name = "bench.imd";
    in->size = (long long)bytes.size();
    in->container = mfm_container_t::imd;
    auto record = std::make_unique<mfm_imd_track_t>();
    long long nsectors = 0;
    auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        nsectors = 0;
        if (mfm_open_imd(test_worker(), in.get()) != 0) {
            state.SkipWithError("the ImageDisk file did not open");
            break;
        }
        for (int t = 0; t < 160; t++)
            if (mfm_read_track_imd(test_worker(), in.get(), t, record.get()))
                nsectors += record->nsectors;
        benchmark::DoNotOptimize(record->data);
    }
    if (nsectors != 160LL * (kind == 0 ? 9 : 32))
        state.SkipWithError("the records did not give their sectors");
    std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - began;
    state.counters["ns/byte"] = spent.count() / ((double)state.iterations() * (double)bytes.size());
    state.SetBytesProcessed(state.iterations() * (long long)bytes.size());
    fclose(f);
}
BENCHMARK(BM_read_imd)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
