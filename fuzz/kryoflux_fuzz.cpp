// Fuzz target: a KryoFlux stream file of arbitrary bytes, checked and,
// when its structure is sound, decoded in the three ways the actions take
// a track (every revolution, 102,400 cells from the first index, the first
// revolution). Besides memory faults it checks that a sound file never
// needs the fatal end nor fails its check when decoded, and that each way
// gives the cell counts it promises. One input in sixteen also goes on
// disk as the one file of a set, opened and read through the input seam.
#include "container/container.h"
#include "fuzz.h"

#include <string>
#include <sys/stat.h>

constexpr int MAX_CELLS = 16 * MFM_TRACK_HALFBITS;
constexpr int MAX_REVOLUTIONS = 32;

static unsigned char cells[MAX_CELLS / 8 + 16];

static void decode_every_way(const uint8_t *data, size_t size)
{
    static mfm_input_t in;
    for (int mode = 0; mode < 3; mode++) {
        memset(&in, 0, sizeof in);
        in.whole = mode == 0;
        // A cell time by hand now and then, from the input's last byte.
        in.scp_cell_ns = size && data[size - 1] < 16 ? 250 + data[size - 1] * 1000 : 0;
        int starts[MAX_REVOLUTIONS], nstarts = -1, n = -1;
        if (ends_fatal([&] {
                n = mfm_decode_kryoflux(&in, "fuzz.raw", data, size, cells, MAX_CELLS, starts,
                                        MAX_REVOLUTIONS, &nstarts, mode == 2);
            }))
            abort();
        check_flux_track(n, MAX_CELLS, starts, nstarts, MAX_REVOLUTIONS, mode == 1, mode == 2);
    }
}

// The bytes as track00.0.raw of a set in a folder of this process.
static void read_as_set(const uint8_t *data, size_t size)
{
    static std::string folder;
    if (folder.empty()) {
        char tmpl[] = "/tmp/kadrix-kryoflux-fuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        folder = tmpl;
    }
    std::string file = folder + "/track00.0.raw";
    FILE *f = fopen(file.c_str(), "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0)
        abort();
    static mfm_input_t in;
    static mfm_reader_t reader;
    mfm_forget_containers();
    FILE *fin = nullptr;
    if (ends_fatal([&] { fin = mfm_open_stream_set(&in, folder.c_str()); }))
        abort();
    if (!fin)
        return;
    for (int whole = 0; whole < 2; whole++) {
        in.whole = whole;
        if (ends_fatal([&] {
                mfm_read_seek(&reader, fin, 0);
                mfm_read_seek(&reader, fin, 1);
            }))
            abort();
    }
    if (mfm_count_tracks(fin) != 1)
        abort();
    fclose(fin);
    mfm_forget_containers();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int status = -1;
    if (ends_fatal([&] { status = mfm_check_kryoflux("fuzz.raw", data, size, 1); }))
        abort();
    if (status == 0)
        decode_every_way(data, size);
    if ((size & 15) == 7)
        read_as_set(data, size);
    return 0;
}
