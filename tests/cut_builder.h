// Fields that the end of a track's cells cuts where the bytes held leave
// the checksum register at 0: read on as zeros, the cut bytes and the
// checksum 00 00 would pass. Built with the tests' IBM PC builder, the
// checksums bit by bit.
#pragma once

#include "ibm_builder.h"

#include <vector>

namespace cut {

using bytes = std::vector<unsigned char>;

// Data of which the first visible bytes leave the checksum register of the
// field (from the sync bytes and mark on) at 0: the last two visible bytes
// are the checksum of the ones in front. Zeros behind them, and 00 00 as
// the checksum, then hold as well.
inline bytes forced_data(int visible, int mark = 0xFB)
{
    bytes data(512, 0);
    for (int i = 0; i < visible - 2; i++)
        data[(size_t)i] = (unsigned char)(i * 5 + 3);
    bytes summed = {0xA1, 0xA1, 0xA1, (unsigned char)mark};
    summed.insert(summed.end(), data.begin(), data.begin() + visible - 2);
    uint16_t sum = ibm::crc_bits(0xFFFF, summed);
    data[(size_t)visible - 2] = (unsigned char)(sum >> 8);
    data[(size_t)visible - 1] = (unsigned char)sum;
    return data;
}

// Track 0: sectors 1 to 9 whole, then sector 1 again, its data field cut by
// the end of the track's 102,400 cells after *visible bytes, which read on
// as zeros pass the checksum.
inline ibm::track cut_track(int *visible)
{
    ibm::track tr = ibm::make_track(0, ibm::standard_sectors(9));
    ibm::sector again{1};
    again.gap = 40;
    again.no_data = true;
    ibm::put_sector(tr, 0, again);
    tr.run(22, 0x4E);
    tr.sync(0xA1);
    tr.byte(0xFB);
    *visible = ibm::TRACK_CELLS / 16 - (int)tr.cells.size() / 16;
    bytes data = forced_data(*visible);
    tr.data(data);
    tr.byte(0);
    tr.byte(0);
    return tr;
}

}  // namespace cut
