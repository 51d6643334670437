// kadrix: the shared header. The three records (the disk image, the cell
// reader and the cell writer), the run settings, the constants, and the
// public routines of every unit.
//
// A track file is 160 tracks of 102,400 MFM cells, one cell per bit, the
// earliest cell in the most significant bit, 12,800 bytes per track, no
// header. Cells pair up from the start of a track as clock cell, data cell.
#pragma once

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
    // stream where it stands, and past its end every cell reads as 1.
    fseek(fin, (long)t * MFM_TRACK_BYTES, SEEK_SET);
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

inline int mfm_read_byte(mfm_reader_t *reader)
{
    int value = 0;
    for (int i = 0; i < 8; i++) {
        int bit = mfm_read_bit(reader);
        if (bit < 0)
            return 0;
        value = value << 1 | bit;
    }
    return value;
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

inline void mfm_write_byte(mfm_writer_t *writer, int val)
{
    for (int i = 7; i >= 0; i--)
        mfm_write_bit(writer, val >> i);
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
