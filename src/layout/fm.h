// kadrix: IBM single-density (FM) tracks: the cells of a byte and of the
// marks, the gaps, the track writer and the sector decoder. The track is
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

#include "layout/ibmpc_track.h"
#include "mfm.h"

#include <cstdint>

// ---- Cells --------------------------------------------------------------------

// The 16 cells of a data byte under a clock byte, the first in bit 15: bit
// by bit from the top, the clock bit's cell, then the data bit's.
constexpr unsigned mfm_fm_cells(int data, int clock)
{
    unsigned cells = 0;
    for (int i = 7; i >= 0; i--)
        cells = cells << 2 | (unsigned)((clock >> i & 1) << 1 | (data >> i & 1));
    return cells;
}

// Every byte but the marks has all its clock cells: clock FF.
//   00:  10 10 10 10 10 10 10 10 = AAAA
//   FF:  11 11 11 11 11 11 11 11 = FFFF
struct mfm_fm_cell_table_t {
    uint16_t cells[256];
};

constexpr mfm_fm_cell_table_t mfm_make_fm_cell_table()
{
    mfm_fm_cell_table_t tab{};
    for (int v = 0; v < 256; v++)
        tab.cells[v] = (uint16_t)mfm_fm_cells(v, 0xFF);
    return tab;
}

inline constexpr mfm_fm_cell_table_t mfm_fm_cell_table = mfm_make_fm_cell_table();
static_assert(mfm_fm_cell_table.cells[0x00] == 0xAAAA && mfm_fm_cell_table.cells[0xFF] == 0xFFFF);

// The marks: a byte with clock cells left out, a pattern no whole byte
// shows, so the mark is its own sync. Clock C7 leaves out the clocks of
// bits 5, 4 and 3; D7 those of bits 5 and 3.
//                        bit  7  6  5  4  3  2  1  0
//   FE, clock C7 (ID):        11 11 01 01 01 11 11 10 = F57E
//   FB, clock C7 (data):      11 11 01 01 01 10 11 11 = F56F
//   FA, clock C7 (data):      11 11 01 01 01 10 11 10 = F56E
//   F9, clock C7 (data):      11 11 01 01 01 10 10 11 = F56B
//   F8, clock C7 (deleted):   11 11 01 01 01 10 10 10 = F56A
//   FC, clock D7 (index):     11 11 01 11 01 11 10 10 = F77A
//                                   ^     ^  ^ missing clocks
constexpr unsigned MFM_FM_MARK_ID = 0xF57E;
constexpr unsigned MFM_FM_MARK_DATA = 0xF56F;
constexpr unsigned MFM_FM_MARK_DELETED = 0xF56A;
constexpr unsigned MFM_FM_MARK_INDEX = 0xF77A;
constexpr int MFM_FM_MARK_CLOCK = 0xC7;
constexpr int MFM_FM_INDEX_CLOCK = 0xD7;
static_assert(mfm_fm_cells(0xFE, MFM_FM_MARK_CLOCK) == MFM_FM_MARK_ID);
static_assert(mfm_fm_cells(0xFB, MFM_FM_MARK_CLOCK) == MFM_FM_MARK_DATA);
static_assert(mfm_fm_cells(0xF8, MFM_FM_MARK_CLOCK) == MFM_FM_MARK_DELETED);
static_assert(mfm_fm_cells(0xFC, MFM_FM_INDEX_CLOCK) == MFM_FM_MARK_INDEX);

// The four data marks F8 to FB differ only in data bits 1 and 0, whose
// data cells are the two that this mask leaves out:
//   F56A = 11 11 01 01 01 10 10 10
//   FFFA = 11 11 11 11 11 11 10 10
constexpr unsigned MFM_FM_DATA_MARK_MASK = 0xFFFA;
static_assert((mfm_fm_cells(0xF9, MFM_FM_MARK_CLOCK) & MFM_FM_DATA_MARK_MASK) == MFM_FM_MARK_DELETED);
static_assert((mfm_fm_cells(0xFA, MFM_FM_MARK_CLOCK) & MFM_FM_DATA_MARK_MASK) == MFM_FM_MARK_DELETED);
static_assert((MFM_FM_MARK_DATA & MFM_FM_DATA_MARK_MASK) == MFM_FM_MARK_DELETED);

// ---- Gaps ---------------------------------------------------------------------

constexpr int MFM_FM_SYNC_ZEROS = 6;   // 00 bytes in front of every mark
constexpr int MFM_FM_GAP_BYTE = 0xFF;

// The usual gap3 of an FM track by the first sector's size code N (0 to 6).
constexpr int MFM_FM_USUAL_GAP3[MFM_MAX_SIZE_CODE + 1] = {27, 42, 58, 138, 255, 255, 255};

// The gaps of an FM track when none are given: gap4a 40, the index mark,
// gap1 26, gap2 11, gap3 the usual one for size code N, gap byte FF.
void mfm_default_gaps_fm(mfm_track_gaps_t *g, int size_code);

// The gap rule with the FM figures. Unless gap3_given, gap3 is what the
// revolution leaves each of the n sectors past the track laid out with
// gap3 0, at most the usual gap3 of the first sector's size (0 when the
// track is already full). Then, unless gap4a_given, gap4a becomes 20 where
// the track with its gap3 and an allowance in front of the index
// (max(0, revolution / 100 - 16 x gap3) cells) is longer than the
// revolution. g holds the other gaps, and gap3 when given.
void mfm_rule_gaps_fm(mfm_track_gaps_t *g, const mfm_track_sector_t *sectors, int n,
                      int revolution_cells, int gap3_given, int gap4a_given);

// ---- Track writer -------------------------------------------------------------

// The data bytes of the track before the fill.
int mfm_measure_track_fm(const mfm_track_gaps_t *gaps, const mfm_track_sector_t *sectors,
                         int nsectors);

// Lays the track out as cells into cells[0 .. (ncells + 7) / 8), first cell
// in bit 7 of the first byte. The content is cut where the track ends; the
// rest is gap bytes, and where ncells is no multiple of 16 the last cells
// are the first ones of one more gap byte (the unused bits of the last
// byte 0). Returns the content's data bytes as mfm_measure_track_fm does,
// so more than ncells / 16 means cut.
int mfm_write_track_fm(unsigned char *cells, int ncells, const mfm_track_gaps_t *gaps,
                       const mfm_track_sector_t *sectors, int nsectors);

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
// The containers and the flux loop hold an FM track as cells of half its
// own cell time: every FM cell as two cells, 0 then the FM cell (HFE keeps
// it so, and a capture's cell time is found from its shortest interval,
// two of those cells).

// The nfm FM cells at cells[0 ..) spread in place into 2 x nfm cells,
// each as 0 then the cell (the buffer holds (2 x nfm + 7) / 8 bytes).
void mfm_double_cells_fm(unsigned char *cells, int nfm);

// The reader's track of doubled cells turned in place into FM cells: each
// pair of cells the one FM cell whose transition lies in either, so that a
// capture whose pairing slipped by a cell still reads; its length, its
// revolutions' starts and its cell time follow. A reader holding no track
// is left alone.
void mfm_halve_cells_fm(mfm_reader_t *reader);
