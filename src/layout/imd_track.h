// kadrix: ImageDisk track records laid out as IBM-style FM and MFM tracks
// (imd_track.cpp), for the input seam, which the front end hands it to.
#pragma once

#include "container/imd.h"

// The record as cells into cells[0 .. ncells / 8), first cell in bit 7,
// gap bytes after the last sector, in the recording of its mode (FM as
// doubled cells: each FM cell as 0 then the cell); with cells null nothing
// is written. Returns the cells the sectors and their gaps take, so that
// more than ncells means the track was cut.
int mfm_lay_out_imd_track(const mfm_imd_track_t *track, unsigned char *cells, int ncells);

// The cells a record of that mode is given in: a native track's 102,400,
// twice that at modes 0 and 3 (a controller set to 500).
int mfm_imd_track_cells(int mode);
