// IBM PC double-density tracks, and BK-0010 ones (the same without the
// index mark): the sector checksum, the track writer, sector decoding, the
// track report and extraction.
//
// One track as written, in data bytes (one data byte is 16 cells):
//   80 x gap, 12 x 00, C2 C2 C2 (missing clock), FC     only with the index mark
//   index gap
//   per sector, a sector gap in front of all but the first:
//     12 x 00, A1 A1 A1 (missing clock), FE, cyl, head, sec, 2, crc16
//     data gap
//     12 x 00, A1 A1 A1 (missing clock), FB, 512 data bytes, crc16
//   gap bytes to the end of the track
// Every checksum runs from FFFF over the field from its first sync byte on,
// high byte first on the track.
#include "mfm.h"

#include <cstddef>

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

constexpr uint16_t CRC_AFTER_IDAM = 0xB230;  // from FFFF over A1 A1 A1 FE
constexpr uint16_t CRC_AFTER_SYNC = 0xCDB4;  // from FFFF over A1 A1 A1

static inline uint16_t crc16_ccitt_byte(uint16_t sum, unsigned char byte)
{
    return (uint16_t)((sum << 8) ^ poly_tab.entry[((sum >> 8) ^ byte) & 0xFF]);
}

static uint16_t crc16_ccitt(uint16_t sum, const unsigned char *buf, size_t len)
{
    for (size_t i = 0; i < len; i++)
        sum = crc16_ccitt_byte(sum, buf[i]);
    return sum;
}

// ---- Track writer --------------------------------------------------------

constexpr int LEADING_GAP = 80;   // in front of the index sync field; fixed
constexpr int SYNC_ZEROS = 12;
constexpr int SYNC_BYTES = 3;
constexpr int SYNC_FIELD = SYNC_ZEROS + SYNC_BYTES;
constexpr int ID_FIELD = 1 + 4 + 2;                     // FE, c h s n, crc
constexpr int DATA_FIELD = 1 + MFM_SECTOR_SIZE + 2;     // FB, data, crc
constexpr int INDEX_FIELD = LEADING_GAP + SYNC_FIELD + 1;

// Sync bytes with a missing clock: one zero data bit is written as two raw
// 0 cells, a pattern ordinary MFM never shows.
// A1 as data:            01 00 01 00 10 10 10 01 = 44A9
// A1 with missing clock: 01 00 01 00 10 00 10 01 = 4489
//                                       ^
static void write_marker(mfm_writer_t *writer)
{
    mfm_write_gap(writer, SYNC_ZEROS, 0x00);
    for (int i = 0; i < SYNC_BYTES; i++) {
        mfm_write_bit(writer, 1);
        mfm_write_bit(writer, 0);
        mfm_write_bit(writer, 1);
        mfm_write_bit(writer, 0);
        mfm_write_bit(writer, 0);
        mfm_write_halfbit(writer, 0);
        mfm_write_halfbit(writer, 0);
        mfm_write_bit(writer, 0);
        mfm_write_bit(writer, 1);
    }
}

// C2 as data:            01 01 00 10 10 10 01 00 = 52A4
// C2 with missing clock: 01 01 00 10 00 10 01 00 = 5224
//                                    ^
static void write_index_marker(mfm_writer_t *writer)
{
    mfm_write_gap(writer, SYNC_ZEROS, 0x00);
    for (int i = 0; i < SYNC_BYTES; i++) {
        mfm_write_bit(writer, 1);
        mfm_write_bit(writer, 1);
        mfm_write_bit(writer, 0);
        mfm_write_bit(writer, 0);
        mfm_write_halfbit(writer, 0);
        mfm_write_halfbit(writer, 0);
        mfm_write_bit(writer, 0);
        mfm_write_bit(writer, 1);
        mfm_write_bit(writer, 0);
    }
}

static void write_header(mfm_writer_t *writer, int t, int s)
{
    unsigned char id[4] = {(unsigned char)(t >> 1), (unsigned char)(t & 1),
                           (unsigned char)(s + 1), 2};
    uint16_t sum = crc16_ccitt(CRC_AFTER_IDAM, id, sizeof id);
    mfm_write(writer, id, sizeof id);
    mfm_write_byte(writer, sum >> 8);
    mfm_write_byte(writer, sum);
}

int mfm_track_length_ibmpc(int nsectors_per_track, int skip_index_mark)
{
    int length = (skip_index_mark ? 0 : INDEX_FIELD) + mfm_index_gap;
    if (nsectors_per_track > 0)
        length += nsectors_per_track * (SYNC_FIELD + ID_FIELD + mfm_data_gap +
                                        SYNC_FIELD + DATA_FIELD) +
                  (nsectors_per_track - 1) * mfm_sector_gap;
    return length;
}

void mfm_write_ibmpc(const mfm_disk_t *d, FILE *fout, int skip_index_mark)
{
    if (mfm_verbose)
        fprintf(mfm_err, "Creating %d tracks, %d sectors per track\n",
                d->ntracks, d->nsectors_per_track);

    mfm_writer_t writer;
    for (int t = 0; t < d->ntracks; t++) {
        mfm_write_reset(&writer, fout);
        if (!skip_index_mark) {
            mfm_write_gap(&writer, LEADING_GAP, mfm_gap_byte);
            write_index_marker(&writer);
            mfm_write_byte(&writer, 0xFC);
        }
        mfm_write_gap(&writer, mfm_index_gap, mfm_gap_byte);
        for (int s = 0; s < d->nsectors_per_track; s++) {
            if (s > 0)
                mfm_write_gap(&writer, mfm_sector_gap, mfm_gap_byte);
            write_marker(&writer);
            mfm_write_byte(&writer, 0xFE);
            write_header(&writer, t, s);

            mfm_write_gap(&writer, mfm_data_gap, mfm_gap_byte);
            write_marker(&writer);
            mfm_write_byte(&writer, 0xFB);
            const unsigned char *data = d->block[t][s];
            mfm_write(&writer, data, MFM_SECTOR_SIZE);
            uint16_t sum = crc16_ccitt(crc16_ccitt_byte(CRC_AFTER_SYNC, 0xFB),
                                       data, MFM_SECTOR_SIZE);
            mfm_write_byte(&writer, sum >> 8);
            mfm_write_byte(&writer, sum);
        }
        mfm_fill_track(&writer, mfm_gap_byte);
    }
}

// ---- Sector decoding, report, extraction ---------------------------------
// PLACEHOLDER: replaced by the decoder, report and extraction.
#include <cstdlib>
int mfm_scan_ibmpc(mfm_reader_t *, int *) { abort(); }
int mfm_read_sector_ibmpc(mfm_reader_t *, unsigned char *, int *, int *) { abort(); }
void mfm_read_ibmpc(mfm_disk_t *, FILE *, int) { abort(); }
void mfm_analyze_ibmpc(FILE *, int) { abort(); }
