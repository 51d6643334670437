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
// only). With image (no format), every track's sectors written to it in
// track order as the track is decided (mfm_write_raw_track), while later
// tracks decode.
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
int mfm_find_sector(mfm_worker_t *w, const mfm_input_t *const *ins, int ninputs, int layout,
                    int ntracks, const mfm_format_t *format = nullptr,
                    const int *steps = nullptr);

// The recording's cylinders to the disk's for a format of at most 40
// cylinders: 2 when cylinders 2k and 2k + 1 both carry the IDs of cylinder
// k (a 40-track disk read in an 80-track drive), with one note on standard
// error naming the input; else 1.
int mfm_find_step_format(mfm_worker_t *w, const mfm_input_t *in, const char *name,
                         const mfm_format_t *format);

// --format auto: the geometry of the recording (cylinders holding sectors,
// heads, track 0's sectors with their numbers, sizes, head byte and index
// mark) and the first format of the built-in table that has it, named in
// one note on standard error; or -1 with one line saying what none has.
int mfm_guess_format(mfm_worker_t *w, const mfm_input_t *in, const char *name,
                     mfm_format_t *found);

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
int mfm_read_image_format(mfm_disk_t *d, FILE *fin, const char *name, const mfm_format_t *f);
void mfm_write_image_format(const mfm_disk_t *d, FILE *fout, const mfm_format_t *f);

// ---- Raw dump (dump.cpp) ----------------------------------------------------------

// The data bits (with -v the cells) of each of the input's first ntracks
// tracks, as digits on the worker's report stream.
void mfm_dump(mfm_worker_t *w, const mfm_input_t *in, int ntracks);
