// kadrix: the IBM PC track writer, for every caller that lays out an
// IBM-style double-density MFM track from a list of sectors: create (the
// default layouts and the named disk formats) and any sector container
// that must give its tracks as cells.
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

// The data bytes of the track before the fill.
int mfm_measure_track_ibmpc(const mfm_track_gaps_t *gaps, const mfm_track_sector_t *sectors,
                            int nsectors);

// Lays the track out as cells into cells[0 .. ncells / 8), first cell in
// bit 7 of the first byte; ncells is a multiple of 16. The content is cut
// where the track ends; the rest is gap bytes. Returns the content's data
// bytes as mfm_measure_track_ibmpc does, so more than ncells / 16 means cut.
int mfm_write_track_ibmpc(unsigned char *cells, int ncells, const mfm_track_gaps_t *gaps,
                          const mfm_track_sector_t *sectors, int nsectors);
