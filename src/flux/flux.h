// kadrix: from flux intervals to cells. A phase-locked loop over the
// intervals of a capture, and the nominal cell time it is centred on.
#pragma once

#include <cstdint>

// ---- From flux to cells ---------------------------------------------------
// The loop keeps a cell window of the current cell time. Each interval
// covers a whole number of cells, the transition in the last of them (a 1)
// and 0 cells before it. It moves its phase part of the way toward each
// transition, and, while in sync (at most 3 0 cells before the 1), its cell
// time a small part of the way, within +-10 % of the nominal time; out of
// sync the cell time drifts 1/8 of the way back toward the nominal one.
// Positions are in cells << 32.
//
// A track is decoded in up to MFM_PLL_PASSES passes over the same flux,
// each with a setting of its own (pass 0 first; the others only for a track
// that pass 0 left with a sector not sound):
//   0  phase 60 %, cell time 0.5 %, the corrections of 8 intervals summed
//      and applied after the next 8 (no interval waits for them)
//   1  phase 100 % (each interval from the transition before it), cell
//      time 0.5 % as in pass 0: rides through intervals that each stretch
//      or shrink at random
//   2  phase 10 %, cell time 1 % applied at once: rides through transitions
//      displaced a little each, around a slowly changing speed
// Over its first MFM_PLL_PULL_IN intervals the loop also measures the cell
// time the intervals show; where the nominal time is more than 3 % and at
// most 25 % off from it and it fits them well, the loop is centred on it
// from there on, so that a nominal time far off still locks.

constexpr int MFM_PLL_PASSES = 3;
constexpr int MFM_PLL_PULL_IN = 48;

struct mfm_pll_t {
    double nominal;            // cell time the loop is centred on, in ticks
    int64_t per_tick_nominal;  // the same as cells per tick << 32
    int64_t per_tick;          // the current cell time, as cells per tick << 32
    int64_t per_tick_next;     // block-wise: the one that takes over after the next block
    int64_t per_tick_low;      // its range: a cell 10 % longer
    int64_t per_tick_high;     // and 10 % shorter
    int64_t phase;       // how far past the centre of its cell the last transition lay
    int64_t overflow;    // ticks of 0 values waiting for the next value
    int64_t correction;  // of the cell time, summed over the last intervals in sync
    int pending;         // those intervals

    // The pass's setting.
    int pass;
    int64_t phase_keep;        // part of a transition's error the phase keeps, << 16
    int64_t gain_per_cell[5];  // of the cell time, per interval of n cells (1 to 4), << 24
    int period_every;          // intervals in sync per correction of the cell time
    int at_once;               // the correction takes over at once, not after the next block

    // The pull-in: intervals still to measure, and those measured.
    int pull_left;
    int npulled;
    uint32_t pulled[MFM_PLL_PULL_IN];
};

// Time 0 is a transition just before the first cell; pass (0 to
// MFM_PLL_PASSES - 1) picks the setting.
void mfm_pll_start(mfm_pll_t *pll, double nominal_ticks, int pass = 0);

// Appends the cells of one interval of ticks (0 cells and the 1 cell of its
// transition; none for a transition inside the last 1 cell) to cells
// (native order) from cell *ncells on, advancing *ncells; at most max_cells
// in all. 0, or -1 when the interval did not fit: the cells up to
// max_cells are written.
int mfm_pll_interval(mfm_pll_t *pll, uint32_t ticks, unsigned char *cells, int *ncells,
                     int max_cells);

// The same for nflux 16-bit big-endian SCP flux values (0: add 65,536 to
// the next; a trailing 0 waits in the loop for the next call's values).
int mfm_pll_flux(mfm_pll_t *pll, const unsigned char *flux_be, int nflux, unsigned char *cells,
                 int *ncells, int max_cells);

// The nominal cell time of a capture, in ticks: a revolution's length over
// the cells of a revolution (100,000 or 83,333 of double density, twice
// that of high density, four times of extra density: those nearest to what
// the intervals say; 100,000 without intervals) when it lies between 100 and 400 ms (300 and 360 rpm
// drives) and within 15 % of what the intervals say; else half the mean of
// the shortest intervals (2 cells) of the given flux values; 2 us where
// there are none.
double mfm_nominal_cell_ticks(uint32_t revolution_ticks, int tick_ps,
                              const unsigned char *flux_be, int nflux);
