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
};

constexpr int MFM_HFE_MAX_CYLINDERS = 80;  // entries past cylinder 79 are not read
constexpr int MFM_SCP_MAX_TRACKS = 168;    // entries of an SCP track table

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
};

// The bytes at offset into buf. A short read is an error of the input
// itself, since the structure was checked against the size at open: the
// system's text, and the fatal end.
void mfm_read_at(const mfm_input_t *in, long long offset, unsigned char *buf, size_t n);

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
// one note "kadrix: NAME: track T: cut at N cells" on standard error.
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
// each revolution starts goes to revolution_start[0 ..], at most
// max_revolutions of them, their count to *nrevolutions. With first_only
// (HFE out) just the first revolution from the index.
int mfm_read_track_scp(const mfm_input_t *in, int t, unsigned char *cells, int max_cells,
                       int *revolution_start, int max_revolutions, int *nrevolutions,
                       int first_only);

// Cells [0, held) again from cell held on, up to total cells: a short
// recording goes on with its own first cells, as the turning disk would.
void mfm_repeat_cells(unsigned char *cells, int held, int total);

// ---- From flux to cells ---------------------------------------------------
// The loop keeps a cell window of the current cell time. Each interval
// covers a whole number of cells, the transition in the last of them (a 1)
// and 0 cells before it. It moves its phase 60 % of the way toward each
// transition, and, while in sync (at most 3 0 cells before the 1), its cell
// time 5 % of the way (the corrections of 8 intervals summed, applied after
// the next 8),
// within +-10 % of the nominal time; out of sync the cell time drifts 1/8
// of the way back toward the nominal one. Positions are in cells << 32.

struct mfm_pll_t {
    double nominal;            // cell time the loop is centred on, in ticks
    int64_t per_tick_nominal;  // the same as cells per tick << 32
    int64_t per_tick;          // the current cell time, as cells per tick << 32
    int64_t per_tick_next;     // the one that takes over after the next 8 intervals in sync
    int64_t per_tick_low;      // its range: a cell 10 % longer
    int64_t per_tick_high;     // and 10 % shorter
    int64_t phase;       // how far past the centre of its cell the last transition lay
    int64_t overflow;    // ticks of 0 values waiting for the next value
    int64_t correction;  // of the cell time, summed over the last intervals in sync
    int pending;         // those intervals
};

// Time 0 is a transition just before the first cell.
void mfm_pll_start(mfm_pll_t *pll, double nominal_ticks);

// Appends the cells of one interval of ticks (0 cells and the 1 cell of its
// transition; none for a transition inside the last 1 cell) to cells
// (native order) from cell *ncells on, advancing *ncells; at most max_cells
// in all. 0, or -1 when the interval did not fit: the cells up to
// max_cells are written.
int mfm_pll_interval(mfm_pll_t *pll, uint32_t ticks, unsigned char *cells, int *ncells,
                     int max_cells);

// The same for nflux 16-bit big-endian SCP flux values (0: add 65,536 to
// the next; a trailing 0 waits in the loop for the next call's values).
int mfm_pll_flux(mfm_pll_t *pll, const unsigned char *flux_be, int nflux, unsigned char *cells,
                 int *ncells, int max_cells);

// The nominal cell time of a capture, in ticks: a revolution's length over
// 100,000 cells when it lies between 100 and 400 ms (300 and 360 rpm
// drives) and within 15 % of what the intervals say; else half the mean of
// the shortest intervals (2 cells) of the given flux values; 2 us where
// there are none.
double mfm_nominal_cell_ticks(uint32_t revolution_ticks, int tick_ps,
                              const unsigned char *flux_be, int nflux);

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

// For an HFE output: an SCP track's first revolution from the index alone.
struct mfm_reader_t;
void mfm_read_seek_first_revolution(mfm_reader_t *reader, FILE *fin, int t);
