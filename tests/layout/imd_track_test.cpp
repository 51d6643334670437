// ImageDisk records laid out as tracks, against the tests' own IBM track
// builder: the record's IDs, sizes, order and marks, a data checksum
// written wrong where the record says data error, no data field where it
// has none, and the standard gaps of the sector size (gap3 and gap4a as
// the rule gives them, worked out by hand below).
#include <gtest/gtest.h>

#include "run_support.h"
#include "container/imd.h"
#include "container_builder.h"
#include "format_builder.h"
#include "ibm_builder.h"
#include "imd_builder.h"
#include "container/imd.h"

namespace {

using imd::bytes;

static mfm_imd_track_t record;
static unsigned char cells[MFM_TRACK_BYTES];

// The track as the builder makes it: gap4a, the index mark, gap1 50, and
// per sector its ID field, gap2 22, its data field (unless none) and gap3.
bytes expected_track(const imd::track &t, int gap4a, int gap3)
{
    ibm::track tr;
    tr.run(gap4a, 0x4E);
    tr.sync(0xC2);
    tr.byte(0xFC);
    tr.run(50, 0x4E);
    for (const imd::sector &s : t.sectors) {
        bytes id = {(unsigned char)(s.cyl >= 0 ? s.cyl : t.cyl),
                    (unsigned char)(s.head >= 0 ? s.head : t.head), (unsigned char)s.number,
                    (unsigned char)s.size_code};
        fmtb::put_field(tr, 0xFE, id);
        tr.run(22, 0x4E);
        if (s.type != imd::NO_DATA)
            fmtb::put_field(tr, imd::deleted_type(s.type) ? 0xF8 : 0xFB, imd::expanded(s),
                            s.type >= imd::ERROR);
        tr.run(gap3, 0x4E);
    }
    return ibm::pack(tr);
}

imd::track uniform(int n, int size_code, int cyl = 3, int head = 1)
{
    imd::track t = imd::at(cyl, head);
    for (int i = 0; i < n; i++)
        t.sectors.push_back(imd::make_sector((i * 2) % n + 1, imd::NORMAL, size_code));
    return t;
}

TEST(ImdTrack, StandardGapsOfEachSize)
{
    // L is the track with gap3 0 in cells: 16 x (80 + 16 + 50 + n x (22 +
    // 22 + 16 + size + 2)); gap3 = min((100,000 - L) / 16n, G[N]); gap4a
    // 40 where L + 16 n gap3 + max(0, 1,000 - 16 gap3) passes 100,000.
    struct row {
        const char *what;
        imd::track t;
        int gap4a, gap3;
    };
    const row rows[] = {
        // L 84,992: room for 104, G[2] 84; 97,088 fits
        {"9 x 512", uniform(9, 2), 80, 84},
        // L 89,216: room for 134, G[3] 116
        {"5 x 1024", uniform(5, 3), 80, 116},
        // L 83,744: room for 63, G[1] 54
        {"16 x 256", uniform(16, 1), 80, 54},
        // L 94,176: room for 36; 94,176 + 5,760 + 424 passes 100,000
        {"10 x 512", uniform(10, 2), 40, 36},
        // L 16 x (146 + 8,254) = 134,400: full
        {"1 x 8192", uniform(1, 6), 40, 0},
        // L 16 x (146 + 30 x 190) = 93,536: room for 13, G[0] 32
        {"30 x 128", uniform(30, 0), 40, 13},
        // Nothing but the index mark.
        {"no sectors", imd::at(7, 0), 80, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        imd::to_record(&record, r.t);
        memset(cells, 0, sizeof cells);
        mfm_lay_out_imd_track(&record, cells, MFM_TRACK_HALFBITS);
        bytes want = expected_track(r.t, r.gap4a, r.gap3);
        EXPECT_TRUE(bytes(cells, cells + MFM_TRACK_BYTES) == want);
    }
}

TEST(ImdTrack, IdsMarksAndStatusesAsRecorded)
{
    imd::track t = imd::at(12, 0);
    t.sectors = {imd::make_sector(1, imd::NORMAL), imd::make_sector(7, imd::DELETED_SAME),
                 imd::make_sector(3, imd::ERROR), imd::make_sector(2, imd::DELETED_ERROR),
                 imd::make_sector(9, imd::NO_DATA), imd::make_sector(4, imd::NORMAL_SAME)};
    t.sectors[1].cyl = 40;   // an ID of another cylinder
    t.sectors[2].head = 5;   // and of another head byte
    t.sectors[5].size_code = 1;  // and a smaller sector
    t.sectors[5].data = {0x00};
    imd::to_record(&record, t);
    int taken = mfm_lay_out_imd_track(&record, cells, MFM_TRACK_HALFBITS);
    // Four data fields of 512 and one of 256, one sector without: gap3 is
    // G[2] 84 with room for (100,000 - 16 x 2,804) / 96 = 574.
    bytes want = expected_track(t, 80, 84);
    EXPECT_TRUE(bytes(cells, cells + MFM_TRACK_BYTES) == want);
    EXPECT_EQ(taken, 16 * (146 + 4 * (22 + 22 + 16 + 514 + 84) + (22 + 22 + 16 + 258 + 84) +
                           (22 + 22 + 84)));
    // Measuring writes nothing and gives the same figure.
    EXPECT_EQ(mfm_lay_out_imd_track(&record, nullptr, MFM_TRACK_HALFBITS), taken);
}

TEST(ImdTrack, CrowdedTrackCutAtItsEnd)
{
    // 11 x 512: L = 16 x 6,460 = 103,360, so gap3 0 and gap4a 40; the
    // sectors take 16 x 6,420 = 102,720 cells and the last one is cut.
    imd::track t = uniform(11, 2);
    imd::to_record(&record, t);
    EXPECT_EQ(mfm_lay_out_imd_track(&record, cells, MFM_TRACK_HALFBITS), 102720);
    EXPECT_TRUE(bytes(cells, cells + MFM_TRACK_BYTES) == expected_track(t, 40, 0));
    // Ten of the eleven read back sound.
    int sound = 0;
    static mfm_reader_t reader;
    test_reader(&reader);
    memcpy(reader.cells, cells, sizeof cells);
    memset(reader.cells + sizeof cells, 0xFF, 16);
    reader.track = t.cyl * 2 + t.head;
    reader.halfbit = 0;
    reader.ncells = MFM_TRACK_HALFBITS;
    support::capture quiet;
    unsigned char data[512];
    int s, ok;
    while ((s = mfm_read_sector_ibmpc(&reader, data, nullptr, nullptr, &ok)) >= 0)
        sound += ok;
    EXPECT_EQ(sound, 10);
}

}  // namespace
