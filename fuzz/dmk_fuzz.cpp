// Fuzz target: a DMK file of arbitrary bytes, looked at, opened and, when
// its structure is sound, read track by track into cells, whole and cut.
// Besides memory faults it checks that open refuses with one line of
// reason, that a file open takes is one detection takes, that every track
// held gives cells within bounds (as many as its description says, of a
// known recording and rate) and none of a track not held, and that a read
// cut short gives the whole read's first cells. Through the input seam
// too, opened under a .dmk name: a sound file never ends the run, and every
// track it holds gives its cells, one it does not hold a native track's.
#include "container/dmk.h"
#include "fuzz.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

static void check_info(const mfm_dmk_track_t *info, int n)
{
    if (n <= 0 || n > MFM_DMK_MAX_CELLS || info->ncells != n)
        abort();
    if (info->nids < 0 || info->nids > MFM_DMK_MAX_IDS || (info->rpm != 300 && info->rpm != 360))
        abort();
    bool mfm = info->encoding == MFM_DMK_MFM;
    if (!mfm && (info->encoding != MFM_DMK_FM || info->mixed))
        abort();
    if (mfm ? info->rate != 250 && info->rate != 500 : info->rate != 125 && info->rate != 250)
        abort();
}

// The first n cells of two buffers are the same.
static bool same_cells(const unsigned char *a, const unsigned char *b, int n)
{
    if (memcmp(a, b, (size_t)(n / 8)) != 0)
        return false;
    int k = n % 8;
    return k == 0 || ((a[n / 8] ^ b[n / 8]) >> (8 - k)) == 0;
}

static void through_the_seam(const uint8_t *data, size_t size)
{
    static mfm_reader_t reader;
    FILE *fin = memory_file(data, size);
    mfm_input_t in{};
    int status = -1;
    if (ends_fatal([&] { status = mfm_open_container(test_crew(), &in, fin, "fuzz.dmk"); }))
        abort();
    if (status == 0 && in.container == mfm_container_t::dmk) {
        int n = mfm_count_tracks(&in);
        if (n < 0 || n > MFM_NTRACKS)
            abort();
        for (int t = 0; t < n; t++) {
            if (ends_fatal([&] { mfm_read_seek(test_reader(&reader), &in, t); }))
                abort();
            if (reader.ncells <= 0 || reader.ncells > MFM_DMK_MAX_CELLS ||
                (!in.dmk->track_offset[t] && reader.ncells != MFM_TRACK_HALFBITS))
                abort();
        }
    }
    mfm_close_container(&in);
    fclose(fin);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    through_the_seam(data, size);
    bool looks = mfm_looks_like_dmk(data, size, (long long)size);
    auto dmk = std::make_unique<mfm_dmk_t>();
    char why[256] = "";
    if (mfm_open_dmk(data, size, dmk.get(), why, sizeof why) != 0) {
        if (why[0] == '\0' || strchr(why, '\n'))
            abort();
        return 0;
    }
    if (size >= (size_t)MFM_DMK_HEAD && !looks)
        abort();
    std::vector<unsigned char> whole(MFM_DMK_MAX_CELLS / 8 + 1), cut(MFM_DMK_MAX_CELLS / 8 + 1);
    for (int t = 0; t < MFM_DMK_MAX_TRACKS; t++) {
        mfm_dmk_track_t info;
        int n = mfm_read_track_dmk(dmk.get(), data, t, whole.data(), MFM_DMK_MAX_CELLS, &info);
        if (dmk->track_offset[t] == 0) {
            if (n != 0)
                abort();
            continue;
        }
        check_info(&info, n);
        int room = n / 3 + 5;
        int m = mfm_read_track_dmk(dmk.get(), data, t, cut.data(), room, &info);
        if (m != (room < n ? room : n) || info.ncells != n)
            abort();
        if (!same_cells(whole.data(), cut.data(), m))
            abort();
    }
    return 0;
}
