// kadrix: what a run met on every track of a disk, copy by copy, and the
// outcome of every sector slot: filled by the extraction loops of both
// layouts, decided in one place, read by the text lines, the JSON report
// and the map picture.
#pragma once

#include "mfm.h"

enum { MFM_LAYOUT_IBMPC = 0, MFM_LAYOUT_AMIGA = 1 };

// Outcome of a slot.
enum { MFM_SLOT_MISSING = 0, MFM_SLOT_SOUND = 1, MFM_SLOT_RECOVERED = 2, MFM_SLOT_DAMAGED = 3 };

constexpr int MFM_MAX_COPIES_LISTED = 512;  // per track; every copy is counted

// One copy of a sector met on a track.
struct mfm_copy_t {
    int input;        // operand index, from 0
    int revolution;   // from 0
    int cell;         // its first sync byte, counted from the start of its revolution
    int id[4];        // as read: IBM PC cylinder, head, sector, size; Amiga track, sector
    int id_ok;
    int data_ok;
    int slot;         // the slot it counts for, -1 for none
    int faults;       // MFM_FAULT_ bits
    int sector_gap;   // bits, as the verbose text report gives them; IBM PC only
    int data_gap;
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
    mfm_slot_t slot[MFM_MAX_SECTORS];
};

struct mfm_disk_report_t {
    int layout;                 // MFM_LAYOUT_
    int ntracks;                // 160
    int nsectors_per_track;
    int ninputs;
    const char *inputs[MFM_MAX_INPUTS];  // the operands as given
    mfm_track_report_t track[MFM_NTRACKS];
    // Counts over the slots in use of every track.
    int sound, recovered, damaged, missing;
};

// Extraction of one disk from ninputs reads of it (fins, named by names)
// in the layout given, into d; with report, every copy and outcome kept
// there; with text, the diagnostics and outcome lines on mfm_err.
void mfm_extract(mfm_disk_t *d, FILE *const *fins, const char *const *names, int ninputs,
                 int layout, int ntracks, mfm_disk_report_t *report, int text);

// Whether any of the inputs holds a single sector copy, of any soundness,
// in the layout given, on any of the first ntracks tracks: a quiet pass
// that stops at the first track holding one.
int mfm_find_sector(FILE *const *fins, int ninputs, int layout, int ntracks);
