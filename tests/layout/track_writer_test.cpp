// The general track writer: a list of sectors with their flags and the
// gaps, compared cell for cell with the tests' IBM builder, and read back
// by the decoder with the faults each flag stands for.
#include <gtest/gtest.h>

#include "run_support.h"
#include "format_builder.h"
#include "ibm_builder.h"
#include "track/track.h"
#include "mfm.h"

#include <cstring>

namespace {

using bytes = std::vector<unsigned char>;

struct laid_sector {
    int c, h, r, n;
    bool deleted, bad_sum, no_data;
};

bytes field_data(int n, int seed)
{
    bytes b((size_t)(128 << n));
    for (size_t i = 0; i < b.size(); i++)
        b[i] = (unsigned char)(i * 13 + (size_t)seed * 7 + (i >> 5));
    return b;
}

// The track as the builder lays it out from the same description.
bytes build(const mfm_track_gaps_t &g, const std::vector<laid_sector> &sectors_given, int ncells)
{
    ibm::track tr;
    tr.run(g.gap4a, g.gap_byte);
    if (g.iam) {
        tr.sync(0xC2);
        tr.byte(0xFC);
        tr.run(g.gap1, g.gap_byte);
    }
    for (const laid_sector &s : sectors_given) {
        fmtb::put_field(tr, 0xFE, {(unsigned char)s.c, (unsigned char)s.h, (unsigned char)s.r,
                                   (unsigned char)s.n});
        tr.run(g.gap2, g.gap_byte);
        if (!s.no_data)
            fmtb::put_field(tr, s.deleted ? 0xF8 : 0xFB, field_data(s.n, s.r), s.bad_sum);
        tr.run(g.gap3, g.gap_byte);
    }
    while ((int)tr.cells.size() < ncells)
        tr.byte(g.gap_byte);
    tr.cells.resize((size_t)ncells);
    bytes out((size_t)ncells / 8, 0);
    for (int i = 0; i < ncells; i++)
        out[(size_t)i / 8] |= (unsigned char)(tr.cells[(size_t)i] << (7 - i % 8));
    return out;
}

struct written {
    bytes cells;
    int content;
    std::vector<bytes> data;  // kept alive for the sectors
};

written write(const mfm_track_gaps_t &g, const std::vector<laid_sector> &sectors_given, int ncells)
{
    written w;
    w.cells.assign((size_t)ncells / 8, 0xAA);
    std::vector<mfm_track_sector_t> sectors;
    for (const laid_sector &s : sectors_given)
        w.data.push_back(field_data(s.n, s.r));
    for (size_t i = 0; i < sectors_given.size(); i++) {
        const laid_sector &s = sectors_given[i];
        sectors.push_back({s.c, s.h, s.r, s.n, s.no_data ? nullptr : w.data[i].data(),
                           s.deleted, s.bad_sum, s.no_data});
    }
    w.content = mfm_write_track_ibmpc(w.cells.data(), ncells, &g, sectors.data(),
                                      (int)sectors.size());
    return w;
}

TEST(TrackFromSectors, FlagsAndSizesAsTheBuilderLaysThemOut)
{
    mfm_track_gaps_t g = {60, 1, 30, 22, 40, 0x4E};
    std::vector<laid_sector> sectors_given = {
        {3, 1, 1, 0, false, false, false},  // 128 bytes
        {3, 1, 2, 1, true, false, false},   // 256, deleted
        {3, 1, 3, 3, false, true, false},   // 1,024, checksum wrong
        {3, 1, 4, 2, false, false, true},   // ID field only
        {3, 0, 9, 2, false, false, false},  // a head byte of its own
    };
    written w = write(g, sectors_given, 100000);
    EXPECT_TRUE(w.cells == build(g, sectors_given, 100000));
    // 60 + 16 + 30, then per sector 22 + 22 + 40 and 16 + data + 2 where it has data.
    int expected = 106 + 5 * 84 + (18 + 128) + (18 + 256) + (18 + 1024) + (18 + 512);
    EXPECT_EQ(w.content, expected);
    std::vector<mfm_track_sector_t> sectors(sectors_given.size());
    for (size_t i = 0; i < sectors_given.size(); i++)
        sectors[i] = {0, 0, 0, sectors_given[i].n, nullptr, 0, 0, sectors_given[i].no_data};
    EXPECT_EQ(mfm_measure_track_ibmpc(&g, sectors.data(), (int)sectors.size()), expected);

    // The decoder reads the size each ID gives, and sees each flag's fault.
    mfm_reader_t *reader = new mfm_reader_t{};
    test_reader(reader);
    reader->track = 7;
    reader->ncells = 100000;
    reader->nrevolutions = 1;
    memcpy(reader->cells, w.cells.data(), w.cells.size());
    ibm::capture cap;
    static unsigned char data[8192];
    int sound = 0;
    mfm_sector_info_t info;
    EXPECT_EQ(mfm_read_sector_ibmpc(reader, data, nullptr, nullptr, &sound, &info, 1), 1);
    EXPECT_EQ(sound, 1);
    EXPECT_EQ(memcmp(data, field_data(0, 1).data(), 128), 0);
    EXPECT_EQ(mfm_read_sector_ibmpc(reader, data, nullptr, nullptr, &sound, &info, 1), 2);
    EXPECT_EQ(info.faults, MFM_FAULT_DATA_TAG);
    EXPECT_EQ(info.extra[0], 0xF8);
    EXPECT_EQ(sound, 1);  // its checksum is over F8
    EXPECT_EQ(mfm_read_sector_ibmpc(reader, data, nullptr, nullptr, &sound, &info, 1), 3);
    EXPECT_EQ(info.faults, MFM_FAULT_DATA_SUM);
    EXPECT_EQ(memcmp(data, field_data(3, 3).data(), 1024), 0);
    // Sector 4 has no data field: the next ID is taken in its place.
    EXPECT_EQ(mfm_read_sector_ibmpc(reader, data, nullptr, nullptr, &sound, &info, 1), 9);
    EXPECT_EQ(info.faults, 0);
    EXPECT_EQ(info.id[1], 0);
    EXPECT_EQ(mfm_read_sector_ibmpc(reader, data, nullptr, nullptr, &sound, &info, 1), -1);
    delete reader;
}

TEST(TrackFromSectors, CutWhereTheTrackEnds)
{
    mfm_track_gaps_t g = {80, 0, 0, 22, 84, 0x4E};
    std::vector<laid_sector> sectors_given;
    for (int r = 1; r <= 12; r++)
        sectors_given.push_back({0, 0, r, 2, false, false, false});
    written w = write(g, sectors_given, 102400);
    EXPECT_GT(w.content, 6400);
    EXPECT_TRUE(w.cells == build(g, sectors_given, 102400));
}

}  // namespace
