// IBM single-density (FM) tracks: the sector decoder, and a container's
// doubled cells halved for it. The layout of the track is drawn in
// track/track.h.
#include "layout/fm.h"

#include "mfm.h"
#include "workers.h"

#include <bit>
#include <climits>
#include <cstddef>
#include <cstring>

constexpr int CELLS_PER_BYTE = 16;
constexpr int ID_BYTES = 4 + 2;  // C H R N, crc16
constexpr uint16_t CRC_AFTER_FE = MFM_FM_CRC_AFTER_FE;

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

// The next ID that a data mark follows within reach, the reader behind
// that mark and *mark its byte; IDs without one go to the bare ones.
// false at the end of the track.
static bool find_sector(mfm_reader_t *reader, mfm_sector_info_t *info, id_read_t *r, int *mark)
{
    int at = next_id_mark(reader);
    while (at >= 0) {
        read_id(reader, at, r);
        if (r->cut) {
            mfm_note_bare_id(info, r->id, r->cell, r->sound);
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
        mfm_note_bare_id(info, r->id, r->cell, r->sound);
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
