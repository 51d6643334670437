// kadrix: from flux intervals to cells. A phase-locked loop over the
// intervals of a capture, and the nominal cell time it is centred on.
#pragma once

#include <cstdint>

// ---- From flux to cells ---------------------------------------------------
// The loop keeps a cell window of the current cell time. Each interval
// covers a whole number of cells, the transition in the last of them (a 1)
// and 0 cells before it. It moves its phase 60 % of the way toward each
// transition, and, while in sync (at most 3 0 cells before the 1), its cell
// time 5 % of the way (the corrections of 8 intervals summed, applied after
// the next 8),
// within +-10 % of the nominal time; out of sync the cell time drifts 1/8
// of the way back toward the nominal one. Positions are in cells << 32.

struct mfm_pll_t {
    double nominal;            // cell time the loop is centred on, in ticks
    int64_t per_tick_nominal;  // the same as cells per tick << 32
    int64_t per_tick;          // the current cell time, as cells per tick << 32
    int64_t per_tick_next;     // the one that takes over after the next 8 intervals in sync
    int64_t per_tick_low;      // its range: a cell 10 % longer
    int64_t per_tick_high;     // and 10 % shorter
    int64_t phase;       // how far past the centre of its cell the last transition lay
    int64_t overflow;    // ticks of 0 values waiting for the next value
    int64_t correction;  // of the cell time, summed over the last intervals in sync
    int pending;         // those intervals
};

// Time 0 is a transition just before the first cell.
void mfm_pll_start(mfm_pll_t *pll, double nominal_ticks);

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
// 100,000 cells when it lies between 100 and 400 ms (300 and 360 rpm
// drives) and within 15 % of what the intervals say; else half the mean of
// the shortest intervals (2 cells) of the given flux values; 2 us where
// there are none.
double mfm_nominal_cell_ticks(uint32_t revolution_ticks, int tick_ps,
                              const unsigned char *flux_be, int nflux);
