// From flux to cells: the phase-locked loop that turns intervals between
// flux transitions into MFM cells, and the nominal cell time of a capture.
//
// Flux as SCP stores it: 16-bit big-endian tick counts from one transition
// to the next; a 0 adds 65,536 to the value after it.
#include "container.h"

#include <cstring>

constexpr int64_t ONE = int64_t(1) << MFM_PLL_FRACTION;
constexpr int64_t PHASE_KEEP = ONE * 2 / 5;          // 60 % of the phase error corrected
constexpr int64_t PERIOD_GAIN = ONE / 20;            // 5 % of the error per cell
constexpr int MAX_IN_SYNC = 4;                       // cells of an interval: 3 0 cells and a 1
constexpr int DRIFT_SHIFT = 3;                       // out of sync: 1/8 of the way back
constexpr int64_t MAX_TICKS = int64_t(1) << 32;      // a longer silence counts as this long

static constexpr int64_t period_gain_per_cell[MAX_IN_SYNC + 1] = {
    0, PERIOD_GAIN, PERIOD_GAIN / 2, PERIOD_GAIN / 3, PERIOD_GAIN / 4};

// The loop and its output while a run of intervals goes through it: the
// cells not yet stored sit in the low nacc bits of acc (fewer than 32).
struct loop_t {
    int64_t period, phase, nominal, low, high;
    int64_t half[5];  // 0.5, 1.5, .. 4.5 cell times: the bounds of 0 to 4 cells
    uint64_t acc;
    int nacc;
    unsigned char *out;  // the byte where acc's first cell goes
    int ncells;
    int max_cells;
};

static void set_bounds(loop_t *l)
{
    l->half[0] = l->period >> 1;
    for (int k = 1; k < 5; k++)
        l->half[k] = l->half[k - 1] + l->period;
}

static void load(loop_t *l, const mfm_pll_t *pll, unsigned char *cells, int ncells, int max_cells)
{
    l->period = pll->period;
    l->phase = pll->phase;
    l->nominal = pll->nominal;
    l->low = pll->low;
    l->high = pll->high;
    l->nacc = ncells & 7;
    l->out = cells + (ncells >> 3);
    l->acc = l->nacc ? (uint64_t)(*l->out >> (8 - l->nacc)) : 0;
    l->ncells = ncells;
    l->max_cells = max_cells;
    set_bounds(l);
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
    pll->period = l->period;
    pll->phase = l->phase;
    *ncells = l->ncells;
}

static void store_word(loop_t *l)
{
    l->nacc -= 32;
    uint32_t word = (uint32_t)(l->acc >> l->nacc);
    l->out[0] = (unsigned char)(word >> 24);
    l->out[1] = (unsigned char)(word >> 16);
    l->out[2] = (unsigned char)(word >> 8);
    l->out[3] = (unsigned char)word;
    l->out += 4;
}

// n 0 cells (any number), written a byte at a time once acc is drained.
static void put_zeros(loop_t *l, int64_t n)
{
    if (n <= 32) {
        l->acc <<= n;
        l->nacc += (int)n;
        if (l->nacc >= 32)
            store_word(l);
        return;
    }
    while (l->nacc >= 8) {
        l->nacc -= 8;
        *l->out++ = (unsigned char)(l->acc >> l->nacc);
    }
    int64_t to_byte = 8 - l->nacc;
    *l->out++ = (unsigned char)(l->acc << to_byte);
    n -= to_byte;
    memset(l->out, 0, (size_t)(n >> 3));
    l->out += n >> 3;
    l->acc = 0;
    l->nacc = (int)(n & 7);
}

// A transition pos after the centre of the last 1 cell, in ticks << 16,
// with the cells it makes; false when they do not fit (the 0 cells that do
// are written).
[[gnu::always_inline]] static inline bool place(loop_t *l, int64_t pos)
{
    if (pos < l->half[4]) {
        // In sync: at most 3 0 cells. No division: the bounds are kept.
        int n = (pos >= l->half[0]) + (pos >= l->half[1]) + (pos >= l->half[2]) +
                (pos >= l->half[3]);
        if (n == 0) {
            // Inside the last 1 cell: no cell of its own, the time goes on.
            l->phase = pos;
            return true;
        }
        if (l->ncells + n > l->max_cells) {
            put_zeros(l, l->max_cells - l->ncells);
            l->ncells = l->max_cells;
            return false;
        }
        int64_t err = pos - n * l->period;
        l->phase = err * PHASE_KEEP >> MFM_PLL_FRACTION;
        int64_t p = l->period + (err * period_gain_per_cell[n] >> MFM_PLL_FRACTION);
        l->period = p < l->low ? l->low : p > l->high ? l->high : p;
        set_bounds(l);
        l->acc = l->acc << n | 1;
        l->nacc += n;
        l->ncells += n;
        if (l->nacc >= 32)
            store_word(l);
        return true;
    }
    int64_t n = (pos + (l->period >> 1)) / l->period;
    if (l->ncells + n > l->max_cells) {
        put_zeros(l, l->max_cells - l->ncells);
        l->ncells = l->max_cells;
        return false;
    }
    int64_t err = pos - n * l->period;
    l->phase = err * PHASE_KEEP >> MFM_PLL_FRACTION;
    l->period += (l->nominal - l->period) >> DRIFT_SHIFT;
    set_bounds(l);
    put_zeros(l, n - 1);
    l->acc = l->acc << 1 | 1;
    l->nacc++;
    l->ncells += (int)n;
    if (l->nacc >= 32)
        store_word(l);
    return true;
}

void mfm_pll_start(mfm_pll_t *pll, double nominal_ticks)
{
    if (!(nominal_ticks >= 1.0 / 256))
        nominal_ticks = 1.0 / 256;
    if (nominal_ticks > 65536.0 * 256)
        nominal_ticks = 65536.0 * 256;
    pll->nominal = (int64_t)(nominal_ticks * (double)ONE);
    pll->period = pll->nominal;
    pll->low = pll->nominal - pll->nominal / 10;
    pll->high = pll->nominal + pll->nominal / 10;
    pll->phase = 0;
    pll->overflow = 0;
}

int mfm_pll_interval(mfm_pll_t *pll, uint32_t ticks, unsigned char *cells, int *ncells,
                     int max_cells)
{
    loop_t l;
    load(&l, pll, cells, *ncells, max_cells);
    bool fit = place(&l, ((int64_t)ticks << MFM_PLL_FRACTION) + l.phase);
    store(&l, pll, ncells);
    return fit ? 0 : -1;
}

int mfm_pll_flux(mfm_pll_t *pll, const unsigned char *flux_be, int nflux, unsigned char *cells,
                 int *ncells, int max_cells)
{
    loop_t l;
    load(&l, pll, cells, *ncells, max_cells);
    int64_t overflow = pll->overflow;
    bool fit = true;
    for (int i = 0; i < nflux && fit; i++) {
        int64_t v = (int64_t)flux_be[2 * i] << 8 | flux_be[2 * i + 1];
        if (v == 0) {
            overflow = overflow < MAX_TICKS ? overflow + 65536 : overflow;
            continue;
        }
        fit = place(&l, ((v + overflow) << MFM_PLL_FRACTION) + l.phase);
        overflow = 0;
    }
    pll->overflow = overflow;
    store(&l, pll, ncells);
    return fit ? 0 : -1;
}

// Half the mean of the shortest intervals: in MFM those of 2 cells are the
// most frequent, so the 5th percentile lies among them, and the mean about
// it is 2 cells. 0 when there are none.
static double cell_from_intervals(const unsigned char *flux_be, int nflux)
{
    constexpr int NBUCKETS = 4096;
    static uint32_t count[NBUCKETS];
    memset(count, 0, sizeof count);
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
    double from_revolution = revolution_ticks / 100000.0;
    double from_intervals = cell_from_intervals(flux_be, nflux);
    bool plausible = revolution_ms >= 100 && revolution_ms <= 400;
    // The revolution's time is the finer measure, unless the flux itself
    // says otherwise (a revolution cut short, a time field that lies).
    if (plausible && (from_intervals == 0 || (from_revolution > from_intervals * 0.85 &&
                                              from_revolution < from_intervals * 1.15)))
        return from_revolution;
    return from_intervals > 0 ? from_intervals : 2000.0 / tick_ns;
}
