// The HFE writer against the layout's own figures, read back by a reader
// of the test's own: header fields, the track list, the bit order of the
// cells, the interleave of the sides, gap fill for what no track gives.
#include "run_support.h"
#include "mfm.h"
#include "cli/output.h"
#include "container/container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

int le16(const bytes &f, size_t at)
{
    return f[at] | f[at + 1] << 8;
}

// One side of cylinder c, in the file's own order (first cell in bit 0).
bytes read_side(const bytes &f, int c, int side)
{
    int first = le16(f, 512 + 4 * c);
    int length = le16(f, 512 + 4 * c + 2) / 2;
    bytes out;
    for (int i = 0; i < length; i++)
        out.push_back(f.at((size_t)first * 512 + (size_t)(i / 256) * 512 + (size_t)side * 256 +
                           (size_t)(i % 256)));
    return out;
}

unsigned char reverse_bits(unsigned char v)
{
    unsigned char r = 0;
    for (int i = 0; i < 8; i++)
        r = (unsigned char)(r << 1 | (v >> i & 1));
    return r;
}

// Back to native order: first cell in bit 7.
bytes native(const bytes &side)
{
    bytes out;
    for (unsigned char b : side)
        out.push_back(reverse_bits(b));
    return out;
}

// The cells of 4E data bytes in a row under the clock rule (a clock cell
// is 1 only between two 0 data bits), native order.
bytes gap_fill(size_t nbytes)
{
    std::vector<int> cells;
    int prev = 0;
    while (cells.size() < nbytes * 8)
        for (int i = 7; i >= 0; i--) {
            int d = 0x4E >> i & 1;
            cells.push_back(!d && !prev);
            cells.push_back(d);
            prev = d;
        }
    bytes out(nbytes, 0);
    for (size_t i = 0; i < nbytes * 8; i++)
        out[i / 8] |= (unsigned char)(cells[i] << (7 - i % 8));
    return out;
}

// A native track whose bytes say which track and where.
bytes pattern_track(int t, size_t nbytes)
{
    bytes out(nbytes);
    for (size_t i = 0; i < nbytes; i++)
        out[i] = (unsigned char)(i * 7 + t * 31 + (i >> 8));
    return out;
}

// The whole HFE made by writing to a memory stream.
struct memory_out {
    char *data = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&data, &size);
    bytes take()
    {
        fclose(f);
        bytes out(data, data + size);
        free(data);
        return out;
    }
};

bytes write_tracks(const std::vector<bytes> &tracks, const std::vector<int> &cells, int amiga)
{
    memory_out m;
    EXPECT_EQ(mfm_hfe_begin(m.f, (int)cells.size(), cells.data(), amiga), 0);
    for (size_t t = 0; t < tracks.size(); t++)
        mfm_hfe_write_track(m.f, (int)t, tracks[t].data(), cells[t]);
    mfm_hfe_end(m.f);
    return m.take();
}

TEST(HfeWrite, HeaderFieldsForEachEncoding)
{
    struct row {
        const char *name;
        int amiga, encoding, interface_mode;
    };
    for (const row &r : {row{"ibm", 0, 0, 0}, row{"amiga", 1, 1, 4}}) {
        SCOPED_TRACE(r.name);
        std::vector<bytes> tracks(160, bytes(12800, 0xAA));
        bytes f = write_tracks(tracks, std::vector<int>(160, 102400), r.amiga);
        ASSERT_GE(f.size(), 1024u);
        EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "HXCPICFE");
        EXPECT_EQ(f[8], 0);     // revision
        EXPECT_EQ(f[9], 80);    // cylinders
        EXPECT_EQ(f[10], 2);    // sides
        EXPECT_EQ(f[11], r.encoding);
        EXPECT_EQ(le16(f, 12), 250);
        EXPECT_EQ(le16(f, 14), 300);
        EXPECT_EQ(f[16], r.interface_mode);
        EXPECT_EQ(f[17], 1);
        EXPECT_EQ(le16(f, 18), 1);  // track list block
        for (size_t i = 20; i < 512; i++)
            ASSERT_EQ(f[i], 0xFF) << "header byte " << i;
        // 80 cylinders of 12,800 bytes a side: 50 blocks each after the
        // header and one block of list.
        EXPECT_EQ(f.size(), (2u + 80u * 50u) * 512u);
        for (int c = 0; c < 80; c++) {
            EXPECT_EQ(le16(f, 512 + 4 * c), 2 + 50 * c) << "cylinder " << c;
            EXPECT_EQ(le16(f, 512 + 4 * c + 2), 25600) << "cylinder " << c;
        }
        for (size_t i = 512 + 320; i < 1024; i++)
            ASSERT_EQ(f[i], 0xFF) << "track list byte " << i;
    }
}

TEST(HfeWrite, FirstCellInBitZeroSidesInterleavedByHalfBlocks)
{
    std::vector<bytes> tracks = {pattern_track(0, 12800), pattern_track(1, 12800)};
    tracks[0][0] = 0x80;  // only the first cell is 1
    tracks[1][0] = 0x01;  // only the eighth
    bytes f = write_tracks(tracks, {102400, 102400}, 0);
    ASSERT_EQ(f.size(), (2u + 50u) * 512u);
    EXPECT_EQ(f[1024], 0x01);
    EXPECT_EQ(f[1024 + 256], 0x80);
    // Block by block: 256 bytes of side 0, then 256 of side 1.
    for (size_t b = 0; b < 50; b++)
        for (size_t i = 0; i < 256; i++) {
            ASSERT_EQ(f[(2 + b) * 512 + i], reverse_bits(tracks[0][b * 256 + i])) << b << " " << i;
            ASSERT_EQ(f[(2 + b) * 512 + 256 + i], reverse_bits(tracks[1][b * 256 + i])) << b << " " << i;
        }
}

TEST(HfeWrite, OddTrackCountLeavesSide1OfTheLastCylinderGapFill)
{
    std::vector<bytes> tracks = {pattern_track(0, 12800), pattern_track(1, 12800),
                                 pattern_track(2, 12800)};
    bytes f = write_tracks(tracks, {102400, 102400, 102400}, 0);
    EXPECT_EQ(f[9], 2);
    EXPECT_EQ(f.size(), (2u + 2u * 50u) * 512u);
    EXPECT_EQ(le16(f, 512 + 4), 52);
    EXPECT_EQ(le16(f, 512 + 6), 25600);
    EXPECT_TRUE(native(read_side(f, 1, 0)) == tracks[2]);
    EXPECT_TRUE(native(read_side(f, 1, 1)) == gap_fill(12800));
    EXPECT_EQ(f[(2 + 50) * 512 + 256], reverse_bits(0x92));  // 4E after 4E: 1001 0010 0101 0100
}

TEST(HfeWrite, SidesOfDifferentLengthsPaddedWithGapFill)
{
    // Side 0 of 80,003 cells, side 1 of 102,400; cylinder 1 side 0 of 2,052
    // cells, side 1 of 4,000 (two half blocks) never given.
    std::vector<int> cells = {80003, 102400, 2052, 4000};
    std::vector<bytes> tracks = {pattern_track(0, 10001), pattern_track(1, 12800),
                                 pattern_track(2, 257)};
    bytes f = write_tracks(tracks, cells, 0);
    EXPECT_EQ(le16(f, 512 + 2), 25600);
    EXPECT_EQ(le16(f, 512 + 4), 52);
    EXPECT_EQ(le16(f, 512 + 6), 1000);  // 4,000 cells: 500 bytes a side
    EXPECT_EQ(f.size(), (2u + 50u + 2u) * 512u);

    bytes side0 = native(read_side(f, 0, 0));
    bytes want = gap_fill(12800);
    std::copy(tracks[0].begin(), tracks[0].begin() + 10000, want.begin());
    // 3 cells of byte 10,000 given; its other 5 cells gap fill.
    want[10000] = (unsigned char)((tracks[0][10000] & 0xE0) | (want[10000] & 0x1F));
    EXPECT_TRUE(side0 == want);
    EXPECT_TRUE(native(read_side(f, 0, 1)) == tracks[1]);

    bytes side2 = native(read_side(f, 1, 0));
    want = gap_fill(500);
    std::copy(tracks[2].begin(), tracks[2].begin() + 256, want.begin());
    want[256] = (unsigned char)((tracks[2][256] & 0xF0) | (want[256] & 0x0F));
    EXPECT_TRUE(side2 == want);
    EXPECT_TRUE(native(read_side(f, 1, 1)) == gap_fill(500));
    // The unused end of the last block (bytes 500 to 511 of each side) is
    // gap fill as well.
    bytes fill = gap_fill(512);
    for (size_t i = 500 - 256; i < 256; i++)
        for (size_t side = 0; side < 2; side++)
            EXPECT_EQ(f[53 * 512 + side * 256 + i], reverse_bits(fill[256 + i])) << side << " " << i;
}

TEST(HfeWrite, RefusesWhatTheFieldsCannotHold)
{
    memory_out m;
    std::vector<int> cells(511, 1000);
    EXPECT_EQ(mfm_hfe_begin(m.f, 511, cells.data(), 0), -1);
    cells[0] = MFM_HFE_MAX_CELLS + 1;
    EXPECT_EQ(mfm_hfe_begin(m.f, 2, cells.data(), 0), -1);
    EXPECT_TRUE(m.take().empty());
}

TEST(HfeWrite, StreamOfNativeTrackBytesGivesTheSameFile)
{
    std::vector<bytes> tracks;
    for (int t = 0; t < 5; t++)
        tracks.push_back(pattern_track(t, 12800));
    bytes want = write_tracks(tracks, std::vector<int>(5, 102400), 1);

    memory_out m;
    FILE *s = mfm_open_hfe_stream(m.f, 5, 1);
    ASSERT_NE(s, nullptr);
    bytes all;
    for (const bytes &t : tracks)
        all.insert(all.end(), t.begin(), t.end());
    // In pieces that straddle the tracks, as a buffered writer gives them.
    for (size_t at = 0; at < all.size(); at += 4099)
        fwrite(all.data() + at, 1, std::min<size_t>(4099, all.size() - at), s);
    EXPECT_EQ(fclose(s), 0);
    EXPECT_TRUE(m.take() == want);
}

TEST(HfeWrite, StreamRefusesMoreTracksThanAnnounced)
{
    memory_out m;
    FILE *s = mfm_open_hfe_stream(m.f, 1, 0);
    ASSERT_NE(s, nullptr);
    bytes two(2 * 12800, 0xAA);
    fwrite(two.data(), 1, two.size(), s);
    EXPECT_NE(fclose(s), 0);
    m.take();
}

TEST(HfeWrite, NamesEndingInHfeInAnyCase)
{
    struct row {
        const char *name;
        int hfe;
    };
    for (const row &r : {row{"disk.hfe", 1}, row{"DISK.HFE", 1}, row{"a/b.Hfe", 1},
                         row{".hfe", 1}, row{"hfe", 0}, row{"disk.mfm", 0},
                         row{"disk.hfe.mfm", 0}, row{"diskhfe", 0}, row{"", 0}})
        EXPECT_EQ(mfm_is_hfe_name(r.name), r.hfe) << r.name;
}

}  // namespace
