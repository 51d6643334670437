// kadrix: disk formats by name. A format is data: cylinders, heads and,
// per track, the sectors with their sizes, numbers, head byte, order and
// gaps, filled from the built-in table (format.cpp) or from a definition
// file (diskdefs.cpp), and read by the decoder's slots, the track writer
// and the sector image.
#pragma once

#include "track/track.h"
#include "mfm.h"

#include <cstddef>
#include <cstdio>

constexpr int MFM_FORMAT_NAME_BYTES = 64;      // a name and its end
constexpr int MFM_FORMAT_MAX_SECTORS = 64;     // sectors of one track
constexpr int MFM_FORMAT_MAX_BLOCKS = 32;      // tracks blocks of one disk
constexpr int MFM_FORMAT_MAX_CYLINDERS = MFM_MAX_TRACKS / 2;
constexpr int MFM_MAX_SECTOR_BYTES = 8192;     // size code 6
// No more sector data than an extra-density track holds (20 x 1,024): a
// track's slots and copies, and the disk's image, are sized once by these.
constexpr int MFM_FORMAT_MAX_TRACK_BYTES = 20480;

// What a format names: a layout of the table, or one of kadrix's own,
// which keep their own code.
enum { MFM_FORMAT_IBM = 0, MFM_FORMAT_BK0010 = 1, MFM_FORMAT_AMIGA = 2 };

// One tracks block: the keys of the definition syntax.
struct mfm_tracks_t {
    int secs;
    int nbps;                          // sizes given: 1 for all, or one per sector
    int bps[MFM_FORMAT_MAX_SECTORS];   // in number order
    int id;
    int h;                             // head byte; -1: the physical head
    int interleave, cskew, hskew;
    int gap1, gap2, gap3, gap4a;       // gap3, gap4a -1: by the rule
    int gapbyte;
    int iam;
    int rate;                          // kbit/s
    int rpm;
    int img_bps;                       // 0: each sector's own size
    int fm;                            // ibm.fm: single density; else ibm.mfm
};

struct mfm_format_t {
    char name[MFM_FORMAT_NAME_BYTES];
    int kind;                           // MFM_FORMAT_
    int cylinders, heads;
    int nblocks;
    mfm_tracks_t block[MFM_FORMAT_MAX_BLOCKS];
    signed char track_block[MFM_MAX_TRACKS];  // track c * 2 + h: its block, -1 none
    // Derived once the disk is complete.
    long image_bytes;
    int track_offset[MFM_MAX_TRACKS];         // image offset of the track's first sector
};

// One track of a format, as laid out and as read.
struct mfm_track_plan_t {
    int nsectors;                              // 0: unformatted
    int first_id;                              // number of sector 0
    int head_byte;
    int size_code[MFM_FORMAT_MAX_SECTORS];     // in number order
    int room[MFM_FORMAT_MAX_SECTORS];          // bytes in the image
    int offset;                                // image offset of sector 0
    int order[MFM_FORMAT_MAX_SECTORS];         // round the track: sector index at each position
    mfm_track_gaps_t gaps;                     // gap3 and gap4a as the rule gives them
    int revolution_cells;                      // rate x 400 x 300 / rpm, of its own cells
    int rate, rpm;
    int fm;                                    // FM: its cells doubled in the containers
    int full_gap4a;                            // gap4a before the rule shortened it
};

// The cells track t of a plan takes in the containers (FM doubled): the
// track laid out, counted with gap4a before the rule shortened it, and its
// pre-index allowance, or its revolution when that is more, in whole data
// bytes (the gap byte fills what the sectors leave).
int mfm_track_cells_format(const mfm_track_plan_t *plan);

// The density of a track: "fm", "dd", "hd" or "ed" by its recording and
// rate (FM at any rate "fm"; MFM up to 300 kbit/s "dd", to 500 "hd").
const char *mfm_density_name(int fm, int rate_kbps);

// The track t of a format (cylinder t >> 1, head t & 1).
void mfm_plan_track(const mfm_format_t *f, int t, mfm_track_plan_t *plan);


// The sectors of track t of a format (0: unformatted, or not of the disk).
int mfm_format_track_sectors(const mfm_format_t *f, int t);

// Whether track t of a format is FM; its cells then come doubled from the
// containers, and are halved before the FM decoder reads them.
bool mfm_format_track_fm(const mfm_format_t *f, int t);

// Whether track t (cylinder t >> 1, head t & 1) is one of the format's.
inline bool mfm_format_has_track(const mfm_format_t *f, int t)
{
    return (t >> 1) < f->cylinders && (t & 1) < f->heads;
}

// Data bytes of a sector of size code n.
inline int mfm_size_of_code(int n)
{
    return 128 << n;
}

// ---- The table and the definitions -------------------------------------------

// A tracks block with every key at its default (secs and bps 0).
void mfm_default_tracks(mfm_tracks_t *b);

// Sets the derived fields of a complete format: its image offsets and
// size.
void mfm_finish_format(mfm_format_t *f);

// What a reading of definitions looks for, and what it found.
struct mfm_format_list_t;
struct mfm_diskdefs_request_t {
    const char *want;          // a name, in any case; or null
    mfm_format_t *found;       // the last disk named want, when kadrix can use it
    mfm_format_list_t *list;   // or null: every complete disk goes to the list
    char refusal[192];         // "NAME: why not", when the last disk named want
                               // is one kadrix cannot use ("" when it can)
    // Or null: called with every complete disk kadrix can use.
    void (*each)(void *ctx, const mfm_format_t *f);
    void *each_ctx;
    char error[512];           // after -1: one line, no newline
};

// Reads definitions from text (len bytes, the file source, named in
// messages; its imports are found in source's folder). 0, or -1 with one
// line in q->error: "SOURCE: line N: what is wrong".
int mfm_read_diskdefs(const char *text, size_t len, const char *source,
                      mfm_diskdefs_request_t *q);

// The same from the file path, read whole. 0; -1 as above; or -2 when
// path itself cannot be read, with "PATH: the system's text" in q->error.
int mfm_read_diskdefs_file(const char *path, mfm_diskdefs_request_t *q);

// Adds f to the list, in place of an earlier definition of its name (in
// any case); a definition kadrix cannot use (usable 0) is kept out.
void mfm_list_add(mfm_format_list_t *list, const mfm_format_t *f, int usable);

// Whether a and b name the same format: letters match in any case.
bool mfm_match_format_name(const char *a, const char *b);

// The format named name: the built-in table, then the file defs_path (or
// none), later definitions winning; names match in any case. 0, or -1
// when no format has the name; -2 after one line on standard error for a
// definition file that cannot be read or holds an error, or a name whose
// definition kadrix cannot use.
int mfm_find_format(const char *name, const char *defs_path, mfm_format_t *found);

// Every format of the built-in table kadrix can use, in the table's order,
// read once into an array made for them (*formats, the caller frees it):
// their count, or -1 after one line on standard error.
int mfm_builtin_formats(mfm_format_t **formats);

// Every name of the table and of defs_path that kadrix can use, one a line
// on out, with the cylinders, heads, sectors, sizes and image size: 0, or
// -1 after one line on standard error, nothing listed.
int mfm_list_formats(const char *defs_path, FILE *out);

// One line describing f, as the list gives it (no newline).
void mfm_describe_format(const mfm_format_t *f, char *buf, size_t size);

// ---- Reading with a format (ibmpc.cpp) ------------------------------------

// Positions the reader on the disk's track t, which a recording of a
// 40-track disk made without double stepping (step 2) holds on cylinder
// 2 x (t >> 1); the reader then names the disk's track. pass as for
// mfm_read_seek_pass.
struct mfm_input_t;
void mfm_read_seek_format(mfm_reader_t *reader, const mfm_input_t *in, int t, int step,
                          int pass = 0);

// The track report of info, for the format's tracks, on the worker's
// report stream.
void mfm_analyze_format(mfm_worker_t *w, const mfm_input_t *in, const mfm_format_t *f, int step);

// ---- Writing with a format (ibmpc.cpp) -------------------------------------

// Does every track of f fit its revolution, and, unless the output is HFE,
// a native track? 0, or -1 with one line in error (no newline).
int mfm_check_tracks_format(const mfm_format_t *f, int hfe, char *error, size_t size);

// The tracks of the disk's 2 x cylinders, from the format's image in
// d->bytes: native track files, or with hfe an HFE file at the format's
// bit rate, each track one revolution long: 0, or -1 (errno set) when the
// output could not be begun.
int mfm_write_format_ibmpc(const mfm_run_t *run, const mfm_disk_t *d, FILE *fout,
                           const mfm_format_t *f, int hfe);
