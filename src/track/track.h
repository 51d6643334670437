// kadrix: tracks laid out from their sectors, the folder below the
// containers and the layouts: the IBM MFM track writer (ibmpc_track.cpp),
// the IBM FM one (fm_track.cpp), the gaps' rule (gaps.cpp) and the
// checksum they share with the decoders. Every caller that lays out an
// IBM-style track from a list of sectors comes here: create (the default
// layouts and the named disk formats) and the sector containers, whose
// records the seam gives as cells.
//
// The track from the index, in data bytes (16 cells each):
//   gap4a x gap byte
//   if iam: 12 x 00, C2 C2 C2 (missing clock), FC, gap1 x gap byte
//   per sector, in the order given:
//     12 x 00, A1 A1 A1 (missing clock), FE, C, H, R, N, crc16
//     gap2 x gap byte
//     12 x 00, A1 A1 A1 (missing clock), FB (F8 if deleted), data, crc16
//     gap3 x gap byte
//   gap byte to the end of the track
// A sector without a data field has its ID field, then gap2 and gap3.
#pragma once

#include "mfm.h"

#include <cstddef>
#include <cstdint>

// One sector as laid out.
struct mfm_track_sector_t {
    int cylinder, head, sector, size_code;  // the ID field's four bytes, written as given
    const unsigned char *data;  // 128 << size_code bytes (size_code 0 to 6)
    int deleted;                // data mark F8 instead of FB
    int bad_data_sum;           // the data checksum written wrong (inverted)
    int no_data;                // no data field at all; data is not read
};

// The gaps of a track, in data bytes.
struct mfm_track_gaps_t {
    int gap4a;     // from the index
    int iam;       // index mark, then gap1
    int gap1;
    int gap2;      // ID field to data field
    int gap3;      // behind every data field
    int gap_byte;  // every gap and the fill
};

// The data bytes of a track before the fill, every mark behind sync_bytes
// bytes of sync (MFM 12 x 00 and three syncs, FM 6 x 00) and one mark byte.
int mfm_measure_track(const mfm_track_gaps_t *gaps, const mfm_track_sector_t *sectors,
                      int nsectors, int sync_bytes);

// The data bytes of the track before the fill.
int mfm_measure_track_ibmpc(const mfm_track_gaps_t *gaps, const mfm_track_sector_t *sectors,
                            int nsectors);

// Lays the track out as cells into cells[0 .. ncells / 8), first cell in
// bit 7 of the first byte; ncells is a multiple of 16. The content is cut
// where the track ends; the rest is gap bytes. Returns the content's data
// bytes as mfm_measure_track_ibmpc does, so more than ncells / 16 means cut.
int mfm_write_track_ibmpc(unsigned char *cells, int ncells, const mfm_track_gaps_t *gaps,
                          const mfm_track_sector_t *sectors, int nsectors);

// ---- The checksum (ibmpc_track.cpp) ---------------------------------------------
// CRC-16/CCITT: polynomial 1021, from FFFF (or the value given), most
// significant bit first, stored high byte first.

constexpr int MFM_SYNC_FIELD = 12 + 3;           // twelve 00 bytes, three sync bytes
constexpr uint16_t MFM_CRC_AFTER_IDAM = 0xB230;  // from FFFF over A1 A1 A1 FE
constexpr uint16_t MFM_CRC_AFTER_SYNC = 0xCDB4;  // from FFFF over A1 A1 A1

uint16_t crc16_ccitt_byte(uint16_t sum, unsigned char byte);
uint16_t crc16_ccitt(uint16_t sum, const unsigned char *buf, size_t len);

// The checksum of an MFM data field: its mark byte and data bytes behind
// the sync bytes.
uint16_t mfm_sum_data_ibmpc(int mark, const unsigned char *data, int nbytes = MFM_SECTOR_SIZE);

// ---- The gaps' rule (gaps.cpp) ---------------------------------------------------

// gap3, and gap4a unless given, by the rule for n sectors (their sizes and
// data fields) on a revolution of that many cells; g holds the other gaps
// and gap4a as given or by default.
void mfm_rule_gaps(mfm_track_gaps_t *g, const mfm_track_sector_t *sectors, int n,
                   int revolution_cells, int gap4a_given);

// ---- FM (fm_track.cpp) ----------------------------------------------------------
// The track from the index, in data bytes (16 cells each):
//   gap4a x gap byte (FF)
//   if iam: 6 x 00, FC (clock D7), gap1 x gap byte
//   per sector, in the order given:
//     6 x 00, FE (clock C7), C, H, R, N, crc16
//     gap2 x gap byte
//     6 x 00, FB (F8 if deleted; clock C7), 128 << N data bytes, crc16
//     gap3 x gap byte
//   gap byte to the end of the track
// Every checksum runs from FFFF over the mark byte and the field: FM has
// no A1 bytes in front of its marks.

constexpr uint16_t MFM_FM_CRC_AFTER_FE = 0xEF21;  // from FFFF over FE
constexpr uint16_t MFM_FM_CRC_AFTER_FB = 0xBF84;  // from FFFF over FB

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

// ---- FM at the MFM cell time --------------------------------------------------
// The containers and the flux loop hold an FM track as cells of half its
// own cell time: every FM cell as two cells, 0 then the FM cell (HFE keeps
// it so, and a capture's cell time is found from its shortest interval,
// two of those cells).

// The nfm FM cells at cells[0 ..) spread in place into 2 x nfm cells,
// each as 0 then the cell (the buffer holds (2 x nfm + 7) / 8 bytes).
void mfm_double_cells_fm(unsigned char *cells, int nfm);

