// kadrix: the containers a track file can come in, besides the native one:
// HFE cell images (versions 1 and 3) and SCP flux captures. Each is told
// apart by its first bytes, checked whole when it is opened, and read one
// track at a time into cells in the native order (first cell in bit 7),
// which the decoders then read as they read a native track.
#pragma once

#include <cstdint>
#include <cstdio>

enum {
    MFM_CONTAINER_NATIVE = 0,
    MFM_CONTAINER_HFE = 1,   // "HXCPICFE"
    MFM_CONTAINER_HFE3 = 2,  // "HXCHFEV3"
    MFM_CONTAINER_SCP = 3,   // "SCP"
    MFM_CONTAINER_IMD = 4,   // "IMD ": ImageDisk, a sector container (container/imd.h)
};

constexpr int MFM_HFE_MAX_CYLINDERS = 80;  // entries past cylinder 79 are not read
constexpr int MFM_SCP_MAX_TRACKS = 168;    // entries of an SCP track table
constexpr int MFM_IMD_MAX_TRACKS = 160;    // ImageDisk records past cylinder 79 are not read

// One opened input: its container and where its tracks live, checked
// against the file's size when it was opened.
struct mfm_input_t {
    FILE *fd;
    const char *name;       // the operand as given, for messages
    int container;
    long long size;         // bytes of the file
    int whole;              // SCP: a track is every revolution (extract)

    // HFE
    int hfe_cylinders;      // cylinders read, at most 80
    int hfe_sides;          // 1 or 2
    int hfe_encoding;       // as in the header: 1 is Amiga MFM
    uint32_t hfe_offset[MFM_HFE_MAX_CYLINDERS];  // byte offset of each cylinder's data
    uint32_t hfe_length[MFM_HFE_MAX_CYLINDERS];  // bytes of both sides together

    // SCP
    int scp_revolutions;    // revolutions per track, from the header
    int scp_index_cued;     // flags bit 0
    int scp_tick_ps;        // one tick in picoseconds: 25,000 x (resolution + 1)
    int scp_cell_ns;        // the nominal cell time set by hand, 0: found from the capture
    uint32_t scp_offset[MFM_SCP_MAX_TRACKS];     // track header offsets, 0: no track

    // ImageDisk
    long long imd_offset[MFM_IMD_MAX_TRACKS];    // where each track's record begins, 0: none
};

// The bytes at offset into buf. A short read is an error of the input
// itself, since the structure was checked against the size at open: the
// system's text, and the fatal end.
void mfm_read_at(const mfm_input_t *in, long long offset, unsigned char *buf, size_t n);

// The longest HFE side, read and written alike.
constexpr int MFM_HFE_MAX_SIDE_BYTES = 65535 / 2;  // both sides' bytes fit the 16-bit length
constexpr int MFM_HFE_MAX_CELLS = 8 * MFM_HFE_MAX_SIDE_BYTES;

// Every byte with its bits in the other order: HFE stores the first cell of
// a byte in bit 0, the native track file in bit 7.
struct mfm_bit_reversal_t {
    unsigned char of[256];
};

constexpr mfm_bit_reversal_t mfm_make_bit_reversal()
{
    mfm_bit_reversal_t r{};
    for (int v = 0; v < 256; v++)
        for (int i = 0; i < 8; i++)
            if (v >> i & 1)
                r.of[v] = (unsigned char)(r.of[v] | 0x80 >> i);
    return r;
}

inline constexpr mfm_bit_reversal_t mfm_reversed_bits = mfm_make_bit_reversal();
static_assert(mfm_reversed_bits.of[0x80] == 0x01 && mfm_reversed_bits.of[0x92] == 0x49);

// The container that the first bytes of a file name; MFM_CONTAINER_NATIVE
// for anything else, including a file shorter than a signature.
int mfm_detect_container(const unsigned char *head, size_t n);

// Read the header and the track list or table of an HFE or SCP file (in->fd
// positioned anywhere, in->size set) and check them against the file's size.
// 0 when sound; on a damaged structure, one line on standard error,
// "kadrix: NAME: what is wrong" or "kadrix: NAME: track T: what is wrong",
// and -1. Notes on sound files (a wrong SCP checksum, cylinders past 79)
// go to standard error as one line each, "kadrix: NAME: ...", and reading
// goes on.
int mfm_open_hfe(mfm_input_t *in);
int mfm_open_scp(mfm_input_t *in);

// The cells of track t (cylinder t >> 1, head t & 1) in native order into
// cells, at most max_cells of them; the number of cells, 0 when the file
// does not hold the track. A track longer than max_cells is cut there, with
// its note (mfm_note_cut).
//
// HFE: the side's cells as stored, repeated from the track's first cell up
// to 102,400 cells when shorter.
// With as_stored (HFE out), the track as long as it was stored, without
// the repeat.
int mfm_read_track_hfe(const mfm_input_t *in, int t, unsigned char *cells, int max_cells,
                       int as_stored = 0);

// SCP: the track's flux through the loop. With in->whole, every revolution
// one after another from the first flux value; otherwise 102,400 cells from
// the first index (repeated from there when fewer are held). The cell where
// each revolution starts goes to revolution_start[0 ..], their count to
// *nrevolutions; revolutions past max_revolutions are not read, so that
// every cell lies in a revolution whose start is known. With first_only
// (HFE out) just the first revolution from the index. With cell_ns, the
// cell time the track was read with, in nanoseconds.
int mfm_read_track_scp(const mfm_input_t *in, int t, unsigned char *cells, int max_cells,
                       int *revolution_start, int max_revolutions, int *nrevolutions,
                       int first_only, int *cell_ns = nullptr);

// The note of track t of an opened input cut at max_cells, "kadrix: NAME:
// track T: cut at N cells" on standard error: once per track, however
// often a run reads it. Opening the input again forgets what was noted.
void mfm_note_cut(const mfm_input_t *in, int t, int max_cells);
void mfm_forget_cuts(const mfm_input_t *in);

// Cells [0, held) again from cell held on, up to total cells: a short
// recording goes on with its own first cells, as the turning disk would.
void mfm_repeat_cells(unsigned char *cells, int held, int total);

// ---- The input seam (input.cpp) ---------------------------------------------

// Tells the container of fin by its first bytes, checks its structure and
// records it, so that mfm_read_seek reads its tracks; 0, or -1 for a damaged
// structure (reported as mfm_open_hfe and mfm_open_scp report it).
int mfm_open_container(mfm_input_t *in, FILE *fin, const char *name);
void mfm_forget_containers();  // at the start of a run

// The tracks the input holds: of a native file, as many as its size begins
// (160 for a stream whose size is unknown); of an HFE, its cylinders' sides;
// of an SCP, up to the last track in its table.
int mfm_count_tracks(FILE *fin);

// For an HFE output: an SCP track's first revolution from the index alone,
// an HFE track as stored; cut with a note past MFM_HFE_MAX_CELLS.
struct mfm_reader_t;
void mfm_read_seek_first_revolution(mfm_reader_t *reader, FILE *fin, int t);

// ---- HFE out ----------------------------------------------------------------

constexpr int MFM_HFE_MAX_TRACKS = 2 * 255;        // the cylinder count is one byte

// True when the name ends in ".hfe", in any case.
int mfm_is_hfe_name(const char *name);

// An HFE version 1 file on out: 2 sides, 250 kbit/s, 300 rpm, encoding 0
// and interface 0, or with amiga encoding 1 and interface 4. The cells of
// every track are given in native order (first cell in bit 7); side_cells[t]
// is the cell count of track t (0 to ntracks - 1), known before the header
// is written, so that the track list can be. A cylinder is as long as its
// longer side; the shorter one, a track never given, and side 1 of the last
// cylinder of an odd ntracks are gap fill (MFM of 4E bytes). Tracks come in
// order, one HFE at a time. begin returns -1 (errno EINVAL) and writes
// nothing when ntracks or a count is out of range.
// A disk format's tracks give the bit rate and rotation of their own.
int mfm_hfe_begin(FILE *out, int ntracks, const int *side_cells, int amiga, int rate_kbps = 250,
                  int rpm = 300);
void mfm_hfe_write_track(FILE *out, int t, const unsigned char *cells, int ncells);
void mfm_hfe_end(FILE *out);

// A stream that takes native track bytes (12,800 a track, as the track
// writers write them) and writes them to out as HFE of ntracks tracks;
// closed with fclose, which writes what is left and fails when out has
// failed. Null (errno set) when it cannot be made.
FILE *mfm_open_hfe_stream(FILE *out, int ntracks, int amiga);
