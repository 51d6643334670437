// The IBM PC and BK-0010 track writer: the layout's lengths, the places of
// its marks and checksums on the track, and whole tracks compared with an
// independent builder. Written cells are read back here by taking every
// second cell, not by the program's own reader.
#include <gtest/gtest.h>

#include "run_support.h"
#include "mfm.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Half of the 12,800 bytes a track takes in the file, since each data bit is stored as a clock
// cell and a data cell. Data byte k therefore sits in file bytes 2k and 2k + 1.
constexpr int TRACK_DATA_BYTES = 6400;

// ---- Independent helpers ---------------------------------------------------

// CRC-16, polynomial 0x1021, most significant bit first, bit by bit.
uint16_t crc_bitwise(uint16_t sum, const bytes &buf)
{
    for (unsigned char b : buf) {
        // Each byte enters at the top of the register. The casts back to 16 bits drop the bit
        // shifted out, which has already chosen whether the polynomial is applied.
        sum ^= (uint16_t)(b << 8);
        for (int k = 0; k < 8; k++)
            sum = (uint16_t)((sum & 0x8000) ? (sum << 1) ^ 0x1021 : sum << 1);
    }
    return sum;
}

// The data bits of one track: the second cell of every pair.
bytes data_bytes(const bytes &file, size_t track)
{
    bytes out(TRACK_DATA_BYTES);
    const unsigned char *cells = file.data() + track * MFM_TRACK_BYTES;
    for (int k = 0; k < TRACK_DATA_BYTES; k++) {
        int v = 0;
        for (int half = 0; half < 2; half++) {
            unsigned char c = cells[2 * k + half];
            // The data cells of a file byte are bits 6, 4, 2 and 0, so each file byte yields one
            // nibble, high nibble first. For example 0x44 gives 1010 and 0x89 gives 0001, which
            // together read as 0xA1 even though a clock is missing.
            v = v << 4 | ((c >> 6 & 1) << 3) | ((c >> 4 & 1) << 2) | ((c >> 2 & 1) << 1) | (c & 1);
        }
        out[k] = (unsigned char)v;
    }
    return out;
}

// One data byte of a track as the builder sees it: the byte, and the bit
// (from the top, 0 to 7) whose clock is left out, or -1.
struct track_byte {
    unsigned char value;
    int missing_clock;
};

// Lengths are counted in data bytes. The index mark, when present, adds 96 of them (80 + 12 + 3 +
// 1) ahead of the index gap.
struct layout {
    int nsectors;
    int index_gap, sector_gap, data_gap;
    bool index_mark;
};

// By default one byte is added with all its clocks in place. A value of 0 to 7 for missing drops
// that bit's clock in each of the n copies.
void put(std::vector<track_byte> &v, unsigned char b, int n = 1, int missing = -1)
{
    for (int i = 0; i < n; i++)
        v.push_back({b, missing});
}

// The data bytes of track t, laid out from the field table.
std::vector<track_byte> build_track(const layout &l, const mfm_disk_t &d, int t)
{
    std::vector<track_byte> v;
    if (l.index_mark) {
        put(v, 0x4E, 80);
        put(v, 0x00, 12);
        put(v, 0xC2, 3, 4);
        put(v, 0xFC);
    }
    put(v, 0x4E, l.index_gap);
    for (int s = 0; s < l.nsectors; s++) {
        // The gap goes between sectors only, so nothing follows the last checksum here. Nine
        // sectors with a gap of 80 give 96 + 42 + 9 * 574 + 8 * 80 = 5944 bytes.
        if (s > 0)
            put(v, 0x4E, l.sector_gap);
        // The three sync bytes are part of the checksum, so they stand in the buffer. Track t
        // splits into cylinder t / 2 and side t % 2, so track 159 is written as 79 and 1, and
        // sector numbers start at 1.
        bytes id = {0xA1, 0xA1, 0xA1, 0xFE, (unsigned char)(t >> 1), (unsigned char)(t & 1),
                    (unsigned char)(s + 1), 2};
        uint16_t id_sum = crc_bitwise(0xFFFF, id);
        put(v, 0x00, 12);
        put(v, 0xA1, 3, 5);
        // Starts at 3 because the sync bytes were just placed with their missing clock; taking
        // them from the buffer would write them as ordinary 0xA1 bytes.
        for (size_t i = 3; i < id.size(); i++)
            put(v, id[i]);
        put(v, (unsigned char)(id_sum >> 8));
        put(v, (unsigned char)id_sum);
        put(v, 0x4E, l.data_gap);
        bytes field = {0xA1, 0xA1, 0xA1, 0xFB};
        // The checksum covers the sync bytes, the 0xFB mark and the sector's data, but not the
        // zeros before them.
        field.insert(field.end(), d.block[t][s], d.block[t][s] + MFM_SECTOR_SIZE);
        uint16_t data_sum = crc_bitwise(0xFFFF, field);
        put(v, 0x00, 12);
        put(v, 0xA1, 3, 5);
        for (size_t i = 3; i < field.size(); i++)
            put(v, field[i]);
        put(v, (unsigned char)(data_sum >> 8));
        put(v, (unsigned char)data_sum);
    }
    // The result may be shorter or longer than a track. Fitting it to the track length is left to
    // encode_track.
    return v;
}

// MFM cells of a track from its data bytes, filled with 0x4E and cut at
// 102,400 cells.
bytes encode_track(std::vector<track_byte> v)
{
    // The vector is taken by value, so padding and cutting change only this copy. At most one of
    // the two steps has an effect.
    while (v.size() < (size_t)TRACK_DATA_BYTES)
        put(v, 0x4E);
    v.resize(TRACK_DATA_BYTES);
    // Starts from zeroed bytes because emit only ever sets bits; a 0 cell just moves the position
    // on.
    bytes file(MFM_TRACK_BYTES, 0);
    // Each track is encoded as if a 0 bit came before it. This matters when the previous track was
    // cut inside data ending in a 1: carrying that bit over would turn the opening 0x92 into 0x12.
    int prev = 0;
    size_t cell = 0;
    auto emit = [&](int c) {
        if (c)
            file[cell / 8] |= (unsigned char)(0x80 >> (cell % 8));
        cell++;
    };
    for (const track_byte &b : v)
        for (int i = 0; i < 8; i++) {
            int d = b.value >> (7 - i) & 1;
            // A clock is 1 only between two 0 data bits. After a 0, the byte 0x4E becomes 0x92
            // 0x54; 0xA1 without the clock of bit 5 becomes 0x44 0x89, a pattern the normal rule
            // cannot give for that byte.
            emit(i == b.missing_clock ? 0 : (!prev && !d));
            emit(d);
            prev = d;
        }
    return file;
}

// ---- Fixture ---------------------------------------------------------------

class TrackWriter : public ::testing::Test {
protected:
    // Value-initialised, so every sector is zero until a test fills it. The tests that expect the
    // data checksum DA 6E depend on this.
    std::unique_ptr<mfm_disk_t> disk{new mfm_disk_t{}};
    // The writer's settings are globals, so their values are copied when the fixture is
    // constructed, before SetUp changes them, and put back in TearDown.
    int saved_gap_byte = mfm_gap_byte, saved_index_gap = mfm_index_gap,
        saved_sector_gap = mfm_sector_gap, saved_data_gap = mfm_data_gap,
        saved_verbose = mfm_verbose;
    FILE *saved_err = mfm_err;

    void SetUp() override
    {
        // The fixed offsets in the tests follow from these values. With the index mark, for
        // instance, the first ID field begins at 96 + 42 = 138.
        mfm_gap_byte = 0x4E;
        mfm_index_gap = 42;
        mfm_data_gap = 22;
        mfm_sector_gap = 80;
        mfm_verbose = 0;
    }
    void TearDown() override
    {
        mfm_gap_byte = saved_gap_byte;
        mfm_index_gap = saved_index_gap;
        mfm_sector_gap = saved_sector_gap;
        mfm_data_gap = saved_data_gap;
        mfm_verbose = saved_verbose;
        mfm_err = saved_err;
    }

    // Sets the disk's shape and the global sector gap together but leaves the sector contents
    // alone. The gap stays in force until the next call or TearDown.
    void use(int ntracks, int nsectors, int sector_gap)
    {
        disk->ntracks = ntracks;
        disk->nsectors_per_track = nsectors;
        mfm_sector_gap = sector_gap;
    }

    void randomize(unsigned seed)
    {
        // The generator's sequence is fixed by the C++ standard, so a seed printed by a failing
        // test brings the same disk contents back.
        std::mt19937 rng(seed);
        for (auto &track : disk->block)
            for (auto &sector : track)
                for (unsigned char &b : sector)
                    b = (unsigned char)rng();
    }

    bytes write(int skip_index_mark)
    {
        FILE *f = tmpfile();
        EXPECT_NE(f, nullptr);
        mfm_write_ibmpc(disk.get(), f, skip_index_mark);
        fflush(f);
        // The position after writing serves as the file size, so it must be taken before the
        // rewind. With no tracks it is 0 and the result is empty.
        long size = ftell(f);
        bytes b((size_t)size);
        rewind(f);
        // Shrinks the buffer to what was really read, so a short read shows up as a wrong size in
        // the callers' checks.
        b.resize(fread(b.data(), 1, b.size(), f));
        fclose(f);
        return b;
    }
};

// ---- Layout lengths --------------------------------------------------------

struct length_case {
    // content counts data bytes up to the last checksum, cells is 16 times that, and fill is what
    // remains of 6400. For the first row: 5944, 95104 and 456.
    const char *name;
    int nsectors, sector_gap, skip_index_mark;
    int content, cells, fill;
};

const length_case fitting_cases[] = {
    {"ibmpc_default", 9, 80, 0, 5944, 95104, 456},
    {"ibmpc_10_sectors", 10, 46, 0, 6292, 100672, 108},
    {"bk_default", 10, 46, 1, 6196, 99136, 204},
    {"bk_9_sectors", 9, 80, 1, 5848, 93568, 552},
};

class TrackLength : public TrackWriter, public ::testing::WithParamInterface<length_case> {};

TEST_P(TrackLength, ContentCellsAndFill)
{
    const length_case &c = GetParam();
    // The length function is not passed the sector gap, so the global has to be set before the
    // call. No disk is needed.
    mfm_sector_gap = c.sector_gap;
    int content = mfm_track_length_ibmpc(c.nsectors, c.skip_index_mark);
    EXPECT_EQ(content, c.content);
    EXPECT_EQ(content * 16, c.cells);
    EXPECT_EQ(TRACK_DATA_BYTES - content, c.fill);
}

// On zero data the last data checksum is DA 6E, and the fill of 0x4E after
// it starts exactly where the content ends.
TEST_P(TrackLength, FillStartsWhereTheContentEnds)
{
    const length_case &c = GetParam();
    use(1, c.nsectors, c.sector_gap);
    bytes file = write(c.skip_index_mark);
    ASSERT_EQ(file.size(), (size_t)MFM_TRACK_BYTES);
    bytes data = data_bytes(file, 0);
    // The checksum is the last thing written before the fill, so its two bytes pin down the end of
    // the content from the inside.
    EXPECT_EQ(data[c.content - 2], 0xDA);
    EXPECT_EQ(data[c.content - 1], 0x6E);
    for (int k = c.content; k < TRACK_DATA_BYTES; k++)
        ASSERT_EQ(data[k], 0x4E) << "data byte " << k;
    // The same fill is checked as raw cells, clocks included. The pattern is 0x92 0x54 from the
    // first fill byte on because 0x6E, like 0x4E itself, ends in a 0 bit.
    for (int k = 2 * c.content; k < MFM_TRACK_BYTES; k += 2) {
        ASSERT_EQ(file[k], 0x92) << "file byte " << k;
        ASSERT_EQ(file[k + 1], 0x54) << "file byte " << k + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TrackLength, ::testing::ValuesIn(fitting_cases),
                         [](const ::testing::TestParamInfo<length_case> &i) {
                             // GoogleTest builds the test name from this string, so the names must
                             // be unique within the table and use only letters, digits and
                             // underscores.
                             return std::string(i.param.name);
                         });

struct long_case {
    const char *name;
    int skip_index_mark;
    int content;
    int cut;  // data bytes of sector 10 that make it onto the track
};

// Sector 10 begins at 138 + 9 * 654 = 6024 and its data 60 bytes later, at 6084, which leaves 6400
// - 6084 = 316 bytes. Without the 96 bytes of index mark, 412 fit.
const long_case long_cases[] = {
    {"ibmpc_11_sectors", 0, 7252, 316},
    {"bk_11_sectors", 1, 7156, 412},
};

class LongTrack : public TrackWriter, public ::testing::WithParamInterface<long_case> {};

TEST_P(LongTrack, ContentLongerThanATrack)
{
    const long_case &c = GetParam();
    // Relies on the sector gap of 80 from SetUp: 138 + 11 * 574 + 10 * 80 = 7252.
    EXPECT_EQ(mfm_track_length_ibmpc(11, c.skip_index_mark), c.content);
    EXPECT_GT(c.content, TRACK_DATA_BYTES);
}

// The writer still cuts such a track to 12,800 bytes, inside the data of
// sector 10.
TEST_P(LongTrack, CutInsideSector10)
{
    const long_case &c = GetParam();
    use(1, 11, 80);
    // 0x11 differs from both the zero data of the other sectors and the 0x4E fill, so a shifted
    // cut or an early fill would be noticed.
    for (unsigned char &b : disk->block[0][9])
        b = 0x11;
    bytes file = write(c.skip_index_mark);
    ASSERT_EQ(file.size(), (size_t)MFM_TRACK_BYTES);
    bytes data = data_bytes(file, 0);
    for (int k = TRACK_DATA_BYTES - c.cut; k < TRACK_DATA_BYTES; k++)
        ASSERT_EQ(data[k], 0x11) << "data byte " << k;
    // The byte just before the data must be the data mark, which proves that the run of 0x11
    // starts at the sector's first byte.
    EXPECT_EQ(data[TRACK_DATA_BYTES - c.cut - 1], 0xFB);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LongTrack, ::testing::ValuesIn(long_cases),
                         [](const ::testing::TestParamInfo<long_case> &i) {
                             return std::string(i.param.name);
                         });

// ---- Whole tracks ----------------------------------------------------------

struct build_case {
    const char *name;
    int nsectors, sector_gap, skip_index_mark;
};

const build_case build_cases[] = {
    {"ibmpc_default", 9, 80, 0},   {"ibmpc_10_sectors", 10, 46, 0}, {"bk_default", 10, 46, 1},
    {"bk_9_sectors", 9, 80, 1},    {"ibmpc_1_sector", 1, 80, 0},    {"bk_11_sectors", 11, 80, 1},
};

class WholeTrack : public TrackWriter, public ::testing::WithParamInterface<build_case> {};

TEST_P(WholeTrack, EveryTrackMatchesTheBuilder)
{
    const build_case &c = GetParam();
    // Each combination of sector count and index mark gets its own data, and the seed is repeated
    // in the failure message.
    const unsigned seed = 20261222u + (unsigned)c.nsectors * 7 + (unsigned)c.skip_index_mark;
    use(MFM_NTRACKS, c.nsectors, c.sector_gap);
    randomize(seed);
    bytes file = write(c.skip_index_mark);
    ASSERT_EQ(file.size(), (size_t)MFM_NTRACKS * MFM_TRACK_BYTES);
    // The index gap of 42 and data gap of 22 must agree with SetUp, since the builder does not
    // read the writer's globals.
    layout l = {c.nsectors, 42, c.sector_gap, 22, !c.skip_index_mark};
    for (int t = 0; t < MFM_NTRACKS; t++) {
        bytes expected = encode_track(build_track(l, *disk, t));
        bytes got(file.begin() + (long)t * MFM_TRACK_BYTES,
                  file.begin() + (long)(t + 1) * MFM_TRACK_BYTES);
        if (got != expected) {
            size_t k = 0;
            // Needs no bounds check: both buffers are one track long and are known to differ, so
            // the loop stops at the first difference.
            while (got[k] == expected[k])
                k++;
            FAIL() << "track " << t << " differs first at track byte " << k << ": "
                   << (int)got[k] << " instead of " << (int)expected[k] << " (seed " << seed
                   << ")";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, WholeTrack, ::testing::ValuesIn(build_cases),
                         [](const ::testing::TestParamInfo<build_case> &i) {
                             return std::string(i.param.name);
                         });

// ---- Figures of the default tracks ----------------------------------------

TEST_F(TrackWriter, FirstIdSyncOfAnIbmpcTrack)
{
    use(1, 9, 80);
    bytes file = write(0);
    bytes data = data_bytes(file, 0);
    // The last byte of the index gap: 96 bytes of index mark and 42 of gap fill data bytes 0 to
    // 137.
    EXPECT_EQ(data[137], 0x4E);
    for (int k = 138; k < 150; k++)
        EXPECT_EQ(data[k], 0x00) << "data byte " << k;
    // Zero bytes after a 0 bit have every clock set, so each file byte is 0xAA. File offsets are
    // twice the data offsets: 276 is 2 * 138 and 300 is 2 * 150.
    for (int k = 276; k < 300; k++)
        EXPECT_EQ(file[k], 0xAA) << "file byte " << k;
    const unsigned char sync[] = {0x44, 0x89, 0x44, 0x89, 0x44, 0x89};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(file[300 + k], sync[k]) << "file byte " << 300 + k;
    EXPECT_EQ(data[150], 0xA1);
    EXPECT_EQ(data[153], 0xFE);
}

TEST_F(TrackWriter, IndexMarkOfAnIbmpcTrack)
{
    use(1, 9, 80);
    bytes file = write(0);
    bytes data = data_bytes(file, 0);
    for (int k = 0; k < 80; k++)
        ASSERT_EQ(data[k], 0x4E) << "data byte " << k;
    for (int k = 80; k < 92; k++)
        EXPECT_EQ(data[k], 0x00) << "data byte " << k;
    // This is 0xC2 without the clock of bit 4. Read back through the data cells alone it is still
    // 0xC2, as checked below.
    const unsigned char sync[] = {0x52, 0x24, 0x52, 0x24, 0x52, 0x24};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(file[184 + k], sync[k]) << "file byte " << 184 + k;
    EXPECT_EQ(data[92], 0xC2);
    EXPECT_EQ(data[95], 0xFC);
    for (int k = 96; k < 138; k++)
        ASSERT_EQ(data[k], 0x4E) << "data byte " << k;
}

TEST_F(TrackWriter, FirstIdSyncOfABkTrack)
{
    use(1, 10, 46);
    bytes file = write(1);
    bytes data = data_bytes(file, 0);
    for (int k = 0; k < 42; k++)
        ASSERT_EQ(data[k], 0x4E) << "data byte " << k;
    for (int k = 42; k < 54; k++)
        EXPECT_EQ(data[k], 0x00) << "data byte " << k;
    const unsigned char sync[] = {0x44, 0x89, 0x44, 0x89, 0x44, 0x89};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(file[108 + k], sync[k]) << "file byte " << 108 + k;
    EXPECT_EQ(data[57], 0xFE);
    // Searching the whole track works only because the sectors hold zeros; random data could
    // contain 0xFC by chance.
    for (unsigned char b : data)
        if (b == 0xFC)
            ADD_FAILURE() << "an index mark byte on a BK-0010 track";
}

TEST_F(TrackWriter, EveryTrackStartsWith92)
{
    for (int skip : {0, 1}) {
        use(MFM_NTRACKS, 9, 80);
        bytes file = write(skip);
        ASSERT_EQ(file.size(), (size_t)MFM_NTRACKS * MFM_TRACK_BYTES);
        for (int t = 0; t < MFM_NTRACKS; t++)
            ASSERT_EQ(file[(size_t)t * MFM_TRACK_BYTES], 0x92) << "track " << t << " skip " << skip;
    }
}

// The ID fields of slot s of track t begin at data byte 138 + s * 654 on a
// default track: 574 bytes of sector, 80 of sector gap.
TEST_F(TrackWriter, IdChecksumsReadBack)
{
    use(MFM_NTRACKS, 9, 80);
    bytes file = write(0);
    bytes first = data_bytes(file, 0);
    const unsigned char id0[] = {0x00, 0x00, 0x01, 0x02, 0xCA, 0x6F};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(first[154 + k], id0[k]) << "track 0 slot 0 byte " << k;
    bytes last = data_bytes(file, 159);
    // The last 16 skips 12 zeros, three sync bytes and the 0xFE mark, so at is 5386, the cylinder
    // byte of the ninth sector.
    const int at = 138 + 8 * 654 + 16;
    EXPECT_EQ(last[at - 1], 0xFE);
    const unsigned char id159[] = {79, 0x01, 0x09, 0x02, 0xCE, 0x84};
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(last[at + k], id159[k]) << "track 159 slot 8 byte " << k;
}

TEST_F(TrackWriter, DataChecksumOfZeroData)
{
    use(1, 9, 80);
    bytes data = data_bytes(write(0), 0);
    EXPECT_EQ(data[197], 0xFB);
    for (int k = 198; k < 710; k++)
        ASSERT_EQ(data[k], 0x00);
    EXPECT_EQ(data[710], 0xDA);
    EXPECT_EQ(data[711], 0x6E);
}

// Every clock cell follows the MFM rule except in the sync bytes, where
// exactly one clock per byte is missing.
TEST_F(TrackWriter, ClocksMissOnlyInSyncBytes)
{
    use(1, 9, 80);
    randomize(7);
    bytes file = write(0);
    std::vector<int> missing;
    int prev = 0;
    for (int bit = 0; bit < MFM_TRACK_HALFBITS / 2; bit++) {
        // A file byte holds four clock and data pairs, highest first. Bit 5 of the track, for
        // example, has its clock in bit 5 of file byte 1 and its data in bit 4.
        int clock = file[bit / 4] >> (7 - 2 * (bit % 4)) & 1;
        int d = file[bit / 4] >> (6 - 2 * (bit % 4)) & 1;
        if (clock != (!prev && !d))
            missing.push_back(bit);
        prev = d;
    }
    // Positions are listed in track order because the vectors are compared element by element. The
    // data sync lies 44 bytes after the ID sync, and the total is 3 + 9 * 2 * 3 = 57 missing
    // clocks.
    std::vector<int> expected;
    for (int k = 0; k < 3; k++)
        expected.push_back((92 + k) * 8 + 4);  // C2 C2 C2
    for (int s = 0; s < 9; s++)
        for (int field : {150, 150 + 44})
            for (int k = 0; k < 3; k++)
                expected.push_back((field + s * 654 + k) * 8 + 5);  // A1 A1 A1
    EXPECT_EQ(missing, expected);
}

// ---- Whole files -----------------------------------------------------------

TEST_F(TrackWriter, EightyTracksAreNotPadded)
{
    use(80, 9, 80);
    // 80 * 12,800 bytes: the file length follows the disk's track count, not MFM_NTRACKS.
    EXPECT_EQ(write(0).size(), 1024000u);
}

TEST_F(TrackWriter, NoTracksNoBytes)
{
    use(0, 9, 80);
    EXPECT_TRUE(write(0).empty());
    EXPECT_TRUE(write(1).empty());
}

// Returns what has been written to the stream so far and leaves it open, so the caller still has
// to close it.
std::string captured(FILE *f)
{
    fflush(f);
    std::string s((size_t)ftell(f), '\0');
    rewind(f);
    s.resize(fread(s.data(), 1, s.size(), f));
    return s;
}

TEST_F(TrackWriter, VerboseCreatingLine)
{
    struct {
        int ntracks, nsectors, verbose;
        const char *text;
    } cases[] = {
        {0, 9, 1, "Creating 0 tracks, 9 sectors per track\n"},
        {80, 10, 2, "Creating 80 tracks, 10 sectors per track\n"},
        {3, 9, 0, ""},
    };
    for (const auto &c : cases) {
        FILE *err = tmpfile();
        ASSERT_NE(err, nullptr);
        mfm_err = err;
        mfm_verbose = c.verbose;
        // Ten sectors with a gap of 80 come to 6598 data bytes, more than a track holds, yet the
        // size check below still holds because the writer cuts each track.
        use(c.ntracks, c.nsectors, 80);
        bytes file = write(0);
        EXPECT_EQ(file.size(), (size_t)c.ntracks * MFM_TRACK_BYTES);
        EXPECT_EQ(captured(err), c.text) << c.ntracks << " tracks, -v x" << c.verbose;
        // Put back before the close so that the global does not keep pointing at a closed stream.
        mfm_err = saved_err;
        fclose(err);
    }
}

}  // namespace
