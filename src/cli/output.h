// kadrix: named outputs, replaced whole or not at all, and the HFE writer.
//
// A named output that is a regular file or a new name is written to a
// temporary file beside the file the name finally stands for and renamed
// over it once it is complete; anything else ("-", a pipe, a device) is
// written directly.
#pragma once

#include <cstdio>

constexpr int MFM_PATH_MAX = 4096;
constexpr int MFM_MAX_OUTPUTS = 4;           // open at one time
constexpr int MFM_OUTPUT_BUFFER = 1 << 16;

struct mfm_output_t {
    FILE *fd;                    // where the writers write
    const char *name;            // the operand as given
    int replace;                 // written to temp, renamed over target when finished
    char target[MFM_PATH_MAX];   // the file the name stands for (links followed)
    char temp[MFM_PATH_MAX];     // the temporary file, "" when none
    char buffer[MFM_OUTPUT_BUFFER];
};

// Opens the output named by the operand ("-": standard output, and the
// report stream becomes standard error). out is a static record, zero or
// used by an earlier run. On failure: "NAME: system text" on standard
// error, status 255, nothing touched. The front end opens every output of
// a run before it finishes any.
FILE *mfm_open_output(mfm_output_t *out, const char *name);

// Flush, sync, close, rename into place, sync the directory. On failure
// the temporary file is removed, "NAME: system text" on standard error,
// status 255. After it the run has succeeded as far as this output goes.
void mfm_finish_output(mfm_output_t *out);

// Removes the temporary file of an output not finished; safe to call from
// a signal handler and more than once. The stream stays open until the
// record is opened again.
void mfm_abandon_output(mfm_output_t *out);

// Abandons every output opened and not finished: the fatal end and the
// signal handler call it.
void mfm_abandon_outputs();

// Signals that end a run (SIGINT, SIGTERM, SIGHUP) abandon every open
// output and end with "kadrix: interrupted", status 255, unless every
// output is already in place; SIGPIPE and SIGXFSZ are ignored, so that
// they are failed writes.
void mfm_catch_signals();

// ---- HFE out ----------------------------------------------------------------

constexpr int MFM_HFE_MAX_TRACKS = 2 * 255;        // the cylinder count is one byte
constexpr int MFM_HFE_MAX_SIDE_BYTES = 32766;      // both sides' bytes fit the 16-bit length
constexpr int MFM_HFE_MAX_CELLS = 8 * MFM_HFE_MAX_SIDE_BYTES;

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
int mfm_hfe_begin(FILE *out, int ntracks, const int *side_cells, int amiga);
void mfm_hfe_write_track(FILE *out, int t, const unsigned char *cells, int ncells);
void mfm_hfe_end(FILE *out);

// A stream that takes native track bytes (12,800 a track, as the track
// writers write them) and writes them to out as HFE of ntracks tracks;
// closed with fclose, which writes what is left and fails when out has
// failed. Null (errno set) when it cannot be made.
FILE *mfm_open_hfe_stream(FILE *out, int ntracks, int amiga);
