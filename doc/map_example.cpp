// Writes the picture doc/map-example.svg from a made-up report: two reads
// of a worn IBM PC disk, each track starting at its own angle, a scratch
// across cylinders 30-35 of head 0 that two reads partly mend, two sectors
// missing in both reads, and a recording that stops after cylinder 77.
//
//   build/kadrix_map_example > doc/map-example.svg
#include "report_fixture.h"

int main()
{
    auto r = fixture::begin(MFM_LAYOUT_IBMPC, 9, {"worn-disk-read1.scp", "worn-disk-read2.scp"});
    mfm_disk_report_t *d = r.get();
    for (int t = 0; t < 156; t++) {
        // The index lies at another place on every track of a real read.
        int skew = (t * 7919) % fixture::IBMPC_SPACING;
        for (int input = 0; input < 2; input++) {
            for (int s = 0; s < 9; s++) {
                if (t == 123 && (s == 3 || s == 4))
                    continue;
                int cell = fixture::IBMPC_FIRST_CELL + skew + s * fixture::IBMPC_SPACING;
                mfm_copy_t *c = fixture::add_copy(d, t, s, cell % MFM_TRACK_HALFBITS, input);
                double turns = (double)cell / MFM_TRACK_HALFBITS;
                turns -= (int)turns;
                int cylinder = t >> 1;
                bool scratched = (t & 1) == 0 && cylinder >= 30 && cylinder <= 35 &&
                                 turns > 0.55 && turns < 0.70;
                if (scratched)
                    fixture::damage(c, MFM_FAULT_DATA_SUM);
                if (scratched && input == 1)
                    d->track[t].slot[s].status =
                        cylinder % 3 == 0 ? MFM_SLOT_RECOVERED : MFM_SLOT_DAMAGED;
            }
        }
    }
    fixture::finish(d);
    mfm_write_map(d, stdout);
    return 0;
}
