// The loop from flux to cells on flux made here from known cells: clean,
// with every transition moved at random, with a slow drift in speed, and as
// a 360 rpm drive reads it; the cells must come back exactly and every
// sector of the IBM PC track read sound from them.
#include <gtest/gtest.h>

#include "container_builder.h"

#include <cmath>
#include <random>

namespace {

using namespace cont;

constexpr double CELL = 80;  // 2 us in ticks of 25 ns
constexpr int TICK_PS = 25000;

static unsigned char out_cells[(1 << 23) / 8];

bytes big_endian(const std::vector<uint16_t> &flux)
{
    bytes b;
    for (uint16_t v : flux) {
        b.push_back((unsigned char)(v >> 8));
        b.push_back((unsigned char)v);
    }
    return b;
}

// The cells up to and with the last 1: all that flux can carry.
cells_t up_to_last_one(cells_t c)
{
    while (!c.empty() && c.back() == 0)
        c.pop_back();
    return c;
}

cells_t run_loop(const std::vector<uint16_t> &flux, double nominal)
{
    mfm_pll_t pll;
    mfm_pll_start(&pll, nominal);
    bytes b = big_endian(flux);
    int n = 0;
    EXPECT_EQ(mfm_pll_flux(&pll, b.data(), (int)flux.size(), out_cells, &n, 1 << 19), 0);
    return native_unpack(out_cells, n);
}

TEST(FluxLoop, CellsComeBackFromEveryKindOfFlux)
{
    struct row {
        const char *name;
        double scale;    // of the cell time: 5/6 for a 360 rpm drive
        double jitter;   // of every transition, up to this part of a cell either way
        double drift;    // slow change of speed across a revolution
        double off;      // of the nominal cell time the loop is given, from the true one
    } rows[] = {
        {"clean", 1, 0, 0, 0},
        {"jitter 10 %", 1, 0.10, 0, 0},
        {"drift 3 %", 1, 0, 0.03, 0},
        {"360 rpm drive", 5.0 / 6, 0, 0, 0},
        {"360 rpm, jitter and drift", 5.0 / 6, 0.10, 0.03, 0},
        // 101,300 cells a revolution, as Amiga drives write them.
        {"Amiga speed, jitter", 1, 0.10, 0, 0.013},
        {"nominal 5 % off, jitter and drift", 1, 0.08, 0.03, -0.05},
    };
    for (int nsectors : {9, 10}) {
        cells_t cells = ibmpc_track_cells(1, nsectors);
        for (const row &r : rows) {
            std::mt19937 rng(1234u + (unsigned)nsectors);
            std::uniform_real_distribution<double> shift(-r.jitter, r.jitter);
            double cell = CELL * r.scale;
            auto width = [&](size_t i) {
                return cell * (1 + r.drift * std::sin(2 * M_PI * (double)i / 100000));
            };
            std::vector<uint64_t> intervals =
                intervals_of(cells, width, [&](int) { return shift(rng) * cell; });
            // The revolution: the time of 100,000 cells.
            double revolution = 0;
            for (size_t i = 0; i < 100000; i++)
                revolution += width(i);
            std::vector<uint16_t> flux = flux_of(intervals);
            double nominal = mfm_nominal_cell_ticks((uint32_t)std::llround(revolution), TICK_PS,
                                                    big_endian(flux).data(), (int)flux.size());
            EXPECT_NEAR(nominal, cell, cell * 0.001) << r.name;
            cells_t got = run_loop(flux, nominal * (1 + r.off));
            EXPECT_TRUE(got == up_to_last_one(cells)) << r.name << ", " << nsectors << " sectors";
            EXPECT_EQ(sound_ibmpc_sectors(out_cells, (int)got.size(), 1), nsectors)
                << r.name << ", " << nsectors << " sectors";
        }
    }
}

TEST(FluxLoop, NominalCellTimeFromTheIntervalsWithoutARevolutionTime)
{
    cells_t cells = ibmpc_track_cells(0, 9);
    for (double cell : {CELL, CELL * 5 / 6, 8.0}) {
        std::vector<uint16_t> flux = clean_flux(cells, cell);
        bytes b = big_endian(flux);
        // No revolution time, or one no double-density drive turns at.
        for (uint32_t revolution : {0u, 1000u, (uint32_t)(cell * 100000 * 3)})
            EXPECT_NEAR(mfm_nominal_cell_ticks(revolution, TICK_PS, b.data(), (int)flux.size()),
                        cell, cell * 0.02)
                << cell << " ticks, revolution " << revolution;
    }
    // No flux at all: 2 us.
    EXPECT_DOUBLE_EQ(mfm_nominal_cell_ticks(0, 50000, nullptr, 0), 40.0);
}

TEST(FluxLoop, SingleIntervals)
{
    struct row {
        const char *name;
        std::vector<uint32_t> ticks;
        const char *cells;
    } rows[] = {
        {"2, 3 and 4 cells", {160, 240, 320}, "01 001 0001"},
        {"a transition inside the last 1 cell adds none", {160, 20, 140}, "01 01"},
        {"late and early by 40 %", {192, 128, 160}, "01 01 01"},
        {"a silence of 10 cells", {800, 160}, "0000000001 01"},
    };
    for (const row &r : rows) {
        mfm_pll_t pll;
        mfm_pll_start(&pll, CELL);
        int n = 0;
        for (uint32_t t : r.ticks)
            ASSERT_EQ(mfm_pll_interval(&pll, t, out_cells, &n, 1 << 19), 0) << r.name;
        cells_t want;
        for (const char *c = r.cells; *c; c++)
            if (*c != ' ')
                want.push_back((unsigned char)(*c - '0'));
        EXPECT_TRUE(native_unpack(out_cells, n) == want) << r.name;
    }
}

TEST(FluxLoop, OverflowValuesAddUpAndATrailingOneWaits)
{
    // 0, 0, 100: 131,172 ticks, 1,639.65 cells: 1,639 0 cells and a 1.
    // Then 160 in a second call after a trailing 0: 65,696 ticks, 821.2 cells.
    mfm_pll_t pll;
    mfm_pll_start(&pll, CELL);
    int n = 0;
    bytes first = {0, 0, 0, 0, 0, 100, 0, 0};
    ASSERT_EQ(mfm_pll_flux(&pll, first.data(), 4, out_cells, &n, 1 << 19), 0);
    EXPECT_EQ(n, 1640);
    bytes second = {0, 160};
    ASSERT_EQ(mfm_pll_flux(&pll, second.data(), 1, out_cells, &n, 1 << 19), 0);
    EXPECT_EQ(n, 1640 + 821);
    cells_t got = native_unpack(out_cells, n);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(got[(size_t)i], i == 1639 || i == n - 1) << "cell " << i;
}

TEST(FluxLoop, RunsOfValuesReadAsTheirIntervalsOneByOne)
{
    // The loop over stored values has a path of its own for the common
    // intervals: it must give what the intervals give one at a time, on
    // values of every kind (in sync, silences, overflows, noise).
    std::mt19937 rng(5);
    std::vector<uint16_t> flux;
    for (int i = 0; i < 20000; i++) {
        int kind = (int)(rng() % 16);
        flux.push_back(kind == 0   ? 0
                       : kind == 1 ? (uint16_t)(rng() % 40 + 1)
                       : kind == 2 ? (uint16_t)(rng() % 65535 + 1)
                                   : (uint16_t)(160 + 80 * (rng() % 3) + rng() % 33 - 16));
    }
    bytes b = big_endian(flux);
    static unsigned char by_interval[(1 << 23) / 8];
    for (int max_cells : {1 << 23, 300001}) {
        mfm_pll_t a, c;
        mfm_pll_start(&a, 80);
        mfm_pll_start(&c, 80);
        int na = 0, nc = 0, fit_a = 0, fit_c = 0;
        // In pieces of odd lengths, so that a call starts mid-byte.
        for (size_t at = 0; at < flux.size() && fit_a == 0; at += 777) {
            int n = (int)std::min<size_t>(777, flux.size() - at);
            fit_a = mfm_pll_flux(&a, b.data() + 2 * at, n, out_cells, &na, max_cells);
        }
        uint32_t waiting = 0;
        for (size_t i = 0; i < flux.size() && fit_c == 0; i++) {
            if (flux[i] == 0) {
                waiting += 65536;
                continue;
            }
            fit_c = mfm_pll_interval(&c, waiting + flux[i], by_interval, &nc, max_cells);
            waiting = 0;
        }
        ASSERT_EQ(fit_a, fit_c) << max_cells;
        EXPECT_EQ(fit_a, max_cells == 300001 ? -1 : 0);
        ASSERT_EQ(na, nc) << max_cells;
        EXPECT_EQ(memcmp(out_cells, by_interval, (size_t)(na + 7) / 8), 0) << max_cells;
        EXPECT_EQ(a.phase, c.phase) << max_cells;
        EXPECT_EQ(a.per_tick, c.per_tick) << max_cells;
    }
}

TEST(FluxLoop, StopsAtTheBufferWithTheCellsThatFit)
{
    mfm_pll_t pll;
    mfm_pll_start(&pll, CELL);
    std::vector<uint16_t> flux(100, 160);  // 200 cells of 01
    bytes b = big_endian(flux);
    int n = 0;
    EXPECT_EQ(mfm_pll_flux(&pll, b.data(), 100, out_cells, &n, 61), -1);
    EXPECT_EQ(n, 61);
    cells_t got = native_unpack(out_cells, n);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(got[(size_t)i], i % 2) << "cell " << i;
}

TEST(FluxLoop, CellTimeStaysWithinTenPercent)
{
    // Intervals of 2.4 nominal cells: the loop's cell time goes to its
    // bound, 10 % over, and stays there; once there, each interval is 2
    // cells of it (a few read as 3 on the way).
    mfm_pll_t pll;
    mfm_pll_start(&pll, CELL);
    std::vector<uint16_t> flux(2000, (uint16_t)(2 * CELL * 1.2));
    bytes b = big_endian(flux);
    int n = 0;
    ASSERT_EQ(mfm_pll_flux(&pll, b.data(), 2000, out_cells, &n, 1 << 19), 0);
    // As cells per tick << 32: a cell of 88 ticks.
    EXPECT_EQ(pll.per_tick, pll.per_tick_low);
    EXPECT_NEAR((double)pll.per_tick_low, 4294967296.0 / (CELL * 1.1), 1.0);
    EXPECT_GE(n, 2000 * 2);
    EXPECT_LE(n, 2000 * 2 + 10);
}

}  // namespace
