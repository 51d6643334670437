// Fuzz target: an SCP capture of arbitrary bytes, opened and, when its
// structure is sound, read track by track in the three ways the actions
// take it (every revolution, 102,400 cells from the index, the first
// revolution). Besides memory faults it checks that a sound file never
// needs the fatal end and that each way gives the cell counts it promises.
#include "container.h"
#include "fuzz.h"

constexpr int MAX_CELLS = 16 * MFM_TRACK_HALFBITS;
constexpr int MAX_REVOLUTIONS = 32;

static unsigned char cells[MAX_CELLS / 8 + 16];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fin = memory_file(data, size);
    mfm_input_t in{};
    in.fd = fin;
    in.name = "fuzz.scp";
    in.size = (long long)size;
    in.container = MFM_CONTAINER_SCP;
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
                if (n < 0 || n > MAX_CELLS || nstarts < 0 || nstarts > MAX_REVOLUTIONS)
                    abort();
                if (mode == 1 && n != 0 && n != MFM_TRACK_HALFBITS)
                    abort();
                if (mode == 2 && nstarts > 1)
                    abort();
                for (int r = 0; r < nstarts; r++)
                    if (starts[r] < 0 || starts[r] > n || (r > 0 && starts[r] < starts[r - 1]))
                        abort();
            }
        }
    }
    fclose(fin);
    return 0;
}
