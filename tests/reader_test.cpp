// The cell reader: cells, data bits and data bytes of one track, the end of
// a track, and the end of the file inside and before a track.
#include <gtest/gtest.h>

#include "mfm.h"
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

FILE *file_of(const bytes &content)
{
    return support::open_bytes(content);
}

struct stream {
    FILE *f;
    explicit stream(const bytes &content) : f(file_of(content)) {}
    ~stream()
    {
        if (f)
            fclose(f);
    }
};

// Reads cells until the end of the track; the list excludes the -1.
std::vector<int> all_cells(mfm_reader_t *reader)
{
    std::vector<int> cells;
    for (int c; (c = mfm_read_halfbit(reader)) >= 0;)
        cells.push_back(c);
    return cells;
}

std::vector<int> all_bits(mfm_reader_t *reader)
{
    std::vector<int> bits;
    for (int b; (b = mfm_read_bit(reader)) >= 0;)
        bits.push_back(b);
    return bits;
}

TEST(Reader, EmptyFileCellsAreOnesThenEndOfTrack)
{
    stream s({});
    ASSERT_NE(s.f, nullptr);
    for (int t : {0, 1, 80, 159}) {
        SCOPED_TRACE("track " + std::to_string(t));
        mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, s.f, t);
        EXPECT_EQ(reader.track, t);
        std::vector<int> cells = all_cells(&reader);
        EXPECT_EQ(cells.size(), 102400u);
        EXPECT_EQ(std::count(cells.begin(), cells.end(), 1), 102400);
        EXPECT_EQ(mfm_read_halfbit(&reader), -1);  // and it stays there
        EXPECT_EQ(mfm_read_bit(&reader), -1);
        EXPECT_EQ(mfm_read_byte(&reader), 0);
        EXPECT_EQ(reader.halfbit, 102400);
    }
}

TEST(Reader, EmptyFileDataBitsAreOnesThenEndOfTrack)
{
    stream s({});
    ASSERT_NE(s.f, nullptr);
    mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, s.f, 7);
    std::vector<int> bits = all_bits(&reader);
    EXPECT_EQ(bits.size(), 51200u);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 1), 51200);
    EXPECT_EQ(mfm_read_bit(&reader), -1);
}

TEST(Reader, EmptyFileDataBytesAre255ThenZero)
{
    stream s({});
    ASSERT_NE(s.f, nullptr);
    mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, s.f, 159);
    int n255 = 0;
    for (int i = 0; i < 6400; i++)
        n255 += mfm_read_byte(&reader) == 255;
    EXPECT_EQ(n255, 6400);
    EXPECT_EQ(mfm_read_byte(&reader), 0);
    EXPECT_EQ(mfm_read_byte(&reader), 0);
    EXPECT_EQ(mfm_read_bit(&reader), -1);
}

// A file of one whole track of zero bytes and 100 more: track 1 holds 800
// cells of 0 and then cells of 1; track 2 and every later one only 1.
TEST(Reader, FileEndingInsideATrack)
{
    stream s(bytes(MFM_TRACK_BYTES + 100, 0x00));
    ASSERT_NE(s.f, nullptr);
    struct row {
        int track, zeros;
    } rows[] = {{0, 102400}, {1, 800}, {2, 0}, {159, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE("track " + std::to_string(r.track));
        mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, s.f, r.track);
        std::vector<int> cells = all_cells(&reader);
        ASSERT_EQ(cells.size(), 102400u);
        std::vector<int> expected(102400, 1);
        std::fill(expected.begin(), expected.begin() + r.zeros, 0);
        EXPECT_EQ(cells, expected);
    }
}

TEST(Reader, CellsComeFromTheMostSignificantBitDown)
{
    stream s({0xA5});
    ASSERT_NE(s.f, nullptr);
    mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, s.f, 0);
    std::vector<int> cells;
    for (int i = 0; i < 8; i++)
        cells.push_back(mfm_read_halfbit(&reader));
    EXPECT_EQ(cells, (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(mfm_read_halfbit(&reader), 1);  // past the end of the file
}

// Two file bytes at the start of a track and the data byte they carry.
TEST(Reader, DataBytesFromCellPairs)
{
    struct row {
        const char *name;
        unsigned char first, second;
        int data;
    } rows[] = {
        {"sync A1 with missing clock", 0x44, 0x89, 0xA1},
        {"gap 4E", 0x92, 0x54, 0x4E},
        {"zeros", 0xAA, 0xAA, 0x00},
        {"ones", 0x55, 0x55, 0xFF},
        {"clock cells ignored", 0xFF, 0xFF, 0xFF},
        {"A1 as ordinary data", 0x44, 0xA9, 0xA1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        stream s({r.first, r.second});
        ASSERT_NE(s.f, nullptr);
        mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, s.f, 0);
        EXPECT_EQ(mfm_read_byte(&reader), r.data);
        EXPECT_EQ(reader.halfbit, 16);
        EXPECT_EQ(mfm_read_byte(&reader), 0xFF);  // end of file: ones
    }
}

TEST(Reader, DataBitsOfA1WithMissingClock)
{
    stream s({0x44, 0x89});
    ASSERT_NE(s.f, nullptr);
    mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, s.f, 0);
    std::vector<int> bits;
    for (int i = 0; i < 8; i++)
        bits.push_back(mfm_read_bit(&reader));
    EXPECT_EQ(bits, (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 1}));
}

// With fewer than eight data bits left the byte is lost: 0, and 0 again,
// and the next data bit is the end of track. The cells are ones, so a 0
// cannot come from the data.
TEST(Reader, ByteReadWithFewerThanEightBitsLeft)
{
    for (int left : {1, 5, 7}) {
        SCOPED_TRACE("bits left " + std::to_string(left));
        stream s({});
        ASSERT_NE(s.f, nullptr);
        mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, s.f, 3);
        for (int i = 0; i < 51200 - left; i++)
            ASSERT_EQ(mfm_read_bit(&reader), 1);
        EXPECT_EQ(mfm_read_byte(&reader), 0);
        EXPECT_EQ(reader.halfbit, 102400);
        EXPECT_EQ(mfm_read_byte(&reader), 0);
        EXPECT_EQ(mfm_read_bit(&reader), -1);
        EXPECT_EQ(mfm_read_halfbit(&reader), -1);
    }
}

// One single cell moves the pairing: the data bits are then the even cells,
// and the lone last cell goes with the call that returns -1.
TEST(Reader, ExtraHalfbitAtTrackStartShiftsThePairing)
{
    // Cells 0101...: paired from the start every data bit is 1, paired
    // from the second cell every one is 0.
    bytes track(MFM_TRACK_BYTES, 0x55);
    stream s(track);
    ASSERT_NE(s.f, nullptr);
    mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, s.f, 0);
    EXPECT_EQ(mfm_read_halfbit(&reader), 0);
    std::vector<int> bits = all_bits(&reader);
    EXPECT_EQ(bits.size(), 51199u);
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 0), 51199);
    EXPECT_EQ(reader.halfbit, 102400);  // the lone last cell was taken
    EXPECT_EQ(mfm_read_halfbit(&reader), -1);
}

TEST(Reader, LastCellIsReturnedThenEndOfTrack)
{
    bytes file(2 * MFM_TRACK_BYTES, 0xFF);
    file[MFM_TRACK_BYTES - 1] = 0xFE;  // track 0 ends with a 0 cell
    stream s(file);
    ASSERT_NE(s.f, nullptr);
    mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, s.f, 0);
    for (int i = 0; i < 102399; i++)
        ASSERT_EQ(mfm_read_halfbit(&reader), 1) << "cell " << i;
    EXPECT_EQ(mfm_read_halfbit(&reader), 0);
    EXPECT_EQ(reader.halfbit, 102400);
    EXPECT_EQ(mfm_read_halfbit(&reader), -1);
    EXPECT_EQ(reader.halfbit, 102400);
    // A whole track takes exactly its 12,800 bytes from the stream.
    EXPECT_EQ(ftell(s.f), MFM_TRACK_BYTES);
}

TEST(Reader, SeekAgainRereadsFromTheFirstCell)
{
    bytes file(3 * MFM_TRACK_BYTES);
    for (size_t i = 0; i < file.size(); i++)
        file[i] = (unsigned char)(i * 37 + i / MFM_TRACK_BYTES);
    stream s(file);
    ASSERT_NE(s.f, nullptr);
    mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, s.f, 1);
    std::vector<int> first = all_cells(&reader);
    mfm_read_seek(&reader, s.f, 1);
    for (int i = 0; i < 13; i++)  // stop inside a byte, then seek again
        mfm_read_halfbit(&reader);
    mfm_read_seek(&reader, s.f, 1);
    EXPECT_EQ(reader.halfbit, 0);
    EXPECT_EQ(all_cells(&reader), first);
    // Track 1 is the file's second 12,800 bytes, most significant bit first.
    std::vector<int> expected;
    for (int k = 0; k < MFM_TRACK_HALFBITS; k++)
        expected.push_back(file[MFM_TRACK_BYTES + k / 8] >> (7 - k % 8) & 1);
    EXPECT_EQ(first, expected);
}

// Random content through an in-memory stream, checked against the bits of
// the bytes: cells in order, data bits the odd cells, bytes eight of them.
TEST(Reader, RandomTrackAgainstItsBytes)
{
    std::mt19937 rng(20261222);
    bytes file(2 * MFM_TRACK_BYTES);
    for (unsigned char &b : file)
        b = (unsigned char)rng();
    FILE *f = fmemopen(file.data(), file.size(), "rb");
    ASSERT_NE(f, nullptr);
    for (int t : {0, 1}) {
        SCOPED_TRACE("track " + std::to_string(t) + ", seed 20261222");
        auto cell = [&](int k) { return file[t * MFM_TRACK_BYTES + k / 8] >> (7 - k % 8) & 1; };
        mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, f, t);
        std::vector<int> cells = all_cells(&reader);
        ASSERT_EQ(cells.size(), 102400u);
        int wrong = 0;
        for (int k = 0; k < MFM_TRACK_HALFBITS; k++)
            wrong += cells[k] != cell(k);
        EXPECT_EQ(wrong, 0);

        mfm_read_seek(&reader, f, t);
        wrong = 0;
        for (int j = 0; j < 6400; j++) {
            int expected = 0;
            for (int i = 0; i < 8; i++)
                expected = expected << 1 | cell(16 * j + 2 * i + 1);
            wrong += mfm_read_byte(&reader) != expected;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(mfm_read_bit(&reader), -1);
    }
    fclose(f);
}

}  // namespace

namespace {

// The dump itself, on a caught report stream.
std::string dump_of(FILE *fin, int ntracks, int verbose)
{
    FILE *report = tmpfile();
    FILE *saved_err = mfm_err;
    int saved_verbose = mfm_verbose;
    mfm_err = report;
    mfm_verbose = verbose;
    mfm_dump(fin, ntracks);
    mfm_err = saved_err;
    mfm_verbose = saved_verbose;
    std::string text;
    rewind(report);
    for (int c; (c = getc(report)) != EOF;)
        text += (char)c;
    fclose(report);
    return text;
}

TEST(Dump, NoTracksPrintsNothing)
{
    stream s({0x00});
    ASSERT_NE(s.f, nullptr);
    EXPECT_EQ(dump_of(s.f, 0, 0), "");
    EXPECT_EQ(dump_of(s.f, 0, 1), "");
}

// Two tracks of a file of three bytes 0x0F, 0xF0, 0x5A: track 0 starts with
// the cells 00001111 11110000 01011010, data bits 0011 1100 1100; track 1
// is past the end of the file.
TEST(Dump, DigitsOfTheFirstTracks)
{
    stream s({0x0F, 0xF0, 0x5A});
    ASSERT_NE(s.f, nullptr);
    struct row {
        const char *name;
        int verbose, lines;
        std::string first_line;
    } rows[] = {
        {"data bits", 0, 800, "001111001100" + std::string(52, '1')},
        {"cells", 1, 1600, "000011111111000001011010" + std::string(40, '1')},
        {"cells at -vv", 2, 1600, "000011111111000001011010" + std::string(40, '1')},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string ones = std::string(64, '1') + "\n";
        std::string expected = "Track 0/0:\n" + r.first_line + "\n";
        for (int i = 1; i < r.lines; i++)
            expected += ones;
        expected += "\nTrack 0/1:\n";
        for (int i = 0; i < r.lines; i++)
            expected += ones;
        expected += "\n";
        EXPECT_TRUE(dump_of(s.f, 2, r.verbose) == expected);
    }
}

}  // namespace
