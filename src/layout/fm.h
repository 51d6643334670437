// kadrix: IBM single-density (FM) tracks: the sector decoder, and the
// doubled cells of the containers halved for it (the cells, the marks and
// the writer are in track/track.h). The track is
// held as cells at its own cell time, clock cell then data cell per bit,
// in the reader and the track writer's order (first cell in bit 7).
//
// The track from the index, in data bytes (16 cells each):
//   gap4a x gap byte (FF)
//   if iam: 6 x 00, FC (clock D7), gap1 x gap byte
//   per sector, in the order given:
//     6 x 00, FE (clock C7), C, H, R, N, crc16
//     gap2 x gap byte
//     6 x 00, FB (F8 if deleted; clock C7), 128 << N data bytes, crc16
//     gap3 x gap byte
//   gap byte to the end of the track
// A sector without a data field has its ID field, then gap2 and gap3.
// Every checksum runs from FFFF over the mark byte and the field, high
// byte first on the track.
#pragma once

#include "track/track.h"
#include "mfm.h"

#include <cstdint>

// ---- Sector decoder -----------------------------------------------------------

// The next sector from the reader's position, as the IBM PC decoder gives
// it for a disk format: finds the next ID mark in either cell phase (each
// mark sets the phase of the bytes behind it), reads its field, then takes
// a data mark (F8 to FB) found within MFM_FM_DATA_MARK_REACH data bytes of
// the ID field's end, and 128 << N data bytes of the ID's size code N (a
// code past 6 read as 6), of which the first max_data go to data; the
// checksum holds over all of them. Returns the ID's sector number R, or -1
// at the end of the track.
//
// info, when given, gets the mark's first cell, the ID as read, id_ok,
// data_ok, the faults (MFM_FAULT_ID_SUM, MFM_FAULT_DATA_SUM,
// MFM_FAULT_DATA_TAG for a mark other than FB, MFM_FAULT_CYL_HEAD for a
// cylinder other than the reader's track's) and extra (the mark byte and
// the two checksum bytes as stored). An ID that no data field follows
// (another ID does first, or none comes within reach, or the track ends)
// goes to info's bare IDs and the search goes on. A field that the end of
// the track's cells cuts is never sound, whatever its bytes: the bytes
// past the end read as 0, and it gets its checksum fault.
//
// The report stream gets the IBM PC decoder's lines for a damaged sector,
// and one for a field cut by the end of the track.
constexpr int MFM_FM_DATA_MARK_REACH = 64;  // bytes: gap2 and sync are usually 17
int mfm_read_sector_fm(mfm_reader_t *reader, unsigned char *data, int max_data,
                       mfm_sector_info_t *info);

// ---- FM at the MFM cell time --------------------------------------------------

// The reader's track of doubled cells turned in place into FM cells: each
// pair of cells the one FM cell whose transition lies in either, so that a
// capture whose pairing slipped by a cell still reads; its length, its
// revolutions' starts and its cell time follow. A reader holding no track
// is left alone.
void mfm_halve_cells_fm(mfm_reader_t *reader);
