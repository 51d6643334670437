// The HFE reader on small files made by the tests' own builder: the header
// and track list, the bit order, the side interleave across blocks, the
// version 3 opcodes, one-sided files, the repeat of a short track, and the
// damaged structures refused at open with their one line.
#include <gtest/gtest.h>

#include "run_support.h"
#include "container_builder.h"

#include <random>

namespace {

using namespace cont;

// Sized for 1 << 18 = 262,144 cells plus 16 spare bytes, the largest max_cells these tests pass.
// Each read overwrites it, so bytes must be compared, or unpacked into a cells_t, before the next
// call.
static unsigned char track_cells[(1 << 18) / 8 + 16];

// Reads track t into track_cells and unpacks the returned count to one element per cell. A track
// without cells therefore comes back as an empty vector. The raw count goes to n when the caller
// asks for it.
cells_t read_track(const mfm_input_t &in, int t, int max_cells = 1 << 18, int *n = nullptr)
{
    int got = mfm_read_track_hfe(&in, t, track_cells, max_cells);
    if (n)
        *n = got;
    return native_unpack(track_cells, got);
}

// The cells a track reads as: held, then again from its start up to
// 102,400 cells.
cells_t repeated(const cells_t &held)
{
    // A track of 102,400 cells or more is returned unchanged, because the loop does not run. A
    // shorter one must hold at least one cell, since the index is taken modulo its length.
    cells_t out = held;
    for (size_t i = held.size(); i < (size_t)MFM_TRACK_HALFBITS; i++)
        out.push_back(held[i % held.size()]);
    return out;
}

// Takes the lowest bit of each draw. The same seed gives the same cells on every run, so a failing
// comparison can be repeated.
cells_t random_cells(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    cells_t c(n);
    for (auto &x : c)
        x = (unsigned char)(rng() & 1);
    return c;
}

TEST(ContainerDetect, FirstBytesName)
{
    // The length is passed apart from the string, so the rows can stop one byte short of a
    // signature: seven bytes of the HFE one and two of the SCP one both fall back to native. The
    // lowercase row shows that case counts.
    struct row {
        const char *head;
        size_t n;
        mfm_container_t want;
    } rows[] = {
        {"HXCPICFE", 8, mfm_container_t::hfe},    {"HXCHFEV3", 8, mfm_container_t::hfe3},
        {"SCP\x22", 4, mfm_container_t::scp},     {"SCP", 3, mfm_container_t::scp},
        {"HXCPICF", 7, mfm_container_t::native},  {"SC", 2, mfm_container_t::native},
        {"hxcpicfe", 8, mfm_container_t::native}, {"\x4E\x4E\x4E", 3, mfm_container_t::native},
        {"", 0, mfm_container_t::native},
    };
    for (const row &r : rows)
        EXPECT_EQ(mfm_detect_container((const unsigned char *)r.head, r.n), r.want) << r.head;
}

TEST(HfeRead, TrackListFindsEachSideOfEachCylinder)
{
    // Three cylinders of 12,500 bytes a side, laid out in the file in the
    // order 2, 0, 1: only the track list puts them in place.
    hfe_file h;
    // Indexed by track number, which is 2 * cylinder + side: side 1 of cylinder 2 is track 5.
    std::vector<cells_t> held(6);
    for (int c = 0; c < 3; c++) {
        h.side_bytes.push_back({});
        for (int s = 0; s < 2; s++) {
            // The seeds 0, 1, 10, 11, 20 and 21 are all different, so a track read from the wrong
            // cylinder or side cannot match by chance.
            held[(size_t)(2 * c + s)] = random_cells(100000, (unsigned)(10 * c + s));
            h.side_bytes.back().push_back(hfe_pack(held[(size_t)(2 * c + s)]));
        }
    }
    h.place = {2, 0, 1};
    opened o(h.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    EXPECT_EQ(o.messages, "");
    EXPECT_EQ(o.in.hfe_cylinders, 3);
    EXPECT_EQ(o.in.hfe_sides, 2);
    for (int t = 0; t < 6; t++) {
        int n = 0;
        // Each side holds 100,000 cells, so the reader has to add the first 2,400 again to reach
        // the 102,400 expected below.
        cells_t got = read_track(o.in, t, 1 << 18, &n);
        EXPECT_EQ(n, MFM_TRACK_HALFBITS) << "track " << t;
        EXPECT_TRUE(got == repeated(held[(size_t)t])) << "track " << t;
    }
    // Past the cylinders the file holds: no cells.
    EXPECT_EQ(mfm_read_track_hfe(&o.in, 6, track_cells, 1 << 18), 0);
    EXPECT_EQ(mfm_read_track_hfe(&o.in, 159, track_cells, 1 << 18), 0);
}

TEST(HfeRead, FirstCellIsBitZero)
{
    // Every stored byte 01 (first cell 1, seven 0) and one byte 0E: the
    // native bytes are 80 and 70.
    hfe_file h;
    // 12,800 bytes are exactly 102,400 cells, so nothing is repeated and byte 12,799 is the last
    // one read.
    bytes side(12800, 0x01);
    // 0E has bits 1 to 3 set. With the first cell in bit 0 the cells are 0111 0000, which is 70
    // when the first cell goes to bit 7.
    side[5] = 0x0E;
    h.side_bytes = {{side, side}};
    opened o(h.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    ASSERT_EQ(mfm_read_track_hfe(&o.in, 0, track_cells, 1 << 18), MFM_TRACK_HALFBITS);
    EXPECT_EQ(track_cells[0], 0x80);
    EXPECT_EQ(track_cells[4], 0x80);
    EXPECT_EQ(track_cells[5], 0x70);
    EXPECT_EQ(track_cells[12799], 0x80);
}

TEST(HfeRead, SidesInterleaveIn256ByteHalvesAcrossBlocks)
{
    // 600 bytes a side: 256 + 256 + 88 over three blocks, each side's bytes
    // numbered so that a half taken from the wrong place shows.
    hfe_file h;
    bytes side0(600), side1(600);
    for (int i = 0; i < 600; i++) {
        // The periods 251 and 241 do not divide 256, so successive halves of one side differ: side
        // 0 starts its halves with 0, 5 and 10, side 1 with 255, 240 and 225.
        side0[(size_t)i] = (unsigned char)(i % 251);
        side1[(size_t)i] = (unsigned char)(255 - i % 241);
    }
    h.side_bytes = {{side0, side1}};
    bytes file = h.build();
    // The builder's layout, spelled out: block 2 holds side 0 bytes 0..255
    // then side 1 bytes 0..255; block 4 side 0 bytes 512..599, filler, then
    // side 1 bytes 512..599.
    ASSERT_EQ(file.size(), (size_t)(5 * 512));
    // Five blocks are the header, the track list and three of data. Here 88 as an index is the
    // decimal count 600 - 512 of side 0 bytes in the last block, so that offset is the first
    // filler byte, and its value is hexadecimal 88.
    EXPECT_EQ(file[2 * 512 + 256], side1[0]);
    EXPECT_EQ(file[4 * 512 + 88], 0x88);
    EXPECT_EQ(file[4 * 512 + 256 + 87], side1[599]);
    opened o(file);
    ASSERT_EQ(o.status, 0) << o.messages;
    for (int s = 0; s < 2; s++) {
        const bytes &side = s ? side1 : side0;
        int n = mfm_read_track_hfe(&o.in, s, track_cells, 1 << 18);
        ASSERT_EQ(n, MFM_TRACK_HALFBITS);
        // The buffer is in native order, first cell in bit 7, while side is in the file's order,
        // hence the reversal.
        for (int i = 0; i < 600; i++)
            ASSERT_EQ(track_cells[i], bit_reversed(side[(size_t)i])) << "side " << s << " byte " << i;
        // 4,800 cells repeated: byte 600 is byte 0 again.
        EXPECT_EQ(track_cells[600], bit_reversed(side[0]));
    }
}

TEST(HfeRead, OneSidedFileLeavesSideOneWithoutCells)
{
    hfe_file h;
    h.sides = 1;
    // Filler of all ones would show up as cells if the reader took it for track data.
    h.filler = 0xFF;
    // 700 bytes fill two halves of 256 and 188 bytes of a third, so the one-sided layout is also
    // followed across blocks.
    cells_t held = random_cells(8 * 700, 3);
    h.side_bytes = {{hfe_pack(held)}, {hfe_pack(held)}};
    opened o(h.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    EXPECT_TRUE(read_track(o.in, 0) == repeated(held));
    EXPECT_TRUE(read_track(o.in, 2) == repeated(held));
    // Track numbers stay 2 * cylinder + side in a one-sided file: tracks 0 and 2 are its two
    // cylinders, and the odd numbers give a count of 0 instead of an error.
    EXPECT_EQ(mfm_read_track_hfe(&o.in, 1, track_cells, 1 << 18), 0);
    EXPECT_EQ(mfm_read_track_hfe(&o.in, 3, track_cells, 1 << 18), 0);
}

TEST(HfeRead, CylinderOfLengthZeroHoldsNoCells)
{
    hfe_file h;
    cells_t held = random_cells(800, 9);
    // A length of zero is accepted at open. There is nothing to repeat, so tracks 2 and 3 must
    // read as 0 cells and not be filled up to 102,400.
    h.side_bytes = {{hfe_pack(held), hfe_pack(held)}, {bytes(), bytes()}};
    opened o(h.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    EXPECT_TRUE(read_track(o.in, 1) == repeated(held));
    EXPECT_EQ(mfm_read_track_hfe(&o.in, 2, track_cells, 1 << 18), 0);
    EXPECT_EQ(mfm_read_track_hfe(&o.in, 3, track_cells, 1 << 18), 0);
}

TEST(HfeRead, LongTrackWholeAndCutAtTheBuffer)
{
    hfe_file h;
    cells_t held = random_cells(8 * 14000, 4);  // 112,000 cells
    h.side_bytes = {{hfe_pack(held), hfe_pack(held)}};
    opened o(h.build(), "long.hfe");
    ASSERT_EQ(o.status, 0) << o.messages;
    // Above 102,400 cells there is no repeat, and the default limit of 262,144 leaves the track
    // whole.
    EXPECT_TRUE(read_track(o.in, 1) == held);
    stderr_capture err;
    int n = 0;
    // 110,001 is 13,750 whole bytes and one cell, so the cut falls inside a byte and the count
    // must still be exact to the cell.
    cells_t cut = read_track(o.in, 1, 110001, &n);
    EXPECT_EQ(n, 110001);
    EXPECT_TRUE(cut == cells_t(held.begin(), held.begin() + 110001));
    EXPECT_EQ(err.text(), "kadrix: long.hfe: track 1: cut at 110001 cells\n");
}

TEST(HfeRead, HeaderValuesOfRealFilesAreTakenAsTheyCome)
{
    hfe_file h;
    // None of these four values may make the open fail or print a note. The encoding is handed on
    // as the raw byte, 255.
    h.bit_rate = 299;
    h.rpm = 0;
    h.encoding = 0xFF;
    h.interface_mode = 0xFF;
    cells_t held = random_cells(100000, 5);
    h.side_bytes = {{hfe_pack(held), hfe_pack(held)}};
    opened o(h.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    EXPECT_EQ(o.messages, "");
    EXPECT_EQ(o.in.hfe_encoding, 0xFF);
    EXPECT_TRUE(read_track(o.in, 0) == repeated(held));
}

TEST(HfeRead, CylindersPast80GiveOneNoteAndAreNotRead)
{
    hfe_file h;
    cells_t held = random_cells(800, 6);
    for (int c = 0; c < 82; c++)
        h.side_bytes.push_back({hfe_pack(held), hfe_pack(held)});
    opened o(h.build(), "wide.hfe");
    ASSERT_EQ(o.status, 0) << o.messages;
    EXPECT_EQ(o.messages, "kadrix: wide.hfe: 82 cylinders, those past 80 are not read\n");
    // Cylinders 0 to 80 are kept, which makes 81. Track 161 = 2 * 80 + 1 is then the last with
    // cells, and 162, the first of cylinder 81, has none although the file holds its data.
    EXPECT_EQ(o.in.hfe_cylinders, 81);
    EXPECT_TRUE(read_track(o.in, 161) == repeated(held));
    EXPECT_EQ(mfm_read_track_hfe(&o.in, 162, track_cells, 1 << 18), 0);
}

// ---- Version 3 ---------------------------------------------------------------

// Cells from a string of 0 and 1 (other characters are spacing).
cells_t cells_of(const char *s)
{
    cells_t c;
    for (; *s; s++)
        if (*s == '0' || *s == '1')
            c.push_back((unsigned char)(*s - '0'));
    return c;
}

TEST(HfeRead, Version3Opcodes)
{
    // Each row: the bytes as read (first cell in bit 7), stored reversed,
    // and the cells they stand for.
    struct row {
        const char *name;
        bytes read;
        // Traced by hand: F2 swallows the 48 after it and gives no cells. F3 03 drops the first
        // three cells of B6 = 10110110 and leaves 10110. After a skip, F4 still means eight weak
        // cells, less the two skipped, but F9 is plain data: skipping four cells of 11111001
        // leaves 1001. Weak cells are expected as 0.
        const char *cells;
    } rows[] = {
        {"plain byte", {0x4E}, "01001110"},
        {"F0 no cells", {0x4E, 0xF0, 0x55}, "01001110 01010101"},
        {"F1 index", {0xF1, 0x92}, "10010010"},
        {"F2 cell time", {0xA5, 0xF2, 0x48, 0x11}, "10100101 00010001"},
        {"F3 skip 3", {0xF3, 0x03, 0xB6, 0x01}, "10110 00000001"},
        {"F3 skip 7", {0xF3, 0x07, 0x81, 0x80}, "1 10000000"},
        {"F3 of F4: weak", {0xFF & 0x11, 0xF3, 0x02, 0xF4}, "00010001 000000"},
        {"F4 random", {0x22, 0xF4, 0x22}, "00100010 00000000 00100010"},
        {"skipped high bits not 0", {0xF3, 0x04, 0xF9}, "1001"},
    };
    for (const row &r : rows) {
        bytes stored;
        for (unsigned char b : r.read)
            stored.push_back(bit_reversed(b));
        hfe_file h;
        h.signature = "HXCHFEV3";
        h.side_bytes = {{stored, stored}};
        opened o(h.build());
        ASSERT_EQ(o.status, 0) << r.name << ": " << o.messages;
        // Rows with a skip give lengths such as 13 cells, so their repeats start in the middle of
        // a byte.
        cells_t want = cells_of(r.cells);
        for (int t = 0; t < 2; t++)
            EXPECT_TRUE(read_track(o.in, t) == repeated(want)) << r.name;
    }
}

TEST(HfeRead, Version3ShortTrackOfOddLengthRepeatsCellForCell)
{
    // 12,500 bytes and a skip of 5: 100,003 cells, the repeat off the bytes.
    cells_t held = random_cells(100000, 7);
    bytes read = native_pack(held);
    // A byte with F in its high half would be taken as an opcode. Clearing its top bit turns F4
    // into 74.
    for (auto &b : read)
        if ((b & 0xF0) == 0xF0)
            b &= 0x7F;  // no opcodes among the data
    // Unpacked again because the loop above changed some bytes; held has to match what is really
    // stored.
    held = native_unpack(read.data(), 100000);
    // 05 is 00000101, and skipping its first five cells leaves 101, the three cells added to held.
    read.insert(read.end(), {0xF3, 0x05, 0x05});
    held.insert(held.end(), {1, 0, 1});
    bytes stored;
    for (unsigned char b : read)
        stored.push_back(bit_reversed(b));
    hfe_file h;
    h.signature = "HXCHFEV3";
    h.side_bytes = {{stored, stored}};
    opened o(h.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    ASSERT_EQ(held.size(), 100003u);
    // The remaining 2,397 cells are copied to start at the fourth cell of byte 12,500, where a
    // copy by whole bytes would be wrong.
    EXPECT_TRUE(read_track(o.in, 0) == repeated(held));
}

// ---- Damaged structures --------------------------------------------------------

TEST(HfeOpen, DamagedStructuresAreRefusedWithOneLine)
{
    hfe_file good;
    cells_t held = random_cells(8 * 600, 8);
    good.side_bytes = {{hfe_pack(held), hfe_pack(held)}, {hfe_pack(held), hfe_pack(held)}};
    // 600 bytes a side take three blocks per cylinder, so the file has eight blocks: header, list
    // and two times three of data. The offsets damaged below rest on this.
    bytes base = good.build();

    struct row {
        const char *name;
        bytes file;
        const char *line;
    };
    std::vector<row> rows;
    rows.push_back({"header cut short", bytes(base.begin(), base.begin() + 20),
                    "kadrix: bad.hfe: header cut short\n"});
    // Every change starts from a fresh copy of base, so a row carries one kind of damage.
    bytes b = base;
    b[9] = 0;
    rows.push_back({"no cylinders", b, "kadrix: bad.hfe: no cylinders\n"});
    b = base;
    b[10] = 3;
    rows.push_back({"three sides", b, "kadrix: bad.hfe: 3 sides, a file has 1 or 2\n"});
    b = base;
    b[10] = 0;
    rows.push_back({"no sides", b, "kadrix: bad.hfe: 0 sides, a file has 1 or 2\n"});
    b = base;
    put16(b, 18, 40);
    rows.push_back({"track list past the end", b,
                    "kadrix: bad.hfe: track list past the end of the file\n"});
    rows.push_back({"cut inside the track list", bytes(base.begin(), base.begin() + 514),
                    "kadrix: bad.hfe: track list past the end of the file\n"});
    b = base;
    // Cylinders 0 and 1 are real, so the first entry that fails is that of cylinder 2, whose side
    // 0 is track 4.
    b[9] = 120;  // more cylinders than the list has entries that point at data
    rows.push_back({"more cylinders than the file holds", b,
                    "kadrix: bad.hfe: track 4: track data past the end of the file\n"});
    b = base;
    // The entry of cylinder 1 starts at 512 + 4 with its block number, followed by a length that
    // counts both sides, hence the doubling. 5,000 bytes a side would need 20 blocks.
    put16(b, 512 + 4 + 2, 2 * 5000);
    rows.push_back({"a length past the end", b,
                    "kadrix: bad.hfe: track 2: track data past the end of the file\n"});
    b = base;
    put16(b, 512 + 4, 300);
    rows.push_back({"an offset past the end", b,
                    "kadrix: bad.hfe: track 2: track data past the end of the file\n"});
    // Cut inside side 1's half of the last block of cylinder 1.
    rows.push_back({"side 1 cut", bytes(base.begin(), base.end() - 200),
                    "kadrix: bad.hfe: track 3: track data past the end of the file\n"});
    {
        hfe_file v3 = good;
        v3.signature = "HXCHFEV3";
        bytes side = hfe_pack(held);
        // Clears bytes that would read as opcodes, so that the F7 planted below is the one thing
        // the open can object to.
        for (auto &x : side)
            if ((bit_reversed(x) & 0xF0) == 0xF0)
                x = 0;
        v3.side_bytes = {{side, side}, {side, side}};
        // Cylinder 1, side 1 is track 3, and the index 123 is the byte number the message must
        // give. The opcodes are checked when the file is opened, before any track is read.
        v3.side_bytes[1][1][123] = bit_reversed(0xF7);
        rows.push_back({"undefined opcode", v3.build(),
                        "kadrix: bad.hfe: track 3: undefined opcode F7 at byte 123\n"});
    }
    for (const row &r : rows) {
        opened o(r.file, "bad.hfe");
        EXPECT_EQ(o.status, -1) << r.name;
        // The whole captured text is compared, so a second line would fail the row too.
        EXPECT_EQ(o.messages, r.line) << r.name;
    }
}

}  // namespace
