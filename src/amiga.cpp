// Amiga double-density tracks (read only): the odd/even sector decoder,
// extraction and the info and create entries; and the layout detection
// that chooses between the IBM PC and the Amiga routines.
#include "mfm.h"

// ---- Layout detection ----------------------------------------------------

constexpr uint32_t NO_MATCH_YET = 0x13713713;  // no 00 byte: nothing matches before 32 bits

// The first sync pattern in a track's data bits: 0 for an IBM PC mark, 1 for
// an Amiga sector start, -1 when the track ends with neither.
static int detect_track(mfm_reader_t *reader)
{
    uint32_t history = NO_MATCH_YET;
    for (;;) {
        int bit = mfm_read_bit(reader);
        if (bit < 0)
            return -1;
        history = history << 1 | (uint32_t)bit;
        if (history == 0xFFFFFFFF) {
            // Out of step: a run of 00 bytes read one cell off shows as ones.
            mfm_read_halfbit(reader);
            history = 0;
            continue;
        }
        if (history == 0x00A1A1A1 || history == 0x00C2C2C2)
            return 0;
        if ((history & 0xFFFFFFF0) == 0x00A1A1F0)
            return 1;
    }
}

// Track 0 decides when it shows a pattern. A blank or unreadable track 0
// must not make a whole IBM PC disk Amiga, so a silent track passes the
// decision on to the next one; only a file with no pattern at all gives -1.
int mfm_detect_amiga(FILE *fin)
{
    mfm_reader_t reader;
    for (int t = 0; t < MFM_NTRACKS; t++) {
        mfm_read_seek(&reader, fin, t);
        int found = detect_track(&reader);
        if (found >= 0)
            return found;
    }
    return -1;
}

// ---- Amiga sector decoder, extraction and stubs --------------------------
// PLACEHOLDER: replaced by the Amiga decoder, extraction and stubs.
#include <cstdlib>
int mfm_scan_amiga(mfm_reader_t *) { abort(); }
int mfm_read_sector_amiga(mfm_reader_t *, unsigned char *) { abort(); }
void mfm_read_amiga(mfm_disk_t *, FILE *, int) { abort(); }
void mfm_analyze_amiga(FILE *, int) { abort(); }
void mfm_write_amiga(const mfm_disk_t *, FILE *) { abort(); }
