// kadrix: the shared header. The records every unit takes (the disk image,
// the run, a worker, the cell reader and the cell writer), the constants,
// and the cell reader's and writer's routines.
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
// The tracks of a disk of a format: 81 cylinders of 2 heads (a track file
// holds 80 of them; the other containers have room).
constexpr int MFM_MAX_TRACKS = 162;
constexpr int MFM_MAX_SECTORS = 11;                      // slots per track
constexpr int MFM_SECTOR_SIZE = 512;
constexpr int MFM_MAX_SIZE_CODE = 6;  // 8,192 bytes, the most a double-density track holds

// Data bytes of a sector whose ID gives size code n: 128 << n, a code past
// the largest read as the largest.
inline int mfm_data_bytes_of_code(int n)
{
    return 128 << (n < 0 ? 0 : n > MFM_MAX_SIZE_CODE ? MFM_MAX_SIZE_CODE : n);
}

// The longest track a reader holds: a flux capture keeps 10 and more
// revolutions of a track, read as one recording. 2^21 cells are 20
// revolutions of a double-density track (about 100,000 cells each) and more.
constexpr int MFM_MAX_TRACK_CELLS = 1 << 21;
constexpr int MFM_MAX_REVOLUTIONS = 256;  // where each begins: SCP holds up to 255
constexpr int MFM_MAX_INPUTS = 64;        // reads of one disk in one run
constexpr int MFM_PATH_MAX = 4096;        // of a file name the program builds or resolves

// The sector contents of a whole disk. Slot s of track t holds IBM PC sector
// s + 1 or Amiga sector s; only tracks below ntracks and slots below
// nsectors_per_track are in use.
// With a disk format, bytes holds the format's sector image as it is on
// file instead.
constexpr int MFM_DISK_BYTES = 81 * 2 * 20480;  // the largest format: 81 x 2 tracks of 20 x 1,024
struct mfm_disk_t {
    int ntracks;
    int nsectors_per_track;
    union {
        unsigned char block[MFM_NTRACKS][MFM_MAX_SECTORS][MFM_SECTOR_SIZE];
        unsigned char bytes[MFM_DISK_BYTES];
    };
};

// Where a failure ends the run: the first read of a worker that failed.
// name null: none; err -1: its one line is written already.
struct mfm_failure_t {
    const char *name;
    int err;
};

// The settings of the track writer's gaps, in data bytes; 0 until the
// front end gives them defaults.
struct mfm_gap_settings_t {
    int gap_byte;   // of every gap and fill written, 0x4E
    int index_gap;
    int sector_gap;
    int data_gap;
};

// One run of the library, filled by the front end and read-only while
// tracks are decoded: the report and note streams, the verbosity, the
// track writer's gaps.
struct mfm_run_t {
    FILE *report;   // reports, diagnostics and the dump
    FILE *notes;    // the readers' notes
    int verbose;    // number of -v options
    mfm_gap_settings_t gaps;
    int threads;    // --threads; 0: one per processor
};

struct mfm_crew_t;

// What one thread decodes with: the run's own (index 0) or a worker of the
// pool. Its streams are the run's, or on the pool the worker's captures of
// a track's text; a quiet look sets them aside. The units' buffers are
// made when the worker first needs them in its run (mfm_worker_buffer) and
// freed with it.
enum mfm_buffer_kind_t {
    MFM_BUFFER_READER,     // a reader of the worker's own
    MFM_BUFFER_FLUX,       // the flux loop's interval counts
    MFM_BUFFER_HFE,
    MFM_BUFFER_SCP,
    MFM_BUFFER_KRYOFLUX,
    MFM_BUFFER_STREAM_FILE,  // a KryoFlux stream file read whole
    MFM_BUFFER_IMD,
    MFM_BUFFER_TRACK,      // the extraction's store of one track
    MFM_BUFFER_DUMP,
    MFM_BUFFER_ANALYSIS,   // the track report's lists
    MFM_BUFFER_SEAM,       // the last flux track decoded, kept
    MFM_BUFFER_KINDS
};

// Lines that follow a line naming the input they are of, printed only when
// a line comes (extraction from several reads).
struct mfm_reading_t {
    FILE *to;
    const char *pending;  // the name still to print, or null
};

struct mfm_worker_t {
    int index;
    const mfm_run_t *run;
    mfm_crew_t *crew;      // the workers of the run, this one among them
    FILE *report;
    FILE *notes;
    int verbose;
    mfm_failure_t failure;
    void *buffer[MFM_BUFFER_KINDS];
    size_t buffer_bytes[MFM_BUFFER_KINDS];
    FILE *reading_stream;  // over reading, made when first needed
    mfm_reading_t reading;
};

// The worker's buffer of that kind, bytes long and zero when first made;
// null when memory is short, which is then the worker's failure.
// A buffer made larger later is made anew: its bytes are then zero again.
void *mfm_worker_buffer(mfm_worker_t *w, mfm_buffer_kind_t kind, size_t bytes);

// A failure met by w: kept, the first one only, and nothing more of w's
// text is shown. err 0 stands for EIO, -1 for a failure whose one line is
// written already.
void mfm_worker_fail(mfm_worker_t *w, const char *name, int err);

inline bool mfm_worker_failed(const mfm_worker_t *w)
{
    return w->failure.name != nullptr;
}

struct mfm_input_t;

// Reading cursor over one track. The track's cells are read into cells in
// one block when the reader is positioned; halfbit counts the cells taken,
// up to ncells, the track's own length (102,400 for a native track). The
// stream byte of the next cell is cells[halfbit / 8], its next cell bit
// 7 - halfbit % 8. The padding past the track lets the fast paths load
// whole words at its end. A recording of several revolutions says where
// each begins, in cells. The worker reads with it and takes its text.
struct mfm_reader_t {
    mfm_worker_t *worker;
    const mfm_input_t *input;
    int track;
    int halfbit;
    int ncells;
    int held;  // the input holds the track: not past its end, not left out
    int cell_ns;  // a flux capture's cell time for the track, or an ImageDisk record's, in ns; 0 for cells
    int nrevolutions;
    int revolution_start[MFM_MAX_REVOLUTIONS];
    // Where the cells read the track over again: a track held shorter than
    // the reader's length started over with its own first cells, or the
    // next revolution of a flux track read as one track from the index
    // (info, dump); 0: nowhere.
    int repeat_at;
    unsigned char cells[MFM_MAX_TRACK_CELLS / 8 + 16];
};

// Whether cell lies where the track is read over again (repeat_at): what
// begins there is a sector met before, whole or cut.
inline bool mfm_in_repeat(const mfm_reader_t *reader, int cell)
{
    return reader->repeat_at > 0 && cell >= reader->repeat_at;
}

// Whether a copy beginning at cell lies where the recording has come round
// again (a second revolution, or a short track's cells repeated): the
// sector was met once already, wherever the recording is long enough.
inline bool mfm_met_again(const mfm_reader_t *reader, int cell)
{
    if (reader->nrevolutions > 1 && cell >= reader->revolution_start[1])
        return true;
    return mfm_in_repeat(reader, cell);
}

// Whether the next nbytes data bytes run past the end of the cells: bytes
// past the end are not known, and read as 0 would let a checksum of zeros
// hold.
inline bool mfm_cut_by_end(const mfm_reader_t *reader, int nbytes)
{
    return reader->halfbit > reader->ncells - 16 * nbytes;
}

// Writing cursor over one track. The low 8 bits of byte are the last eight
// cells accepted, the oldest in bit 7.
struct mfm_writer_t {
    FILE *fd;
    int last;
    int halfbit;
    int byte;
};

// ---- Cell reader ---------------------------------------------------------
// The readers of cells, bits and bytes are inline: every decoder calls them
// once per cell or data bit. They work on the track in memory, loaded in
// one block when the reader is positioned.

// A track is loaded into the reader by the input seam (container/container.h).

inline int mfm_read_halfbit(mfm_reader_t *reader)
{
    int h = reader->halfbit;
    if (h >= reader->ncells)
        return -1;
    reader->halfbit = h + 1;
    return reader->cells[h >> 3] >> (7 - (h & 7)) & 1;
}

inline int mfm_read_bit(mfm_reader_t *reader)
{
    int h = reader->halfbit;
    if (h > reader->ncells - 2) {
        // The clock cell is taken even when no data cell follows it.
        if (h < reader->ncells)
            reader->halfbit = reader->ncells;
        return -1;
    }
    reader->halfbit = h + 2;
    return reader->cells[(h + 1) >> 3] >> (7 - ((h + 1) & 7)) & 1;
}

// ---- Fast paths of the reader ---------------------------------------------
// They take many cells at once from the track in memory and leave the
// reader where the cell by cell routines would.

struct mfm_bit_tables_t {
    unsigned char even[256];  // bits 6, 4, 2, 0 of a stream byte: its data bits in step
};

constexpr mfm_bit_tables_t mfm_make_bit_tables()
{
    mfm_bit_tables_t tab{};
    for (int b = 0; b < 256; b++)
        for (int k = 0; k < 4; k++)
            tab.even[b] = (unsigned char)(tab.even[b] | ((b >> (6 - 2 * k)) & 1) << (3 - k));
    return tab;
}

inline constexpr mfm_bit_tables_t mfm_bit_tables = mfm_make_bit_tables();

// The data bits of 16 cells, the first cell in bit 15: cells 14, 12, .., 0.
inline int mfm_data_of_cells(unsigned cells)
{
    return mfm_bit_tables.even[(cells >> 8) & 0xFF] << 4 | mfm_bit_tables.even[cells & 0xFF];
}

// The 64 cells from cell h on, the first in bit 63. Cells past the track
// come from the padding and mean nothing.
inline uint64_t mfm_cells64(const mfm_reader_t *reader, int h)
{
    const unsigned char *p = reader->cells + (h >> 3);
    uint64_t w;
    __builtin_memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::little)
        w = __builtin_bswap64(w);
    int k = h & 7;
    if (k)
        w = w << k | (uint64_t)(p[8] >> (8 - k));
    return w;
}

// Bits 62, 60, .., 0 (the data cells of 32 pairs) packed into 32 bits, the
// first in bit 31.
inline uint32_t mfm_data_of_cells64(uint64_t x)
{
    x &= 0x5555555555555555ull;
    x = (x | x >> 1) & 0x3333333333333333ull;
    x = (x | x >> 2) & 0x0F0F0F0F0F0F0F0Full;
    x = (x | x >> 4) & 0x00FF00FF00FF00FFull;
    x = (x | x >> 8) & 0x0000FFFF0000FFFFull;
    x = (x | x >> 16) & 0x00000000FFFFFFFFull;
    return (uint32_t)x;
}

inline int mfm_read_byte(mfm_reader_t *reader)
{
    int h = reader->halfbit;
    if (h > reader->ncells - 16) {
        // The byte does not fit: its bits are taken up to the end, and lost.
        reader->halfbit = reader->ncells;
        return 0;
    }
    const unsigned char *p = reader->cells + (h >> 3);
    unsigned window = (unsigned)p[0] << 16 | (unsigned)p[1] << 8 | p[2];
    reader->halfbit = h + 16;
    return mfm_data_of_cells(window >> (8 - (h & 7)) & 0xFFFF);
}

// nbytes data bytes into data, exactly as nbytes calls of mfm_read_byte.
void mfm_read_bytes(mfm_reader_t *reader, unsigned char *data, int nbytes);

// The next 32 data bits, the first in bit 31, without taking them; the
// reader must have 64 cells left.
inline uint32_t mfm_peek_bits32(const mfm_reader_t *reader)
{
    return mfm_data_of_cells64(mfm_cells64(reader, reader->halfbit));
}

// The scanners take 32 data bits at a time: v holds the 32-bit history in
// its upper half and the next 32 data bits below. Bit k of the result is set
// when the history left after all but the last k of those bits could be a
// sync or a phase correction, so that it must be looked at. Each of those
// has eight equal bits on top: a 00 byte followed by a 1 (every sync
// pattern goes on with A1 or C2), or FF (32 one bits).
inline uint32_t mfm_sync_candidates(uint64_t v)
{
    uint64_t run = ~(v ^ v >> 1);  // bit i: bits i and i + 1 equal
    run &= run >> 1;
    run &= run >> 2;
    run &= run >> 3;               // bit p: bits p to p + 7 equal
    uint64_t top = (run & ~v & v << 1) | (run & v);
    return (uint32_t)(top >> 24);
}

// The same for the fill report: histories of four equal bytes, none zero.
inline uint32_t mfm_fill_candidates(uint64_t v)
{
    uint64_t same = ~(v ^ v >> 8);  // bit i: bits i and i + 8 equal
    same &= same >> 1;
    same &= same >> 2;
    same &= same >> 4;
    same &= same >> 8;
    same &= same >> 8;              // bit k: bits k to k + 31 repeat every 8
    uint64_t zero = ~(v | v >> 1);
    zero &= zero >> 2;
    zero &= zero >> 4;              // bit i: bits i to i + 7 all 0
    return (uint32_t)(same & ~(zero >> 24));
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

// n cells (1 to 16) at once, the first in bit n - 1 of cells: the same as n
// calls of mfm_write_halfbit.
inline void mfm_write_cells(mfm_writer_t *writer, unsigned cells, int n)
{
    if (writer->halfbit > MFM_TRACK_HALFBITS - n) {
        for (int i = n - 1; i >= 0; i--)
            mfm_write_halfbit(writer, (int)(cells >> i));
        return;
    }
    // The cells waiting for their output byte (halfbit mod 8 of them, in the
    // low bits of byte), then the new ones.
    int waiting = (writer->halfbit & 7) + n;
    unsigned all = ((unsigned)writer->byte & 0xFF) << n | (cells & ((1u << n) - 1));
    for (; waiting >= 8; waiting -= 8)
        putc_unlocked((int)(all >> (waiting - 8) & 0xFF), writer->fd);
    writer->byte = (int)(all & 0xFF);
    writer->last = (int)(cells & 1);
    writer->halfbit += n;
}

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

// ---- What a decoder found of one sector copy -------------------------------

// What was wrong with a copy, as bits.
enum {
    MFM_FAULT_ID_SUM = 1 << 0,         // ID field (Amiga: header) checksum failed
    MFM_FAULT_DATA_SUM = 1 << 1,       // data checksum failed
    MFM_FAULT_CYL_HEAD = 1 << 2,       // IBM PC: cylinder/head not those of the track
    MFM_FAULT_SIZE = 1 << 3,           // IBM PC: size code not 2
    MFM_FAULT_DATA_TAG = 1 << 4,       // IBM PC: data mark not FB
    MFM_FAULT_SECTOR_NUMBER = 1 << 5,  // no slot: sector 0, or too large
    MFM_FAULT_TRACK_NUMBER = 1 << 6,   // Amiga: header names another track
    MFM_FAULT_CUT = 1 << 7,            // the field runs past the end of the track's cells
};

// A decoder given one of these also returns the copies that count for no
// slot (an IBM PC sector 0, an Amiga header whose checksum failed), as
// MFM_NO_SLOT, so that a caller keeping every copy sees them.
constexpr int MFM_NO_SLOT = -2;

constexpr int MFM_MAX_BARE_IDS = 16;

struct mfm_sector_info_t {
    int cell;            // the first sync byte's first cell on the track
    int id[4];           // as read: IBM PC cylinder, head, sector, size; Amiga track, sector
    int id_ok;
    int data_ok;
    int faults;          // MFM_FAULT_ bits
    // The data field's bytes besides the 512 data bytes, as stored: IBM PC
    // the mark byte and the two checksum bytes; Amiga the data checksum long.
    unsigned char extra[4];
    // IBM PC: the IDs passed over since the last copy returned because no
    // data field followed them (another ID did, or the end of the track),
    // also when the track ends: each one's cylinder, head, sector, size,
    // first cell and whether its checksum held. nbare counts every one; the
    // first MFM_MAX_BARE_IDS are kept.
    int nbare;
    int bare[MFM_MAX_BARE_IDS][6];
};

// Notes an ID that no data field followed, for a caller that keeps every
// copy (info may be null).
inline void mfm_note_bare_id(mfm_sector_info_t *info, const int id[4], int cell, int sound)
{
    if (!info)
        return;
    if (info->nbare < MFM_MAX_BARE_IDS) {
        int *bare = info->bare[info->nbare];
        for (int k = 0; k < 4; k++)
            bare[k] = id[k];
        bare[4] = cell;
        bare[5] = sound;
    }
    info->nbare++;
}

