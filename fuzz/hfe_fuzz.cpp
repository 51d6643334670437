// Fuzz target: an HFE file of arbitrary bytes (version 3 when it starts
// "HXCHFEV3", else version 1), opened and, when its structure is sound,
// read track by track. Besides memory faults it checks that a sound file
// never needs the fatal end (every byte read was checked at open) and that
// a track is none or at least the 102,400 cells of a native one.
#include "container/container.h"
#include "fuzz.h"

constexpr int MAX_CELLS = 4 * MFM_TRACK_HALFBITS;

static unsigned char cells[MAX_CELLS / 8 + 16];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fin = memory_file(data, size);
    mfm_input_t in{};
    in.fd = fin;
    in.name = "fuzz.hfe";
    in.size = (long long)size;
    in.container = mfm_detect_container(data, size) == mfm_container_t::hfe3 ? mfm_container_t::hfe3
                                                                          : mfm_container_t::hfe;
    int status = -1;
    if (ends_fatal([&] { status = mfm_open_hfe(&in); }))
        abort();
    if (status == 0) {
        if (in.hfe_cylinders < 1 || in.hfe_cylinders > MFM_HFE_MAX_CYLINDERS ||
            (in.hfe_sides != 1 && in.hfe_sides != 2))
            abort();
        for (int t = 0; t < MFM_NTRACKS; t++) {
            int n = -1;
            // A buffer shorter than a native track cuts every track there.
            int max_cells = t == 1 ? MFM_TRACK_HALFBITS / 2 + 3 : MAX_CELLS;
            if (ends_fatal([&] { n = mfm_read_track_hfe(&in, t, cells, max_cells); }))
                abort();
            if (n < 0 || n > max_cells || (n > 0 && n < MFM_TRACK_HALFBITS && n != max_cells))
                abort();
        }
    }
    fclose(fin);
    return 0;
}
