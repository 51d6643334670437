// Fuzz target: an SCP capture of arbitrary bytes, opened and, when its
// structure is sound, read track by track in the three ways the actions
// take it (every revolution, 102,400 cells from the index, the first
// revolution). Besides memory faults it checks that a sound file never
// needs the fatal end and that each way gives the cell counts it promises;
// and that the loop's path for runs of stored values gives what the
// intervals give one by one, on the input's bytes taken as flux.
#include "container/container.h"
#include "flux/flux.h"
#include "fuzz.h"

constexpr int MAX_CELLS = 16 * MFM_TRACK_HALFBITS;
constexpr int MAX_REVOLUTIONS = 32;

static unsigned char cells[MAX_CELLS / 8 + 16];
static unsigned char cells_by_interval[MAX_CELLS / 8 + 16];

static void check_loop_paths(const uint8_t *data, size_t size)
{
    int nflux = (int)(size / 2 < 8192 ? size / 2 : 8192);
    double nominal = 2 + (size ? data[0] % 160 : 0) + (size > 1 ? data[1] / 256.0 : 0);
    int max_cells = size > 2 ? MAX_CELLS - data[2] * 997 : MAX_CELLS;
    mfm_pll_t a, b;
    mfm_pll_start(&a, nominal);
    mfm_pll_start(&b, nominal);
    int na = 0, nb = 0, fit_a = 0, fit_b = 0;
    for (int at = 0; at < nflux && fit_a == 0; at += 501) {
        int n = nflux - at < 501 ? nflux - at : 501;
        fit_a = mfm_pll_flux(&a, data + 2 * at, n, cells, &na, max_cells);
    }
    uint32_t waiting = 0;
    for (int i = 0; i < nflux && fit_b == 0; i++) {
        uint32_t v = (uint32_t)data[2 * i] << 8 | data[2 * i + 1];
        if (v == 0) {
            waiting += 65536;
            continue;
        }
        fit_b = mfm_pll_interval(&b, waiting + v, cells_by_interval, &nb, max_cells);
        waiting = 0;
    }
    if (fit_a != fit_b || na != nb || na > max_cells || a.phase != b.phase ||
        a.per_tick != b.per_tick || memcmp(cells, cells_by_interval, (size_t)(na + 7) / 8) != 0)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fin = memory_file(data, size);
    mfm_input_t in{};
    in.fd = fin;
    in.name = "fuzz.scp";
    in.size = (long long)size;
    in.container = mfm_container_t::scp;
    int status = -1;
    if (ends_fatal([&] { status = mfm_open_scp(&in); }))
        abort();
    if (status == 0) {
        for (int t = 0; t < MFM_SCP_MAX_TRACKS; t++) {
            for (int mode = 0; mode < 3; mode++) {
                in.whole = mode == 0;
                int starts[MAX_REVOLUTIONS], nstarts = -1, n = -1;
                if (ends_fatal([&] {
                        n = mfm_read_track_scp(&in, t, cells, MAX_CELLS, starts,
                                               MAX_REVOLUTIONS, &nstarts, mode == 2);
                    }))
                    abort();
                check_flux_track(n, MAX_CELLS, starts, nstarts, MAX_REVOLUTIONS, mode == 1,
                                 mode == 2);
            }
        }
    }
    fclose(fin);
    check_loop_paths(data, size);
    return 0;
}
