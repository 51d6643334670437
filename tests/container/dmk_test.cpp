// The DMK reader on files made by the tests' own writer: every track's
// cells against cells computed apart from the same description (MFM, FM
// doubled and stored once, mixed), the MFM tracks read back through the IBM
// decoder, each track's density and rate, files detected and near-misses
// refused, and the damage that open refuses with its reason.
#include "run_support.h"
#include "container/dmk.h"
#include "dmk_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using dmk::bytes;
using cells_t = std::vector<unsigned char>;

// Sectors 1 to n of a track, in the order of an interleave step (1: in
// turn); FM or MFM as the track.
std::vector<dmk::sector> sectors(int cyl, int head, int n, int size_code, int step = 1)
{
    std::vector<dmk::sector> v;
    for (int k = 0; k < n; k++) {
        dmk::sector s;
        s.cyl = cyl;
        s.head = head;
        // The step must share no factor with n, or numbers repeat and others go missing. With n =
        // 18 and step = 11 the order starts 1, 12, 5, 16; step 1 gives 1, 2, 3.
        s.number = k * step % n + 1;
        s.size_code = size_code;
        v.push_back(s);
    }
    return v;
}

// A disk of cylinders x sides tracks, each made by make(cylinder, head).
template <class F> dmk::disk make_disk(int cylinders, int sides, int length, int flags, F make)
{
    dmk::disk d;
    d.cylinders = cylinders;
    d.sides = sides;
    d.length = length;
    d.flags = flags;
    // Heads turn fastest, so a track sits at cylinder * sides + head in d.tracks. The reader
    // numbers tracks 2 * cylinder + head whatever the sides, so the two indexes part on one-sided
    // disks.
    for (int c = 0; c < cylinders; c++)
        for (int h = 0; h < sides; h++)
            d.tracks.push_back(make(c, h));
    return d;
}

// Opens f and hands back the filled description, or null when the open returns anything but 0. The
// file's bytes are not kept here: every later read_track call passes them again, so f has to live
// as long as the result is used.
std::unique_ptr<mfm_dmk_t> open_file(const bytes &f, std::string *why = nullptr)
{
    auto d = std::make_unique<mfm_dmk_t>();
    // Starts empty so that *why is a proper string even if the open writes no message.
    char text[200] = "";
    int status = mfm_open_dmk(f.data(), f.size(), d.get(), text, sizeof text);
    if (why)
        *why = text;
    return status == 0 ? std::move(d) : nullptr;
}

// The outcome of one track read: the returned count, what the reader says of the track, and the
// cells packed eight to a byte. The count starts at -7, which no test expects, so it cannot pass
// for a real result.
struct track_read {
    int n = -7;
    mfm_dmk_track_t info{};
    cells_t packed;
};

// Reads track t into a fresh buffer. max_cells limits only what the reader is told it may store;
// the buffer keeps its full size whatever the limit, so a write past the limit shows up as a
// changed byte instead of running off the end.
track_read read_track(const mfm_dmk_t *d, const bytes &f, int t, int max_cells = MFM_DMK_MAX_CELLS)
{
    track_read r;
    // The A5 filling marks the bytes the reader did not touch, and being the same in each read it
    // lets two whole buffers be compared. The 16 spare bytes leave some filling behind even the
    // longest track.
    r.packed.assign(MFM_DMK_MAX_CELLS / 8 + 16, 0xA5);
    r.n = mfm_read_track_dmk(d, f.data(), t, r.packed.data(), max_cells, &r.info);
    return r;
}

// Where two cell lists first differ, or -1 when they are equal.
long first_difference(const cells_t &a, const cells_t &b)
{
    // Only the common length is compared cell by cell. If one list is the start of the other, the
    // answer is the shorter length: lists of 5 and 8 cells with the same first 5 give 5.
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return (long)i;
    return a.size() == b.size() ? -1 : (long)n;
}

// The 16 cells from cell at, the first in bit 15.
unsigned word_at(const cells_t &cells, size_t at)
{
    // There is no bounds check, so the caller must leave 16 cells from at onwards.
    unsigned w = 0;
    for (size_t i = 0; i < 16; i++)
        w = w << 1 | cells[at + i];
    return w;
}

// The sectors the IBM decoder finds on a track's cells: number and data of
// each sound one, in track order; also the text it reported.
struct decoded {
    std::vector<int> numbers;
    std::vector<bytes> data;
    // Sectors the decoder returned but did not call sound; neither their number nor their data is
    // kept.
    int unsound = 0;
    std::string text;
};

// Puts a track's cells straight into a reader set up by test_reader, as one revolution, then asks
// for sectors until the decoder returns a negative number. r must come from a successful read,
// since its count gives the number of cells and bytes to copy.
decoded decode_ibm(const track_read &r, int t)
{
    auto reader = std::make_unique<mfm_reader_t>();
    test_reader(reader.get());
    reader->track = t;
    reader->ncells = r.n;
    reader->nrevolutions = 1;
    // Rounded up to whole bytes, so a count that is not a multiple of 8 keeps its last cells:
    // 100,353 cells take 12,545 bytes.
    memcpy(reader->cells, r.packed.data(), (size_t)(r.n + 7) / 8);
    decoded out;
    // The capture has to exist before the first decoder call, because the tests count the lines
    // reported during the loop below.
    ibm::capture cap(0);
    bytes data(8192);
    // The limit keeps a decoder that never reports the end from hanging the test. It is well above
    // the 26 sectors of the fullest track in the table of cases.
    for (int calls = 0; calls < 100; calls++) {
        int sound = 0;
        mfm_sector_info_t info;
        int s = mfm_read_sector_ibmpc(reader.get(), data.data(), nullptr, nullptr, &sound, &info,
                                      1);
        if (s < 0)
            break;
        if (!sound) {
            out.unsound++;
            continue;
        }
        out.numbers.push_back(s);
        // id[3] is the size code from the sector's ID, so only the sector's own bytes are copied
        // from the larger buffer: code 1 gives 128 << 1 = 256, code 2 gives 512.
        out.data.emplace_back(data.begin(), data.begin() + (128 << info.id[3]));
    }
    out.text = cap.text();
    return out;
}

// Counts the lines of text that contain part. An empty part is found in every line, which makes
// count_lines_with(text, "") the number of lines.
int count_lines_with(const std::string &text, const char *part)
{
    int n = 0;
    // Each turn starts just after the last newline. A final line without a newline still counts,
    // while a newline at the very end adds nothing: "a\nb" and "a\nb\n" both have two lines.
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        n += text.substr(at, end - at).find(part) != std::string::npos;
    }
    return n;
}

// ---- Every kind of track, cell by cell ----------------------------------------

struct track_case {
    const char *name;
    int length;
    int flags;
    int sides;
    bool fm;        // the track's recording (the index area and each sector)
    int mfm_from;   // sectors from this index on are MFM (a mixed track); -1 none
    // The step is the interleave given to sectors(), and must share no factor with nsectors.
    int nsectors, size_code, step;
    int lead_bytes;
    int gap3;       // -1: the writer's
    // What the reader says of each track.
    int encoding, mixed, rate, rpm, ncells;
};

// Builds one track of a case. The tests call it through make_disk, so the description they check
// against is the same one the file was written from.
dmk::track case_track(const track_case &c, int cyl, int head)
{
    dmk::track t;
    t.fm = c.fm;
    t.lead_bytes = c.lead_bytes;
    t.sectors = sectors(cyl, head, c.nsectors, c.size_code, c.step);
    for (dmk::sector &s : t.sectors)
        s.gap3 = c.gap3;
    // The order matters: FB and F8 come first, so an index taken modulo 2 stays within the two MFM
    // marks, while modulo 4 goes through all four for FM. Sector index 5 gets F8 either way.
    static const int marks[] = {0xFB, 0xF8, 0xFA, 0xF9};
    for (size_t i = 0; i < t.sectors.size(); i++) {
        // A sector's fm of 0 makes it MFM on an FM track; a negative value, as the next test reads
        // it, means the sector follows its track. With mfm_from = 1 only sector index 0 stays FM.
        if (c.mfm_from >= 0 && (int)i >= c.mfm_from)
            t.sectors[i].fm = 0;
        bool fm = t.sectors[i].fm >= 0 ? t.sectors[i].fm != 0 : c.fm;
        // FM has four data marks, MFM two.
        t.sectors[i].mark = marks[i % (fm ? 4 : 2)];
    }
    return t;
}

// The lengths include the 128-byte pointer table: 1900 hex is 6,400, less 128 is 6,272 bytes,
// times 16 is 100,352 cells. A cell count of -1 leaves the fixed number out; on the mixed track
// with FM stored once it depends on how many bytes are FM, as each of those takes 32 cells and
// each MFM byte 16.
const track_case TRACK_CASES[] = {
    // (length - 128) x 16 cells; 100,352 is 300 rpm, 166,912 is 360.
    {"MFM DD, 18 x 256 interleaved", 0x1900, 0, 2, false, -1, 18, 1, 11, 0, 20,
     MFM_DMK_MFM, 0, 250, 300, 100352},
    {"MFM DD, 9 x 512, one side", 0x1900, dmk::FLAG_ONE_SIDE, 1, false, -1, 9, 2, 1, 0, -1,
     MFM_DMK_MFM, 0, 250, 300, 100352},
    {"MFM, ignore-density flag", 0x1900, dmk::FLAG_IGNORE, 2, false, -1, 9, 2, 1, 0, -1,
     MFM_DMK_MFM, 0, 250, 300, 100352},
    {"MFM 8-inch DD, 26 x 256 at 360 rpm", 0x2940, 0, 2, false, -1, 26, 1, 1, 0, -1,
     MFM_DMK_MFM, 0, 500, 360, 166912},
    {"MFM HD, 18 x 512 at 300 rpm", 12628, 0, 2, false, -1, 18, 2, 1, 0, -1,
     MFM_DMK_MFM, 0, 500, 300, 200000},
    // FM: (length - 128) / 2 x 16 cells doubled, (length - 128) x 16 once.
    {"FM doubled, 16 x 128", 0x1900, 0, 2, true, -1, 16, 0, 1, 0, -1,
     MFM_DMK_FM, 0, 125, 300, 50176},
    {"FM doubled, pairs at odd offsets", 0x1900, 0, 1, true, -1, 16, 0, 1, 1, -1,
     MFM_DMK_FM, 0, 125, 300, 50176},
    {"FM once, single-density flag", 0x0CC0, dmk::FLAG_SINGLE, 2, true, -1, 16, 0, 3, 0, -1,
     MFM_DMK_FM, 0, 125, 300, 50176},
    {"FM once, ignore-density flag", 0x0CC0, dmk::FLAG_IGNORE, 1, true, -1, 16, 0, 1, 0, -1,
     MFM_DMK_FM, 0, 125, 300, 50176},
    // 5,216 FM bytes are 166,912 cells at the MFM cell time: 360 rpm.
    {"FM once 8-inch, 26 x 128 at 360 rpm", 0x14E0, dmk::FLAG_SINGLE, 2, true, -1, 26, 0, 1, 0, -1,
     MFM_DMK_FM, 0, 250, 360, 83456},
    // An FM index area and first sector, MFM after: every stored byte 16 cells.
    {"mixed, doubled FM", 0x1900, 0, 2, true, 1, 8, 1, 1, 0, -1, MFM_DMK_MFM, 1, 250, 300, 100352},
    {"mixed, FM once", 0x0CC0, dmk::FLAG_SINGLE, 1, true, 1, 8, 1, 1, 0, -1, MFM_DMK_MFM, 1, 250,
     300, -1},
};

TEST(DmkTracks, CellsAsComputedApart)
{
    for (const track_case &c : TRACK_CASES) {
        // Two cylinders, so that a one-sided file also has a track whose number (2) differs from
        // its place in the file (1).
        dmk::disk d = make_disk(2, c.sides, c.length, c.flags,
                                [&](int cyl, int head) { return case_track(c, cyl, head); });
        bytes f = dmk::file(d);
        auto opened = open_file(f);
        ASSERT_TRUE(opened) << c.name;
        EXPECT_EQ(opened->sides, c.sides) << c.name;
        for (int cyl = 0; cyl < 2; cyl++)
            for (int head = 0; head < c.sides; head++) {
                // Even a one-sided file leaves the odd numbers to head 1: its cylinder 1 is track
                // 2.
                int t = 2 * cyl + head;
                // The writer's own layout of the track is the source of the expected cells, so
                // they never pass through the reader. d.tracks is indexed by sides here, not by 2
                // as t is.
                dmk::stored s = dmk::store_track(d.tracks[(size_t)(cyl * c.sides + head)], c.length,
                                                 dmk::fm_doubled(d));
                cells_t want = dmk::expected_cells(s.on_track);
                track_read r = read_track(opened.get(), f, t);
                std::string where = std::string(c.name) + ", track " + std::to_string(t);
                // Has to stop the test when it fails: the comparison below unpacks r.n cells,
                // which makes no sense for a count of -1.
                ASSERT_EQ(r.n, (int)want.size()) << where;
                EXPECT_EQ(r.info.ncells, r.n) << where;
                EXPECT_EQ(first_difference(dmk::unpack(r.packed.data(), r.n), want), -1) << where;
                EXPECT_EQ(r.info.encoding, c.encoding) << where;
                EXPECT_EQ(r.info.mixed, c.mixed) << where;
                EXPECT_EQ(r.info.rate, c.rate) << where;
                EXPECT_EQ(r.info.rpm, c.rpm) << where;
                // Each sector has one ID pointer in the table, FM and MFM sectors alike.
                EXPECT_EQ(r.info.nids, c.nsectors) << where;
                if (c.ncells >= 0) {
                    EXPECT_EQ(r.n, c.ncells) << where;
                }
            }
    }
}

// The marks' words as the format's tables draw them, at the bytes the
// writer put them: FM at 16 cells a byte, MFM and mixed at 16 a byte and
// 32 a doubled FM byte.
TEST(DmkTracks, MarksCarryTheirMissingClocks)
{
    for (const track_case &c : TRACK_CASES) {
        dmk::disk d = make_disk(1, c.sides, c.length, c.flags,
                                [&](int cyl, int head) { return case_track(c, cyl, head); });
        bytes f = dmk::file(d);
        auto opened = open_file(f);
        ASSERT_TRUE(opened) << c.name;
        track_read r = read_track(opened.get(), f, 0);
        cells_t cells = dmk::unpack(r.packed.data(), r.n);
        dmk::stored s = dmk::store_track(d.tracks[0], c.length, dmk::fm_doubled(d));
        // Cell position of the current byte. It moves on for every byte, checked or not, since one
        // wrong step would shift all the words after it.
        size_t at = 0;
        int seen_id = 0, seen_data = 0, seen_index = 0;
        for (const dmk::cell_byte &b : s.on_track) {
            // On a mixed track an FM byte is spread over 32 cells to fit the MFM cell time; on a
            // pure FM track it takes 16.
            size_t step = b.fm && c.mixed ? 32 : 16;
            unsigned w = 0;
            if (b.fm && c.mixed)  // every other cell is the doubling 0
                for (size_t i = 0; i < 16; i++)
                    w = w << 1 | cells[at + 2 * i + 1];
            else
                w = word_at(cells, at);
            std::string where = std::string(c.name) + ", cell " + std::to_string(at);
            // An FM word is clock and data bits in turn, clock first. ID mark FE with clock C7
            // pairs 11000111 with 11111110 and gives 11 11 01 01 01 11 11 10, which is F57E. The
            // mark branches come before the plain 00 and FF ones, whose clocks are all present.
            if (b.fm && b.id_mark) {
                EXPECT_EQ(w, 0xF57Eu) << where;
                seen_id++;
            } else if (b.fm && b.clock == 0xC7) {
                // The clock is C7 for all four data marks, so only the data bits differ: FB gives
                // F56F, and F8, with its last two data bits clear, gives F56A.
                unsigned want = b.value == 0xFB ? 0xF56F : b.value == 0xF8 ? 0xF56A
                              : b.value == 0xFA ? 0xF56E : 0xF56B;
                EXPECT_EQ(w, want) << where;
                seen_data++;
            } else if (b.fm && b.clock == 0xD7) {
                // The index mark FC has clock D7 instead: 11010111 with 11111100 gives 11 11 01 11
                // 01 11 10 10, or F77A.
                EXPECT_EQ(w, 0xF77Au) << where;
                seen_index++;
            } else if (b.fm && b.value == 0x00) {
                EXPECT_EQ(w, 0xAAAAu) << where;
            } else if (b.fm && b.value == 0xFF) {
                EXPECT_EQ(w, 0xFFFFu) << where;
            } else if (!b.fm && b.clock == 5) {
                // The sync byte A1 would be 44A9 with all its clocks; leaving one out gives 4489,
                // which ordinary data does not produce at byte alignment.
                EXPECT_EQ(w, 0x4489u) << where;
                seen_data++;
            } else if (!b.fm && b.clock == 4) {
                // C2, the sync byte before an index mark, is 52A4 with all its clocks and 5224
                // with one left out.
                EXPECT_EQ(w, 0x5224u) << where;
                seen_index++;
            }
            at += step;
        }
        // Without these counts a track on which no branch matched would pass with nothing checked.
        // MFM sync bytes count as seen_data, so either recording satisfies the sum.
        EXPECT_GT(seen_id + seen_data, 0) << c.name;
        EXPECT_GT(seen_index, 0) << c.name;
    }
}

// Every MFM sector comes back through the IBM decoder, sound, in the
// order written, with its data.
TEST(DmkTracks, MfmSectorsReadByTheIbmDecoder)
{
    for (const track_case &c : TRACK_CASES) {
        // Mixed tracks stay in, because the reader reports them as MFM; pure FM tracks are not for
        // this decoder.
        if (c.encoding != MFM_DMK_MFM)
            continue;
        dmk::disk d = make_disk(2, c.sides, c.length, c.flags,
                                [&](int cyl, int head) { return case_track(c, cyl, head); });
        bytes f = dmk::file(d);
        auto opened = open_file(f);
        ASSERT_TRUE(opened) << c.name;
        for (int k = 0; k < 2 * c.sides; k++) {
            // k follows the order of d.tracks and is turned into the reader's number: with one
            // side k = 1 is cylinder 1, track 2; with two sides it is cylinder 0, head 1, track 1.
            int cyl = k / c.sides, head = k % c.sides, t = 2 * cyl + head;
            decoded got = decode_ibm(read_track(opened.get(), f, t), t);
            std::vector<int> numbers;
            std::vector<bytes> data;
            for (const dmk::sector &s : d.tracks[(size_t)k].sectors)
                if (s.fm == 0 || (s.fm < 0 && !c.fm)) {
                    numbers.push_back(s.number);
                    data.push_back(dmk::sector_data(s));
                }
            std::string where = std::string(c.name) + ", track " + std::to_string(t);
            EXPECT_EQ(got.numbers, numbers) << where;
            EXPECT_TRUE(got.data == data) << where;
            EXPECT_EQ(got.unsound, 0) << where;
            // The decoder reports each deleted-data mark, and nothing else.
            int deleted = 0;
            // MFM marks alternate between FB and F8, so a pure MFM track of 18 sectors has 9
            // deleted ones and one of 9 sectors has 4.
            for (const dmk::sector &s : d.tracks[(size_t)k].sectors)
                deleted += (s.fm == 0 || (s.fm < 0 && !c.fm)) && s.mark == 0xF8;
            EXPECT_EQ(count_lines_with(got.text, "invalid tag F8"), deleted) << where;
            // The total number of lines equals the number of F8 lines, which is what rules out any
            // other message.
            EXPECT_EQ(count_lines_with(got.text, ""), deleted) << where;
        }
    }
}

// Writes the same FM tracks in both storage forms and expects identical cells: 6,272 bytes in
// pairs and 3,136 single bytes both make 50,176 cells.
TEST(DmkTracks, DoubledFmGivesTheCellsOfFmStoredOnce)
{
    auto fm_track = [](int cyl, int head) {
        dmk::track t;
        t.fm = true;
        t.sectors = sectors(cyl, head, 16, 0, 3);
        // One deleted mark among the ordinary ones, so the comparison covers a second data mark.
        t.sectors[4].mark = 0xF8;
        return t;
    };
    // A lead of 1 moves the doubled pairs to odd offsets, so pairing cannot simply assume even
    // ones. The file stored once has no such shift and serves both rounds.
    for (int lead : {0, 1}) {
        dmk::disk doubled = make_disk(2, 2, 0x1900, 0, fm_track);
        for (dmk::track &t : doubled.tracks)
            t.lead_bytes = lead;
        dmk::disk once = make_disk(2, 2, 0x0CC0, dmk::FLAG_SINGLE, fm_track);
        bytes fd = dmk::file(doubled), fo = dmk::file(once);
        auto d = open_file(fd), o = open_file(fo);
        ASSERT_TRUE(d && o);
        for (int t = 0; t < 4; t++) {
            track_read rd = read_track(d.get(), fd, t), ro = read_track(o.get(), fo, t);
            ASSERT_EQ(rd.n, ro.n) << "lead " << lead << ", track " << t;
            // 50,176 is a multiple of 8, so the division leaves no cells uncompared.
            EXPECT_EQ(memcmp(rd.packed.data(), ro.packed.data(), (size_t)rd.n / 8), 0)
                << "lead " << lead << ", track " << t;
            EXPECT_EQ(rd.info.rate, ro.info.rate);
            EXPECT_EQ(rd.info.encoding, MFM_DMK_FM);
        }
    }
}

// A track cut by the caller's room: the first max_cells cells, the same
// as in the whole track; none stored with no buffer, yet counted.
TEST(DmkTracks, CutToTheCallersRoom)
{
    dmk::disk d = make_disk(1, 1, 0x1900, 0, [](int cyl, int head) {
        dmk::track t;
        t.sectors = sectors(cyl, head, 9, 2);
        return t;
    });
    bytes f = dmk::file(d);
    auto opened = open_file(f);
    ASSERT_TRUE(opened);
    track_read whole = read_track(opened.get(), f, 0);
    cells_t all = dmk::unpack(whole.packed.data(), whole.n);
    // The rooms cover nothing, one cell, a cut inside a byte, a cut well inside the track, and one
    // cell less than, equal to and more than the track's 100,352. Only the last two return the
    // whole track.
    for (int room : {0, 1, 7, 1000, 100351, 100352, 100353}) {
        track_read cut = read_track(opened.get(), f, 0, room);
        int want = room < whole.n ? room : whole.n;
        EXPECT_EQ(cut.n, want) << room;
        // info.ncells is the full length even when the read is cut, which tells a caller how much
        // room the track needs; the return value is the smaller of the two.
        EXPECT_EQ(cut.info.ncells, whole.n) << room;
        cells_t got = dmk::unpack(cut.packed.data(), cut.n);
        EXPECT_EQ(first_difference(got, cells_t(all.begin(), all.begin() + want)), -1) << room;
        // The bytes past the cut are left as they were.
        EXPECT_EQ(cut.packed[(size_t)(want + 7) / 8], 0xA5) << room;
        mfm_dmk_track_t info;
        // A null buffer must give the same return value as a real one of the same room.
        EXPECT_EQ(mfm_read_track_dmk(opened.get(), f.data(), 0, nullptr, room, &info), want);
        EXPECT_EQ(info.ncells, whole.n);
    }
}

// ---- Pointer tables and tracks the file does not hold ---------------------------

TEST(DmkTables, StaleEntriesEndTheTable)
{
    dmk::disk plain = make_disk(1, 1, 0x1900, dmk::FLAG_ONE_SIDE, [](int cyl, int head) {
        dmk::track t;
        t.sectors = sectors(cyl, head, 4, 2);
        return t;
    });
    bytes want_file = dmk::file(plain);
    auto want_open = open_file(want_file);
    ASSERT_TRUE(want_open);
    track_read want = read_track(want_open.get(), want_file, 0);
    // 0080 fillers (bit 15 or not), a stale pointer below the last, and
    // one equal to it.
    int last = want_file[16 + 6] | want_file[16 + 7] << 8;
    // Pointers are little-endian with the offset in the low 14 bits, so 8100 hex is offset 256,
    // below the last real pointer. Entries after a stale one must not count either, as nids has to
    // stay 4.
    const std::vector<int> stale[] = {{0x0080, 0x0080}, {0x8080}, {0x8100, 0x9000}, {last, 0x9000}};
    for (const std::vector<int> &extra : stale) {
        // Only the pointer table differs from the plain file, so both the number of IDs and the
        // cells have to come out the same.
        dmk::disk d = plain;
        d.tracks[0].extra_pointers = extra;
        bytes f = dmk::file(d);
        auto opened = open_file(f);
        ASSERT_TRUE(opened) << extra[0];
        track_read r = read_track(opened.get(), f, 0);
        EXPECT_EQ(r.info.nids, 4) << extra[0];
        ASSERT_EQ(r.n, want.n);
        EXPECT_EQ(memcmp(r.packed.data(), want.packed.data(), (size_t)r.n / 8), 0) << extra[0];
    }
}

TEST(DmkTables, BlankTracksAndTracksNotHeld)
{
    struct row {
        const char *name;
        int flags, length, encoding, rate, ncells;
    } rows[] = {
        {"blank DD", 0, 0x1900, MFM_DMK_MFM, 250, 100352},
        {"blank single density", dmk::FLAG_SINGLE, 0x0CC0, MFM_DMK_FM, 125, 50176},
    };
    for (const row &w : rows) {
        // No tracks are described, so every record the writer makes is blank. With no marks to go
        // by, the rows expect the recording to follow the single-density flag.
        dmk::disk d;
        d.cylinders = 3;
        d.sides = 1;
        d.flags = w.flags | dmk::FLAG_ONE_SIDE;
        d.length = w.length;
        bytes f = dmk::file(d);
        auto opened = open_file(f);
        ASSERT_TRUE(opened) << w.name;
        // Track 4 is cylinder 2, head 0: the last one this three-cylinder, one-sided file holds.
        track_read r = read_track(opened.get(), f, 4);
        EXPECT_EQ(r.n, w.ncells) << w.name;
        EXPECT_EQ(r.info.nids, 0) << w.name;
        EXPECT_EQ(r.info.encoding, w.encoding) << w.name;
        EXPECT_EQ(r.info.rate, w.rate) << w.name;
        // Head 1 of a one-sided file, cylinders past the last, nonsense.
        for (int t : {1, 5, 6, -1, MFM_DMK_MAX_TRACKS, 1 << 30})
            EXPECT_EQ(read_track(opened.get(), f, t).n, 0) << w.name << ", track " << t;
    }
}

// The revolution counted from a blank track's cells at the MFM cell time:
// 80,000 to 85,000 and 160,000 to 170,000 are 360 rpm; the rate of a
// revolution rounded to 250 or 500 (FM half of it).
TEST(DmkTables, SpeedFromTheTrackLength)
{
    struct row {
        // The rate comes from cells x turns a second / 2. 80,000 cells at 360 rpm are 80,000 x 6 /
        // 2 = 240 kbit/s, taken as 250. Lengths include the 128-byte table: (5128 - 128) x 16 =
        // 80,000. An FM byte stored once counts 32 cells: (2628 - 128) x 32 is 80,000 too.
        int length, flags, rpm, rate;
    } rows[] = {
        {5127, 0, 300, 250},   // 79,984 cells
        {5128, 0, 360, 250},   // 80,000
        {5440, 0, 360, 250},   // 84,992
        {5441, 0, 300, 250},   // 85,008
        {10128, 0, 360, 500},  // 160,000
        {10753, 0, 360, 500},  // 170,000
        {10754, 0, 300, 500},  // 170,016: 425 kbit/s at 300 rpm
        {8878, 0, 300, 250},   // 140,000: 350 kbit/s, nearer 250
        {2628, dmk::FLAG_SINGLE, 360, 125},  // 2,500 FM bytes once: 80,000 MFM cells
        {2627, dmk::FLAG_SINGLE, 300, 125},
    };
    for (const row &w : rows) {
        dmk::disk d;
        d.cylinders = 1;
        d.flags = w.flags;
        d.length = w.length;
        bytes f = dmk::file(d);
        auto opened = open_file(f);
        ASSERT_TRUE(opened) << w.length;
        track_read r = read_track(opened.get(), f, 0);
        EXPECT_EQ(r.info.rpm, w.rpm) << w.length;
        EXPECT_EQ(r.info.rate, w.rate) << w.length;
    }
}

// When flag and file size disagree about the sides, the size wins. Both kinds of disagreement are
// covered.
TEST(DmkTables, TheSizeChoosesTheSides)
{
    struct row {
        const char *name;
        int flags, records, sides;
    } rows[] = {
        {"two sides, no flag", 0, 4, 2},
        {"one side, flag", dmk::FLAG_ONE_SIDE, 2, 1},
        {"flag, yet two sides stored", dmk::FLAG_ONE_SIDE, 4, 2},
        {"no flag, yet one side stored", 0, 2, 1},
    };
    for (const row &w : rows) {
        dmk::disk d;
        d.cylinders = 2;
        // There are two cylinders, so half the records is the number of sides really written,
        // whatever the flag says.
        d.sides = w.records / 2;
        d.flags = w.flags;
        bytes f = dmk::file(d);
        auto opened = open_file(f);
        ASSERT_TRUE(opened) << w.name;
        EXPECT_EQ(opened->sides, w.sides) << w.name;
        // Track 2 is cylinder 1, head 0. It follows one 6,400-byte record in a one-sided file, at
        // 6,416, and two in a two-sided one, at 12,816.
        EXPECT_EQ(opened->track_offset[2], 16 + (w.sides == 2 ? 2 : 1) * 0x1900) << w.name;
        // An offset of 0 stands for a track the file does not hold; it cannot be a real one, since
        // the 16-byte header lies there.
        EXPECT_EQ(opened->track_offset[1] != 0, w.sides == 2) << w.name;
    }
}

// One opened description and one file are shared by all threads, while each read has its own
// output. Any state the reader kept between calls could show up as a difference from the reads
// done alone.
TEST(DmkTables, SeveralThreadsReadOneFile)
{
    dmk::disk d = make_disk(8, 2, 0x1900, 0, [](int cyl, int head) {
        dmk::track t;
        // Cylinder 0 is FM and the rest MFM, so threads decode both recordings at the same time.
        t.fm = cyl == 0;
        t.sectors = sectors(cyl, head, cyl == 0 ? 16 : 18, cyl == 0 ? 0 : 1, 11);
        return t;
    });
    bytes f = dmk::file(d);
    auto opened = open_file(f);
    ASSERT_TRUE(opened);
    std::vector<cells_t> alone;
    for (int t = 0; t < 16; t++)
        alone.push_back(read_track(opened.get(), f, t).packed);
    // One slot per thread, sized before the threads start, so no two threads write the same
    // element and no lock is needed.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    // k is captured by value because the loop changes it while threads run. It also shifts each
    // thread's starting track, so they tend to be on different tracks at once.
    for (int k = 0; k < 4; k++)
        threads.emplace_back([&, k] {
            for (int round = 0; round < 5; round++)
                for (int t = 0; t < 16; t++)
                    mismatches[(size_t)k] += read_track(opened.get(), f, (t + k) % 16).packed !=
                                             alone[(size_t)((t + k) % 16)];
        });
    // The joins must come before the counts are read.
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// ---- Detection ------------------------------------------------------------------

bool looks(const bytes &f)
{
    // Detection sees at most the first 4,096 bytes plus the true file size, less than one
    // 6,400-byte track, so it can judge only the header, the start of the first record and the
    // size.
    return mfm_looks_like_dmk(f.data(), f.size() < 4096 ? f.size() : 4096, (long long)f.size());
}

bytes mfm_disk_file(int cylinders = 2)
{
    return dmk::file(make_disk(cylinders, 2, 0x1900, 0, [](int cyl, int head) {
        dmk::track t;
        t.sectors = sectors(cyl, head, 18, 1, 11);
        return t;
    }));
}

TEST(DmkDetect, AcceptsFiles)
{
    for (const track_case &c : TRACK_CASES) {
        dmk::disk d = make_disk(2, c.sides, c.length, c.flags,
                                [&](int cyl, int head) { return case_track(c, cyl, head); });
        EXPECT_TRUE(looks(dmk::file(d))) << c.name;
    }
    dmk::disk blank;
    blank.write_protect = 0xFF;
    EXPECT_TRUE(looks(dmk::file(blank)));
}

TEST(DmkDetect, RefusesNearMisses)
{
    bytes good = mfm_disk_file();
    ASSERT_TRUE(looks(good));
    bytes longer = good, shorter = good;
    longer.push_back(0);
    shorter.pop_back();
    bytes past = good;
    // Entry 2 is bytes 2 and 3 of the table, low byte first: 9900 hex, whose low 14 bits are 1900,
    // or 6,400. Offsets in the record end at 6,399, so this is the smallest one that is too large.
    past[16 + 2] = 0x00, past[16 + 3] = 0x99;  // pointer 2 at 1900 hex: the track's end
    bytes drive = good;
    drive[12] = 0x78, drive[13] = 0x56, drive[14] = 0x34, drive[15] = 0x12;
    bytes flag5 = good;
    flag5[4] = 0x20;
    bytes protect = good;
    protect[0] = 0x01;
    // A native track file: 160 IBM PC tracks of 12,800 bytes.
    bytes native;
    for (int t = 0; t < 160; t++) {
        bytes b = ibm::pack(ibm::make_track(t, ibm::standard_sectors(9)));
        native.insert(native.end(), b.begin(), b.end());
    }
    ASSERT_EQ(native.size(), 2048000u);
    bytes zero_native(2048000, 0);
    struct row {
        const char *name;
        // A reference, so the files named in the rows must be variables that outlive the table.
        const bytes &f;
    } rows[] = {
        {"one byte more", longer}, {"one byte less", shorter},
        {"ID pointer at the track's end", past}, {"a real drive's name", drive},
        {"undefined flag bit 5", flag5}, {"write-protect byte 01", protect},
        {"native track file", native}, {"all-zero native track file", zero_native},
    };
    for (const row &w : rows)
        EXPECT_FALSE(looks(w.f)) << w.name;
    // One byte less than the head that detection needs, though the bytes and the size are those of
    // a good file.
    EXPECT_FALSE(mfm_looks_like_dmk(good.data(), MFM_DMK_HEAD - 1, (long long)good.size()));
    EXPECT_FALSE(mfm_looks_like_dmk(nullptr, 0, 0));
    // A fixed seed, so each run tests the same noise and a failure can be repeated.
    std::mt19937 rng(2024);
    // The sizes are ones a real file could have, so size alone need not give the noise away: 6,416
    // is a header and one 6,400-byte record, 12,816 a header and two, and 2,048,000 the native
    // track file above.
    for (size_t size : {144u, 6416u, 12816u, 2048000u})
        for (int k = 0; k < 20; k++) {
            bytes noise(size);
            for (unsigned char &b : noise)
                b = (unsigned char)rng();
            EXPECT_FALSE(looks(noise)) << "random, " << size << " bytes, seed 2024, round " << k;
        }
}

// ---- Damage ---------------------------------------------------------------------

TEST(DmkDamage, RefusedWithTheReason)
{
    bytes good = mfm_disk_file(2);  // 2 cylinders, 2 sides, records of 6400
    // Makes a damaged copy of the good file: first the listed bytes are set, then the size is
    // changed by resize, where growth adds zero bytes. Positions count from the start of the file
    // and must lie inside the good one.
    auto with = [&](std::vector<std::pair<size_t, int>> changes, long resize = 0) {
        bytes f = good;
        for (auto [at, v] : changes)
            f[at] = (unsigned char)v;
        f.resize((size_t)((long)f.size() + resize));
        return f;
    };
    // Track 3 is cylinder 1, head 1, the last record, at 19,216. Damage there is found only if
    // open checks every table and not just the first.
    const size_t track3 = 16 + 3 * 0x1900;
    struct row {
        const char *name;
        // Held by value, since the rows are filled from temporaries.
        bytes f;
        const char *why;
    } rows[] = {
        {"header cut short", bytes(good.begin(), good.begin() + 10),
         "header cut short: 10 bytes of 16"},
        {"write-protect byte", with({{0, 0x7F}}), "write-protect byte 7F, not 00 or FF"},
        {"a real drive", with({{12, 0x78}, {13, 0x56}, {14, 0x34}, {15, 0x12}}),
         "names a real drive (12345678 at byte 12) and holds no tracks"},
        {"bytes 12 to 15", with({{15, 0x01}}), "bytes 12 to 15 hold 01000000, not 0"},
        {"flag bit 0", with({{4, 0x01}}), "flags 01: bits 0 to 3 and 5 are not defined"},
        {"flag bit 5", with({{4, 0x30}}), "flags 30: bits 0 to 3 and 5 are not defined"},
        {"no cylinders", with({{1, 0}}), "no tracks"},
        {"track length of the table only", with({{2, 0x80}, {3, 0x00}}),
         "track length 128, not 129 to 16384"},
        {"track length past 14 bits", with({{2, 0x01}, {3, 0x40}}),
         "track length 16385, not 129 to 16384"},
        {"one byte more", with({}, 1),
         "file of 25617 bytes; 2 cylinders of 6400-byte records make 25616 bytes two-sided, "
         "12816 one-sided"},
        {"a record cut short", with({}, -100),
         "file of 25516 bytes; 2 cylinders of 6400-byte records make 25616 bytes two-sided, "
         "12816 one-sided"},
        {"pointer inside the table", with({{16 + 0x1900, 0x40}, {16 + 0x1900 + 1, 0x80}}),
         "track 1: ID pointer 1 at 64 lies inside the pointer table"},
        {"pointer past the track",
         with({{track3 + 2, 9000 & 0xFF}, {track3 + 3, 0x80 | 9000 >> 8}}),
         "track 3: ID pointer 2 at 9000 lies past the track record of 6400 bytes"},
        {"pointer at the track's end", with({{track3 + 34, 0x00}, {track3 + 35, 0x99}}),
         "track 3: ID pointer 18 at 6400 lies past the track record of 6400 bytes"},
    };
    for (const row &w : rows) {
        std::string why;
        EXPECT_FALSE(open_file(w.f, &why)) << w.name;
        // The whole message is compared, so a change to its wording or numbers has to be made here
        // as well.
        EXPECT_EQ(why, w.why) << w.name;
        auto d = std::make_unique<mfm_dmk_t>();
        // With no room for a reason the open must still refuse the file in the same way.
        EXPECT_EQ(mfm_open_dmk(w.f.data(), w.f.size(), d.get(), nullptr, 0), -1) << w.name;
    }
}

// A damaged table met by a reader that was handed a file open did not
// check: -1, never cells.
TEST(DmkDamage, ReadRefusesADamagedTable)
{
    bytes f = mfm_disk_file(1);
    // Opened while the file is still good; the bytes are changed afterwards, so the open's own
    // check of the table cannot catch it.
    auto opened = open_file(f);
    ASSERT_TRUE(opened);
    f[16 + 0x1900 + 4] = 0xFF;  // track 1, pointer 3: 3FFF past the record
    f[16 + 0x1900 + 5] = 0xBF;
    EXPECT_EQ(read_track(opened.get(), f, 1).n, -1);
    // Track 0 still reads, which shows that the refusal concerns only the track whose table is
    // damaged.
    EXPECT_GT(read_track(opened.get(), f, 0).n, 0);
}

}  // namespace
