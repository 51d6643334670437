// kadrix: what a run met on every track of a disk, copy by copy, and the
// outcome of every sector slot: filled by the extraction loops of both
// layouts, decided in one place, read by the text lines, the JSON report
// and the map picture.
#pragma once

#include "container/container.h"
#include "container/imd.h"
#include "layout/format.h"
#include "mfm.h"
#include "workers.h"

enum { MFM_LAYOUT_IBMPC = 0, MFM_LAYOUT_AMIGA = 1 };

// Outcome of a slot.
enum { MFM_SLOT_MISSING = 0, MFM_SLOT_SOUND = 1, MFM_SLOT_RECOVERED = 2, MFM_SLOT_DAMAGED = 3 };

constexpr int MFM_MAX_COPIES_LISTED = 512;  // per track; every copy is counted

// One copy of a sector met on a track.
struct mfm_copy_t {
    int input;        // operand index, from 0
    int pass;         // of the flux loop: 0 the first, 1 and 2 the retries of a track not sound
    int revolution;   // from 0
    int cell;         // its first sync byte, counted from the start of its revolution
    int id[4];        // as read: IBM PC cylinder, head, sector, size; Amiga track, sector
    int id_ok;
    int data_ok;
    int slot;         // the slot it counts for, -1 for none
    int faults;       // MFM_FAULT_ bits
    int sector_gap;   // bits, as the verbose text report gives them; IBM PC only
    int data_gap;
    int mark;         // IBM PC: the data mark found (FB, F8 deleted, ...); Amiga 0
};

struct mfm_slot_t {
    int status;   // MFM_SLOT_
    int ncopies;  // every copy met that counts for the slot
};

struct mfm_track_report_t {
    int cells;                  // cells of one revolution, in the first input that holds it; 0: none
    int ncopies;                // every copy met
    int nlisted;                // those in copies[], the first MFM_MAX_COPIES_LISTED
    mfm_copy_t copies[MFM_MAX_COPIES_LISTED];
    int nslots;                 // slots of the track in use
    mfm_slot_t slot[MFM_FORMAT_MAX_SECTORS];
};

struct mfm_disk_report_t {
    int layout;                 // MFM_LAYOUT_
    const mfm_format_t *format; // the disk format read by, or null
    int ntracks;                // 160; with a format up to 162
    int nsectors_per_track;
    int ninputs;
    const char *inputs[MFM_MAX_INPUTS];  // the operands as given
    mfm_track_report_t track[MFM_MAX_TRACKS];
    // Counts over the slots in use of every track.
    int sound, recovered, damaged, missing;
};

// ImageDisk out: where extraction writes a record for every track that an
// input holds, and the output's name for notes.
struct mfm_imd_output_t {
    FILE *out;
    const char *name;
};

// One ID met on a track, with the copy kept for it, as ImageDisk out lists
// it: the copy of its slot, or of an ID that fits no slot its own.
struct mfm_track_id_t {
    int id[4];                  // C, H, R, N as recorded
    int cell;                   // where it was first met, from the start of its revolution
    int status;                 // MFM_SLOT_SOUND, _RECOVERED, _DAMAGED; _MISSING: no data field
    int mark;                   // the kept copy's data mark (F8: deleted)
    int size;                   // bytes of its data
    const unsigned char *data;  // valid until the next track
};

// The record of track t from its IDs (in any order: listed in the order of
// the revolution), recorded in mode (ImageDisk's 4 or 5). IDs past what a
// record holds (255, or 65,536 bytes of data, or a size over 8,192) are
// left out with one note naming the output.
// The record is laid out in record, the worker's.
void mfm_write_imd_ids(mfm_imd_track_t *record, const mfm_imd_output_t *imd, int t, int mode,
                       mfm_track_id_t *ids, int nids);

// Is track t one of the disk's? Every track without a format; with one,
// those of its cylinders and heads.
inline bool mfm_track_of_disk(const mfm_disk_report_t *r, int t)
{
    return !r->format || mfm_format_has_track(r->format, t);
}

// The slots of track t in use, at most the record's.
inline int mfm_slots_in_use(const mfm_disk_report_t *r, int t)
{
    int n = r->format ? r->track[t].nslots : r->nsectors_per_track;
    int most = r->format ? MFM_FORMAT_MAX_SECTORS : MFM_MAX_SECTORS;
    return n < 0 ? 0 : n > most ? most : n;
}

// Extraction of one disk from ninputs reads of it (inputs, named by names)
// in the layout given, into d; with report, every copy and outcome kept
// there; with text, the diagnostics and outcome lines on the own worker's
// report stream. With a format, its tracks into the image at d->bytes, each
// input read with its step of recorded cylinders to the disk's (1, or 2 for
// a 40-track disk recorded twice over; null: all 1). With imd, an ImageDisk
// record of every track of the disk that an input holds (IBM PC layout
// only). With image, every track's sectors written to it in track order as
// the track is decided (mfm_write_raw_track, or with a format its part of
// the format's image), while later tracks decode.
struct mfm_extract_request_t {
    mfm_disk_t *d;
    const mfm_input_t *const *inputs;
    const char *const *names;
    int ninputs;
    int layout;
    int ntracks;
    mfm_disk_report_t *report;
    int text;
    const mfm_format_t *format;
    const int *steps;
    const mfm_imd_output_t *imd;
    FILE *image;
};

// 0, or -1 when a read failed: the failure is then the crew's own worker's.
int mfm_extract(mfm_crew_t *crew, const mfm_extract_request_t *rq);

// One read of a disk in the IBM PC or Amiga layout into d, with its text.
int mfm_read_ibmpc(mfm_crew_t *crew, mfm_disk_t *d, const mfm_input_t *in, int ntracks);
int mfm_read_amiga(mfm_crew_t *crew, mfm_disk_t *d, const mfm_input_t *in, int ntracks);

// Whether any of the inputs holds a single sector copy, of any soundness,
// in the layout given, on any of the first ntracks tracks (with a format,
// its own, read as mfm_extract reads them): a quiet pass that stops at the
// first track holding one.
int mfm_find_sector(mfm_worker_t *w, const mfm_extract_request_t *rq);

// The recording's cylinders to the disk's for a format of at most 40
// cylinders: 2 when cylinders 2k and 2k + 1 both carry the IDs of cylinder
// k (a 40-track disk read in an 80-track drive), with one note on standard
// error naming the input; else 1.
int mfm_find_step_format(mfm_worker_t *w, const mfm_input_t *in, const char *name,
                         const mfm_format_t *format);

// --format auto (geometry.cpp): an Amiga recording is amiga.amigados;
// else the sound copies of tracks across the disk (of a flux capture
// cylinders 0 to 3 and every second) against every format of the built-in
// table, a format of at most 40 cylinders also from every second recorded
// cylinder. The format under which the most slots are sound wins, then the
// one with fewer slots not sound; of formats that read alike the one whose
// index mark the recording shows, then the first of the table. Named in
// one note on standard error (with what was seen, unless every slot was
// sound and -v not given): 0. -1 with one line naming what was seen and the
// nearest formats when none fits most of the disk (more than half of its
// slots, and of the distinct sound IDs seen) or two that read otherwise fit
// alike.
int mfm_guess_format(mfm_worker_t *w, const mfm_input_t *in, const char *name,
                     mfm_format_t *found);

// ---- The geometry a recording's IDs give (geometry.cpp) ---------------------------

// What the IDs of one track show: the size code of each sector number met
// (-1: not met) and the head byte most met (-1: no ID on the track).
struct mfm_track_ids_t {
    signed char size_code[256];
    int head_byte;
    int cylinder;  // the cylinder byte most met
};

// The format of the MFM_NTRACKS tracks' IDs, named name: each track's
// sectors from the lowest number met to the highest, each at its ID's size
// (one never met at the size of the one in front), the head byte most met.
// 0, or -1 when no format holds them (a track of more than
// MFM_FORMAT_MAX_SECTORS sectors or MFM_FORMAT_MAX_TRACK_BYTES bytes, more
// than MFM_FORMAT_MAX_BLOCKS kinds of track, an image over MFM_DISK_BYTES,
// no ID at all).
int mfm_derive_format(const mfm_track_ids_t *tracks, const char *name, mfm_format_t *f);

// The format an ImageDisk input's records hold, named "recorded", where a
// run without a format would lose some of them: 1 with *f, when a record
// holds sectors of another size than 512 bytes, or when every record's IDs
// name half its cylinder (a 40-track disk read in an 80-track drive, the
// odd cylinders blank or the same again: the format is then of the disk's
// cylinders, read from every second recorded one); 0 for any other input,
// or records that 512-byte slots keep (or that no format holds); -1 on a
// failure, the worker's.
int mfm_records_format(mfm_worker_t *w, const mfm_input_t *in, mfm_format_t *f);

// A run without a format on a recording plainly of another geometry than
// its 512-byte sectors 1 to 9 (or 10): sectors of another size, numbers
// past the slots, every cylinder recorded twice. Where --format auto would
// find a format, one line on standard error names it: "kadrix: NAME: the recording looks like ibm.360 (40 cylinders, 9
// sectors of 512 bytes): give --format ibm.360". Quiet; 0, or -1 on a
// failure, the worker's.
int mfm_hint_format(mfm_worker_t *w, const mfm_input_t *in, const char *name);
// The same for a recording read in the Amiga layout whose tracks are high
// density: "kadrix: NAME: the recording looks like amiga.amigados_hd (80
// cylinders, 22 sectors of 512 bytes): give --format amiga.amigados_hd".
// 0, or -1 on a failure, the worker's.
int mfm_hint_amiga(mfm_worker_t *w, const mfm_input_t *in, const char *name);

// ---- The sector image (raw.cpp) -------------------------------------------------

// nread: bytes of the image already taken from a stream that cannot give
// them back (a pipe whose first bytes told its kind), in place at the start
// of the first slot. 0, or -1 after one line on the report stream ending
// in "aborted.".
int mfm_read_raw(FILE *report, mfm_disk_t *d, FILE *fin, int nsectors_per_track, int nread = 0);
void mfm_write_raw(const mfm_disk_t *d, FILE *fout);
// Track t's sectors of the image, as mfm_write_raw writes them in turn.
void mfm_write_raw_track(const mfm_disk_t *d, FILE *fout, int t);

// Reads the image of f whole into d->bytes: 0; an image of another size,
// one line on standard error giving both sizes and -1, nothing read.
// nread as for mfm_read_raw, in place at the start of d->bytes.
int mfm_read_image_format(mfm_disk_t *d, FILE *fin, const char *name, const mfm_format_t *f,
                          int nread = 0);
void mfm_write_image_format(const mfm_disk_t *d, FILE *fout, const mfm_format_t *f);
// Track t's part of the format's image, as mfm_write_image_format writes it
// in turn.
void mfm_write_image_format_track(const mfm_disk_t *d, FILE *fout, const mfm_format_t *f, int t);

// ---- Raw dump (dump.cpp) ----------------------------------------------------------

// The data bits (with -v the cells) of each of the input's first ntracks
// tracks, as digits on the worker's report stream.
void mfm_dump(mfm_worker_t *w, const mfm_input_t *in, int ntracks);
