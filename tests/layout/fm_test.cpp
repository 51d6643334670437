// IBM FM tracks: the cells of bytes and marks by hand, the decoder on
// tracks of the tests' own FM builder (faults, bare IDs, fields cut by the
// end of the track, cell phases, sizes), the writer cell for cell against
// the builder, round trips of the FM formats' layouts, and the gap rule's
// figures.
#include <gtest/gtest.h>

#include "fm_builder.h"
#include "layout/fm.h"
#include "mfm.h"
#include "test_support.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

// Checks FM track code against an independent builder. A test describes sectors, the builder turns
// them into pairs of byte and clock, then into single cells, and packs these into the buffer of a
// reader. The decoder is then called on that reader until it returns a negative result, each call
// going on from where the last one stopped. Expected cell positions come from the builder's list
// of pairs, at 16 cells a byte. The writer tests go the other way and compare packed buffers, and
// the round trips feed the writer's output to the decoder.
uint16_t crc16_ccitt_byte(uint16_t sum, unsigned char byte);

namespace {

using bytes = std::vector<unsigned char>;

// ---- Cells and checksums by hand ------------------------------------------------

struct cell_case {
    const char *name;
    // The clock byte supplies the first cell of each pair and the value the second, both from the
    // highest bit down.
    int value, clock;
    unsigned cells;
};

// FE with clock C7, worked by hand: clocks 11000111 and data 11111110 interleave to 11 11 01 01 01
// 11 11 10, which is F57E. The three clock bits missing from C7 are what tells a mark from a data
// byte.
const cell_case CELL_CASES[] = {
    {"00 as data", 0x00, 0xFF, 0xAAAA},
    {"FF as data", 0xFF, 0xFF, 0xFFFF},
    {"4E as data", 0x4E, 0xFF, 0xBAFE},  // 10 11 10 10 11 11 11 10
    {"ID mark FE clock C7", 0xFE, 0xC7, 0xF57E},
    {"data mark FB clock C7", 0xFB, 0xC7, 0xF56F},
    {"deleted mark F8 clock C7", 0xF8, 0xC7, 0xF56A},
    {"data mark FA clock C7", 0xFA, 0xC7, 0xF56E},
    {"data mark F9 clock C7", 0xF9, 0xC7, 0xF56B},
    {"index mark FC clock D7", 0xFC, 0xD7, 0xF77A},
};

TEST(FmCells, HandVectors)
{
    for (const cell_case &c : CELL_CASES) {
        EXPECT_EQ(mfm_fm_cells(c.value, c.clock), c.cells) << c.name;
        // The table is indexed by the byte alone and has no place for a clock, so marks are
        // checked through the function only.
        if (c.clock == 0xFF) {
            EXPECT_EQ(mfm_fm_cell_table.cells[c.value], c.cells) << c.name;
        }
        // The builder's own cells for the same pair.
        fm::track tr;
        tr.byte(c.value, c.clock);
        std::vector<unsigned char> cells = fm::cells_of(tr);
        unsigned built = 0;
        // The first cell ends up in the highest bit, the same order as in the table's 16-bit
        // words.
        for (unsigned char cell : cells)
            built = built << 1 | cell;
        EXPECT_EQ(built, c.cells) << c.name;
    }
    // The named marks are held to literals, not to the function's result, so a mistake made in
    // both would still show.
    EXPECT_EQ(MFM_FM_MARK_ID, 0xF57Eu);
    EXPECT_EQ(MFM_FM_MARK_DATA, 0xF56Fu);
    EXPECT_EQ(MFM_FM_MARK_DELETED, 0xF56Au);
    EXPECT_EQ(MFM_FM_MARK_INDEX, 0xF77Au);
}

TEST(FmCells, EveryDataByteKeepsItsClocks)
{
    for (int v = 0; v < 256; v++) {
        unsigned cells = mfm_fm_cell_table.cells[v];
        unsigned data = 0;
        // Pair k has its clock at bit 15 - 2k and its data at bit 14 - 2k: k = 0 looks at bits 15
        // and 14, k = 7 at bits 1 and 0. The clock must be 1 in every pair.
        for (int k = 0; k < 8; k++) {
            EXPECT_EQ(cells >> (15 - 2 * k) & 1, 1u) << "byte " << v << " bit " << 7 - k;
            data = data << 1 | (cells >> (14 - 2 * k) & 1);
        }
        EXPECT_EQ(data, (unsigned)v);
    }
}

TEST(FmCells, ChecksumAfterTheMarkAlone)
{
    // The sums start from FFFF and take in the mark itself, with no sync bytes in front of it as
    // MFM has. The builder's checksum and the library's must both give the literal, so neither is
    // only compared with the other.
    struct {
        int mark;
        uint16_t sum;
    } cases[] = {{0xFE, 0xEF21}, {0xFB, 0xBF84}, {0xF8, 0x8FE7}};
    for (auto c : cases) {
        EXPECT_EQ(fm::crc_bits(0xFFFF, {(unsigned char)c.mark}), c.sum) << c.mark;
        EXPECT_EQ(crc16_ccitt_byte(0xFFFF, (unsigned char)c.mark), c.sum) << c.mark;
    }
}

// ---- Decoder on the builder's tracks --------------------------------------------

constexpr int FM_CELLS = 50000;

// What one call of the decoder left behind. At the end of the track the result is negative, and
// the info still matters, since it carries the IDs passed over since the last sector.
struct copy_t {
    int result;
    mfm_sector_info_t info;
    bytes data;
};

// Every call of the decoder until the end of the track, and the end's own.
std::vector<copy_t> decode_all(mfm_reader_t *reader, int max_data = 8192)
{
    std::vector<copy_t> out;
    bytes data(8192);
    // The bound turns a decoder that never reports the end into a failed test instead of one that
    // hangs.
    for (int guard = 0; guard < 10000; guard++) {
        copy_t c;
        // Filled with 55 bytes so that a field the decoder forgets to set shows up as a wrong
        // value rather than as a plausible 0.
        memset(&c.info, 0x55, sizeof c.info);
        c.result = mfm_read_sector_fm(reader, data.data(), max_data, &c.info);
        // The buffer is not cleared between calls, so behind a short sector it still holds bytes
        // of an earlier one. Callers must compare no more than the field's own length.
        c.data.assign(data.begin(), data.begin() + (max_data < 8192 ? max_data : 8192));
        // Stored before the test for the end, so a track with two sectors gives three copies. The
        // size checks below count on this.
        out.push_back(c);
        if (c.result < 0)
            return out;
    }
    ADD_FAILURE() << "the decoder never reached the end of the track";
    return out;
}

std::vector<copy_t> decode_track(const fm::track &tr, int ncells = FM_CELLS, int t = 0,
                                 std::string *text = nullptr)
{
    // The track number t only names the track; its cylinder is t >> 1 and its head t & 1, so the
    // default 0 expects sectors of 0/0.
    auto reader = fm::reader_of(fm::pack(fm::cells_of(tr), ncells), ncells, t);
    support::capture cap;
    std::vector<copy_t> out = decode_all(reader.get());
    // The text has to be fetched here, while the capture still exists.
    if (text)
        *text = cap.text();
    return out;
}

// The data byte at which the n-th mark with this clock (from 0) begins.
int byte_of_mark(const fm::track &tr, int clock, int n)
{
    // The count goes down only where the clock matches, because && does not evaluate n--
    // otherwise. ID marks and data marks share clock C7, so on a track of whole sectors the ID
    // mark of sector k is number 2k and its data mark number 2k + 1.
    for (int i = 0; i < tr.nbytes(); i++)
        if (tr.pairs[(size_t)i].clock == clock && n-- == 0)
            return i;
    // Times 16 this gives -16, which is no cell of a track, so a position check on a missing mark
    // fails.
    return -1;
}

// Holds for sectors with no fault and no bare ID in front of them; a test that expects bare IDs
// checks the fields itself.
void expect_sound(const copy_t &c, const fm::sector &s, const char *name)
{
    EXPECT_EQ(c.result, s.r) << name;
    EXPECT_EQ(c.info.id[0], s.c) << name;
    EXPECT_EQ(c.info.id[1], s.h) << name;
    EXPECT_EQ(c.info.id[2], s.r) << name;
    EXPECT_EQ(c.info.id[3], s.n) << name;
    EXPECT_EQ(c.info.id_ok, 1) << name;
    EXPECT_EQ(c.info.data_ok, 1) << name;
    EXPECT_EQ(c.info.faults, 0) << name;
    EXPECT_EQ(c.info.nbare, 0) << name;
    bytes want = fm::data_of(s);
    // Only as many bytes as the sector holds are compared, as the copy is usually longer than
    // that.
    EXPECT_TRUE(bytes(c.data.begin(), c.data.begin() + (long)want.size()) == want) << name;
}

TEST(FmDecoder, SoundSectorsOfEverySize)
{
    struct {
        const char *name;
        int n;
        // Two fields of 8192 bytes alone take 2 x 8192 x 16 = 262,144 cells, so the largest size
        // needs a longer track than FM_CELLS.
        int ncells;
    } cases[] = {{"128", 0, FM_CELLS}, {"256", 1, FM_CELLS}, {"512", 2, FM_CELLS},
                 {"1024", 3, FM_CELLS}, {"8192 on a long track", 6, 300000}};
    for (auto c : cases) {
        std::vector<fm::sector> sectors;
        for (int r = 1; r <= 2; r++) {
            fm::sector s;
            s.c = 0;
            s.r = r;
            s.n = c.n;
            sectors.push_back(s);
        }
        fm::track tr = fm::make_track({}, sectors);
        std::vector<copy_t> got = decode_track(tr, c.ncells);
        ASSERT_EQ(got.size(), 3u) << c.name;
        for (int k = 0; k < 2; k++) {
            expect_sound(got[(size_t)k], sectors[(size_t)k], c.name);
            // The position reported is the first cell of the ID mark, not of the 00 bytes in front
            // of it nor of the data field.
            EXPECT_EQ(got[(size_t)k].info.cell, 16 * byte_of_mark(tr, 0xC7, 2 * k)) << c.name;
            bytes d = fm::data_of(sectors[(size_t)k]);
            // The data checksum covers the mark byte as well, so FB goes in front of the data. The
            // decoder hands back that mark and the two checksum bytes, high byte first, in
            // extra[0] to extra[2].
            bytes summed = {0xFB};
            summed.insert(summed.end(), d.begin(), d.end());
            uint16_t sum = fm::crc_bits(0xFFFF, summed);
            EXPECT_EQ(got[(size_t)k].info.extra[0], 0xFB) << c.name;
            EXPECT_EQ(got[(size_t)k].info.extra[1], sum >> 8) << c.name;
            EXPECT_EQ(got[(size_t)k].info.extra[2], sum & 0xFF) << c.name;
        }
        EXPECT_EQ(got[2].result, -1) << c.name;
        EXPECT_EQ(got[2].info.nbare, 0) << c.name;
    }
}

// One faulty sector between two sound ones: what the middle copy shows.
struct fault_case {
    const char *name;
    // Has to be sector 2 of size code 1, since the loop below checks that number and compares 256
    // bytes.
    fm::sector middle;
    // The last one is the data mark expected in extra[0]; faults is the exact set of flags, not a
    // minimum.
    int id_ok, data_ok, faults, mark;
};

// The number and the size of 256 bytes are set before the change is applied, so a change may
// override either. The change is a plain function pointer and therefore takes only lambdas without
// captures.
fm::sector with(int r, void (*change)(fm::sector &))
{
    fm::sector s;
    s.r = r;
    s.n = 1;
    change(s);
    return s;
}

TEST(FmDecoder, FaultsOfOneSector)
{
    // An unusual data mark raises a tag fault but leaves data_ok at 1, since the checksum was made
    // with that mark. Missing 00 bytes or a missing gap2 are no fault. In the last case REACH - 6
    // gap bytes and six 00 bytes put exactly REACH bytes in front of the mark, the farthest it may
    // stand.
    const fault_case cases[] = {
        {"bad ID checksum", with(2, [](fm::sector &s) { s.bad_id_sum = true; }), 0, 1,
         MFM_FAULT_ID_SUM, 0xFB},
        {"bad data checksum", with(2, [](fm::sector &s) { s.bad_data_sum = true; }), 1, 0,
         MFM_FAULT_DATA_SUM, 0xFB},
        {"deleted data", with(2, [](fm::sector &s) { s.data_mark = 0xF8; }), 1, 1,
         MFM_FAULT_DATA_TAG, 0xF8},
        {"mark FA", with(2, [](fm::sector &s) { s.data_mark = 0xFA; }), 1, 1,
         MFM_FAULT_DATA_TAG, 0xFA},
        {"mark F9", with(2, [](fm::sector &s) { s.data_mark = 0xF9; }), 1, 1,
         MFM_FAULT_DATA_TAG, 0xF9},
        {"another cylinder", with(2, [](fm::sector &s) { s.c = 9; }), 1, 1,
         MFM_FAULT_CYL_HEAD, 0xFB},
        {"both checksums bad",
         with(2, [](fm::sector &s) { s.bad_id_sum = s.bad_data_sum = true; }), 0, 0,
         MFM_FAULT_ID_SUM | MFM_FAULT_DATA_SUM, 0xFB},
        {"no sync zeros", with(2, [](fm::sector &s) { s.zeros = 0; }), 1, 1, 0, 0xFB},
        {"no gap2", with(2, [](fm::sector &s) { s.gap2 = 0; }), 1, 1, 0, 0xFB},
        {"the mark at the reach's last byte",
         with(2, [](fm::sector &s) { s.gap2 = MFM_FM_DATA_MARK_REACH - 6; }), 1, 1, 0, 0xFB},
    };
    for (const fault_case &c : cases) {
        fm::sector first = with(1, [](fm::sector &) {});
        fm::sector last = with(3, [](fm::sector &) {});
        std::string text;
        std::vector<copy_t> got = decode_track(fm::make_track({}, {first, c.middle, last}),
                                               FM_CELLS, 0, &text);
        ASSERT_EQ(got.size(), 4u) << c.name;
        // The neighbours must come out sound, so a fault neither spreads to the next copy nor
        // makes the decoder lose its place.
        expect_sound(got[0], first, c.name);
        expect_sound(got[2], last, c.name);
        const copy_t &m = got[1];
        // The sector is delivered under its number even if the ID checksum is wrong; only the
        // flags tell the caller.
        EXPECT_EQ(m.result, 2) << c.name;
        EXPECT_EQ(m.info.id_ok, c.id_ok) << c.name;
        EXPECT_EQ(m.info.data_ok, c.data_ok) << c.name;
        EXPECT_EQ(m.info.faults, c.faults) << c.name;
        EXPECT_EQ(m.info.extra[0], c.mark) << c.name;
        EXPECT_EQ(m.info.id[0], c.middle.c) << c.name;
        bytes want = fm::data_of(c.middle);
        EXPECT_TRUE(bytes(m.data.begin(), m.data.begin() + 256) == want) << c.name;
        // A line is reported exactly when a fault is flagged, in both directions.
        EXPECT_EQ(text.empty(), c.faults == 0) << c.name << ": " << text;
    }
}

TEST(FmDecoder, ReportLinesOfDamage)
{
    // Two faults in one field fix the order of the lines too: the tag first, then the checksum.
    fm::sector s = with(5, [](fm::sector &s) { s.bad_data_sum = true; s.data_mark = 0xF8; });
    std::string text;
    decode_track(fm::make_track({}, {s}), FM_CELLS, 0, &text);
    bytes d = fm::data_of(s);
    bytes summed = {0xF8};
    summed.insert(summed.end(), d.begin(), d.end());
    uint16_t sum = fm::crc_bits(0xFFFF, summed);
    char want[200];
    // The first figure is the sum worked out from the field and the second the one on the track.
    // The builder spoils a checksum by inverting it, so a computed 1234 would stand against EDCB.
    // The cast cuts ~sum, which is an int, back to 16 bits.
    snprintf(want, sizeof want,
             "Track 0/0 sector 5: invalid tag F8\n"
             "Track 0/0 sector 5: data sum %04x, expected %04x\n",
             sum, (uint16_t)~sum);
    EXPECT_EQ(text, want);
}

// IDs that no data field follows (another ID comes first, or the end of
// the track): passed over, and shown with the next copy or the end.
TEST(FmDecoder, IdsWithoutData)
{
    // Without data and without gap3 the next sector's 00 bytes follow this ID's gap directly, so
    // the search for a data mark meets another ID mark first.
    fm::sector a = with(1, [](fm::sector &s) { s.no_data = true; s.gap3 = 0; });
    fm::sector b = with(2, [](fm::sector &s) { s.no_data = true; s.bad_id_sum = true; });
    fm::sector c = with(3, [](fm::sector &) {});
    fm::track tr = fm::make_track({}, {a, b, c});
    auto reader = fm::reader_of(fm::pack(fm::cells_of(tr), FM_CELLS), FM_CELLS);
    support::capture cap;
    bytes data(256);
    mfm_sector_info_t info;
    // One call passes over both bare IDs and returns the first sector that has data.
    ASSERT_EQ(mfm_read_sector_fm(reader.get(), data.data(), 256, &info), 3);
    EXPECT_EQ(info.data_ok, 1);
    ASSERT_EQ(info.nbare, 2);
    // In a row of the bare list, [2] is the sector number, [3] the size code, [4] the cell of the
    // ID mark, and [5] is 1 if the ID's checksum held.
    EXPECT_EQ(info.bare[0][2], 1);
    EXPECT_EQ(info.bare[0][3], 1);
    EXPECT_EQ(info.bare[0][4], 16 * byte_of_mark(tr, 0xC7, 0));
    EXPECT_EQ(info.bare[0][5], 1);
    EXPECT_EQ(info.bare[1][2], 2);
    EXPECT_EQ(info.bare[1][4], 16 * byte_of_mark(tr, 0xC7, 1));
    EXPECT_EQ(info.bare[1][5], 0);
    // Mark number 2, not 4, because the two sectors in front have no data marks.
    EXPECT_EQ(info.cell, 16 * byte_of_mark(tr, 0xC7, 2));
    // The bare ones are cleared by the next call; one more at the end.
    fm::sector d = with(4, [](fm::sector &s) { s.no_data = true; });
    fm::track more = fm::make_track({}, {a, b, c, d});
    std::vector<copy_t> got = decode_track(more);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].result, 3);
    EXPECT_EQ(got[0].info.nbare, 2);
    ASSERT_EQ(got[1].result, -1);
    // Only the fourth sector's ID is left for the end; the first two were handed over with sector
    // 3.
    ASSERT_EQ(got[1].info.nbare, 1);
    EXPECT_EQ(got[1].info.bare[0][2], 4);
    // The marks in order are the IDs of a, b and c, the data mark of c, then the ID of d, which
    // makes d number 4.
    EXPECT_EQ(got[1].info.bare[0][4], 16 * byte_of_mark(more, 0xC7, 4));
    EXPECT_EQ(got[1].info.bare[0][5], 1);
}

// A data mark past the reach belongs to no ID: the ID is bare, the field
// is passed over, and the next sector reads as usual.
TEST(FmDecoder, DataMarkBeyondReach)
{
    // The mark one byte past the reach: gap2 and six 00 bytes in front of it.
    fm::sector far = with(1, [](fm::sector &s) { s.gap2 = MFM_FM_DATA_MARK_REACH - 5; });
    fm::sector next = with(2, [](fm::sector &) {});
    std::vector<copy_t> got = decode_track(fm::make_track({}, {far, next}));
    // One sector and the end: the stray data field gives no copy of its own.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].result, 2);
    EXPECT_EQ(got[0].info.data_ok, 1);
    ASSERT_EQ(got[0].info.nbare, 1);
    EXPECT_EQ(got[0].info.bare[0][2], 1);
    EXPECT_EQ(got[1].result, -1);
}

// An ID whose data mark does not come within reach, and the next ID one
// cell past the reach, in the other phase: still found.
TEST(FmDecoder, IdJustPastTheReach)
{
    fm::sector bare = with(1, [](fm::sector &s) { s.gap2 = MFM_FM_DATA_MARK_REACH - 6; });
    fm::sector next = with(2, [](fm::sector &) {});
    fm::track id_part, rest;
    fm::put_id(id_part, bare, 0xFF);
    fm::put_sector(rest, next, 0xFF);
    std::vector<unsigned char> cells = fm::cells_of(id_part);
    // This one cell moves all that follows by half a bit, so a search that went on only in the
    // first ID's phase would miss the next mark.
    cells.push_back(1);
    std::vector<unsigned char> more = fm::cells_of(rest);
    cells.insert(cells.end(), more.begin(), more.end());
    auto reader = fm::reader_of(fm::pack(cells, FM_CELLS), FM_CELLS);
    std::vector<copy_t> got = decode_all(reader.get());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].result, 2);
    // The ID mark stands behind all cells of the first part, the extra cell, and the six 00 bytes
    // that open the second sector, 96 cells.
    EXPECT_EQ(got[0].info.cell, 16 * id_part.nbytes() + 1 + 16 * 6);
    ASSERT_EQ(got[0].info.nbare, 1);
    EXPECT_EQ(got[0].info.bare[0][2], 1);
}

// The track's cells end inside a sector: its field is never sound, even
// where the bytes read past the end (0) would make the checksum hold. The
// reader's buffer goes on with the whole track past ncells, so a decoder
// that looked past the end would find the field sound.
TEST(FmDecoder, FieldCutByTheEndIsNeverSound)
{
    fm::sector whole = with(1, [](fm::sector &) {});
    fm::sector s = with(2, [](fm::sector &) {});
    // Data whose last two bytes are the checksum of the mark and the rest:
    // the sum over the whole data is 0, and stays 0 over any 00 bytes, and
    // the checksum on the track is 00 00.
    bytes d = fm::pattern(2, 1);
    bytes summed = {0xFB};
    // The sum runs over the mark and the first 254 data bytes; bytes 254 and 255 then take it,
    // high byte first. A CRC run on over its own value comes to 0, and 00 bytes keep it there.
    summed.insert(summed.end(), d.begin(), d.end() - 2);
    uint16_t sum = fm::crc_bits(0xFFFF, summed);
    d[254] = (unsigned char)(sum >> 8);
    d[255] = (unsigned char)sum;
    s.data = d;
    fm::track tr = fm::make_track({}, {whole, s});
    // Marks 0 and 1 belong to the whole sector, 2 is the second ID and 3 its data mark.
    int mark = byte_of_mark(tr, 0xC7, 3);  // the second data mark
    int data_start = 16 * (mark + 1);
    // The field is 256 data bytes and 2 checksum bytes, so it is complete only at data_start + 16
    // x 258. The ends run from right behind the mark to one cell short of that.
    struct {
        const char *name;
        int ncells;
    } cases[] = {
        {"in the data", data_start + 16 * 100 + 5},
        {"after the data", data_start + 16 * 256},
        {"after the first checksum byte", data_start + 16 * 257},
        {"one cell short", data_start + 16 * 258 - 1},
        {"after the mark", data_start},
    };
    for (auto c : cases) {
        std::vector<unsigned char> cells = fm::cells_of(tr);
        // The buffer is packed to the full length while the reader is told the shorter one; the
        // cells past the end are really there to be read by mistake.
        auto reader = fm::reader_of(fm::pack(cells, FM_CELLS), c.ncells);
        support::capture cap;
        std::vector<copy_t> got = decode_all(reader.get());
        ASSERT_EQ(got.size(), 3u) << c.name;
        expect_sound(got[0], whole, c.name);
        EXPECT_EQ(got[1].result, 2) << c.name;
        EXPECT_EQ(got[1].info.id_ok, 1) << c.name;
        EXPECT_EQ(got[1].info.data_ok, 0) << c.name;
        // A cut field is still delivered, with the checksum fault set, though its report is the
        // line about the cut and not one about sums.
        EXPECT_EQ(got[1].info.faults, MFM_FAULT_DATA_SUM) << c.name;
        EXPECT_EQ(got[2].result, -1) << c.name;
        EXPECT_EQ(cap.text(), "Track 0/0 sector 2: data field cut by the end of the track\n")
            << c.name;
    }
    // The end inside the data mark: the mark is not taken, the ID is bare.
    for (int cut : {data_start - 1, data_start - 8, data_start - 15}) {
        auto reader = fm::reader_of(fm::pack(fm::cells_of(tr), FM_CELLS), cut);
        support::capture cap;
        std::vector<copy_t> got = decode_all(reader.get());
        ASSERT_EQ(got.size(), 2u) << cut;
        EXPECT_EQ(got[1].result, -1) << cut;
        ASSERT_EQ(got[1].info.nbare, 1) << cut;
        EXPECT_EQ(got[1].info.bare[0][2], 2) << cut;
        // Unlike a cut field, a mark that is not whole is passed over without a line.
        EXPECT_EQ(cap.text(), "") << cut;
    }
    // The whole field is sound: the checksum bytes 00 00 are right.
    auto reader = fm::reader_of(fm::pack(fm::cells_of(tr), FM_CELLS), data_start + 16 * 258);
    std::vector<copy_t> got = decode_all(reader.get());
    ASSERT_EQ(got.size(), 3u);
    expect_sound(got[1], s, "the field up to the end");
    EXPECT_EQ(got[1].info.extra[1], 0);
    EXPECT_EQ(got[1].info.extra[2], 0);
}

// An ID field cut by the end: bare, unsound, whatever its bytes; here the
// checksum's low byte is 00, so with the last byte cut it would hold.
TEST(FmDecoder, IdFieldCutByTheEnd)
{
    fm::sector s = with(1, [](fm::sector &) {});
    bool found = false;
    // Tries cylinder and sector bytes until the low checksum byte is 00: k = 0x0102 stands for
    // cylinder 1, sector 2. The fixed 0 and 1 in the summed bytes are the head and the size code.
    for (int k = 0; k < 65536 && !found; k++) {
        s.c = k >> 8;
        s.r = k & 0xFF;
        bytes summed = {0xFE, (unsigned char)s.c, 0, (unsigned char)s.r, 1};
        found = (fm::crc_bits(0xFFFF, summed) & 0xFF) == 0;
    }
    ASSERT_TRUE(found);
    fm::track tr = fm::make_track({}, {s});
    // First cell behind the mark. Four ID bytes and two checksum bytes follow, 96 cells, so the
    // ends below lose the last byte, the last cell, all but two bytes, and the whole field.
    int id_start = 16 * (byte_of_mark(tr, 0xC7, 0) + 1);
    for (int cut : {id_start + 16 * 5, id_start + 16 * 6 - 1, id_start + 16 * 2, id_start}) {
        auto reader = fm::reader_of(fm::pack(fm::cells_of(tr), FM_CELLS), cut);
        support::capture cap;
        std::vector<copy_t> got = decode_all(reader.get());
        ASSERT_EQ(got.size(), 1u) << cut;
        EXPECT_EQ(got[0].result, -1) << cut;
        ASSERT_EQ(got[0].info.nbare, 1) << cut;
        // The first end is the telling one: reading the missing last byte as 00 would make the
        // checksum match, and the ID must be unsound all the same.
        EXPECT_EQ(got[0].info.bare[0][5], 0) << cut;
        EXPECT_EQ(cap.text(), "Track 0/0: ID field cut by the end of the track\n") << cut;
    }
}

// The track read from any cell: each mark sets the phase of its bytes.
TEST(FmDecoder, AnyCellPhase)
{
    std::vector<fm::sector> sectors;
    for (int r = 1; r <= 4; r++)
        sectors.push_back(with(r, [](fm::sector &) {}));
    fm::track tr = fm::make_track({}, sectors);
    // Every place of a mark within the search's words of 64 cells.
    for (int shift = 1; shift < 130; shift++) {
        std::vector<unsigned char> cells(fm::cells_of(tr));
        // Cells of value 1 look like more of the FF gap, so they add no false mark, only an
        // offset. Shifts 1 to 129 cover every offset within a word of 64 cells, and both phases.
        cells.insert(cells.begin(), (size_t)shift, 1);
        auto reader = fm::reader_of(fm::pack(cells, FM_CELLS), FM_CELLS);
        std::vector<copy_t> got = decode_all(reader.get());
        ASSERT_EQ(got.size(), 5u) << shift;
        for (int k = 0; k < 4; k++) {
            expect_sound(got[(size_t)k], sectors[(size_t)k], "shifted");
            // Positions count from the start of the track as read, so the cells put in front are
            // part of them.
            EXPECT_EQ(got[(size_t)k].info.cell, shift + 16 * byte_of_mark(tr, 0xC7, 2 * k)) << shift;
        }
    }
    // A phase that changes between the fields of one sector (a splice).
    fm::track id_part, data_part;
    fm::sector s = with(7, [](fm::sector &) {});
    fm::put_id(id_part, s, 0xFF);
    fm::sector data_only = s;
    // Without gap2 the data field's 00 bytes follow the ID directly; the gap comes from the first
    // part instead.
    data_only.gap2 = 0;
    fm::track whole;
    fm::put_sector(whole, data_only, 0xFF);
    std::vector<unsigned char> cells = fm::cells_of(id_part);
    cells.push_back(1);  // one cell more: the data field in the other phase
    std::vector<unsigned char> rest = fm::cells_of(whole);
    // The start of the second part: the data mark less the six 00 bytes in front of it. What comes
    // before, the second copy of the ID, is dropped.
    int data_mark = 16 * byte_of_mark(whole, 0xC7, 1) - 16 * 6;
    cells.insert(cells.end(), rest.begin() + data_mark, rest.end());
    auto reader = fm::reader_of(fm::pack(cells, FM_CELLS), FM_CELLS);
    std::vector<copy_t> got = decode_all(reader.get());
    ASSERT_EQ(got.size(), 2u);
    expect_sound(got[0], s, "spliced");
}

// A buffer smaller than the field gets its first bytes; the sum is over all.
TEST(FmDecoder, DataBeyondTheBufferIsSummedNotStored)
{
    fm::sector s = with(1, [](fm::sector &s) { s.n = 3; });
    auto reader = fm::reader_of(fm::pack(fm::cells_of(fm::make_track({}, {s})), FM_CELLS),
                                FM_CELLS);
    // The EE bytes show whether the decoder writes past the 300 bytes it was given.
    bytes data(1024, 0xEE);
    mfm_sector_info_t info;
    ASSERT_EQ(mfm_read_sector_fm(reader.get(), data.data(), 300, &info), 1);
    // The field has 1024 bytes, and its checksum can hold only if the 724 that were not stored
    // were summed too.
    EXPECT_EQ(info.data_ok, 1);
    bytes want = fm::data_of(s);
    EXPECT_TRUE(bytes(data.begin(), data.begin() + 300) == bytes(want.begin(), want.begin() + 300));
    EXPECT_EQ(data[300], 0xEE);
    EXPECT_EQ(mfm_read_sector_fm(reader.get(), nullptr, 0, nullptr), -1);
    // No buffer, no info.
    reader->halfbit = 0;
    EXPECT_EQ(mfm_read_sector_fm(reader.get(), nullptr, 0, nullptr), 1);
}

// What no FM track holds: the decoder's work stays bounded by the track.
TEST(FmDecoder, HostileTracks)
{
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 rng(5);
    struct {
        const char *name;
        std::vector<unsigned char> cells;
    } cases[] = {{"noise", {}}, {"all zero", std::vector<unsigned char>(FM_CELLS, 0)},
                 {"ID marks only", {}}, {"data marks only", {}}, {"IDs of size 6 back to back", {}}};
    for (int i = 0; i < FM_CELLS; i++)
        cases[0].cells.push_back((unsigned char)(rng() & 1));
    fm::track ids, marks, big;
    for (int i = 0; i < FM_CELLS / 16; i++) {
        ids.byte(0xFE, 0xC7);
        marks.byte(0xFB, 0xC7);
    }
    // Each round is 8 bytes: the ID mark, four ID bytes, two checksum bytes and a data mark. Size
    // code 6 claims 8192 data bytes, more than the whole track of 3125, so a decoder that trusted
    // it would run past the end.
    for (int i = 0; i < 300; i++) {
        big.byte(0xFE, 0xC7);
        big.data({0, 0, (unsigned char)i, 6, 0, 0});
        big.byte(0xFB, 0xC7);
    }
    cases[2].cells = fm::cells_of(ids);
    cases[3].cells = fm::cells_of(marks);
    cases[4].cells = fm::cells_of(big);
    for (auto &c : cases) {
        auto reader = fm::reader_of(fm::pack(c.cells, FM_CELLS), FM_CELLS);
        support::capture cap;
        std::vector<copy_t> got = decode_all(reader.get());
        // At most one result for every 8 bytes, the length of an ID field with its mark and a data
        // mark: 50000 / 128 gives 390.
        EXPECT_LE(got.size(), (size_t)FM_CELLS / (16 * 8)) << c.name;
        EXPECT_EQ(got.back().result, -1) << c.name;
        // The reader stops exactly at the end of the track, not behind it, whatever the cells
        // were.
        EXPECT_EQ(reader->halfbit, FM_CELLS) << c.name;
    }
}

// ---- Writer ---------------------------------------------------------------------

struct laid {
    // Cylinder, head, sector number and size code as written in the ID.
    int c, h, r, n;
    bool deleted, bad_sum, no_data;
};

// The sectors returned point into store, which must therefore live, unchanged, for as long as they
// are used.
std::vector<mfm_track_sector_t> sectors_of(const std::vector<laid> &given,
                                           std::vector<bytes> &store)
{
    std::vector<mfm_track_sector_t> out;
    store.clear();
    for (const laid &l : given)
        store.push_back(fm::pattern(l.r, l.n, 3));
    for (size_t i = 0; i < given.size(); i++) {
        const laid &l = given[i];
        out.push_back({l.c, l.h, l.r, l.n, store[i].data(), l.deleted, l.bad_sum, l.no_data});
    }
    return out;
}

// Makes the builder's version of what the writer is asked for. The gaps are copied from the same
// structure and the data comes from the same pattern call as in sectors_of, so a difference in the
// cells is one of encoding or order.
fm::track build(const mfm_track_gaps_t &g, const std::vector<laid> &given)
{
    fm::layout l;
    l.gap4a = g.gap4a;
    l.iam = g.iam;
    l.gap1 = g.gap1;
    l.gap_byte = g.gap_byte;
    std::vector<fm::sector> sectors;
    for (const laid &x : given) {
        fm::sector s;
        s.c = x.c;
        s.h = x.h;
        s.r = x.r;
        s.n = x.n;
        s.data_mark = x.deleted ? 0xF8 : 0xFB;
        s.bad_data_sum = x.bad_sum;
        s.no_data = x.no_data;
        s.data = fm::pattern(x.r, x.n, 3);
        s.gap2 = g.gap2;
        s.gap3 = g.gap3;
        sectors.push_back(s);
    }
    return fm::make_track(l, sectors);
}

// One track with several sizes, a deleted mark, a wrong checksum, an ID without data and an ID
// with another head, so that one comparison covers each option of the writer.
const std::vector<laid> SMALL_TRACK = {
    {3, 1, 1, 0, false, false, false}, {3, 1, 2, 1, true, false, false},
    {3, 1, 3, 0, false, true, false},  {3, 1, 4, 2, false, false, true},
    {3, 0, 9, 0, false, false, false},
};

TEST(FmWriter, CellForCellAgainstTheBuilder)
{
    mfm_track_gaps_t g;
    mfm_default_gaps_fm(&g, 0);
    // A whole number of bytes, a track that ends inside a byte (49,995 cells leave 3 in the last
    // one), and a short one with room for 1400 FM bytes.
    for (int ncells : {50000, 50000 - 5, 16 * 1400}) {
        std::vector<bytes> store;
        std::vector<mfm_track_sector_t> sectors = sectors_of(SMALL_TRACK, store);
        // Eight spare bytes behind the track, filled with 5A, show a write past the end.
        bytes cells((size_t)(ncells + 7) / 8 + 8, 0x5A);
        int content = mfm_write_track_fm(cells.data(), ncells, &g, sectors.data(),
                                         (int)sectors.size());
        fm::track tr = build(g, SMALL_TRACK);
        // 40 + 33 to the first sector; each sector 6 + 7 + 11 + 27, and 6 + 1 +
        // data + 2 with a data field.
        int expected = 73 + 5 * 51 + (9 + 128) + (9 + 256) + (9 + 128) + (9 + 128);
        EXPECT_EQ(content, expected) << ncells;
        EXPECT_EQ(tr.nbytes(), expected) << ncells;
        EXPECT_EQ(mfm_measure_track_fm(&g, sectors.data(), (int)sectors.size()), expected);
        bytes want = fm::pack(fm::cells_of(tr), ncells);
        EXPECT_TRUE(bytes(cells.begin(), cells.begin() + (long)want.size()) == want) << ncells;
        EXPECT_EQ(cells[want.size()], 0x5A) << "written past the track, " << ncells;
    }
}

TEST(FmWriter, IndexMarkAndDefaults)
{
    mfm_track_gaps_t g;
    mfm_default_gaps_fm(&g, 1);
    EXPECT_EQ(g.gap4a, 40);
    EXPECT_EQ(g.iam, 1);
    EXPECT_EQ(g.gap1, 26);
    EXPECT_EQ(g.gap2, 11);
    EXPECT_EQ(g.gap3, 42);
    EXPECT_EQ(g.gap_byte, 0xFF);
    // The usual gap3 for size codes 0 to 6; the last three share 255.
    const int usual[] = {27, 42, 58, 138, 255, 255, 255};
    for (int n = 0; n <= 6; n++)
        EXPECT_EQ(MFM_FM_USUAL_GAP3[n], usual[n]) << n;
    bytes cells(50000 / 8);
    // No sectors at all: the writer must still lay down the lead gap, the index mark and the
    // filler.
    mfm_write_track_fm(cells.data(), 50000, &g, nullptr, 0);
    // 40 x FF, 6 x 00, then FC with clock D7 at byte 46.
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(cells[(size_t)(2 * i)] << 8 | cells[(size_t)(2 * i + 1)], 0xFFFF) << i;
    for (int i = 40; i < 46; i++)
        EXPECT_EQ(cells[(size_t)(2 * i)] << 8 | cells[(size_t)(2 * i + 1)], 0xAAAA) << i;
    // An FM byte takes 16 cells, two bytes of the buffer, so byte 46 of the track is at 92 and 93.
    EXPECT_EQ(cells[92] << 8 | cells[93], 0xF77A);
    EXPECT_EQ(cells[94] << 8 | cells[95], 0xFFFF);
}

TEST(FmWriter, CutWhereTheTrackEnds)
{
    mfm_track_gaps_t g;
    mfm_default_gaps_fm(&g, 0);
    std::vector<bytes> store;
    std::vector<mfm_track_sector_t> sectors = sectors_of(SMALL_TRACK, store);
    // Room for 500 bytes and 3 cells, about half of the 1004 the sectors need, with the end inside
    // a byte of the track.
    const int ncells = 16 * 500 + 3;
    bytes cells((size_t)(ncells + 7) / 8 + 8, 0x5A);
    int content = mfm_write_track_fm(cells.data(), ncells, &g, sectors.data(), (int)sectors.size());
    // The return value is the length the content needs, not the length written; a caller learns
    // from it that the track was too short.
    EXPECT_EQ(content, mfm_measure_track_fm(&g, sectors.data(), (int)sectors.size()));
    EXPECT_GT(content, ncells / 16);
    // The cells up to the end are the track's, cut off.
    std::vector<unsigned char> built = fm::cells_of(build(g, SMALL_TRACK));
    built.resize((size_t)ncells);
    bytes want = fm::pack(built, ncells);
    EXPECT_TRUE(bytes(cells.begin(), cells.begin() + (long)want.size()) == want);
    EXPECT_EQ(cells[want.size()], 0x5A);
}

// ---- Round trips of the FM formats' layouts ------------------------------------------

struct format_case {
    const char *name;
    int secs, n, first_id, interleave;
    // Two cells a bit: 250,000 bits a second over a sixth of a second at 360 rpm come to 83,333
    // cells.
    int ncells;
    // In the order gap4a, index mark or not, gap1, gap2, gap3, gap byte.
    mfm_track_gaps_t gaps;
};

const format_case FORMAT_CASES[] = {
    {"acorn.dfs: 10 x 256, 125 kbit/s", 10, 1, 0, 1, 50000, {20, 0, 26, 11, 21, 0xFF}},
    {"dec.rx01: 26 x 128, 250 kbit/s, 360 rpm", 26, 0, 1, 1, 83333, {40, 1, 26, 11, 26, 0xFF}},
    {"atari.90: 18 x 128, 130 kbit/s", 18, 0, 1, 1, 52000, {20, 1, 6, 11, 17, 0xFF}},
    {"thomson.1s80: 16 x 128, interleave 7", 16, 0, 1, 7, 100000, {40, 1, 26, 11, 27, 0xFF}},
};

TEST(FmRoundTrip, WriterThenDecoder)
{
    std::mt19937 rng(2024);
    for (const format_case &f : FORMAT_CASES) {
        // Track 34 or 35, that is cylinder 17 with head 0, or head 1 for the formats with an index
        // mark, so that both heads and a cylinder other than 0 are used.
        int t = 2 * 17 + (f.gaps.iam ? 1 : 0);
        std::vector<bytes> data((size_t)f.secs, bytes((size_t)(128 << f.n)));
        for (bytes &d : data)
            for (unsigned char &b : d)
                b = (unsigned char)rng();
        // The positions round the track as interleave gives them.
        std::vector<int> order((size_t)f.secs, -1);
        // Puts sector i at position p, moving on by one while the place is taken. With 16 sectors
        // and interleave 7 the first four go to positions 0, 7, 14 and 5. The inner loop ends
        // because a free place is left until the last sector is put down.
        for (int i = 0, p = 0; i < f.secs; i++) {
            while (order[(size_t)p] >= 0)
                p = (p + 1) % f.secs;
            order[(size_t)p] = i;
            p = (p + f.interleave) % f.secs;
        }
        std::vector<mfm_track_sector_t> sectors;
        for (int p = 0; p < f.secs; p++) {
            int i = order[(size_t)p];
            sectors.push_back({t >> 1, t & 1, f.first_id + i, f.n, data[(size_t)i].data(), 0, 0, 0});
        }
        bytes cells((size_t)(f.ncells + 7) / 8);
        int content = mfm_write_track_fm(cells.data(), f.ncells, &f.gaps, sectors.data(), f.secs);
        // If the content were longer than the track, the last sectors would be cut and the checks
        // below would fail for a reason that is not the decoder's.
        ASSERT_LE(content, f.ncells / 16) << f.name;
        // With and without one cell in front, so that the writer's track is read in either phase.
        for (int shift : {0, 1}) {
            std::vector<unsigned char> unpacked((size_t)shift, 1);
            for (int i = 0; i < f.ncells; i++)
                unpacked.push_back((unsigned char)(cells[(size_t)i / 8] >> (7 - i % 8) & 1));
            auto reader = fm::reader_of(fm::pack(unpacked, f.ncells + shift), f.ncells + shift, t);
            support::capture cap;
            std::vector<copy_t> got = decode_all(reader.get());
            ASSERT_EQ(got.size(), (size_t)f.secs + 1) << f.name;
            int last_cell = -1;
            for (int p = 0; p < f.secs; p++) {
                const copy_t &c = got[(size_t)p];
                int i = order[(size_t)p];
                EXPECT_EQ(c.result, f.first_id + i) << f.name << " position " << p;
                EXPECT_EQ(c.info.id_ok + c.info.data_ok, 2) << f.name << " position " << p;
                EXPECT_EQ(c.info.faults, 0) << f.name << " position " << p;
                EXPECT_EQ(c.info.id[0], t >> 1) << f.name;
                EXPECT_EQ(c.info.id[1], t & 1) << f.name;
                // The sectors must come in the order they lie on the track, which with interleave
                // is not the order of their numbers.
                EXPECT_GT(c.info.cell, last_cell) << f.name;
                last_cell = c.info.cell;
                EXPECT_TRUE(bytes(c.data.begin(), c.data.begin() + (128 << f.n)) == data[(size_t)i])
                    << f.name << " sector " << f.first_id + i;
            }
            EXPECT_EQ(got.back().result, -1) << f.name;
            EXPECT_EQ(got.back().info.nbare, 0) << f.name;
            EXPECT_EQ(cap.text(), "") << f.name;
        }
    }
}

// ---- The gap rule's figures ------------------------------------------------------------

TEST(FmGaps, RuleFigures)
{
    struct {
        const char *name;
        // The revolution is in cells. A gap3_given of -1 means that none is given; gap3 and gap4a
        // are the results expected.
        int secs, n, revolution, iam, gap1, gap3_given, gap3, gap4a;
    } cases[] = {
        {"26 x 128, 250 kbit/s, 360 rpm", 26, 0, 83333, 1, 26, -1, 27, 40},
        {"16 x 128, 125 kbit/s", 16, 0, 50000, 1, 26, -1, 27, 40},
        {"10 x 256, 125 kbit/s", 10, 1, 50000, 1, 26, -1, 16, 20},
        {"acorn.dfs, gap3 21", 10, 1, 50000, 0, 26, 21, 21, 20},
        {"atari.90, gap3 17, 130 kbit/s", 18, 0, 52000, 1, 6, 17, 17, 20},
        {"dec.rx01, gap3 26", 26, 0, 83333, 1, 26, 26, 26, 40},
        {"thomson.1s160: 16 x 256, 250 kbit/s", 16, 1, 100000, 1, 26, -1, 42, 40},
        {"a full track", 30, 1, 50000, 1, 26, -1, 0, 20},
    };
    for (auto c : cases) {
        mfm_track_gaps_t g;
        // Only the index mark, gap1 and gap3 are replaced below; gap2 and the lead gap keep their
        // defaults.
        mfm_default_gaps_fm(&g, c.n);
        g.iam = c.iam;
        g.gap1 = c.gap1;
        g.gap3 = c.gap3_given;
        std::vector<mfm_track_sector_t> sectors((size_t)c.secs);
        // The data pointer stays null, since the rule works from the sizes alone.
        for (mfm_track_sector_t &s : sectors)
            s = {0, 0, 0, c.n, nullptr, 0, 0, 0};
        // The last two arguments tell whether gap3 and gap4a were given and must be kept. In the
        // full track row, 30 sectors of 289 bytes without gap3 need 8670 bytes where 3125 fit, and
        // the rule answers with gap3 0 and the short gap4a.
        mfm_rule_gaps_fm(&g, sectors.data(), c.secs, c.revolution, c.gap3_given >= 0, 0);
        EXPECT_EQ(g.gap3, c.gap3) << c.name;
        EXPECT_EQ(g.gap4a, c.gap4a) << c.name;
    }
    // A gap4a given stays.
    mfm_track_gaps_t g;
    mfm_default_gaps_fm(&g, 1);
    // The same layout as the 10 x 256 row, which shortens gap4a to 20; here only the last argument
    // makes the 16 stay.
    g.gap4a = 16;
    std::vector<mfm_track_sector_t> sectors(10, {0, 0, 0, 1, nullptr, 0, 0, 0});
    mfm_rule_gaps_fm(&g, sectors.data(), 10, 50000, 0, 1);
    EXPECT_EQ(g.gap4a, 16);
}

}  // namespace
