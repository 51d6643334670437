// kadrix: the shared header. The three records (the disk image, the cell
// reader and the cell writer), the run settings, the constants, and the
// public routines of every unit.
//
// A track file is 160 tracks of 102,400 MFM cells, one cell per bit, the
// earliest cell in the most significant bit, 12,800 bytes per track, no
// header. Cells pair up from the start of a track as clock cell, data cell.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>

constexpr int MFM_TRACK_BYTES = 12800;
constexpr int MFM_TRACK_HALFBITS = MFM_TRACK_BYTES * 8;  // 102,400 cells
constexpr int MFM_NTRACKS = 160;                         // 80 cylinders, 2 heads
constexpr int MFM_MAX_SECTORS = 11;                      // slots per track
constexpr int MFM_SECTOR_SIZE = 512;

// The sector contents of a whole disk. Slot s of track t holds IBM PC sector
// s + 1 or Amiga sector s; only tracks below ntracks and slots below
// nsectors_per_track are in use.
struct mfm_disk_t {
    int ntracks;
    int nsectors_per_track;
    unsigned char block[MFM_NTRACKS][MFM_MAX_SECTORS][MFM_SECTOR_SIZE];
};

// Reading cursor over one track. byte holds the stream byte of the next
// cell, shifted left once per cell already taken from it.
struct mfm_reader_t {
    FILE *fd;
    int track;
    int halfbit;
    int byte;
};

// Writing cursor over one track. The low 8 bits of byte are the last eight
// cells accepted, the oldest in bit 7.
struct mfm_writer_t {
    FILE *fd;
    int last;
    int halfbit;
    int byte;
};

// Run settings.
extern FILE *mfm_err;        // reports, diagnostics and the dump
extern int mfm_verbose;      // number of -v options
extern int mfm_gap_byte;     // byte of every gap and fill written, 0x4E
extern int mfm_index_gap;    // gap lengths in data bytes for the track writer;
extern int mfm_sector_gap;   // 0 until the front end gives them defaults
extern int mfm_data_gap;

// Fatal end of the run: status 255. Every abort of the library goes here.
[[noreturn]] void mfm_fatal();

// ---- Cell reader ---------------------------------------------------------
// Inline: every decoder calls these once per cell or data bit.

inline void mfm_read_seek(mfm_reader_t *reader, FILE *fin, int t)
{
    reader->halfbit = 0;
    reader->track = t;
    reader->fd = fin;
    reader->byte = 0;  // never read: the first cell fetches a fresh byte
    // A failed positioning is not reported: the reads that follow take the
    // stream where it stands, and past its end every cell reads as 1. Tracks
    // are mostly read in order, and a stream already in place is left alone:
    // positioning it anyway costs a system call per track.
    long offset = (long)t * MFM_TRACK_BYTES;
    if (ftell(fin) != offset)
        fseek(fin, offset, SEEK_SET);
}

inline int mfm_read_halfbit(mfm_reader_t *reader)
{
    if (reader->halfbit >= MFM_TRACK_HALFBITS)
        return -1;
    if ((reader->halfbit & 7) == 0)
        reader->byte = getc_unlocked(reader->fd);  // EOF is -1: all cells 1
    int cell = (reader->byte >> 7) & 1;
    reader->byte = (int)((unsigned)reader->byte << 1);
    reader->halfbit++;
    return cell;
}

inline int mfm_read_bit(mfm_reader_t *reader)
{
    int clock = mfm_read_halfbit(reader);
    int data = mfm_read_halfbit(reader);  // taken even after a -1 clock
    if (clock < 0 || data < 0)
        return -1;
    return data;
}

// ---- Fast paths of the reader ---------------------------------------------
// They take whole stream bytes and leave the reader exactly as the cell by
// cell routines would: the same halfbit, the same byte, the same stream
// position. A stream byte read as EOF (-1) has all bits 1, as every cell of
// it reads as 1.

struct mfm_bit_tables_t {
    unsigned char even[256];  // bits 6, 4, 2, 0 of a stream byte: its data bits in step
    unsigned char odd[256];   // bits 7, 5, 3, 1: its data bits one cell out of step
};

constexpr mfm_bit_tables_t mfm_make_bit_tables()
{
    mfm_bit_tables_t tab{};
    for (int b = 0; b < 256; b++)
        for (int k = 0; k < 4; k++) {
            tab.even[b] = (unsigned char)(tab.even[b] | ((b >> (6 - 2 * k)) & 1) << (3 - k));
            tab.odd[b] = (unsigned char)(tab.odd[b] | ((b >> (7 - 2 * k)) & 1) << (3 - k));
        }
    return tab;
}

inline constexpr mfm_bit_tables_t mfm_bit_tables = mfm_make_bit_tables();

// The data bits of 16 cells, the first cell in bit 15: cells 14, 12, .., 0.
inline int mfm_data_of_cells(unsigned cells)
{
    return mfm_bit_tables.even[(cells >> 8) & 0xFF] << 4 | mfm_bit_tables.even[cells & 0xFF];
}

inline int mfm_read_byte(mfm_reader_t *reader)
{
    int h = reader->halfbit;
    if (h <= MFM_TRACK_HALFBITS - 16) {
        // The 16 cells of the byte: what is left of the current stream byte,
        // one whole stream byte, and the head of the next.
        int k = h & 7;  // cells already taken from the current stream byte
        int b0 = getc_unlocked(reader->fd);
        int b1 = getc_unlocked(reader->fd);
        unsigned cells;
        if (k == 0)
            cells = (unsigned)(b0 & 0xFF) << 8 | (unsigned)(b1 & 0xFF);
        else
            cells = (((unsigned)reader->byte >> k & 0xFF) << 16 | (unsigned)(b0 & 0xFF) << 8 |
                     (unsigned)(b1 & 0xFF)) >> (8 - k) & 0xFFFF;
        reader->byte = (int)((unsigned)b1 << (k ? k : 8));
        reader->halfbit = h + 16;
        return mfm_data_of_cells(cells);
    }
    int value = 0;
    for (int i = 0; i < 8; i++) {
        int bit = mfm_read_bit(reader);
        if (bit < 0)
            return 0;
        value = value << 1 | bit;
    }
    return value;
}

// nbytes data bytes into data, exactly as nbytes calls of mfm_read_byte.
void mfm_read_bytes(mfm_reader_t *reader, unsigned char *data, int nbytes);

// Four data bits from one whole stream byte, when the reader stands at the
// start of a stream byte in step, or one cell before it out of step, and
// the byte is not the track's last; -1 otherwise. stream_byte receives the
// byte, for mfm_unread_bits.
inline int mfm_read_nibble(mfm_reader_t *reader, int *stream_byte)
{
    int h = reader->halfbit;
    int k = h & 7;
    if ((k != 0 && k != 7) || h >= MFM_TRACK_HALFBITS - 8)
        return -1;
    int b = getc_unlocked(reader->fd);
    *stream_byte = b;
    reader->halfbit = h + 8;
    reader->byte = (int)((unsigned)b << (k ? 7 : 8));
    return k ? mfm_bit_tables.odd[b & 0xFF] : mfm_bit_tables.even[b & 0xFF];
}

// Leaves the reader as if only the first nbits (1 to 4) of the nibble just
// read had been taken.
inline void mfm_unread_bits(mfm_reader_t *reader, int stream_byte, int nbits)
{
    int out_of_step = reader->halfbit & 1;
    reader->halfbit += 2 * nbits - 8;
    reader->byte = (int)((unsigned)stream_byte << (2 * nbits - out_of_step));
}

// How many more data bits can be shifted into this history before a sync or
// a phase correction can match: every pattern the scanners look for has a
// top byte of eight equal bits (00 or FF), which must first be somewhere in
// the history to reach the top. 24 when there is no such run at all.
inline int mfm_quiet_bits(uint32_t history)
{
    uint32_t same = ~(history ^ history >> 1);  // bit i: bits i and i + 1 equal
    same &= same >> 1;
    same &= same >> 2;
    same &= same >> 3;                          // bit p: bits p to p + 7 equal
    same &= 0x00FFFFFF;                         // runs below the top byte
    if (!same)
        return 24;
    return 23 - (31 - std::countl_zero(same));
}

// ---- Cell writer ---------------------------------------------------------

inline void mfm_write_reset(mfm_writer_t *writer, FILE *fout)
{
    writer->fd = fout;
    writer->halfbit = 0;
    writer->last = 0;
}

inline void mfm_write_halfbit(mfm_writer_t *writer, int val)
{
    if (writer->halfbit >= MFM_TRACK_HALFBITS)
        return;  // the track is full: the cell is dropped
    writer->last = val & 1;
    writer->halfbit++;
    writer->byte = ((writer->byte << 1) | (val & 1)) & 0xFF;
    if ((writer->halfbit & 7) == 0)
        putc_unlocked(writer->byte, writer->fd);
}

// MFM: a clock pulse stands only between two zero data bits.
inline void mfm_write_bit(mfm_writer_t *writer, int val)
{
    if (val & 1) {
        mfm_write_halfbit(writer, 0);
        mfm_write_halfbit(writer, 1);
    } else {
        mfm_write_halfbit(writer, writer->last ? 0 : 1);
        mfm_write_halfbit(writer, 0);
    }
}

// The 16 cells of every data byte, the first in bit 15, after a 0 cell and
// after a 1 cell.
struct mfm_cell_table_t {
    uint16_t cells[2][256];
};

constexpr mfm_cell_table_t mfm_make_cell_table()
{
    mfm_cell_table_t tab{};
    for (int last = 0; last < 2; last++)
        for (int v = 0; v < 256; v++) {
            int prev = last;
            unsigned cells = 0;
            for (int i = 7; i >= 0; i--) {
                int d = (v >> i) & 1;
                int clock = d ? 0 : !prev;
                cells = cells << 2 | (unsigned)(clock << 1 | d);
                prev = d;
            }
            tab.cells[last][v] = (uint16_t)cells;
        }
    return tab;
}

inline constexpr mfm_cell_table_t mfm_cell_table = mfm_make_cell_table();
static_assert(mfm_cell_table.cells[0][0x4E] == 0x9254 && mfm_cell_table.cells[1][0x4E] == 0x1254);
static_assert(mfm_cell_table.cells[1][0x00] == 0x2AAA && mfm_cell_table.cells[0][0xA1] == 0x44A9);

inline void mfm_write_byte(mfm_writer_t *writer, int val)
{
    if (writer->halfbit > MFM_TRACK_HALFBITS - 16) {
        for (int i = 7; i >= 0; i--)
            mfm_write_bit(writer, val >> i);
        return;
    }
    // The cells waiting for their output byte (halfbit mod 8 of them, in the
    // low bits of byte) complete it; the next eight make a second one.
    unsigned cells = mfm_cell_table.cells[writer->last][val & 0xFF];
    int k = writer->halfbit & 7;
    unsigned all = ((unsigned)writer->byte & 0xFF) << 16 | cells;
    putc_unlocked((int)(all >> (k + 8) & 0xFF), writer->fd);
    putc_unlocked((int)(all >> k & 0xFF), writer->fd);
    writer->byte = (int)(all & 0xFF);
    writer->last = (int)(cells & 1);
    writer->halfbit += 16;
}

void mfm_write(mfm_writer_t *writer, const unsigned char *data, int nbytes);
void mfm_write_gap(mfm_writer_t *writer, int nbytes, int val);
void mfm_fill_track(mfm_writer_t *writer, int val);

// ---- Raw dump ------------------------------------------------------------
void mfm_dump(FILE *fin, int ntracks);

// ---- Sector image --------------------------------------------------------
void mfm_read_raw(mfm_disk_t *d, FILE *fin, int nsectors_per_track);
void mfm_write_raw(const mfm_disk_t *d, FILE *fout);

// ---- IBM PC and BK-0010 --------------------------------------------------
int mfm_scan_ibmpc(mfm_reader_t *reader, int *nbits_read);
// sound, when given, is set to 1 if both the ID and the data checksum held.
int mfm_read_sector_ibmpc(mfm_reader_t *reader, unsigned char *data,
                          int *sector_gap, int *data_gap, int *sound = nullptr);
void mfm_read_ibmpc(mfm_disk_t *d, FILE *fin, int ntracks);
void mfm_analyze_ibmpc(FILE *fin, int ntracks);
void mfm_write_ibmpc(const mfm_disk_t *d, FILE *fout, int skip_index_mark);

// Data bytes that mfm_write_ibmpc puts on one track before the fill, with
// the current gap settings; a track holds MFM_TRACK_BYTES / 2 of them.
int mfm_track_length_ibmpc(int nsectors_per_track, int skip_index_mark);

// ---- Amiga and layout detection ------------------------------------------
int mfm_scan_amiga(mfm_reader_t *reader);
// sound, when given, is set to 1 if the data checksum held.
int mfm_read_sector_amiga(mfm_reader_t *reader, unsigned char *data, int *sound = nullptr);
void mfm_read_amiga(mfm_disk_t *d, FILE *fin, int ntracks);
void mfm_analyze_amiga(FILE *fin, int ntracks);
void mfm_write_amiga(const mfm_disk_t *d, FILE *fout);
int mfm_detect_amiga(FILE *fin);
