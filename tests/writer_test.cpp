// The cell writer: the MFM clock rule byte by byte, the cap at 102,400
// cells, resets between tracks and the fill to the end of a track.
#include <gtest/gtest.h>

#include "mfm.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// A scratch stream and the bytes written to it so far.
struct sink {
    FILE *f = tmpfile();
    ~sink()
    {
        if (f)
            fclose(f);
    }
    bytes contents()
    {
        fflush(f);
        long end = ftell(f);
        bytes b((size_t)end);
        rewind(f);
        size_t got = fread(b.data(), 1, b.size(), f);
        b.resize(got);
        fseek(f, 0, SEEK_END);
        return b;
    }
};

void write_cells(mfm_writer_t *w, int count, int cell)
{
    for (int i = 0; i < count; i++)
        mfm_write_halfbit(w, cell);
}

struct cell_case {
    const char *name;
    int byte;
    unsigned after_0;  // the 16 cells, first in the top bit
    unsigned after_1;
};

const cell_case cell_cases[] = {
    {"gap_4E", 0x4E, 0x9254, 0x1254},   {"zero_00", 0x00, 0xAAAA, 0x2AAA},
    {"ones_FF", 0xFF, 0x5555, 0x5555},  {"id_mark_FE", 0xFE, 0x5554, 0x5554},
    {"data_mark_FB", 0xFB, 0x5545, 0x5545}, {"index_mark_FC", 0xFC, 0x5552, 0x5552},
    {"sync_A1_as_data", 0xA1, 0x44A9, 0x44A9}, {"one_01", 0x01, 0xAAA9, 0x2AA9},
};

class CellTable : public ::testing::TestWithParam<cell_case> {};

// Seven raw 0 cells and then the preceding cell keep the byte on a whole
// output byte, so its cells are the next two bytes of the stream.
bytes cells_after(int preceding_cell, int byte)
{
    sink out;
    mfm_writer_t w = {};
    mfm_write_reset(&w, out.f);
    write_cells(&w, 7, 0);
    mfm_write_halfbit(&w, preceding_cell);
    mfm_write_byte(&w, byte);
    EXPECT_EQ(w.halfbit, 24);
    return out.contents();
}

TEST_P(CellTable, AfterAZeroCell)
{
    const cell_case &c = GetParam();
    bytes b = cells_after(0, c.byte);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], c.after_0 >> 8);
    EXPECT_EQ(b[2], c.after_0 & 0xFF);
}

TEST_P(CellTable, AfterAOneCell)
{
    const cell_case &c = GetParam();
    bytes b = cells_after(1, c.byte);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(b[1], c.after_1 >> 8);
    EXPECT_EQ(b[2], c.after_1 & 0xFF);
}

// Right after a reset last is 0, as after a 0 cell.
TEST_P(CellTable, AtTheStartOfATrack)
{
    const cell_case &c = GetParam();
    sink out;
    mfm_writer_t w = {};
    mfm_write_reset(&w, out.f);
    mfm_write_byte(&w, c.byte);
    bytes b = out.contents();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], c.after_0 >> 8);
    EXPECT_EQ(b[1], c.after_0 & 0xFF);
    EXPECT_EQ(w.last, c.byte & 1);
}

// Only the low 8 bits of the value are the byte.
TEST_P(CellTable, HighBitsIgnored)
{
    const cell_case &c = GetParam();
    EXPECT_EQ(cells_after(1, c.byte | 0x7F00), cells_after(1, c.byte));
    EXPECT_EQ(cells_after(0, c.byte | 0x100), cells_after(0, c.byte));
}

INSTANTIATE_TEST_SUITE_P(Bytes, CellTable, ::testing::ValuesIn(cell_cases),
                         [](const ::testing::TestParamInfo<cell_case> &i) {
                             return std::string(i.param.name);
                         });

TEST(CellWriter, ByteAfterADataByteFollowsItsLastBit)
{
    sink out;
    mfm_writer_t w = {};
    mfm_write_reset(&w, out.f);
    mfm_write_byte(&w, 0xA1);  // ends in a 1 bit
    mfm_write_byte(&w, 0x4E);
    mfm_write_byte(&w, 0x00);
    mfm_write_byte(&w, 0x4E);  // 0x00 ends in a 0 bit
    mfm_write_byte(&w, 0x00);
    EXPECT_EQ(out.contents(),
              (bytes{0x44, 0xA9, 0x12, 0x54, 0xAA, 0xAA, 0x92, 0x54, 0xAA, 0xAA}));
}

TEST(CellWriter, BufferAndGapWriteByteAfterByte)
{
    const unsigned char data[] = {0x00, 0xFF, 0x4E, 0x01, 0xFB};
    sink a, b;
    mfm_writer_t wa = {}, wb = {};
    mfm_write_reset(&wa, a.f);
    mfm_write_reset(&wb, b.f);
    mfm_write(&wa, data, 5);
    mfm_write_gap(&wa, 3, 0x4E);
    for (unsigned char d : data)
        mfm_write_byte(&wb, d);
    for (int i = 0; i < 3; i++)
        mfm_write_byte(&wb, 0x4E);
    EXPECT_EQ(a.contents(), b.contents());
    EXPECT_EQ(wa.halfbit, 8 * 16);
}

TEST(CellWriter, NoBytesForZeroOrNegativeCounts)
{
    const unsigned char data[] = {0x12, 0x34};
    for (int n : {0, -1, -100}) {
        sink out;
        mfm_writer_t w = {};
        mfm_write_reset(&w, out.f);
        mfm_write(&w, data, n);
        mfm_write_gap(&w, n, 0x4E);
        EXPECT_EQ(w.halfbit, 0) << "nbytes " << n;
        EXPECT_TRUE(out.contents().empty()) << "nbytes " << n;
    }
}

TEST(CellWriter, ByteCutAtTheCap)
{
    sink out;
    mfm_writer_t w = {};
    mfm_write_reset(&w, out.f);
    mfm_write_gap(&w, 6399, 0x4E);  // 102,384 cells
    write_cells(&w, 8, 0);
    ASSERT_EQ(w.halfbit, 102392);
    mfm_write_byte(&w, 0x4E);  // after a 0 cell: 0x92 0x54, only 0x92 fits
    EXPECT_EQ(w.halfbit, 102400);
    bytes b = out.contents();
    ASSERT_EQ(b.size(), 12800u);
    EXPECT_EQ(b[12798], 0x00);
    EXPECT_EQ(b[12799], 0x92);
    EXPECT_EQ(w.last, 0);  // the 102,400th cell: last cell of 0x92
}

TEST(CellWriter, CellsPastTheCapDropped)
{
    sink out;
    mfm_writer_t w = {};
    mfm_write_reset(&w, out.f);
    write_cells(&w, 102399, 0);
    mfm_write_halfbit(&w, 1);  // the 102,400th cell
    ASSERT_EQ(w.halfbit, 102400);
    int byte_at_cap = w.byte & 0xFF;
    mfm_write_halfbit(&w, 0);
    mfm_write_bit(&w, 0);
    mfm_write_byte(&w, 0x00);
    mfm_write_gap(&w, 10, 0x4E);
    mfm_fill_track(&w, 0x4E);
    EXPECT_EQ(w.halfbit, 102400);
    EXPECT_EQ(w.last, 1);
    EXPECT_EQ(w.byte & 0xFF, byte_at_cap);
    bytes b = out.contents();
    ASSERT_EQ(b.size(), 12800u);
    EXPECT_EQ(b[12799], 0x01);
}

TEST(CellWriter, ResetDropsAnIncompleteGroup)
{
    sink out;
    mfm_writer_t w = {};
    mfm_write_reset(&w, out.f);
    write_cells(&w, 7, 1);
    mfm_write_reset(&w, out.f);
    EXPECT_EQ(w.halfbit, 0);
    EXPECT_EQ(w.last, 0);
    EXPECT_TRUE(out.contents().empty());
    mfm_fill_track(&w, 0x4E);
    bytes b = out.contents();
    ASSERT_EQ(b.size(), 12800u);
    // Neither the seven 1 cells nor a clock cell 0 after them show up.
    EXPECT_EQ(b[0], 0x92);
    EXPECT_EQ(b[1], 0x54);
}

TEST(CellWriter, FreshFillIsPairsOf92And54)
{
    sink out;
    mfm_writer_t w = {};
    mfm_write_reset(&w, out.f);
    mfm_fill_track(&w, 0x4E);
    EXPECT_EQ(w.halfbit, 102400);
    bytes b = out.contents();
    ASSERT_EQ(b.size(), 12800u);
    bytes expected;
    for (int i = 0; i < 6400; i++) {
        expected.push_back(0x92);
        expected.push_back(0x54);
    }
    EXPECT_EQ(b, expected);
}

TEST(CellWriter, FillAfterHalfAByteEndsWithHalfAFillByte)
{
    sink out;
    mfm_writer_t w = {};
    mfm_write_reset(&w, out.f);
    write_cells(&w, 8, 0);
    mfm_fill_track(&w, 0x4E);
    bytes b = out.contents();
    ASSERT_EQ(b.size(), 12800u);
    EXPECT_EQ(b[0], 0x00);
    for (size_t i = 1; i + 1 < b.size(); i += 2) {
        ASSERT_EQ(b[i], 0x92) << "byte " << i;
        ASSERT_EQ(b[i + 1], 0x54) << "byte " << i + 1;
    }
    EXPECT_EQ(b[12799], 0x92);
}

TEST(CellWriter, FillOnAFullTrackWritesNothing)
{
    sink out;
    mfm_writer_t w = {};
    mfm_write_reset(&w, out.f);
    mfm_fill_track(&w, 0x00);
    mfm_fill_track(&w, 0x4E);
    EXPECT_EQ(out.contents().size(), 12800u);
}

// Tracks follow one another on the stream without any positioning.
TEST(CellWriter, TracksFollowOneAnother)
{
    sink out;
    mfm_writer_t w = {};
    for (int t = 0; t < 3; t++) {
        mfm_write_reset(&w, out.f);
        write_cells(&w, 3 + t, 1);  // odd lengths: the fill cuts its last byte
        mfm_fill_track(&w, 0x4E);
    }
    bytes b = out.contents();
    ASSERT_EQ(b.size(), 3u * 12800);
    // Each track starts with its own raw cells, not the last one's leftovers.
    EXPECT_EQ(b[0] >> 5, 0x7);
    EXPECT_EQ(b[12800] >> 4, 0xF);
    EXPECT_EQ(b[25600] >> 3, 0x1F);
}

}  // namespace
