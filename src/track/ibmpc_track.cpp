// The IBM track writer: sectors laid out as MFM cells, for every caller
// that writes IBM-style tracks (create, the named formats, the sector
// containers' records), and the checksum they share with the decoders.
#include "track/track.h"
#include "mfm.h"

#include <bit>
#include <cstddef>
#include <cstdint>

// ---- Checksum: CRC-16, polynomial 0x1021, MSB first, from FFFF -----------

struct crc_table_t {
    uint16_t entry[256];
};

static constexpr crc_table_t make_poly_tab()
{
    crc_table_t tab{};
    for (int i = 0; i < 256; i++) {
        uint16_t reg = (uint16_t)(i << 8);
        for (int k = 0; k < 8; k++)
            reg = (uint16_t)((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
        tab.entry[i] = reg;
    }
    return tab;
}

static constexpr crc_table_t poly_tab = make_poly_tab();
static_assert(poly_tab.entry[1] == 0x1021 && poly_tab.entry[255] == 0x1EF0);

// For eight bytes at a time: entry k of a byte is its checksum step followed
// by k steps of zero bytes, so the eight bytes' effects can be added up.
struct crc_slices_t {
    uint16_t entry[8][256];
};

static constexpr crc_slices_t make_crc_slices()
{
    crc_slices_t tab{};
    for (int i = 0; i < 256; i++) {
        tab.entry[0][i] = poly_tab.entry[i];
        for (int k = 1; k < 8; k++) {
            uint16_t prev = tab.entry[k - 1][i];
            tab.entry[k][i] = (uint16_t)((prev << 8) ^ poly_tab.entry[prev >> 8]);
        }
    }
    return tab;
}

static constexpr crc_slices_t crc_slices = make_crc_slices();

constexpr uint16_t CRC_AFTER_IDAM = MFM_CRC_AFTER_IDAM;
constexpr uint16_t CRC_AFTER_SYNC = MFM_CRC_AFTER_SYNC;

// The two routines are no part of the shared header, but keep external
// linkage so the tests can check them against the published values.
uint16_t crc16_ccitt_byte(uint16_t sum, unsigned char byte)
{
    return (uint16_t)((sum << 8) ^ poly_tab.entry[((sum >> 8) ^ byte) & 0xFF]);
}

uint16_t crc16_ccitt(uint16_t sum, const unsigned char *buf, size_t len)
{
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const auto &e = crc_slices.entry;
        sum = (uint16_t)(e[7][(sum >> 8) ^ buf[i]] ^ e[6][(sum & 0xFF) ^ buf[i + 1]] ^
                         e[5][buf[i + 2]] ^ e[4][buf[i + 3]] ^ e[3][buf[i + 4]] ^
                         e[2][buf[i + 5]] ^ e[1][buf[i + 6]] ^ e[0][buf[i + 7]]);
    }
    for (; i < len; i++)
        sum = crc16_ccitt_byte(sum, buf[i]);
    return sum;
}

// The checksum of a data field: its mark byte and data bytes behind the
// sync bytes.
uint16_t mfm_sum_data_ibmpc(int mark, const unsigned char *data, int nbytes)
{
    return crc16_ccitt(crc16_ccitt_byte(CRC_AFTER_SYNC, (unsigned char)mark), data,
                       (size_t)nbytes);
}

// ---- Track writer --------------------------------------------------------
// Every item on a track is whole data bytes, so the cells go out two bytes
// of the track at a time, from the cell table, into memory.

constexpr int SYNC_ZEROS = 12;
constexpr int SYNC_BYTES = 3;
constexpr int SYNC_FIELD = SYNC_ZEROS + SYNC_BYTES;
static_assert(SYNC_FIELD == MFM_SYNC_FIELD);
constexpr int ID_FIELD = 1 + 4 + 2;                     // FE, c h s n, crc

// A1 as data:            01 00 01 00 10 10 10 01 = 44A9
// A1 with missing clock: 01 00 01 00 10 00 10 01 = 4489
//                                       ^
// C2 as data:            01 01 00 10 10 10 01 00 = 52A4
// C2 with missing clock: 01 01 00 10 00 10 01 00 = 5224
//                                    ^
// Each sync byte begins with a 1 data bit, so its cells do not depend on
// the cell before it.
constexpr unsigned SYNC_A1_CELLS = 0x4489;
constexpr unsigned SYNC_C2_CELLS = 0x5224;

struct track_out_t {
    unsigned char *cells;
    int room;   // data bytes the track holds
    int at;     // data bytes laid out, cut ones included
    int last;   // the last cell laid out
};

static inline void put_cells(track_out_t *out, unsigned cells)
{
    if (out->at < out->room) {
        out->cells[2 * out->at] = (unsigned char)(cells >> 8);
        out->cells[2 * out->at + 1] = (unsigned char)cells;
    }
    out->at++;
    out->last = (int)(cells & 1);
}

static inline void put_byte(track_out_t *out, int value)
{
    put_cells(out, mfm_cell_table.cells[out->last][value & 0xFF]);
}

// Where the whole run fits, its bytes go out without a check each: a gap
// is the same cells after its first byte, whose clock depends on the cell
// before it, and data bytes take the table with the last cell in hand.
static void put_run(track_out_t *out, int nbytes, int value)
{
    if (nbytes <= 0)
        return;
    put_byte(out, value);
    if (out->at + nbytes - 1 > out->room) {
        for (int i = 1; i < nbytes; i++)
            put_byte(out, value);
        return;
    }
    unsigned cells = mfm_cell_table.cells[value & 1][value & 0xFF];
    unsigned char high = (unsigned char)(cells >> 8), low = (unsigned char)cells;
    unsigned char *to = out->cells + 2 * out->at;
    for (int i = 1; i < nbytes; i++, to += 2) {
        to[0] = high;
        to[1] = low;
    }
    out->at += nbytes - 1;
    out->last = (int)(cells & 1);
}

// The cells of a byte as they lie in memory, first cell first: the cell
// table's words in big-endian order.
struct stored_cells_t {
    uint16_t cells[2][256];
};

static constexpr stored_cells_t make_stored_cells()
{
    stored_cells_t tab{};
    for (int last = 0; last < 2; last++)
        for (int v = 0; v < 256; v++) {
            unsigned c = mfm_cell_table.cells[last][v];
            unsigned char bytes[2] = {(unsigned char)(c >> 8), (unsigned char)c};
            tab.cells[last][v] = std::endian::native == std::endian::little
                                     ? (uint16_t)(bytes[0] | bytes[1] << 8)
                                     : (uint16_t)(bytes[0] << 8 | bytes[1]);
        }
    return tab;
}

static constexpr stored_cells_t stored_cells = make_stored_cells();

static void put_bytes(track_out_t *out, const unsigned char *data, int nbytes)
{
    if (nbytes <= 0)
        return;
    if (out->at + nbytes > out->room) {
        for (int i = 0; i < nbytes; i++)
            put_byte(out, data[i]);
        return;
    }
    // A byte's last cell is its last data bit, so each byte's cells follow
    // from the byte before it alone: no chain from one lookup to the next.
    unsigned char *to = out->cells + 2 * out->at;
    uint16_t first = stored_cells.cells[out->last][data[0]];
    __builtin_memcpy(to, &first, 2);
    for (int i = 1; i < nbytes; i++) {
        uint16_t cells = stored_cells.cells[data[i - 1] & 1][data[i]];
        __builtin_memcpy(to + 2 * i, &cells, 2);
    }
    out->at += nbytes;
    out->last = data[nbytes - 1] & 1;
}

static void put_sync(track_out_t *out, unsigned sync_cells)
{
    put_run(out, SYNC_ZEROS, 0x00);
    for (int i = 0; i < SYNC_BYTES; i++)
        put_cells(out, sync_cells);
}

static void put_sum(track_out_t *out, uint16_t sum)
{
    put_byte(out, sum >> 8);
    put_byte(out, sum & 0xFF);
}

int mfm_measure_track(const mfm_track_gaps_t *gaps, const mfm_track_sector_t *sectors,
                      int nsectors, int sync_bytes)
{
    int length = gaps->gap4a + (gaps->iam ? sync_bytes + 1 + gaps->gap1 : 0);
    for (int i = 0; i < nsectors; i++) {
        length += sync_bytes + ID_FIELD + gaps->gap2 + gaps->gap3;
        if (!sectors[i].no_data)
            length += sync_bytes + 1 + mfm_data_bytes_of_code(sectors[i].size_code) + 2;
    }
    return length;
}

int mfm_measure_track_ibmpc(const mfm_track_gaps_t *gaps, const mfm_track_sector_t *sectors,
                            int nsectors)
{
    return mfm_measure_track(gaps, sectors, nsectors, SYNC_FIELD);
}

int mfm_write_track_ibmpc(unsigned char *cells, int ncells, const mfm_track_gaps_t *gaps,
                          const mfm_track_sector_t *sectors, int nsectors)
{
    track_out_t out = {cells, ncells / 16, 0, 0};
    put_run(&out, gaps->gap4a, gaps->gap_byte);
    if (gaps->iam) {
        put_sync(&out, SYNC_C2_CELLS);
        put_byte(&out, 0xFC);
        put_run(&out, gaps->gap1, gaps->gap_byte);
    }
    for (int i = 0; i < nsectors; i++) {
        const mfm_track_sector_t *s = &sectors[i];
        unsigned char id[4] = {(unsigned char)s->cylinder, (unsigned char)s->head,
                               (unsigned char)s->sector, (unsigned char)s->size_code};
        put_sync(&out, SYNC_A1_CELLS);
        put_byte(&out, 0xFE);
        put_bytes(&out, id, sizeof id);
        put_sum(&out, crc16_ccitt(CRC_AFTER_IDAM, id, sizeof id));
        put_run(&out, gaps->gap2, gaps->gap_byte);
        if (!s->no_data) {
            int mark = s->deleted ? 0xF8 : 0xFB;
            int nbytes = mfm_data_bytes_of_code(s->size_code);
            uint16_t sum = mfm_sum_data_ibmpc(mark, s->data, nbytes);
            put_sync(&out, SYNC_A1_CELLS);
            put_byte(&out, mark);
            put_bytes(&out, s->data, nbytes);
            put_sum(&out, s->bad_data_sum ? (uint16_t)~sum : sum);
        }
        put_run(&out, gaps->gap3, gaps->gap_byte);
    }
    int content = out.at;
    if (out.at < out.room)
        put_run(&out, out.room - out.at, gaps->gap_byte);
    return content;
}

