// kadrix: DMK files (.dmk), a track container of the bytes a disk
// controller's read-track command returns, with a table of where each ID
// mark lies and whether it is FM or MFM. The file is checked whole when it
// is opened; a track is then turned into cells at its own density.
#pragma once

#include "mfm.h"

#include <cstddef>

constexpr int MFM_DMK_HEADER = 16;
constexpr int MFM_DMK_MAX_IDS = 64;                        // pointers of a track's table
constexpr int MFM_DMK_TABLE = 2 * MFM_DMK_MAX_IDS;         // 128 bytes in front of the track
constexpr int MFM_DMK_HEAD = MFM_DMK_HEADER + MFM_DMK_TABLE;  // what detection looks at
constexpr int MFM_DMK_MAX_CYLINDERS = 255;                 // the count is one byte
constexpr int MFM_DMK_MAX_TRACKS = 2 * MFM_DMK_MAX_CYLINDERS;
// A pointer holds 14 bits of offset into its record: no record is longer.
constexpr int MFM_DMK_MAX_LENGTH = 1 << 14;
// The most cells one track gives: every byte FM stored once, each FM cell
// doubled to the MFM cell time (32 cells a byte).
constexpr int MFM_DMK_MAX_CELLS = (MFM_DMK_MAX_LENGTH - MFM_DMK_TABLE) * 32;
static_assert(MFM_DMK_MAX_CELLS <= MFM_MAX_TRACK_CELLS);

// The recording of a track's cells.
enum { MFM_DMK_FM = 0, MFM_DMK_MFM = 1 };

// One opened file: its header and where each track's record lies.
struct mfm_dmk_t {
    int write_protected;  // header byte 0 is FF
    int cylinders;        // header byte 1
    int track_length;     // bytes of one record, its 128-byte pointer table included
    int flags;            // header byte 4
    int sides;            // 1 or 2: the reading of the size that fits the file
    int single_density;   // flag bit 6: FM bytes stored once
    int ignore_density;   // flag bit 7: FM bytes stored once (the first writers' files)
    long long file_size;
    // The record of track t = cylinder x 2 + head; 0 where the file holds
    // none (a head 1 of a one-sided file, a cylinder past the last).
    long long track_offset[MFM_DMK_MAX_TRACKS];
};

// What one track's cells are.
struct mfm_dmk_track_t {
    int encoding;  // MFM_DMK_MFM, or MFM_DMK_FM when every ID is FM
    int mixed;     // FM and MFM IDs: MFM cells, every FM cell doubled (0 then the cell)
    int rate;      // nominal data rate of the cells in kbit/s: FM 125 or 250, MFM 250 or 500
    int rpm;       // 300 or 360, as the track's length counts
    int nids;      // IDs in the pointer table
    int ncells;    // cells of the whole track (more than written when max_cells cut it)
};

// True when the first n bytes of a file of file_size bytes look like a DMK
// file: the header is one (write protect 00 or FF, no undefined flags, not
// a drive's name, a track length within bounds) whose tracks fill the file
// exactly, one- or two-sided, and the first track's pointer table is sound.
// DMK has no signature: head must hold MFM_DMK_HEAD bytes or it is false.
bool mfm_looks_like_dmk(const unsigned char *head, size_t n, long long file_size);

// Checks the header of the whole file (n bytes) and every track's pointer
// table, and fills dmk. 0 when sound; -1 with one line in why (when given)
// saying what is wrong, for example "track 3: ID pointer 2 at 9000 lies past
// the track record of 6400 bytes" (pointers counted from 1).
int mfm_open_dmk(const unsigned char *file, size_t n, mfm_dmk_t *dmk, char *why,
                 size_t why_size);

// The cells of track t (cylinder t >> 1, head t & 1) of the opened file,
// in the native order (first cell in bit 7), at most max_cells of them,
// into cells, which holds (max_cells + 7) / 8 bytes (with cells null none
// are stored, only counted). Each ID's FM or MFM holds from the sync and
// gap run in front of it to the next ID's run; the track's bytes before the
// first run take the first ID's. MFM bytes follow the clock rule, the A1 A1
// A1 in front of each ID and of its data mark and the index mark's C2 C2 C2
// without their clock; FM bytes have every clock cell 1 but those of the ID
// mark at each pointer, its data mark (F8 to FB) and the index mark FC.
// Returns the cells stored, 0 when the file holds no such track, -1 when its
// pointer table is damaged (which open refuses). info, when given,
// describes the whole track. Only reads dmk and file: threads may share them.
int mfm_read_track_dmk(const mfm_dmk_t *dmk, const unsigned char *file, int t,
                       unsigned char *cells, int max_cells, mfm_dmk_track_t *info);

// The IDs in the pointer table of track t of the opened file, 0 when the
// file holds no such track, -1 when the table is damaged (which open
// refuses); *nmfm, when given, is how many of them are MFM. Only the table
// is read: a track with IDs and none MFM is an FM track.
int mfm_count_ids_dmk(const mfm_dmk_t *dmk, const unsigned char *file, int t, int *nmfm);
