// The MFM track stream: the run settings, the multi-byte writes of the cell
// writer, and the raw dump. The single-cell reader and writer are inline in
// mfm.h.
#include "mfm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

thread_local FILE *mfm_err = stdout;
thread_local FILE *mfm_notes;
int mfm_verbose;
int mfm_gap_byte = 0x4E;
int mfm_index_gap;
int mfm_sector_gap;
int mfm_data_gap;

// What a fatal end undoes is the driver's business (the front end removes
// its outputs not finished), so the units that end a run need not know it.
static void (*fatal_hook)();

void mfm_set_fatal_hook(void (*undo)())
{
    fatal_hook = undo;
}

void mfm_run_fatal_hook()
{
    if (fatal_hook)
        fatal_hook();
}

// Weak, so that a fuzz target can catch a fatal end instead of exiting.
__attribute__((weak)) void mfm_fatal()
{
    mfm_run_fatal_hook();
    exit(255);
}

void mfm_fail(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, strerror(err ? err : EIO));
    mfm_fatal();
}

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

// One track's digits, 64 to a line: 102,400 cells make 1,600 lines of 65
// characters, and the closing empty line fits in the rest; a longer track
// of a container takes more.
static char dump_text[MFM_MAX_TRACK_CELLS / 64 * 65 + 64];

// The digits of the 8 cells, or of the 4 data bits, of every stream byte.
struct dump_digits_t {
    char cells[256][8];
    char bits[256][4];
};

static constexpr dump_digits_t make_dump_digits()
{
    dump_digits_t tab{};
    for (int b = 0; b < 256; b++) {
        for (int k = 0; k < 8; k++)
            tab.cells[b][k] = (char)('0' + ((b >> (7 - k)) & 1));
        for (int k = 0; k < 4; k++)
            tab.bits[b][k] = (char)('0' + ((b >> (6 - 2 * k)) & 1));
    }
    return tab;
}

static constexpr dump_digits_t dump_digits = make_dump_digits();

// The dump reads every track from its first cell without shifting the
// pairing, so each stream byte gives 8 cells or 4 whole data bits: a track
// is the reader's block and its text one block write. Past the end of the
// file every cell reads as 1, as the reader fills the block with FF. A
// track of a container whose length is not a whole number of lines ends
// with a shorter one.
void mfm_dump(FILE *fin, int ntracks)
{
    static mfm_reader_t reader;
    for (int t = 0; t < ntracks; t++) {
        mfm_read_seek(&reader, fin, t);
        const unsigned char *track = reader.cells;
        int nbytes = reader.ncells / 8;
        fprintf(mfm_err, "Track %d/%d:\n", t >> 1, t & 1);
        char *out = dump_text;
        int per_line = mfm_verbose ? 8 : 16;  // stream bytes of 64 cells, or of 64 data bits
        for (int i = 0; i < nbytes; i += per_line) {
            int n = nbytes - i < per_line ? nbytes - i : per_line;
            if (mfm_verbose) {
                for (int j = 0; j < n; j++, out += 8)
                    memcpy(out, dump_digits.cells[track[i + j]], 8);
            } else {
                for (int j = 0; j < n; j++, out += 4)
                    memcpy(out, dump_digits.bits[track[i + j]], 4);
            }
            *out++ = '\n';
        }
        *out++ = '\n';
        fwrite(dump_text, 1, (size_t)(out - dump_text), mfm_err);
    }
}
