// ImageDisk track records laid out as IBM-style MFM tracks: the record's
// own IDs, sizes, order and marks, a data checksum written wrong where the
// record says the data failed it, and the standard gaps for the sector
// size, so that reading the track gives the record's statuses back.
//
// Gaps, in data bytes: gap4a 80 (40 on a crowded track), the index mark,
// gap1 50, gap2 22, gap3 = min((R - L) / (16 n), G[N]) with R the cells of
// a revolution (100,000 at 250 kbit/s and 300 rpm, as at 300 kbit/s and
// 360 rpm), L the cells of the track with gap3 0, n its sectors, N the
// size code of its first sector and G = 32, 54, 84, 116, 255, 255, 255.
#include "container/imd.h"
#include "layout/format.h"
#include "layout/ibmpc_track.h"
#include "mfm.h"

constexpr int REVOLUTION_CELLS = 100000;
constexpr int CELLS_PER_BYTE = 16;
constexpr int GAP_BYTE = 0x4E;  // the gaps of IBM MFM

int mfm_lay_out_imd_track(const mfm_imd_track_t *track, unsigned char *cells, int ncells)
{
    mfm_track_sector_t sectors[MFM_IMD_MAX_SECTORS];  // the thread's own: a few kB
    int n = track->nsectors;
    for (int i = 0; i < n; i++) {
        const mfm_imd_sector_t *s = &track->sector[i];
        sectors[i] = {s->cylinder, s->head, s->number, s->size_code, track->data + s->offset,
                      s->deleted, s->data_error, !s->has_data};
    }
    mfm_track_gaps_t gaps = {80, 1, 50, 22, 0, GAP_BYTE};
    mfm_rule_gaps(&gaps, sectors, n, REVOLUTION_CELLS, 0);
    if (!cells)
        return CELLS_PER_BYTE * mfm_measure_track_ibmpc(&gaps, sectors, n);
    return CELLS_PER_BYTE * mfm_write_track_ibmpc(cells, ncells, &gaps, sectors, n);
}
