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
    uint32_t scp_offset[MFM_SCP_MAX_TRACKS];     // track header offsets, 0: no track
};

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
int mfm_read_track_hfe(const mfm_input_t *in, int t, unsigned char *cells, int max_cells);

// SCP: the track's flux through the loop. With in->whole, every revolution
// one after another from the first flux value; otherwise 102,400 cells from
// the first index (repeated from there when fewer are held). The cell where
// each revolution starts goes to revolution_start[0 ..], at most
// max_revolutions of them, their count to *nrevolutions. With first_only
// (HFE out) just the first revolution from the index.
int mfm_read_track_scp(const mfm_input_t *in, int t, unsigned char *cells, int max_cells,
                       int *revolution_start, int max_revolutions, int *nrevolutions,
                       int first_only);

// ---- From flux to cells ---------------------------------------------------

// The phase-locked loop's state between intervals.
struct mfm_pll_t {
    double nominal;  // cell time the loop is centred on, in ticks
    double period;   // current cell time, in ticks
    double phase;    // where the next transition is expected, in ticks into the window
    int zeros;       // 0 cells since the last 1: how far out of sync
};

void mfm_pll_start(mfm_pll_t *pll, double nominal_ticks);

// Appends the cells of one interval of ticks (a 1 cell and the 0 cells
// before it) to cells (native order) from cell *ncells on, at most
// max_cells; returns the number of cells it added.
int mfm_pll_interval(mfm_pll_t *pll, uint32_t ticks, unsigned char *cells, int *ncells,
                     int max_cells);

// The nominal cell time of a capture, in ticks, from a revolution's length
// in ticks (about 100,000 cells), or, where that is 0, from the intervals.
double mfm_nominal_cell_ticks(uint32_t revolution_ticks, const uint16_t *flux_be, int nflux);

// ---- The input seam (input.cpp) ---------------------------------------------

// Tells the container of fin by its first bytes, checks its structure and
// records it, so that mfm_read_seek reads its tracks; 0, or -1 for a damaged
// structure (reported as mfm_open_hfe and mfm_open_scp report it).
int mfm_open_container(mfm_input_t *in, FILE *fin, const char *name);
void mfm_close_container(mfm_input_t *in);
void mfm_forget_containers();  // at the start of a run
const mfm_input_t *mfm_find_container(FILE *fin);

// The tracks the input holds: of a native file, as many as its size begins
// (160 for a stream whose size is unknown); of an HFE, its cylinders' sides;
// of an SCP, up to the last track in its table.
int mfm_count_tracks(FILE *fin);

// For an HFE output: an SCP track's first revolution from the index alone.
struct mfm_reader_t;
void mfm_read_seek_first_revolution(mfm_reader_t *reader, FILE *fin, int t);
