// The MFM track stream: the run settings, the multi-byte writes of the cell
// writer, and the raw dump. The single-cell reader and writer are inline in
// mfm.h.
#include "mfm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Four data bytes from every 64 cells while the track holds them; a byte
// that does not fit reads as 0, and so does every one after it.
void mfm_read_bytes(mfm_reader_t *reader, unsigned char *data, int nbytes)
{
    int h = reader->halfbit;
    int i = 0;
    int n = (reader->ncells - h) / 64;  // runs of 64 cells the track still holds
    if (n > nbytes / 4)
        n = nbytes / 4;
    for (int j = 0; j < n; j++, i += 4) {
        uint32_t bits = mfm_data_of_cells64(mfm_cells64(reader, h + 64 * j));
        if constexpr (std::endian::native == std::endian::little)
            bits = __builtin_bswap32(bits);
        memcpy(data + i, &bits, sizeof bits);
    }
    reader->halfbit = h + 64 * n;
    for (; i < nbytes; i++)
        data[i] = (unsigned char)mfm_read_byte(reader);
}

// Whole runs of data bytes are encoded into a block with the writer's state
// in locals and go out in one block write: the same cells, the same bytes
// and the same final state as byte by byte, which the end of the track
// still takes.
static void store_big_endian(unsigned char *out, uint64_t cells)
{
    if constexpr (std::endian::native == std::endian::little)
        cells = __builtin_bswap64(cells);
    memcpy(out, &cells, sizeof cells);
}

static void write_block(mfm_writer_t *writer, const unsigned char *data, int step, int nbytes)
{
    constexpr int CHUNK = 512;  // data bytes per block write
    unsigned char block[2 * CHUNK];
    while (nbytes > 0 && writer->halfbit <= MFM_TRACK_HALFBITS - 16) {
        int n = (MFM_TRACK_HALFBITS - writer->halfbit) / 16;
        if (n > nbytes)
            n = nbytes;
        if (n > CHUNK)
            n = CHUNK;
        int k = writer->halfbit & 7;
        unsigned pending = (unsigned)writer->byte & 0xFF;
        int last = writer->last;
        unsigned char *out = block;
        int i = 0;
        // Four data bytes at a time: each byte's cells after a 1 cell, whose
        // first clock cell is 0; then every byte's first clock cell, 1 where
        // the data cells on both sides of it are 0 (the last cell written on
        // the left of the first byte).
        const auto &after_one = mfm_cell_table.cells[1];
        for (; i + 4 <= n; i += 4, data += 4 * step, out += 8) {
            uint64_t cells = (uint64_t)after_one[data[0]] << 48 |
                             (uint64_t)after_one[data[step]] << 32 |
                             (uint64_t)after_one[data[2 * step]] << 16 | after_one[data[3 * step]];
            uint64_t first_clocks = ~(cells << 1 | cells >> 1) & 0x8000800080008000ull;
            if (last)
                first_clocks &= ~(1ull << 63);
            cells |= first_clocks;
            store_big_endian(out, k ? (uint64_t)(pending & ((1u << k) - 1)) << (64 - k) | cells >> k
                                    : cells);
            pending = (unsigned)cells & 0xFF;
            last = (int)(cells & 1);
        }
        // The table after a 1 cell, plus the clock cell 1 that a leading 0
        // bit gets after a 0 cell: no chain through the table from byte to byte.
        for (; i < n; i++, data += step, out += 2) {
            unsigned value = *data;
            unsigned cells = mfm_cell_table.cells[1][value] |
                             ((unsigned)(last ^ 1) & (~value >> 7 & 1)) << 15;
            unsigned all = pending << 16 | cells;
            out[0] = (unsigned char)(all >> (k + 8));
            out[1] = (unsigned char)(all >> k);
            pending = cells & 0xFF;
            last = (int)(value & 1);  // a byte's last cell is its bit 0
        }
        fwrite(block, 1, (size_t)(2 * n), writer->fd);
        writer->byte = (int)pending;
        writer->last = last;
        writer->halfbit += 16 * n;
        nbytes -= n;
    }
    for (int i = 0; i < nbytes; i++, data += step)
        mfm_write_byte(writer, *data);
}

void mfm_write(mfm_writer_t *writer, const unsigned char *data, int nbytes)
{
    write_block(writer, data, 1, nbytes);
}

void mfm_write_gap(mfm_writer_t *writer, int nbytes, int val)
{
    unsigned char byte = (unsigned char)val;
    write_block(writer, &byte, 0, nbytes);
}

// Whole fill bytes up to the cap; a track left at an odd group of eight
// cells ends with the first half of one.
void mfm_fill_track(mfm_writer_t *writer, int val)
{
    unsigned char byte = (unsigned char)val;
    write_block(writer, &byte, 0, (MFM_TRACK_HALFBITS - writer->halfbit) / 16);
    while (writer->halfbit < MFM_TRACK_HALFBITS)
        mfm_write_byte(writer, val);
}

