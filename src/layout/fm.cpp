// IBM single-density (FM) tracks: the gaps and their rule, the track
// writer, and the sector decoder. The layout of the track is drawn in
// layout/fm.h.
#include "layout/fm.h"

#include "mfm.h"

#include <bit>
#include <climits>
#include <cstddef>
#include <cstring>

// The checksum routines of the IBM PC unit (polynomial 1021 from a start
// value, most significant bit first); FM has the same checksum.
uint16_t crc16_ccitt_byte(uint16_t sum, unsigned char byte);
uint16_t crc16_ccitt(uint16_t sum, const unsigned char *buf, size_t len);

// The checksum bit by bit, only for the constants below.
static constexpr uint16_t crc_of_byte(uint16_t sum, unsigned char byte)
{
    sum = (uint16_t)(sum ^ byte << 8);
    for (int k = 0; k < 8; k++)
        sum = (uint16_t)(sum & 0x8000 ? (sum << 1) ^ 0x1021 : sum << 1);
    return sum;
}

// FM has no A1 bytes in front of its marks: the sum starts at the mark.
constexpr uint16_t CRC_AFTER_FE = 0xEF21;  // from FFFF over FE
constexpr uint16_t CRC_AFTER_FB = 0xBF84;  // from FFFF over FB
static_assert(crc_of_byte(0xFFFF, 0xFE) == CRC_AFTER_FE);
static_assert(crc_of_byte(0xFFFF, 0xFB) == CRC_AFTER_FB);

constexpr int CELLS_PER_BYTE = 16;
constexpr int ID_BYTES = 4 + 2;         // C H R N, crc16
constexpr int ID_FIELD = 1 + ID_BYTES;  // with its mark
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
    int length = gaps->gap4a + (gaps->iam ? MFM_FM_SYNC_ZEROS + 1 + gaps->gap1 : 0);
    for (int i = 0; i < nsectors; i++) {
        length += MFM_FM_SYNC_ZEROS + ID_FIELD + gaps->gap2 + gaps->gap3;
        if (!sectors[i].no_data)
            length += MFM_FM_SYNC_ZEROS + 1 + mfm_data_bytes_of_code(sectors[i].size_code) + 2;
    }
    return length;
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

// ---- Sector decoder -----------------------------------------------------------

// The first ID or data mark that starts at a cell from `from` to `last`
// (and whose 16 cells the track holds), 64 cells at a time: its first
// cell, its cells in *word; -1 when there is none.
//
// Only the marks lack clock cells, so in sound FM every 0 cell is a data
// cell and any two 0 cells lie an even number of cells apart. Every mark
// looked for has 0 cells at 4 and 8 (of 0 to 15) and one at 11 (the data
// marks) or 15 (the ID mark), an odd distance from 4: the filter lets
// through no place of sound bytes, in either cell phase.
static int find_mark(const mfm_reader_t *reader, int from, int last, unsigned *word)
{
    if (last > reader->ncells - CELLS_PER_BYTE)
        last = reader->ncells - CELLS_PER_BYTE;
    // 49 windows of 16 cells in 64: the one starting at cell h + j ends at
    // bit e = 48 - j of the word.
    for (int h = from; h <= last; h += 49) {
        uint64_t w = mfm_cells64(reader, h);
        int span = last - h < 48 ? last - h : 48;
        uint64_t zero = ~w;
        uint64_t candidates = (zero >> 11) & (zero >> 7) & (zero | zero >> 4);
        candidates &= ((2ull << span) - 1) << (48 - span);
        while (candidates) {
            int e = 63 - std::countl_zero(candidates);
            candidates &= ~(1ull << e);
            unsigned window = (unsigned)(w >> e) & 0xFFFF;
            if (window == MFM_FM_MARK_ID ||
                (window & MFM_FM_DATA_MARK_MASK) == MFM_FM_MARK_DELETED) {
                *word = window;
                return h + 48 - e;
            }
        }
    }
    return -1;
}

// The next ID mark from the reader's position, data marks passed over:
// its first cell, the reader behind it; or -1, the reader at the end.
static int next_id_mark(mfm_reader_t *reader)
{
    unsigned word = 0;
    for (;;) {
        int at = find_mark(reader, reader->halfbit, INT_MAX, &word);
        if (at < 0) {
            reader->halfbit = reader->ncells;
            return -1;
        }
        reader->halfbit = at + CELLS_PER_BYTE;
        if (word == MFM_FM_MARK_ID)
            return at;
        if (reader->worker->verbose >= 1)
            fprintf(reader->worker->report, "Track %d/%d: tag %02X\n", reader->track >> 1, reader->track & 1,
                    mfm_data_of_cells(word));
    }
}

// Whether the n bytes behind the reader's position are all on the track.
static bool bytes_fit(const mfm_reader_t *reader, long n)
{
    return reader->halfbit + n * CELLS_PER_BYTE <= reader->ncells;
}

// What the decoder read of one ID field.
struct id_read_t {
    int cell;  // its mark's first cell
    int id[4];
    int sound;
    int cut;
};

// The ID field behind the mark at cell `at`, the reader behind its mark.
static void read_id(mfm_reader_t *reader, int at, id_read_t *r)
{
    int cyl = reader->track >> 1, hd = reader->track & 1;
    r->cell = at;
    r->cut = !bytes_fit(reader, ID_BYTES);
    unsigned char id[4];
    for (int k = 0; k < 4; k++) {
        id[k] = (unsigned char)mfm_read_byte(reader);
        r->id[k] = id[k];
    }
    uint16_t stored = (uint16_t)(mfm_read_byte(reader) << 8);
    stored |= (uint16_t)mfm_read_byte(reader);
    uint16_t sum = crc16_ccitt(CRC_AFTER_FE, id, sizeof id);
    r->sound = !r->cut && sum == stored;
    if (r->cut)
        fprintf(reader->worker->report, "Track %d/%d: ID field cut by the end of the track\n", cyl, hd);
    else if (sum != stored)
        fprintf(reader->worker->report, "Track %d/%d: header sum %04x, expected %04x\n", cyl, hd, sum, stored);
}

static void put_id_info(mfm_sector_info_t *info, const id_read_t *r)
{
    if (!info)
        return;
    info->cell = r->cell;
    for (int k = 0; k < 4; k++)
        info->id[k] = r->id[k];
    info->id_ok = r->sound;
}

// An ID that no data field followed, for a caller that keeps every copy.
static void note_bare_id(mfm_sector_info_t *info, const id_read_t *r)
{
    if (!info)
        return;
    if (info->nbare < MFM_MAX_BARE_IDS) {
        int *bare = info->bare[info->nbare];
        for (int k = 0; k < 4; k++)
            bare[k] = r->id[k];
        bare[4] = r->cell;
        bare[5] = r->sound;
    }
    info->nbare++;
}

// The next ID that a data mark follows within reach, the reader behind
// that mark and *mark its byte; IDs without one go to the bare ones.
// false at the end of the track.
static bool find_sector(mfm_reader_t *reader, mfm_sector_info_t *info, id_read_t *r, int *mark)
{
    int at = next_id_mark(reader);
    while (at >= 0) {
        read_id(reader, at, r);
        if (r->cut) {
            note_bare_id(info, r);
            return false;
        }
        int id_end = reader->halfbit;
        unsigned word = 0;
        int next = find_mark(reader, id_end, id_end + MFM_FM_DATA_MARK_REACH * CELLS_PER_BYTE,
                             &word);
        if (next >= 0 && word != MFM_FM_MARK_ID) {
            reader->halfbit = next + CELLS_PER_BYTE;
            *mark = mfm_data_of_cells(word);
            return true;
        }
        note_bare_id(info, r);
        if (next >= 0) {
            reader->halfbit = next + CELLS_PER_BYTE;
            at = next;
            continue;
        }
        // Nothing within reach: an ID can only start past it.
        long resume = (long)id_end + MFM_FM_DATA_MARK_REACH * CELLS_PER_BYTE + 1;
        reader->halfbit = resume < reader->ncells ? (int)resume : reader->ncells;
        at = next_id_mark(reader);
    }
    return false;
}

// The data field behind its mark: max_data bytes into data, the rest only
// summed. Returns the checksum over the mark and all the bytes; *stored
// gets the one on the track.
static uint16_t read_data(mfm_reader_t *reader, int mark, unsigned char *data, int max_data,
                          int nbytes, uint16_t *stored)
{
    int kept = max_data < 0 ? 0 : max_data < nbytes ? max_data : nbytes;
    uint16_t sum = crc16_ccitt_byte(0xFFFF, (unsigned char)mark);
    mfm_read_bytes(reader, data, kept);
    sum = crc16_ccitt(sum, data, (size_t)kept);
    unsigned char chunk[256];
    for (int left = nbytes - kept; left > 0;) {
        int n = left < (int)sizeof chunk ? left : (int)sizeof chunk;
        mfm_read_bytes(reader, chunk, n);
        sum = crc16_ccitt(sum, chunk, (size_t)n);
        left -= n;
    }
    *stored = (uint16_t)(mfm_read_byte(reader) << 8);
    *stored |= (uint16_t)mfm_read_byte(reader);
    return sum;
}

int mfm_read_sector_fm(mfm_reader_t *reader, unsigned char *data, int max_data,
                       mfm_sector_info_t *info)
{
    int cyl = reader->track >> 1, hd = reader->track & 1;
    if (info)
        info->nbare = 0;
    id_read_t id;
    int mark = 0;
    if (!find_sector(reader, info, &id, &mark))
        return -1;

    int sector = id.id[2];
    int faults = id.sound ? 0 : MFM_FAULT_ID_SUM;
    if (id.id[0] != cyl) {
        fprintf(reader->worker->report, "Track %d/%d sector %d: incorrect c/h = %d/%d\n", cyl, hd, sector,
                id.id[0], id.id[1]);
        faults |= MFM_FAULT_CYL_HEAD;
    }
    if (mark != 0xFB) {
        fprintf(reader->worker->report, "Track %d/%d sector %d: invalid tag %02X\n", cyl, hd, sector, mark);
        faults |= MFM_FAULT_DATA_TAG;
    }

    int nbytes = mfm_data_bytes_of_code(id.id[3]);
    bool cut = !bytes_fit(reader, nbytes + 2L);
    uint16_t stored = 0;
    uint16_t sum = read_data(reader, mark, data, max_data, nbytes, &stored);
    bool data_sound = !cut && sum == stored;
    if (cut)
        fprintf(reader->worker->report, "Track %d/%d sector %d: data field cut by the end of the track\n", cyl,
                hd, sector);
    else if (!data_sound)
        fprintf(reader->worker->report, "Track %d/%d sector %d: data sum %04x, expected %04x\n", cyl, hd,
                sector, sum, stored);
    if (!data_sound)
        faults |= MFM_FAULT_DATA_SUM;
    if (info) {
        put_id_info(info, &id);
        info->data_ok = data_sound;
        info->faults = faults;
        info->extra[0] = (unsigned char)mark;
        info->extra[1] = (unsigned char)(stored >> 8);
        info->extra[2] = (unsigned char)stored;
        info->extra[3] = 0;
    }
    return sector;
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

void mfm_halve_cells_fm(mfm_reader_t *reader)
{
    if (!reader->held)
        return;
    int nfm = reader->ncells / 2;
    for (int k = 0; k < (nfm + 7) / 8; k++) {
        unsigned pairs = (unsigned)reader->cells[2 * k] << 8 | reader->cells[2 * k + 1];
        reader->cells[k] = (unsigned char)mfm_data_of_cells(pairs | pairs >> 1);
    }
    reader->ncells = nfm;
    reader->halfbit /= 2;
    reader->cell_ns *= 2;
    for (int r = 0; r < reader->nrevolutions; r++)
        reader->revolution_start[r] /= 2;
    // The padding the fast paths load past the end: cells of 1.
    if (nfm % 8)
        reader->cells[nfm / 8] |= (unsigned char)(0xFF >> (nfm % 8));
    memset(reader->cells + (nfm + 7) / 8, 0xFF, 16);
}
