// From flux to cells: the phase-locked loop that turns intervals between
// flux transitions into MFM cells, and the nominal cell time of a capture.
//
// Flux as SCP stores it: 16-bit big-endian tick counts from one transition
// to the next; a 0 adds 65,536 to the value after it.
#include "flux/flux.h"
#include "workers.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

// The loop counts time in cells, << 32: an interval of ticks is ticks x
// the cells per tick. Then the cells of an interval and the transition's
// place in its cell are the integer and the fraction of where it falls,
// and no division is needed.
constexpr int CELL_SHIFT = 32;
constexpr int64_t CELL = int64_t(1) << CELL_SHIFT;
constexpr int64_t HALF_CELL = CELL / 2;
constexpr int64_t FRACTION = CELL - 1;
constexpr int GAIN_SHIFT = 16;    // of the phase's part kept
constexpr int PERIOD_SHIFT = 24;  // of the cell time's gain
constexpr int MAX_IN_SYNC = 4;      // cells of an interval in sync: 3 0 cells and a 1
constexpr int DRIFT_SHIFT = 3;      // out of sync: 1/8 of the way back to the nominal time
constexpr int PERIOD_EVERY = 8;     // intervals in sync whose corrections move the cell time at once
constexpr int64_t MAX_TICKS = int64_t(1) << 32;  // a longer silence counts as this long

// The settings of the passes. A gain of the cell time of 5 % (the loop's
// first one) rings under intervals that stretch at random: the cell time
// swings by 15 % and 3- and 4-cell intervals are misread; 0.5 % does not,
// and the pull-in makes up for its slowness at the start of a track.
struct setting_t {
    double phase_gain;   // part of the way the phase moves toward each transition
    double period_gain;  // part of the error per cell the cell time moves by
    int at_once;
};

static constexpr setting_t settings[MFM_PLL_PASSES] = {
    {0.6, 0.005, 0},
    {1.0, 0.005, 0},
    {0.1, 0.01, 1},
};

// A setting as the loop's integers: the part of the phase kept, << 16,
// and the gain of the cell time per cell, << 24.
static constexpr int64_t phase_kept(const setting_t &set)
{
    return (int64_t)((1 - set.phase_gain) * (1 << GAIN_SHIFT) + 0.5);
}

static constexpr int64_t period_gain(const setting_t &set)
{
    return (int64_t)(set.period_gain * (1 << PERIOD_SHIFT) + 0.5);
}

// The pull-in's bounds: the cell time it finds is taken when the nominal
// one is more than 3 % and at most 25 % off from it, and the intervals fit it:
// the mean square of their distance to 2, 3 or 4 cells at most 0.05 (each
// counted up to 0.25), and less than at the nominal time. Intervals longer
// than 8 nominal cells (silences) are not measured.
constexpr double PULL_NEAR = 0.03;
constexpr double PULL_FAR = 0.25;
constexpr double PULL_FIT = 0.05;
constexpr double PULL_LONGEST = 8;

// The loop and its output while a run of intervals goes through it: the
// cells not yet stored sit in the low nacc bits of acc.
struct loop_t {
    mfm_pll_t state;
    uint64_t acc;
    int nacc;
    unsigned char *out;  // the byte where acc's first cell goes
    int ncells;
    int max_cells;
};

static void load(loop_t *l, const mfm_pll_t *pll, unsigned char *cells, int ncells, int max_cells)
{
    l->state = *pll;
    l->nacc = ncells & 7;
    l->out = cells + (ncells >> 3);
    l->acc = l->nacc ? (uint64_t)(*l->out >> (8 - l->nacc)) : 0;
    l->ncells = ncells;
    l->max_cells = max_cells;
}

// Stores every waiting cell, the last partial byte with 0 cells after them.
static void store(loop_t *l, mfm_pll_t *pll, int *ncells)
{
    while (l->nacc >= 8) {
        l->nacc -= 8;
        *l->out++ = (unsigned char)(l->acc >> l->nacc);
    }
    if (l->nacc)
        *l->out = (unsigned char)(l->acc << (8 - l->nacc));
    *pll = l->state;
    *ncells = l->ncells;
}

// Any number of 0 cells and then, with one, a 1 cell.
static void put_cells(loop_t *l, int64_t zeros, int one)
{
    while (l->nacc >= 8) {
        l->nacc -= 8;
        *l->out++ = (unsigned char)(l->acc >> l->nacc);
    }
    if (zeros > 32) {
        int64_t to_byte = 8 - l->nacc;
        *l->out++ = (unsigned char)(l->acc << to_byte);
        zeros -= to_byte;
        memset(l->out, 0, (size_t)(zeros >> 3));
        l->out += zeros >> 3;
        l->acc = 0;
        l->nacc = (int)(zeros & 7);
    } else {
        l->acc <<= zeros;
        l->nacc += (int)zeros;
    }
    if (one) {
        l->acc = l->acc << 1 | 1;
        l->nacc++;
    }
    while (l->nacc >= 8) {
        l->nacc -= 8;
        *l->out++ = (unsigned char)(l->acc >> l->nacc);
    }
}

// The summed corrections of the last intervals in sync give the next cell
// time (as cells per tick: a longer cell is fewer cells per tick), within
// range. Block-wise it takes over at the end of the next such run of
// intervals, so that no interval waits for its computation; at once it
// takes over from the next interval.
static inline void correct_period(mfm_pll_t *s, bool at_once)
{
    int64_t from = at_once ? s->per_tick : s->per_tick_next;
    int64_t p = from - (from * s->correction >> CELL_SHIFT);
    p = p < s->per_tick_low ? s->per_tick_low : p > s->per_tick_high ? s->per_tick_high : p;
    s->per_tick = at_once ? p : s->per_tick_next;
    s->per_tick_next = p;
    s->correction = 0;
    s->pending = 0;
}

// The loop centred on a cell time of nominal ticks, its range +-10 %.
static void centre(mfm_pll_t *pll, double nominal_ticks)
{
    pll->nominal = nominal_ticks;
    pll->per_tick_nominal = (int64_t)((double)CELL / nominal_ticks);
    pll->per_tick = pll->per_tick_nominal;
    pll->per_tick_next = pll->per_tick_nominal;
    pll->per_tick_low = (int64_t)((double)CELL / (nominal_ticks * 1.1));
    pll->per_tick_high = (int64_t)((double)CELL / (nominal_ticks * 0.9));
    pll->correction = 0;
    pll->pending = 0;
}

// The mean square distance of intervals to 2, 3 or 4 cells of cell ticks,
// each counted up to 0.25 (a half cell off).
static double misfit(const uint32_t *ticks, int n, double cell)
{
    double sum = 0;
    for (int i = 0; i < n; i++) {
        double q = ticks[i] / cell;
        double k = q < 2.5 ? 2 : q < 3.5 ? 3 : 4;
        double d = (q - k) * (q - k);
        sum += d < 0.25 ? d : 0.25;
    }
    return sum / n;
}

// The cell time the measured intervals show, as mfm_nominal_cell_ticks
// finds it: half the mean of the shortest (2 cells, the most frequent in
// MFM), 0 when they fit it no better than the nominal time. The loop is
// centred on it when it is far enough from the nominal time.
static void end_pull_in(mfm_pll_t *s)
{
    int n = s->npulled;
    if (n < MFM_PLL_PULL_IN / 2)
        return;
    uint32_t sorted[MFM_PLL_PULL_IN];
    memcpy(sorted, s->pulled, sizeof sorted[0] * (size_t)n);
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && sorted[j - 1] > sorted[j]; j--) {
            uint32_t x = sorted[j];
            sorted[j] = sorted[j - 1];
            sorted[j - 1] = x;
        }
    // Past a stray short one or two: the 3rd of 48.
    double low = sorted[n / 16], sum = 0;
    int nlow = 0;
    for (int i = 0; i < n; i++)
        if (sorted[i] >= low * 0.75 && sorted[i] <= low * 1.25) {
            sum += sorted[i];
            nlow++;
        }
    double cell = sum / nlow / 2;
    double off = s->nominal / cell - 1;
    if (off < 0)
        off = -off;
    if (off <= PULL_NEAR || off > PULL_FAR)
        return;
    double fit = misfit(s->pulled, n, cell);
    if (fit > PULL_FIT || fit >= misfit(s->pulled, n, s->nominal))
        return;
    centre(s, cell);
}

static void pull_in(mfm_pll_t *s, int64_t ticks)
{
    if (ticks <= s->nominal * PULL_LONGEST)
        s->pulled[s->npulled++] = (uint32_t)ticks;
    if (--s->pull_left == 0)
        end_pull_in(s);
}

// A transition ticks after the last one, with the cells it makes; false
// when they do not fit (the 0 cells that do are written).
static bool place(loop_t *l, int64_t ticks)
{
    mfm_pll_t *s = &l->state;
    __int128 x = (__int128)ticks * s->per_tick + s->phase;
    if (x < HALF_CELL) {
        // Inside the last 1 cell: no cell of its own, the time goes on.
        s->phase = (int64_t)x;
        return true;
    }
    __int128 n = (x + HALF_CELL) >> CELL_SHIFT;
    if (l->ncells + n > l->max_cells) {
        put_cells(l, l->max_cells - l->ncells, 0);
        l->ncells = l->max_cells;
        return false;
    }
    int64_t err = (int64_t)(x - (n << CELL_SHIFT));
    s->phase = err * s->phase_keep >> GAIN_SHIFT;
    if (n <= MAX_IN_SYNC) {
        s->correction += err * s->gain_per_cell[(int)n] >> PERIOD_SHIFT;
        if (++s->pending == s->period_every)
            correct_period(s, s->at_once);
    } else {
        s->correction = 0;
        s->pending = 0;
        s->per_tick += (s->per_tick_nominal - s->per_tick) >> DRIFT_SHIFT;
        s->per_tick_next = s->per_tick;
    }
    put_cells(l, (int64_t)n - 1, 1);
    l->ncells += (int)n;
    if (s->pull_left > 0)
        pull_in(s, ticks);
    return true;
}

void mfm_pll_start(mfm_pll_t *pll, double nominal_ticks, int pass)
{
    // A cell of less than a tick is no cell time; the upper bound keeps the
    // products of the loop in range.
    if (!(nominal_ticks >= 1))
        nominal_ticks = 1;
    if (nominal_ticks > 1 << 24)
        nominal_ticks = 1 << 24;
    centre(pll, nominal_ticks);
    pll->phase = 0;
    pll->overflow = 0;
    pll->pass = pass >= 0 && pass < MFM_PLL_PASSES ? pass : 0;
    const setting_t &set = settings[pll->pass];
    pll->phase_keep = phase_kept(set);
    int64_t gain = period_gain(set);
    pll->gain_per_cell[0] = 0;
    for (int n = 1; n <= MAX_IN_SYNC; n++)
        pll->gain_per_cell[n] = gain / n;
    pll->at_once = set.at_once;
    pll->period_every = set.at_once ? 1 : PERIOD_EVERY;
    pll->pull_left = MFM_PLL_PULL_IN;
    pll->npulled = 0;
}

int mfm_pll_interval(mfm_pll_t *pll, uint32_t ticks, unsigned char *cells, int *ncells,
                     int max_cells)
{
    loop_t l;
    load(&l, pll, cells, *ncells, max_cells);
    bool fit = place(&l, ticks);
    store(&l, pll, ncells);
    return fit ? 0 : -1;
}

// The values through the loop in the setting of PASS, whose figures are
// constants here: the fast path is as quick for each as with one setting.
template <int PASS>
static int run_flux(mfm_pll_t *pll, const unsigned char *flux_be, int nflux, unsigned char *cells,
                    int *ncells, int max_cells)
{
    loop_t l;
    load(&l, pll, cells, *ncells, max_cells);
    mfm_pll_t *s = &l.state;
    bool fit = true;
    // The common case, a value of 1 to 4 cells with room for them, is
    // place()'s in-sync branch again, with the state in locals, so that it
    // stays in registers, and without a branch on the data, whose cell
    // counts are random. Positions are taken half a cell ahead, so that the
    // count is the integer of where the transition falls and the error its
    // fraction, less half a cell. Of the phase left by an error, kept is
    // the part that each interval waits for; the constant rest is added to
    // the next value beforehand. The cells wait at the top of bits, and
    // every interval stores all 8 of its bytes, of which the whole ones are
    // kept; so this runs only while 64 cells are left. Anything else goes
    // through place() itself, and so does every interval of the pull-in.
    constexpr setting_t set = settings[PASS];
    constexpr int64_t keep = phase_kept(set);
    constexpr int64_t AHEAD_KEPT = HALF_CELL - (HALF_CELL * keep >> GAIN_SHIFT);
    constexpr int every = set.at_once ? 1 : PERIOD_EVERY;
    constexpr int64_t gain = period_gain(set);
    static constexpr int64_t gain_per_cell[MAX_IN_SYNC + 1] = {0, gain, gain / 2, gain / 3,
                                                               gain / 4};
    int64_t kept = s->phase + HALF_CELL - AHEAD_KEPT, per_tick = s->per_tick,
            correction = s->correction;
    int pending = s->pending;
    while (l.nacc >= 8) {
        l.nacc -= 8;
        *l.out++ = (unsigned char)(l.acc >> l.nacc);
    }
    int nbits = l.nacc;
    uint64_t bits = nbits ? l.acc << (64 - nbits) : 0;
    unsigned char *out = l.out;
    const ptrdiff_t room = (max_cells >> 3) - 9;  // bytes: 8 stored, and 64 cells left
    ptrdiff_t out_limit = s->pull_left > 0 ? -1 : room;
    const unsigned char *flux = flux_be, *flux_end = flux_be + 2 * (nflux > 0 ? nflux : 0);
    // The locals back into the loop's state, for place() and at the end.
    auto write_back = [&] {
        s->phase = kept + AHEAD_KEPT - HALF_CELL;
        s->per_tick = per_tick;
        s->correction = correction;
        s->pending = pending;
        l.acc = nbits ? bits >> (64 - nbits) : 0;
        l.nacc = nbits;
        l.out = out;
    };
    for (; flux < flux_end && fit; flux += 2) {
        int64_t v = (int64_t)flux[0] << 8 | flux[1];
        int64_t y = (v * per_tick + AHEAD_KEPT) + kept;
        int64_t n = y >> CELL_SHIFT;
        if ((uint64_t)(n - 1) < MAX_IN_SYNC && s->overflow == 0 && out - cells < out_limit)
            [[likely]] {
            int64_t err_ahead = y & FRACTION;  // the error, half a cell ahead
            kept = (uint32_t)y * keep >> GAIN_SHIFT;
            correction += (err_ahead - HALF_CELL) * gain_per_cell[n] >> PERIOD_SHIFT;
            if (++pending == every) {
                s->correction = correction;
                correct_period(s, set.at_once);
                per_tick = s->per_tick;
                correction = 0;
                pending = 0;
            }
            nbits += (int)n;
            bits |= (uint64_t)1 << (64 - nbits);
            uint64_t word = bits;
            if constexpr (std::endian::native == std::endian::little)
                word = __builtin_bswap64(word);
            memcpy(out, &word, sizeof word);
            out += nbits >> 3;
            bits <<= nbits & ~7;
            nbits &= 7;
            continue;
        }
        if (v == 0) {
            s->overflow = s->overflow < MAX_TICKS ? s->overflow + 65536 : s->overflow;
            continue;
        }
        write_back();
        l.ncells = (int)((out - cells) * 8 + nbits);
        fit = place(&l, v + s->overflow);
        s->overflow = 0;
        kept = s->phase + HALF_CELL - AHEAD_KEPT;
        per_tick = s->per_tick;
        correction = s->correction;
        pending = s->pending;
        nbits = l.nacc;  // place() leaves fewer than 8 cells waiting
        bits = nbits ? l.acc << (64 - nbits) : 0;
        out = l.out;
        out_limit = s->pull_left > 0 ? -1 : room;
    }
    write_back();
    if (fit)
        l.ncells = (int)((out - cells) * 8 + nbits);
    store(&l, pll, ncells);
    return fit ? 0 : -1;
}

int mfm_pll_flux(mfm_pll_t *pll, const unsigned char *flux_be, int nflux, unsigned char *cells,
                 int *ncells, int max_cells)
{
    static_assert(MFM_PLL_PASSES == 3, "one run_flux per pass");
    switch (pll->pass) {
    case 1: return run_flux<1>(pll, flux_be, nflux, cells, ncells, max_cells);
    case 2: return run_flux<2>(pll, flux_be, nflux, cells, ncells, max_cells);
    default: return run_flux<0>(pll, flux_be, nflux, cells, ncells, max_cells);
    }
}

// Half the mean of the shortest intervals: in MFM those of 2 cells are the
// most frequent, so the 5th percentile lies among them, and the mean about
// it is 2 cells. 0 when there are none.
static double cell_from_intervals(const unsigned char *flux_be, int nflux)
{
    constexpr int NBUCKETS = 4096;
    uint32_t count[NBUCKETS] = {};  // 16 kB
    int nintervals = 0;
    for (int i = 0; i < nflux; i++) {
        int v = flux_be[2 * i] << 8 | flux_be[2 * i + 1];
        if (v == 0 || (i > 0 && flux_be[2 * i - 2] == 0 && flux_be[2 * i - 1] == 0))
            continue;  // a long silence says nothing about the cell time
        count[v < NBUCKETS ? v : NBUCKETS - 1]++;
        nintervals++;
    }
    if (nintervals == 0)
        return 0;
    int want = nintervals / 20, seen = 0, low_value = 0;
    while (seen + (int)count[low_value] <= want)
        seen += (int)count[low_value++];
    double sum = 0, n = 0;
    for (int v = low_value * 3 / 4; v <= low_value * 5 / 4 && v < NBUCKETS; v++) {
        sum += (double)count[v] * v;
        n += count[v];
    }
    return n > 0 ? sum / n / 2 : low_value / 2.0;
}

double mfm_nominal_cell_ticks(uint32_t revolution_ticks, int tick_ps,
                              const unsigned char *flux_be, int nflux)
{
    double tick_ns = tick_ps / 1000.0;
    double revolution_ms = revolution_ticks * tick_ns / 1e6;
    double from_intervals = cell_from_intervals(flux_be, nflux);
    // The cells a revolution holds: double density (and FM, which reads as
    // doubled cells), high and extra density, each as written at 300 or at
    // 360 rpm (200 ms / 166.7 ms at 250, 500 and 1,000 kbit/s); the one
    // nearest to what the intervals say.
    constexpr double REVOLUTION_CELLS[] = {100000, 83333, 200000, 166666, 400000, 333333};
    double from_revolution = revolution_ticks / REVOLUTION_CELLS[0];
    for (double cells : REVOLUTION_CELLS) {
        double cell = revolution_ticks / cells;
        if (from_intervals > 0 &&
            std::fabs(cell / from_intervals - 1) < std::fabs(from_revolution / from_intervals - 1))
            from_revolution = cell;
    }
    bool plausible = revolution_ms >= 100 && revolution_ms <= 400;
    // The revolution's time is the finer measure, unless the flux itself
    // says otherwise (a revolution cut short, a time field that lies).
    if (plausible && (from_intervals == 0 || (from_revolution > from_intervals * 0.85 &&
                                              from_revolution < from_intervals * 1.15)))
        return from_revolution;
    return from_intervals > 0 ? from_intervals : 2000.0 / tick_ns;
}
