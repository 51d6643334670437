// The gaps' rule of IBM MFM tracks: gap3 from what the revolution leaves
// each sector, at most the usual gap of its size, and a short gap4a where
// the track is tight.
#include "track/track.h"

// The usual gap3 by the first sector's size code N, 0 to 6.
static const int usual_gap3[7] = {32, 54, 84, 116, 255, 255, 255};

// gap3 not given: what the revolution leaves each sector, at most the
// usual gap; and a short gap4a where the track would be tight.
void mfm_rule_gaps(mfm_track_gaps_t *g, const mfm_track_sector_t *sectors, int n,
                   int revolution_cells, int gap4a_given)
{
    g->gap3 = 0;
    long length = 16L * mfm_measure_track_ibmpc(g, sectors, n);
    long revolution = revolution_cells;
    long gap3 = 0;
    if (n > 0 && length < revolution) {
        gap3 = (revolution - length) / (16L * n);
        // A Teledisk ID may name any size code: past 6 the largest's gap.
        int code = sectors[0].size_code;
        code = code < 0 ? 0 : code > 6 ? 6 : code;
        if (gap3 > usual_gap3[code])
            gap3 = usual_gap3[code];
    }
    g->gap3 = (int)gap3;
    long pre = revolution / 100 - 16 * gap3;
    if (pre < 0)
        pre = 0;
    if (length + 16L * n * gap3 + pre > revolution && !gap4a_given)
        g->gap4a = 40;
}

