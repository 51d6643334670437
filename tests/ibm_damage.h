// IBM PC tracks of the tests' builder with damage where a test wants it:
// data bits flipped in chosen sectors, or sectors left out (gap in their
// place), the standard layout otherwise.
#pragma once

#include "ibm_builder.h"

#include <vector>

namespace ibm {

// A flipped data bit: sector number n of track t, byte j of its data field
// (512 and 513 are the stored checksum), bit 0 the most significant.
struct flip {
    int t, n, byte, bit;
};

constexpr int DAMAGE_SYNC_FIELD = 15;  // twelve 00, three sync bytes
constexpr int DAMAGE_ID_FIELD = 1 + 4 + 2;

// The track as the builder makes it (index mark unless bk, the standard
// sectors), with the data cells of the flips inverted. The cell of a data
// byte is counted from the sector's start: its gap, the ID sync field and
// field, the data gap, the data sync field and its mark.
inline track damaged_track(int t, const std::vector<flip> &flips, bool bk, int nsectors,
                           const std::vector<int> &left_out = {})
{
    track tr;
    if (!bk) {
        tr.run(80, 0x4E);
        tr.sync(0xC2);
        tr.byte(0xFC);
    }
    for (const sector &s : standard_sectors(nsectors, bk ? 46 : 80)) {
        bool skip = false;
        for (int n : left_out)
            skip = skip || n == s.number;
        if (skip) {
            tr.run(s.gap + DAMAGE_SYNC_FIELD + DAMAGE_ID_FIELD + s.data_gap + DAMAGE_SYNC_FIELD +
                       1 + 512 + 2,
                   0x4E);
            continue;
        }
        size_t start = tr.cells.size();
        put_sector(tr, t, s);
        size_t data = start + 16 * (size_t)(s.gap + DAMAGE_SYNC_FIELD + DAMAGE_ID_FIELD +
                                            s.data_gap + DAMAGE_SYNC_FIELD + 1);
        for (const flip &f : flips)
            if (f.t == t && f.n == s.number) {
                size_t cell = data + 16 * (size_t)f.byte + 2 * (size_t)f.bit + 1;
                tr.cells[cell] ^= 1;
            }
    }
    return tr;
}

}  // namespace ibm
