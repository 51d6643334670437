// kadrix: Teledisk files (.td0), a sector container of the same kind as
// ImageDisk: per track the sectors in the order met, their IDs and what was
// found, all of it after the header optionally compressed. Opening checks
// the whole file and keeps its records expanded; a track is then given as an
// ImageDisk record, so that the ImageDisk path (layout, extraction) reads it.
#pragma once

#include "container/imd.h"

#include <cstddef>
#include <cstdint>

constexpr int MFM_TELEDISK_HEADER = 12;        // bytes, never compressed
constexpr int MFM_TELEDISK_MAX_TRACKS = 168;   // 84 cylinders, 2 heads
constexpr int MFM_TELEDISK_MAX_SECTORS = 254;  // a count of FF ends the image
// The expanded stream of a sound file is its records: per track a 4-byte
// header, per sector a 6-byte header, a 2-byte length and an encoding byte,
// and at most 64 KiB of sector data a track; then the comment block (10
// bytes and a text of at most 65,535) and the end byte. A stream that
// expands past what 168 such tracks need (11,460,314 bytes) is refused.
constexpr size_t MFM_TELEDISK_MAX_BODY =
    (size_t)MFM_TELEDISK_MAX_TRACKS *
        (4 + MFM_TELEDISK_MAX_SECTORS * (6 + 3) + MFM_IMD_MAX_TRACK_DATA) +
    (10 + 65535) + 1;

// An opened Teledisk file: the header's fields, the records expanded, and
// where each track's record begins. Read-only once opened: any number of
// threads may read tracks of it at once.
struct mfm_teledisk_t {
    // The header.
    int compressed;      // signature "td": the body was one compressed stream
    int volume;          // volume sequence, 0 for the first file of a set
    int check_sequence;
    int version;         // decimal, 11 for 1.x, 21 for 2.x; below 20 the old compression
    int rate;            // the rate byte: bits 0-2 the controller setting, bit 7 every track FM
    int rate_kbps;       // the controller setting: 250, 300 or 500
    int fm;              // rate bit 7
    int drive_type;      // information only
    int stepping;        // bits 0-1 of the stepping byte: 0 single, 1 double, 2 even tracks
    int dos_allocation;  // non-zero: sectors the file system does not use were skipped
    int sides;           // 1 or 2

    // The comment block, when the stepping byte's bit 7 says there is one:
    // the text as stored, in the body, lines each ended by 00.
    int has_comment;
    int year, month, day, hour, minute, second;  // year in full, month 1 to 12
    const char *comment;    // null without a comment block; not 00-terminated
    int comment_length;

    // Everything after the header, expanded; owned by the record.
    unsigned char *body;
    size_t body_size;

    // Where the record of track t (cylinder * 2 + head) begins in the body,
    // -1 when the file holds none.
    int track_offset[MFM_TELEDISK_MAX_TRACKS];
    int past_tracks;    // records of cylinders past 83: checked, not kept
    int large_sectors;  // sectors of 16,384 bytes (size code 7), which no
                        // ImageDisk file can hold: kept whole in the records
};

// The Teledisk CRC of n bytes: polynomial A097, from 0, most significant bit
// first, no final inversion. Track and sector headers hold its low byte.
uint16_t mfm_teledisk_crc(const unsigned char *p, size_t n);

// True when head (n bytes of the file's start) is a Teledisk header: "TD" or
// "td" and the header's checksum sound, which needs its 12 bytes.
bool mfm_is_teledisk(const unsigned char *head, size_t n);

// Checks the whole file (n bytes) and fills td: the header, the stream
// expanded, the comment block and every track and sector record with its
// checksum and its data's expansion. 0, or -1 with one line in why ("header
// checksum 1234, expected 5678", "track 12: sector 3: ...": track T is
// cylinder * 2 + head, sector R the R of its ID), td then holding nothing to
// free. A multi-volume set's first file is refused as a stream that ends
// before its end record. Refused besides damage: a rate setting of 1,000 kbit/s or
// more (no ImageDisk mode), a second record of one track, a track of more
// than 65,536 bytes of sector data.
int mfm_open_teledisk(const unsigned char *file, size_t n, mfm_teledisk_t *td, char *why,
                      size_t why_size);

void mfm_close_teledisk(mfm_teledisk_t *td);

// The record of track t into track: 1, or 0 when the file holds no record of
// it. The mode from the header's rate and the FM marks (the track's or the
// header's). Sectors in the order of the file, each its own record, those
// met twice (flag 01) included; one with a made-up ID (flag 40) as a normal
// sector of that ID; no data (has_data 0) for flags 10 and 20 and for size
// codes 8 and above (size 0 then); size code 7 with its 16,384 bytes.
int mfm_read_track_teledisk(const mfm_teledisk_t *td, int t, mfm_imd_track_t *track);
