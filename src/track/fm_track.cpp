// IBM single-density (FM) tracks: the gaps and their rule, and the track
// writer. The layout of the track is drawn in track/track.h.
#include "track/track.h"

#include "mfm.h"

#include <bit>
#include <climits>
#include <cstddef>
#include <cstring>

// The checksum bit by bit, only for the constants below.
static constexpr uint16_t crc_of_byte(uint16_t sum, unsigned char byte)
{
    sum = (uint16_t)(sum ^ byte << 8);
    for (int k = 0; k < 8; k++)
        sum = (uint16_t)(sum & 0x8000 ? (sum << 1) ^ 0x1021 : sum << 1);
    return sum;
}

// FM has no A1 bytes in front of its marks: the sum starts at the mark.
constexpr uint16_t CRC_AFTER_FE = MFM_FM_CRC_AFTER_FE;
constexpr uint16_t CRC_AFTER_FB = MFM_FM_CRC_AFTER_FB;
static_assert(crc_of_byte(0xFFFF, 0xFE) == CRC_AFTER_FE);
static_assert(crc_of_byte(0xFFFF, 0xFB) == CRC_AFTER_FB);

constexpr int CELLS_PER_BYTE = 16;
constexpr int GAP4A = 40;
constexpr int GAP4A_SHORT = 20;         // where the track is tight
constexpr int GAP1 = 26;
constexpr int GAP2 = 11;

// ---- Gaps ---------------------------------------------------------------------

void mfm_default_gaps_fm(mfm_track_gaps_t *g, int size_code)
{
    g->gap4a = GAP4A;
    g->iam = 1;
    g->gap1 = GAP1;
    g->gap2 = GAP2;
    int n = size_code < 0 ? 0 : size_code > MFM_MAX_SIZE_CODE ? MFM_MAX_SIZE_CODE : size_code;
    g->gap3 = MFM_FM_USUAL_GAP3[n];
    g->gap_byte = MFM_FM_GAP_BYTE;
}

void mfm_rule_gaps_fm(mfm_track_gaps_t *g, const mfm_track_sector_t *sectors, int n,
                      int revolution_cells, int gap3_given, int gap4a_given)
{
    long revolution = revolution_cells;
    long gap3 = gap3_given ? g->gap3 : 0;
    g->gap3 = 0;
    long length = (long)CELLS_PER_BYTE * mfm_measure_track_fm(g, sectors, n);
    if (!gap3_given && n > 0 && length < revolution) {
        gap3 = (revolution - length) / ((long)CELLS_PER_BYTE * n);
        int code = sectors[0].size_code;
        code = code < 0 ? 0 : code > MFM_MAX_SIZE_CODE ? MFM_MAX_SIZE_CODE : code;
        if (gap3 > MFM_FM_USUAL_GAP3[code])
            gap3 = MFM_FM_USUAL_GAP3[code];
    }
    g->gap3 = (int)gap3;
    long pre = revolution / 100 - CELLS_PER_BYTE * gap3;
    if (pre < 0)
        pre = 0;
    if (length + (long)CELLS_PER_BYTE * n * gap3 + pre > revolution && !gap4a_given)
        g->gap4a = GAP4A_SHORT;
}

// ---- Track writer -------------------------------------------------------------
// Every item is whole data bytes, two bytes of cells each, put straight
// into memory; what passes the end of the track is counted, not stored.

struct track_out_t {
    unsigned char *cells;
    int room;        // whole data bytes the track holds
    int at;          // data bytes laid out, cut ones included
    unsigned after;  // the cells of the byte just past the whole ones
};

static inline void put_cells(track_out_t *out, unsigned cells)
{
    if (out->at < out->room) {
        out->cells[2 * out->at] = (unsigned char)(cells >> 8);
        out->cells[2 * out->at + 1] = (unsigned char)cells;
    } else if (out->at == out->room) {
        out->after = cells;
    }
    out->at++;
}

static void put_run(track_out_t *out, int nbytes, int value)
{
    unsigned cells = mfm_fm_cell_table.cells[value & 0xFF];
    for (int i = 0; i < nbytes; i++)
        put_cells(out, cells);
}

static void put_bytes(track_out_t *out, const unsigned char *data, int nbytes)
{
    for (int i = 0; i < nbytes; i++)
        put_cells(out, mfm_fm_cell_table.cells[data[i]]);
}

static void put_sum(track_out_t *out, uint16_t sum)
{
    put_cells(out, mfm_fm_cell_table.cells[sum >> 8]);
    put_cells(out, mfm_fm_cell_table.cells[sum & 0xFF]);
}

// The sync field and a mark.
static void put_mark(track_out_t *out, unsigned mark_cells)
{
    put_run(out, MFM_FM_SYNC_ZEROS, 0x00);
    put_cells(out, mark_cells);
}

// Cells past the last whole byte: the first ones of the byte that lies
// there, the unused bits of the last stored byte cleared.
static void put_tail(unsigned char *cells, int ncells, unsigned byte_cells)
{
    int first = ncells / CELLS_PER_BYTE * CELLS_PER_BYTE;
    for (int h = first; h < ncells; h++) {
        unsigned char bit = (unsigned char)(0x80 >> (h & 7));
        if ((h & 7) == 0)
            cells[h >> 3] = 0;
        if (byte_cells >> (15 - (h - first)) & 1)
            cells[h >> 3] |= bit;
    }
}

int mfm_measure_track_fm(const mfm_track_gaps_t *gaps, const mfm_track_sector_t *sectors,
                         int nsectors)
{
    return mfm_measure_track(gaps, sectors, nsectors, MFM_FM_SYNC_ZEROS);
}

int mfm_write_track_fm(unsigned char *cells, int ncells, const mfm_track_gaps_t *gaps,
                       const mfm_track_sector_t *sectors, int nsectors)
{
    track_out_t out = {cells, ncells / CELLS_PER_BYTE, 0,
                       mfm_fm_cell_table.cells[gaps->gap_byte & 0xFF]};
    put_run(&out, gaps->gap4a, gaps->gap_byte);
    if (gaps->iam) {
        put_mark(&out, MFM_FM_MARK_INDEX);
        put_run(&out, gaps->gap1, gaps->gap_byte);
    }
    for (int i = 0; i < nsectors; i++) {
        const mfm_track_sector_t *s = &sectors[i];
        unsigned char id[4] = {(unsigned char)s->cylinder, (unsigned char)s->head,
                               (unsigned char)s->sector, (unsigned char)s->size_code};
        put_mark(&out, MFM_FM_MARK_ID);
        put_bytes(&out, id, sizeof id);
        put_sum(&out, crc16_ccitt(CRC_AFTER_FE, id, sizeof id));
        put_run(&out, gaps->gap2, gaps->gap_byte);
        if (!s->no_data) {
            int nbytes = mfm_data_bytes_of_code(s->size_code);
            unsigned char mark = s->deleted ? 0xF8 : 0xFB;
            uint16_t sum = crc16_ccitt(crc16_ccitt_byte(0xFFFF, mark), s->data, (size_t)nbytes);
            put_mark(&out, s->deleted ? MFM_FM_MARK_DELETED : MFM_FM_MARK_DATA);
            put_bytes(&out, s->data, nbytes);
            put_sum(&out, s->bad_data_sum ? (uint16_t)~sum : sum);
        }
        put_run(&out, gaps->gap3, gaps->gap_byte);
    }
    int content = out.at;
    if (out.at < out.room)
        put_run(&out, out.room - out.at, gaps->gap_byte);
    put_tail(cells, ncells, out.after);
    return content;
}

// ---- FM at the MFM cell time --------------------------------------------------

void mfm_double_cells_fm(unsigned char *cells, int nfm)
{
    // From the end, so that each FM byte is read before its doubled bytes
    // (at twice its place) are written over it.
    for (int k = (nfm + 7) / 8 - 1; k >= 0; k--) {
        unsigned doubled = mfm_fm_cells(cells[k], 0);
        cells[2 * k] = (unsigned char)(doubled >> 8);
        cells[2 * k + 1] = (unsigned char)doubled;
    }
}

