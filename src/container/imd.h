// kadrix: ImageDisk files (.imd), a sector container: per track the
// sectors in the order met on it, their IDs and sizes, and whether each
// was read cleanly. The reader checks a whole file when it is opened and
// then gives one track's record at a time; the writer writes such records.
#pragma once

#include "container/container.h"
#include "track/track.h"

#include <cstdio>
#include <ctime>

constexpr int MFM_IMD_MAX_SECTORS = 255;         // the count is one byte
constexpr int MFM_IMD_MAX_SIZE_CODE = 6;         // 128 << 6 = 8,192 bytes
// Sector data of one track record, expanded: more than any floppy track
// holds (a double-density one about 6,250 bytes, an extra-density one four
// times that); a record that claims more is refused.
constexpr int MFM_IMD_MAX_TRACK_DATA = 1 << 16;

// The recording modes of a track record.
enum {
    MFM_IMD_FM_500 = 0, MFM_IMD_FM_300 = 1, MFM_IMD_FM_250 = 2,
    MFM_IMD_MFM_500 = 3, MFM_IMD_MFM_300 = 4, MFM_IMD_MFM_250 = 5,
};

inline bool mfm_imd_is_fm(int mode)
{
    return mode <= MFM_IMD_FM_250;
}

// The mode of a track of that recording read at a cell time of cell_ns
// (FM: of its own cells; 0: not known, double density): a controller set
// to 500, 300 or 250 (FM 2,000, 3,333, 4,000 ns; MFM 1,000, 1,667, 2,000).
// Extra density has no mode: it is given 3.
inline int mfm_imd_mode_of(int fm, int cell_ns)
{
    int mfm_ns = fm ? cell_ns / 2 : cell_ns;
    int step = mfm_ns <= 0 ? 2 : mfm_ns < 1333 ? 0 : mfm_ns < 1833 ? 1 : 2;
    return (fm ? MFM_IMD_FM_500 : MFM_IMD_MFM_500) + step;
}

// The cell time of a record's cells as the seam gives them (FM doubled).
inline int mfm_imd_cell_ns(int mode)
{
    int step = mode % 3;
    return step == 0 ? 1000 : step == 1 ? 1667 : 2000;
}

struct mfm_imd_sector_t {
    int cylinder, head, number, size_code;  // the ID: C, H, R, N
    int size;        // bytes of data: 128 << size_code
    int has_data;    // 0: the ID was found, its data was not
    int deleted;     // its data field has the deleted-data mark (F8)
    int data_error;  // its data failed its checksum
    int offset;      // of its data in the track's data (with has_data)
};

// One track record, the data of every sector expanded.
struct mfm_imd_track_t {
    int mode;               // MFM_IMD_
    int cylinder, head;     // the physical track
    int nsectors;
    mfm_imd_sector_t sector[MFM_IMD_MAX_SECTORS];  // in track order
    int ndata;              // bytes of data in use
    unsigned char data[MFM_IMD_MAX_TRACK_DATA];
};

// ---- Reading ------------------------------------------------------------------

// Checks the header and every track record of an ImageDisk file (in->size
// set) and notes where the record of each track below 162 begins. 0 when
// sound; on a damaged structure one line on standard error, "kadrix: NAME:
// what is wrong" or "kadrix: NAME: track T: what is wrong", and -1.
int mfm_open_imd(mfm_worker_t *w, mfm_input_t *in);

// The record of track t (cylinder t >> 1, head t & 1) into track: 1, or 0
// when the file holds no record of it.
int mfm_read_track_imd(mfm_worker_t *w, const mfm_input_t *in, int t, mfm_imd_track_t *track);

// ---- The input seam ------------------------------------------------------------

// The cells of track t as the seam gives them: the record laid out by the
// track writer of its recording on a native track's 102,400 cells, twice
// that at modes 0 and 3 (fewer when max_cells is less), FM as doubled
// cells; its cell time into *cell_ns. 0 when the file holds no record of
// the track.
int mfm_read_track_cells_imd(mfm_worker_t *w, const mfm_input_t *in, int t, unsigned char *cells,
                             int max_cells, int *cell_ns);

// What every sector container shares (ImageDisk, Teledisk): a record as the
// seam's cells, laid out in the recording of its mode on a native track's
// 102,400 cells, twice that at modes 0 and 3 (fewer when max_cells is less;
// cells null: only counted), FM as doubled cells, their cell time into
// *cell_ns when given; the one note at open of a record that cannot be
// given whole (on standard error, "kadrix: NAME: track T: ..."); and the
// worker's own record to read one into.
int mfm_imd_record_cells(const mfm_imd_track_t *track, unsigned char *cells, int max_cells,
                         int *cell_ns = nullptr);
void mfm_note_imd_record(const mfm_input_t *in, int t, const mfm_imd_track_t *track);
mfm_imd_track_t *mfm_worker_imd_record(mfm_worker_t *w);

// ---- Records as cells (imd_cells.cpp) ------------------------------------------

// The record as cells into cells[0 .. ncells / 8), first cell in bit 7,
// gap bytes after the last sector, in the recording of its mode (FM as
// doubled cells: each FM cell as 0 then the cell); with cells null nothing
// is written. Returns the cells the sectors and their gaps take, so that
// more than ncells means the track was cut.
int mfm_lay_out_imd_track(const mfm_imd_track_t *track, unsigned char *cells, int ncells);

// The cells a record of that mode is given in: a native track's 102,400,
// twice that at modes 0 and 3 (a controller set to 500).
int mfm_imd_track_cells(int mode);

// ---- Writing ------------------------------------------------------------------

// True when the name ends in ".imd", in any case.
int mfm_is_imd_name(const char *name);

// The size code (0 to 6) of a sector of size bytes; -1 for any other size.
int mfm_imd_size_code(int size);

// The header line "IMD v.vv: dd/mm/yyyy hh:mm:ss" (CR LF) with version
// and the local time of when, a comment naming kadrix and the inputs (a
// control byte in a name written as '?', so that no name can end the
// comment), and the byte 1A.
void mfm_write_imd_header(FILE *out, const char *version, time_t when,
                          const char *const *names, int nnames);

// One track record: a data field whose bytes are all equal in its one-byte
// form, whatever its status; a size table only where the sizes differ;
// cylinder and head maps only where an ID differs from the physical track.
void mfm_write_imd_track(FILE *out, const mfm_imd_track_t *track);
