// The loop from flux to cells on flux made here from known cells: clean,
// with every transition moved at random, with a slow drift in speed, and as
// a 360 rpm drive reads it; the cells must come back exactly and every
// sector of the IBM PC track read sound from them. Then the noise of worn
// disks and wobbling drives, pass by pass, and the pull-in of a nominal
// cell time far off.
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

cells_t run_loop(const std::vector<uint16_t> &flux, double nominal, int pass = 0,
                 mfm_pll_t *state = nullptr)
{
    mfm_pll_t pll;
    mfm_pll_start(&pll, nominal, pass);
    bytes b = big_endian(flux);
    int n = 0;
    EXPECT_EQ(mfm_pll_flux(&pll, b.data(), (int)flux.size(), out_cells, &n, 1 << 19), 0);
    if (state)
        *state = pll;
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

// The loop's cell time, as a part of the true one less 1, at its lowest
// and highest after every 16 values from the 64th on.
struct swing {
    double low = 1e9, high = -1e9;
};

swing cell_time_swing(const std::vector<uint16_t> &flux, double nominal, int pass, double cell)
{
    mfm_pll_t pll;
    mfm_pll_start(&pll, nominal, pass);
    bytes b = big_endian(flux);
    int n = 0;
    swing w;
    for (size_t at = 0; at < flux.size(); at += 16) {
        int k = (int)std::min<size_t>(16, flux.size() - at);
        EXPECT_EQ(mfm_pll_flux(&pll, b.data() + 2 * at, k, out_cells, &n, 1 << 21), 0);
        if (at < 64)
            continue;
        double off = 4294967296.0 / (double)pll.per_tick / cell - 1;
        w.low = std::min(w.low, off);
        w.high = std::max(w.high, off);
    }
    return w;
}

TEST(FluxLoop, CellTimeDoesNotRing)
{
    // Intervals stretched or shrunk by up to 8 %: a gain that rings swings
    // the cell time by 7 % and more either way; this one stays within 2 %.
    // The gentle setting on a clean 360 rpm capture stays within 0.5 %.
    cells_t cells = ibmpc_track_cells(1, 9);
    struct row {
        const char *name;
        double cell;
        double spread;
        int pass;
        double within;
    } rows[] = {
        {"intervals +-8 %, first pass", CELL, 0.08, 0, 0.02},
        {"intervals +-8 %, 360 rpm, first pass", CELL * 5 / 6, 0.08, 0, 0.02},
        {"intervals +-10 %, second pass", CELL, 0.10, 1, 0.02},
        {"clean 360 rpm, gentle pass", CELL * 5 / 6, 0, 2, 0.005},
        {"clean 360 rpm, first pass", CELL * 5 / 6, 0, 0, 0.005},
    };
    for (const row &r : rows) {
        std::vector<uint16_t> flux = flux_of(jittered_intervals(cells, r.cell, r.spread, 5));
        swing w = cell_time_swing(flux, r.cell, r.pass, r.cell);
        EXPECT_GT(w.low, -r.within) << r.name;
        EXPECT_LT(w.high, r.within) << r.name;
    }
}

TEST(FluxLoop, EachPassReadsTheNoiseItIsMadeFor)
{
    // Stretched intervals: the pass that takes each interval from the
    // transition before it reads every cell. Displaced transitions around a
    // wobbling speed: the gentle pass reads nearly every sector sound, where
    // a fixed clock that rounds each interval reads fewer than half. Nearly:
    // a Gaussian of sigma 10 % of a cell puts one transition in about two
    // million past half a cell, which no clock reads right, so one
    // revolution of nine sectors loses one now and then; extraction reads
    // every revolution of a capture.
    cells_t cells = ibmpc_track_cells(1, 9);
    for (double spread : {0.08, 0.10}) {
        std::vector<uint64_t> iv = jittered_intervals(cells, CELL, spread, 11);
        cells_t got = run_loop(flux_of(iv), CELL, 1);
        EXPECT_TRUE(got == up_to_last_one(cells)) << spread;
    }
    int gentle_sound = 0, rounded_sound = 0;
    for (unsigned seed = 1; seed <= 6; seed++) {
        std::vector<uint64_t> iv = displaced_intervals(cells, CELL, 0.10, 0.02, 100000, seed);
        cells_t gentle = run_loop(flux_of(iv), CELL, 2);
        gentle_sound += sound_ibmpc_sectors(out_cells, (int)gentle.size(), 1);
        bytes rounded = native_pack(rounded_cells(iv, CELL));
        rounded_sound += sound_ibmpc_sectors(rounded.data(), MFM_TRACK_HALFBITS, 1);
    }
    EXPECT_GE(gentle_sound, 6 * 9 - 2);
    EXPECT_LT(rounded_sound, 6 * 9 / 2);
}

TEST(FluxLoop, PullInLocksANominalTimeFarOff)
{
    // A nominal cell time 20 % off either way: after the pull-in's
    // intervals the loop is centred on the true time and reads every cell
    // from a few dozen intervals on. 2 % off is left to the loop itself, and
    // 30 % off is no cell time of these intervals: the nominal one stays.
    cells_t cells = ibmpc_track_cells(1, 9);
    std::vector<uint64_t> iv = displaced_intervals(cells, CELL, 0.05, 0, 100000, 3);
    std::vector<uint16_t> flux = flux_of(iv);
    // The cells after the first 64 intervals.
    size_t skip = 0;
    for (size_t k = 0; k < 64; k++)
        skip += (size_t)std::llround((double)iv[k] / CELL);
    for (double nominal : {CELL * 1.2, CELL * 0.8, CELL / 1.2, CELL / 0.8}) {
        mfm_pll_t pll;
        cells_t got = run_loop(flux, nominal, 0, &pll);
        EXPECT_NEAR(pll.nominal, CELL, CELL * 0.01) << nominal;
        cells_t want = up_to_last_one(cells);
        ASSERT_GE(got.size(), skip) << nominal;
        EXPECT_TRUE(cells_t(got.end() - (long)(want.size() - skip), got.end()) ==
                    cells_t(want.begin() + (long)skip, want.end()))
            << nominal;
        EXPECT_EQ(sound_ibmpc_sectors(out_cells, (int)got.size(), 1), 9) << nominal;
    }
    for (double nominal : {CELL * 1.02, CELL * 0.98, CELL * 1.3, CELL * 0.7}) {
        mfm_pll_t pll;
        run_loop(flux, nominal, 0, &pll);
        EXPECT_DOUBLE_EQ(pll.nominal, nominal);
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
    // values of every kind (in sync, silences, overflows, noise), in every
    // pass's setting.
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
    for (int pass = 0; pass < MFM_PLL_PASSES; pass++) {
        for (int max_cells : {1 << 23, 300001}) {
            mfm_pll_t a, c;
            mfm_pll_start(&a, 80, pass);
            mfm_pll_start(&c, 80, pass);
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
            ASSERT_EQ(fit_a, fit_c) << max_cells << ", pass " << pass;
            EXPECT_EQ(fit_a, max_cells == 300001 ? -1 : 0);
            ASSERT_EQ(na, nc) << max_cells << ", pass " << pass;
            EXPECT_EQ(memcmp(out_cells, by_interval, (size_t)(na + 7) / 8), 0)
                << max_cells << ", pass " << pass;
            EXPECT_EQ(a.phase, c.phase) << max_cells << ", pass " << pass;
            EXPECT_EQ(a.per_tick, c.per_tick) << max_cells << ", pass " << pass;
        }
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
    // The pull-in's intervals at the nominal time, so that it leaves the
    // loop centred there; then intervals of 2.4 nominal cells: the loop's
    // cell time goes to its bound, 10 % over, and stays there; once there,
    // each interval is 2 cells of it. Some read as 3 on the way: a gain of
    // 0.5 % takes ten times as many intervals as 5 % did to get there, and
    // the 10 intervals allowed then are 100 now.
    mfm_pll_t pll;
    mfm_pll_start(&pll, CELL);
    std::vector<uint16_t> flux(MFM_PLL_PULL_IN, (uint16_t)(2 * CELL));
    flux.resize(MFM_PLL_PULL_IN + 4000, (uint16_t)(2 * CELL * 1.2));
    bytes b = big_endian(flux);
    int n = 0;
    ASSERT_EQ(mfm_pll_flux(&pll, b.data(), (int)flux.size(), out_cells, &n, 1 << 19), 0);
    // As cells per tick << 32: a cell of 88 ticks.
    EXPECT_EQ(pll.per_tick, pll.per_tick_low);
    EXPECT_NEAR((double)pll.per_tick_low, 4294967296.0 / (CELL * 1.1), 1.0);
    EXPECT_DOUBLE_EQ(pll.nominal, CELL);
    EXPECT_GE(n, MFM_PLL_PULL_IN * 2 + 4000 * 2);
    EXPECT_LE(n, MFM_PLL_PULL_IN * 2 + 4000 * 2 + 100);
    // The last 2,000 intervals all at the bound: 2 cells each.
    cells_t got = native_unpack(out_cells, n);
    for (int i = n - 4000; i < n; i++)
        ASSERT_EQ(got[(size_t)i], (n - i) % 2 == 1) << "cell " << i << " of " << n;
}

}  // namespace
