// ImageDisk track records laid out as IBM-style tracks at the record's
// mode: the record's own IDs, sizes, order and marks, a data checksum
// written wrong where the record says the data failed it, and the standard
// gaps for the sector size, so that reading the track gives the record's
// statuses back.
//
// MFM gaps, in data bytes: gap4a 80 (40 on a crowded track), the index
// mark, gap1 50, gap2 22, gap3 = min((R - L) / (16 n), G[N]) with R the
// cells of a revolution, L the cells of the track with gap3 0, n its
// sectors, N the size code of its first sector and G = 32, 54, 84, 116,
// 255, 255, 255. FM the same with its own figures (gap4a 40 or 20, gap1
// 26, gap2 11, G = 27, 42, 58, 138, 255, 255, 255), laid out at the FM
// cell time and then doubled, each FM cell as 0 then the cell.
//
//   mode  recording  R (cells of its own)      cells given (doubled for FM)
//   0     FM 250     100,000 (83,333: 26 x)    204,800
//   1, 2  FM 125     50,000                    102,400
//   3     MFM 500    200,000 (166,666: 26 x)   204,800
//   4, 5  MFM 250    100,000                   102,400
// A track of 26 sectors at mode 0 or 3 is an 8" disk, turning at 360 rpm.
#include "container/imd.h"
#include "track/track.h"
#include "mfm.h"

constexpr int CELLS_PER_BYTE = 16;
constexpr int GAP_BYTE = 0x4E;      // the gaps of IBM MFM
constexpr int EIGHT_INCH_SECTORS = 26;

int mfm_imd_track_cells(int mode)
{
    return mode == MFM_IMD_FM_500 || mode == MFM_IMD_MFM_500 ? 2 * MFM_TRACK_HALFBITS
                                                             : MFM_TRACK_HALFBITS;
}

// The cells of a revolution of the recording, at its own cell time.
static int revolution_cells(int mode, int nsectors)
{
    bool fast = mode == MFM_IMD_FM_500 || mode == MFM_IMD_MFM_500;
    int dd = mfm_imd_is_fm(mode) ? 50000 : 100000;  // 125 kbit/s FM, 250 MFM at 300 rpm
    if (!fast)
        return dd;
    return nsectors == EIGHT_INCH_SECTORS ? 2 * dd * 300 / 360 : 2 * dd;
}

int mfm_lay_out_imd_track(const mfm_imd_track_t *track, unsigned char *cells, int ncells)
{
    mfm_track_sector_t sectors[MFM_IMD_MAX_SECTORS];  // the thread's own: a few kB
    int n = track->nsectors;
    for (int i = 0; i < n; i++) {
        const mfm_imd_sector_t *s = &track->sector[i];
        sectors[i] = {s->cylinder, s->head, s->number, s->size_code, track->data + s->offset,
                      s->deleted, s->data_error, !s->has_data};
    }
    int revolution = revolution_cells(track->mode, n);
    if (!mfm_imd_is_fm(track->mode)) {
        mfm_track_gaps_t gaps = {80, 1, 50, 22, 0, GAP_BYTE};
        mfm_rule_gaps(&gaps, sectors, n, revolution, 0);
        if (!cells)
            return CELLS_PER_BYTE * mfm_measure_track_ibmpc(&gaps, sectors, n);
        return CELLS_PER_BYTE * mfm_write_track_ibmpc(cells, ncells, &gaps, sectors, n);
    }
    mfm_track_gaps_t gaps;
    mfm_default_gaps_fm(&gaps, n ? sectors[0].size_code : 0);
    mfm_rule_gaps_fm(&gaps, sectors, n, revolution, 0, 0);
    if (!cells)
        return 2 * CELLS_PER_BYTE * mfm_measure_track_fm(&gaps, sectors, n);
    int content = mfm_write_track_fm(cells, ncells / 2, &gaps, sectors, n);
    mfm_double_cells_fm(cells, ncells / 2);
    return 2 * CELLS_PER_BYTE * content;
}
