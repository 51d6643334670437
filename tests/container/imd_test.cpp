// The ImageDisk reader and writer on records made by the tests' own
// writer: every data record type, the cylinder and head maps, a size
// table, compressed sectors; damaged structures refused at open with their
// one line; the writer's choices of compressed form, maps and size table,
// checked byte by byte; the header line; random records through writer and
// reader.
#include <gtest/gtest.h>

#include "run_support.h"
#include "container/imd.h"
#include "container_builder.h"
#include "imd_builder.h"
#include "layout/fm.h"
#include "container/imd.h"

#include <random>
#include <regex>

namespace {

using imd::bytes;

// Shared by the tests below and overwritten by each read, so anything taken from it has to be
// compared or copied before the next mfm_read_track_imd.
static mfm_imd_track_t record;

// Fixes the name that the expected messages below spell out.
struct opened_imd : cont::opened {
    explicit opened_imd(const bytes &b) : cont::opened(b, "disk.imd") {}
};

// A sector's bytes lie in the track's common data area, found by its offset and size. They are
// copied out, so the result outlives the next read into the same record.
bytes data_of(const mfm_imd_track_t &tr, int i)
{
    const mfm_imd_sector_t &s = tr.sector[i];
    return bytes(tr.data + s.offset, tr.data + s.offset + s.size);
}

TEST(ImdRead, EveryDataRecordType)
{
    // Cylinder 3, head 1 is track 7, since tracks are numbered 2 * cylinder + head.
    imd::track t = imd::at(3, 1);
    for (int type = 0; type <= 8; type++)
        t.sectors.push_back(imd::make_sector(type + 1, type, 2, 0x10 + type));
    opened_imd o(imd::file({t}));
    ASSERT_EQ(o.status, 0) << o.messages;
    EXPECT_EQ(o.messages, "");
    ASSERT_EQ(mfm_read_track_imd(&o.in, 7, &record), 1);
    EXPECT_EQ(record.mode, 5);
    EXPECT_EQ(record.cylinder, 3);
    EXPECT_EQ(record.head, 1);
    ASSERT_EQ(record.nsectors, 9);
    struct expect {
        int has_data, deleted, error;
    };
    // Indexed by data record type. Type 0 has no data; after it the types go in pairs with equal
    // flags, the full form and then the form of one repeated byte: 1 and 2 normal, 3 and 4
    // deleted, 5 and 6 with a data error, 7 and 8 both.
    const expect want[9] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 0},
                            {1, 0, 1}, {1, 0, 1}, {1, 1, 1}, {1, 1, 1}};
    for (int type = 0; type <= 8; type++) {
        SCOPED_TRACE("data record type " + std::to_string(type));
        const mfm_imd_sector_t &s = record.sector[type];
        EXPECT_EQ(s.number, type + 1);
        EXPECT_EQ(s.cylinder, 3);
        EXPECT_EQ(s.head, 1);
        EXPECT_EQ(s.size_code, 2);
        EXPECT_EQ(s.size, 512);
        EXPECT_EQ(s.has_data, want[type].has_data);
        EXPECT_EQ(s.deleted, want[type].deleted);
        EXPECT_EQ(s.data_error, want[type].error);
        if (s.has_data) {
            // A compressed sector must come back at its full 512 bytes, as if it had been stored
            // whole.
            EXPECT_EQ(data_of(record, type), imd::expanded(t.sectors[(size_t)type]));
        }
    }
    // Type 0 adds nothing, and the four compressed sectors count at their expanded size, which
    // gives 4,096.
    EXPECT_EQ(record.ndata, 8 * 512);
}

TEST(ImdRead, CylinderAndHeadMaps)
{
    struct row {
        const char *what;
        int cyl, head;          // of the IDs, -1: the physical track's
        // Makes the builder write a map even when its entries only repeat the physical track, a
        // form the reader has to accept as well.
        bool force_cyl, force_head;
    };
    const row rows[] = {
        {"no maps", -1, -1, false, false},
        {"cylinder map", 40, -1, false, false},
        {"head map", -1, 0, false, false},
        {"both maps", 2, 7, false, false},
        {"maps equal to the track", -1, -1, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        imd::track t = imd::at(20, 1);
        t.force_cyl_map = r.force_cyl;
        t.force_head_map = r.force_head;
        for (int i = 0; i < 4; i++) {
            imd::sector s = imd::make_sector(i + 1, imd::NORMAL);
            // Every other sector takes the other ID, so the maps vary.
            if (i % 2) {
                s.cyl = r.cyl;
                s.head = r.head;
            }
            t.sectors.push_back(s);
        }
        opened_imd o(imd::file({t}));
        ASSERT_EQ(o.status, 0) << o.messages;
        ASSERT_EQ(mfm_read_track_imd(&o.in, 41, &record), 1);
        for (int i = 0; i < 4; i++) {
            // Without a map, or with an entry left at -1, the ID takes the physical cylinder 20
            // and head 1. In the cylinder map row the four sectors therefore read 20, 40, 20, 40.
            int cyl = i % 2 && r.cyl >= 0 ? r.cyl : 20;
            int head = i % 2 && r.head >= 0 ? r.head : 1;
            EXPECT_EQ(record.sector[i].cylinder, cyl) << i;
            EXPECT_EQ(record.sector[i].head, head) << i;
            // The maps stand before the data records, so a map overlooked or skipped at the wrong
            // length would shift the data and fail here.
            EXPECT_EQ(data_of(record, i), t.sectors[(size_t)i].data) << i;
        }
    }
}

TEST(ImdRead, SizeTableAndEverySizeCode)
{
    imd::track t = imd::at(0, 0);
    // Odd codes are stored in full and even ones as one repeated byte, so both forms are met with
    // sizes from the table.
    for (int code = 0; code <= 6; code++)
        t.sectors.push_back(imd::make_sector(code + 1, code % 2 ? imd::ERROR : imd::NORMAL_SAME,
                                             code, 0x40 + code));
    opened_imd o(imd::file({t}));
    ASSERT_EQ(o.status, 0) << o.messages;
    ASSERT_EQ(mfm_read_track_imd(&o.in, 0, &record), 1);
    ASSERT_EQ(record.nsectors, 7);
    // Running sum of the sizes: sector data lies in record order without gaps, at 0, 128, 384 and
    // so on. Compressed sectors take their full size, and the total is 16,256 bytes.
    int offset = 0;
    for (int code = 0; code <= 6; code++) {
        SCOPED_TRACE("size code " + std::to_string(code));
        EXPECT_EQ(record.sector[code].size_code, code);
        EXPECT_EQ(record.sector[code].size, 128 << code);
        EXPECT_EQ(record.sector[code].offset, offset);
        EXPECT_EQ(data_of(record, code), imd::expanded(t.sectors[(size_t)code]));
        offset += 128 << code;
    }
    EXPECT_EQ(record.ndata, offset);

    // One size code for the whole track, each code in turn.
    for (int code = 0; code <= 6; code++) {
        imd::track u = imd::at(1, 0);
        // Both sectors have the same size, so the code in the record header is enough. The pair
        // also checks that the second starts after the expanded size of the first.
        u.sectors = {imd::make_sector(1, imd::NORMAL_SAME, code, 0x33),
                     imd::make_sector(2, imd::DELETED, code)};
        opened_imd p(imd::file({u}));
        ASSERT_EQ(p.status, 0) << p.messages;
        ASSERT_EQ(mfm_read_track_imd(&p.in, 2, &record), 1);
        EXPECT_EQ(data_of(record, 0), bytes((size_t)(128 << code), 0x33)) << code;
        EXPECT_EQ(data_of(record, 1), u.sectors[1].data) << code;
    }
}

TEST(ImdRead, TracksByTheirRecordsInAnyOrder)
{
    std::vector<imd::track> tracks;
    for (int k : {5, 0, 159, 2}) {
        // The track number is split back: 5 is cylinder 2, head 1, and 159 is cylinder 79, head 1.
        imd::track t = imd::at(k >> 1, k & 1);
        // The second number depends on the track and is never 1: tracks 5, 0, 159 and 2 get 7, 2,
        // 8 and 4. A record returned for the wrong track shows in it.
        t.sectors = {imd::make_sector(1, imd::NORMAL, 2), imd::make_sector(k % 9 + 2, imd::NO_DATA)};
        tracks.push_back(t);
    }
    imd::track empty = imd::at(10, 0, 4);  // formatted without sectors
    tracks.push_back(empty);
    opened_imd o(imd::file(tracks));
    ASSERT_EQ(o.status, 0) << o.messages;
    for (int k : {5, 0, 159, 2}) {
        ASSERT_EQ(mfm_read_track_imd(&o.in, k, &record), 1) << k;
        EXPECT_EQ(record.cylinder * 2 + record.head, k);
        EXPECT_EQ(record.sector[1].number, k % 9 + 2);
        EXPECT_EQ(record.sector[1].has_data, 0);
        EXPECT_EQ(data_of(record, 0), imd::sector_data(2, 1));
    }
    // Track 20 has a record, so the read returns 1 with no sectors. That differs from the tracks
    // below, which have no record and return 0.
    ASSERT_EQ(mfm_read_track_imd(&o.in, 20, &record), 1);
    EXPECT_EQ(record.nsectors, 0);
    EXPECT_EQ(record.mode, 4);
    // Includes numbers next to recorded tracks and two outside the range, 160 and -1, which must
    // also return 0 and not fail.
    for (int k : {1, 3, 21, 158, 160, -1})
        EXPECT_EQ(mfm_read_track_imd(&o.in, k, &record), 0) << k;
}

TEST(ImdRead, HeaderWithoutTracksAndCylindersPast79)
{
    // A header and comment with no records after them is a valid file.
    opened_imd none(imd::file({}));
    EXPECT_EQ(none.status, 0) << none.messages;
    imd::track far = imd::at(81, 1), near = imd::at(79, 1);
    far.sectors = {imd::make_sector(1, imd::NORMAL)};
    near.sectors = far.sectors;
    // The same far cylinder appears twice, on both sides of the readable one. It is counted as two
    // unread records and not refused as a duplicate, and the reader still gets past it to track
    // 159.
    opened_imd o(imd::file({far, near, far}, "IMD 1.18: x\r\n"));
    ASSERT_EQ(o.status, 0) << o.messages;
    EXPECT_EQ(o.messages, "kadrix: disk.imd: 2 records of cylinders past 80, not read\n");
    EXPECT_EQ(mfm_read_track_imd(&o.in, 159, &record), 1);
}

// Damaged structures: one line naming the file and, where it is known,
// the track; -1.
TEST(ImdRead, DamagedStructuresRefused)
{
    imd::track good = imd::at(2, 1);
    // 256 bytes in full, then one repeated byte. From the start of the record the layout is: five
    // header bytes, two of numbering map, the first type at 7, its data from 8, the second type at
    // 264 and its fill byte at 265. The changes below use these offsets.
    good.sectors = {imd::make_sector(1, imd::NORMAL, 1), imd::make_sector(2, imd::ERROR_SAME, 1)};
    bytes sound = imd::file({good});
    // A file without tracks ends where the first record would begin, so its length is the offset
    // of that record.
    size_t first_record = imd::file({}).size();

    struct row {
        const char *what;
        bytes file;
        const char *line;
    };
    std::vector<row> rows;
    // Applies one change to a copy of the good file, so the rows do not build on each other.
    auto with = [&](auto change) {
        bytes b = sound;
        change(b);
        return b;
    };
    // One byte less than the header drops the closing 1A.
    rows.push_back({"no 1A", bytes(sound.begin(), sound.begin() + (long)first_record - 1),
                    "kadrix: disk.imd: no 1A after the comment\n"});
    // Two bytes end before the head byte, so no track can be worked out and the line gives a file
    // offset instead. With four bytes, in the next row, cylinder 2 and head 1 are known and track
    // 5 is named.
    rows.push_back({"record of 2 bytes", with([&](bytes &b) { b.resize(first_record + 2); }),
                    "kadrix: disk.imd: byte 45: track record cut short\n"});
    rows.push_back({"record header cut", with([&](bytes &b) { b.resize(first_record + 4); }),
                    "kadrix: disk.imd: track 5: record cut short\n"});
    rows.push_back({"mode 6", with([&](bytes &b) { b[first_record] = 6; }),
                    "kadrix: disk.imd: track 5: mode 6, not 0 to 5\n"});
    // The head byte was 01 and becomes 03.
    rows.push_back({"head bit 1", with([&](bytes &b) { b[first_record + 2] |= 0x02; }),
                    "kadrix: disk.imd: track 5: head byte 03 has bits besides 0, 6 and 7\n"});
    rows.push_back({"size code 7", with([&](bytes &b) { b[first_record + 4] = 7; }),
                    "kadrix: disk.imd: track 5: size code 7 over 6\n"});
    // Five header bytes and one of the two numbers.
    rows.push_back({"numbering map cut", with([&](bytes &b) { b.resize(first_record + 6); }),
                    "kadrix: disk.imd: track 5: sector maps run past the end of the file\n"});
    rows.push_back({"a cylinder map promised",
                    with([&](bytes &b) {
                        // Bit 7 of the head byte announces a cylinder map of one byte per sector.
                        // Eight bytes hold the header, both numbers and only one of the two
                        // cylinders.
                        b[first_record + 2] |= 0x80;
                        b.resize(first_record + 8);
                    }),
                    "kadrix: disk.imd: track 5: sector maps run past the end of the file\n"});
    // Ends right after the numbering map, where the type byte of the first sector should stand.
    rows.push_back({"no data record", with([&](bytes &b) { b.resize(first_record + 7); }),
                    "kadrix: disk.imd: track 5: sector 1: data record past the end of the file\n"});
    rows.push_back({"data record type 9", with([&](bytes &b) { b[first_record + 7] = 9; }),
                    "kadrix: disk.imd: track 5: sector 1: data record type 09 over 08\n"});
    // 255 of the 256 bytes are left, the closest miss.
    rows.push_back({"sector data cut", with([&](bytes &b) { b.resize(first_record + 8 + 255); }),
                    "kadrix: disk.imd: track 5: sector 1: data record runs past the end of the "
                    "file\n"});
    // The last byte of the file is the fill byte of sector 2, so its type remains without the
    // value to repeat.
    rows.push_back({"fill byte missing", with([&](bytes &b) { b.pop_back(); }),
                    "kadrix: disk.imd: track 5: sector 2: data record runs past the end of the "
                    "file\n"});
    rows.push_back({"a second record of the track",
                    with([&](bytes &b) {
                        bytes r = imd::record(good);
                        b.insert(b.end(), r.begin(), r.end());
                    }),
                    "kadrix: disk.imd: track 5: a second record of the track\n"});
    {
        imd::track t = imd::at(0, 0);
        t.sectors = {imd::make_sector(1, imd::NORMAL), imd::make_sector(2, imd::NORMAL, 1)};
        bytes b = imd::file({t});
        // The sizes differ, so a table of two-byte entries, low byte first, follows the header and
        // the numbering map. Entry 1 starts at table + 2, and 2C 01 is 0x012C = 300.
        size_t table = first_record + 5 + 2;
        b[table + 2] = 0x2C;  // 300 bytes
        b[table + 3] = 0x01;
        rows.push_back({"a size of 300 bytes", b,
                        "kadrix: disk.imd: track 0: sector 2: size 300 in the size table, not "
                        "128 to 8192 in powers of two\n"});
    }
    {
        // Nine 8,192-byte sectors expand past what any track holds.
        imd::track t = imd::at(3, 0);
        // Nine times 8,192 is 73,728 bytes once expanded, though the file itself stores just a
        // type and a fill byte for each sector. Eight such sectors would come to exactly the
        // 65,536 named in the line.
        for (int i = 0; i < 9; i++)
            t.sectors.push_back(imd::make_sector(i + 1, imd::NORMAL_SAME, 6));
        rows.push_back({"more data than a track", imd::file({t}),
                        "kadrix: disk.imd: track 6: more than 65536 bytes of sector data\n"});
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        opened_imd o(r.file);
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(o.messages, r.line);
    }
    // The unchanged file opens, which shows that the rows above fail because of their damage.
    opened_imd o(sound);
    EXPECT_EQ(o.status, 0) << o.messages;
    // Called on another file, the reader says so.
    FILE *f = support::open_bytes({'I', 'M', 'X', ' '});
    // Set up by hand and passed straight to mfm_open_imd, since a file that does not begin with
    // "IMD " has to reach this reader for its own check to run.
    mfm_input_t in{};
    in.fd = f;
    in.name = "disk.imd";
    in.size = 4;
    cont::stderr_capture err;
    EXPECT_EQ(mfm_open_imd(&in), -1);
    EXPECT_EQ(err.text(), "kadrix: disk.imd: no \"IMD \" at the start\n");
    fclose(f);
}

// ---- The writer --------------------------------------------------------------

bytes written_track(const mfm_imd_track_t &tr)
{
    FILE *f = tmpfile();
    mfm_write_imd_track(f, &tr);
    // After writing, the file position equals the number of bytes written. It has to be taken
    // before the rewind.
    bytes out((size_t)ftell(f));
    rewind(f);
    // A track may write nothing, and then there is nothing to read. The ASSERT macros cannot be
    // used in a function that returns a value, so a short read aborts.
    if (!out.empty() && fread(out.data(), 1, out.size(), f) != out.size())
        abort();
    fclose(f);
    return out;
}

TEST(ImdWrite, RecordsAsOtherToolsExpect)
{
    struct row {
        const char *what;
        imd::track t;  // as the writer is to write it
    };
    std::vector<row> rows;
    {
        imd::track t = imd::at(7, 1);
        for (int type = 0; type <= 8; type++)
            t.sectors.push_back(imd::make_sector(type + 1, type, 2, type));
        rows.push_back({"every data record type, compressed where all bytes equal", t});
    }
    {
        // The numbers 3, 1, 2 must stay in this order, as the writer is not to sort them.
        imd::track t = imd::at(0, 0, 4);
        t.sectors = {imd::make_sector(3, imd::ERROR_SAME, 3, 0x00),
                     imd::make_sector(1, imd::DELETED_ERROR_SAME, 3, 0xFF),
                     imd::make_sector(2, imd::NORMAL, 3)};
        rows.push_back({"mode 4, compressed whatever the status", t});
    }
    {
        // Sizes of 1,024, 1,024, 256 and 128 bytes: the last sector has no data, yet its size
        // still belongs in the table.
        imd::track t = imd::at(1, 0);
        t.sectors = {imd::make_sector(1, imd::NORMAL, 3), imd::make_sector(2, imd::NORMAL, 3),
                     imd::make_sector(3, imd::NORMAL, 1), imd::make_sector(4, imd::NO_DATA, 0)};
        rows.push_back({"a size table where sizes differ", t});
    }
    {
        imd::track t = imd::at(4, 1);
        t.sectors = {imd::make_sector(1, imd::NORMAL), imd::make_sector(2, imd::NORMAL)};
        t.sectors[1].cyl = 5;
        rows.push_back({"a cylinder map only", t});
        // Back to -1, the physical cylinder, so that the head alone differs in the next row. Each
        // push_back copied the track, so earlier rows keep their values.
        t.sectors[1].cyl = -1;
        t.sectors[0].head = 0;
        rows.push_back({"a head map only", t});
        // 0 is a real cylinder number here and differs from the physical 4, unlike -1, which means
        // no value of its own.
        t.sectors[1].cyl = 0;
        rows.push_back({"both maps", t});
    }
    rows.push_back({"a track without sectors", imd::at(30, 1)});
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        imd::to_record(&record, r.t);
        // The expected bytes come from the tests' builder and not from the program's reader, so an
        // error shared by reader and writer cannot hide here.
        EXPECT_EQ(written_track(record), imd::record(r.t));
    }
}

TEST(ImdWrite, HeaderLineAndComment)
{
    FILE *f = tmpfile();
    // The third name holds a 1A, which would end the comment early, and a line break. The text
    // expected below has a question mark for each of the three characters, and "-" is spelled out
    // as standard input.
    const char *names[] = {"a.mfm", "-", "odd\x1a\r\nname.scp"};
    mfm_write_imd_header(f, "0.10", 1700000000, names, 3);
    bytes out((size_t)ftell(f));
    rewind(f);
    ASSERT_EQ(fread(out.data(), 1, out.size(), f), out.size());
    fclose(f);
    std::string text(out.begin(), out.end());
    ASSERT_EQ(text.back(), '\x1a');
    // find gives the first 1A, so finding it at the last position proves there is just one.
    EXPECT_EQ(text.find('\x1a'), text.size() - 1) << "no name may end the comment";
    size_t eol = text.find("\r\n");
    ASSERT_NE(eol, std::string::npos);
    // Checks the shape alone; the value depends on the local time zone and is compared at the end
    // of the test.
    EXPECT_TRUE(std::regex_match(text.substr(0, eol),
                                 std::regex("IMD 0\\.10: [0-3][0-9]/[01][0-9]/20[0-9][0-9] "
                                            "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
        << text.substr(0, eol);
    EXPECT_EQ(text.substr(eol + 2),
              "Written by kadrix from a.mfm, standard input, odd???name.scp\r\n\x1a");
    // The date is the local time of the moment given.
    char want[32];
    time_t when = 1700000000;
    struct tm tm;
    localtime_r(&when, &tm);
    strftime(want, sizeof want, "%d/%m/%Y %H:%M:%S", &tm);
    // "IMD 0.10: " is ten characters long, so the date runs from there to the line break.
    EXPECT_EQ(text.substr(10, eol - 10), want);
}

TEST(ImdWrite, IsImdName)
{
    // A bare extension counts as a name, and case does not matter. In the second list the dot is
    // missing, or the ending is another one.
    for (const char *yes : {"a.imd", "A.IMD", "x/disk.Imd", ".imd"})
        EXPECT_TRUE(mfm_is_imd_name(yes)) << yes;
    for (const char *no : {"imd", "a.img", "a.imd.img", "a.imdx", ""})
        EXPECT_FALSE(mfm_is_imd_name(no)) << no;
}

// Random records: what the writer writes the reader gives back, field by
// field.
TEST(ImdWrite, RandomRecordsThroughWriterAndReader)
{
    for (unsigned seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Gives 0 to n - 1. Each value comes from the seeded generator, so the seed in the trace
        // is enough to rebuild a failing set.
        auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
        std::vector<imd::track> tracks;
        for (int k = 0; k < 6; k++) {
            int cyl = pick(80), head = pick(2);
            imd::track t = imd::at(cyl, head, pick(2) ? 5 : 4);
            int n = pick(12);
            // About one track in three draws a size for each sector and so may need a size table;
            // the others share one code. At most 11 sectors of up to 1,024 bytes stay far below
            // the 65,536 byte limit.
            bool mixed = pick(3) == 0;
            int code = pick(4);
            for (int i = 0; i < n; i++) {
                int type = pick(9);
                int number = pick(256), size_code = mixed ? pick(4) : code, fill = pick(256);
                imd::sector s = imd::make_sector(number, type, size_code, fill);
                // About one sector in five gets an ID cylinder of its own, and the same goes for
                // the head, so tracks with one map, both or none all turn up.
                if (pick(5) == 0)
                    s.cyl = pick(256);
                if (pick(5) == 0)
                    s.head = pick(256);
                t.sectors.push_back(s);
            }
            // The reader refuses a second record of the same track, so a repeated cylinder and
            // head is dropped and a set may have fewer than six tracks.
            bool taken = false;
            for (const imd::track &u : tracks)
                taken = taken || (u.cyl == t.cyl && u.head == t.head);
            if (!taken)
                tracks.push_back(t);
        }
        FILE *f = tmpfile();
        const char *names[] = {"r.mfm"};
        mfm_write_imd_header(f, "0.10", 0, names, 1);
        // Separate from record, because the expected and the returned track are compared side by
        // side.
        static mfm_imd_track_t in_record;
        for (const imd::track &t : tracks) {
            imd::to_record(&in_record, t);
            mfm_write_imd_track(f, &in_record);
        }
        bytes file((size_t)ftell(f));
        rewind(f);
        ASSERT_EQ(fread(file.data(), 1, file.size(), f), file.size());
        fclose(f);
        opened_imd o(file);
        ASSERT_EQ(o.status, 0) << o.messages;
        for (const imd::track &t : tracks) {
            // Built again, since the writing loop left the last track in it.
            imd::to_record(&in_record, t);
            ASSERT_EQ(mfm_read_track_imd(&o.in, t.cyl * 2 + t.head, &record), 1);
            EXPECT_EQ(record.mode, in_record.mode);
            ASSERT_EQ(record.nsectors, in_record.nsectors);
            // Compared by position, as the random sector numbers may repeat within a track.
            for (int i = 0; i < record.nsectors; i++) {
                const mfm_imd_sector_t &a = record.sector[i], &b = in_record.sector[i];
                EXPECT_EQ(a.number, b.number);
                EXPECT_EQ(a.cylinder, b.cylinder);
                EXPECT_EQ(a.head, b.head);
                EXPECT_EQ(a.size_code, b.size_code);
                EXPECT_EQ(a.has_data, b.has_data);
                EXPECT_EQ(a.deleted, b.deleted);
                EXPECT_EQ(a.data_error, b.data_error);
                // A sector without data has no bytes to compare; the equal flags checked above are
                // enough for it.
                if (a.has_data) {
                    EXPECT_EQ(data_of(record, i), data_of(in_record, i));
                }
            }
        }
    }
}

}  // namespace

// ---- Through the input seam ----------------------------------------------------

namespace {

// An ImageDisk file opened through the seam, with the layout the front end
// hands over.
struct seam_input {
    // Owned by this object: opened in the constructor and closed in the destructor.
    FILE *f;
    mfm_input_t in{};
    int status;
    std::string messages;

    explicit seam_input(const bytes &b)
    {
        f = support::open_bytes(b);
        // Later calls such as mfm_count_tracks get only the FILE pointer, so what is known about
        // opened containers is kept outside this object. It is cleared before the open, and again
        // before the file is closed.
        mfm_forget_containers();
        cont::stderr_capture err;
        status = mfm_open_container(&in, f, "disk.imd");
        messages = err.text();
    }
    // A copy would close the same file a second time.
    seam_input(const seam_input &) = delete;
    seam_input &operator=(const seam_input &) = delete;
    ~seam_input()
    {
        mfm_forget_containers();
        fclose(f);
    }
};

// number, cyl, head and size come from the sector's ID as decoded, size being the code, so 2 for
// 512 bytes. mark is the data address mark.
struct copy_read {
    int number, cyl, head, size;
    int id_ok, data_ok, mark;
    bytes data;
};

// Every copy the decoder meets on track t, in track order.
std::vector<copy_read> read_back(FILE *f, int t, int *held = nullptr)
{
    static mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, f, t);
    // Taken right after the seek, before any decoding, so it tells whether the file holds the
    // track and not whether sectors were found.
    if (held)
        *held = reader.held;
    support::capture quiet;
    std::vector<copy_read> out;
    unsigned char data[512];
    mfm_sector_info_t info;
    int sound;
    // A damaged copy is still returned, with its flags in info; -1 alone ends the loop. The buffer
    // takes 512 bytes, the sector size of the tracks read here.
    while (mfm_read_sector_ibmpc(&reader, data, nullptr, nullptr, &sound, &info) != -1)
        out.push_back({info.id[2], info.id[0], info.id[1], info.id[3], info.id_ok,
                       info.data_ok, info.extra[0], bytes(data, data + 512)});
    return out;
}

}  // namespace

TEST(ImdSeam, TracksReadBackWithTheRecordsStatuses)
{
    imd::track t = imd::at(6, 1);
    t.sectors = {imd::make_sector(5, imd::NORMAL), imd::make_sector(1, imd::DELETED),
                 imd::make_sector(9, imd::ERROR), imd::make_sector(2, imd::DELETED_ERROR_SAME),
                 imd::make_sector(3, imd::NORMAL_SAME, 2, 0xF6),
                 imd::make_sector(4, imd::NO_DATA), imd::make_sector(6, imd::ERROR_SAME)};
    // Cylinder 7 and head 0 differ from the physical 6 and 1, so the ID read back must come from
    // the maps.
    t.sectors[0].cyl = 7;
    t.sectors[0].head = 0;
    seam_input s(imd::file({t}));
    ASSERT_EQ(s.status, 0) << s.messages;
    EXPECT_EQ(s.messages, "");
    // The one record is track 13, and tracks are counted from 0, so 14 includes those without a
    // record.
    EXPECT_EQ(mfm_count_tracks(s.f), 14);
    std::vector<copy_read> got = read_back(s.f, 13);
    // The sector without data reads as an ID whose data field is the next
    // sector's: the decoder passes over it to the ID that follows.
    std::vector<int> order;
    for (const copy_read &c : got)
        order.push_back(c.number);
    EXPECT_EQ(order, (std::vector<int>{5, 1, 9, 2, 3, 6}));
    struct want {
        int data_ok, mark;
    };
    // In the order read: data_ok is 0 for the error types, and the mark is FB for normal data and
    // F8 for deleted data. Compression leaves no trace in either.
    const want statuses[] = {{1, 0xFB}, {1, 0xF8}, {0, 0xFB}, {0, 0xF8}, {1, 0xFB}, {0, 0xFB}};
    // Maps each copy read to its place in the record. Index 5, the sector without data, is left
    // out.
    const size_t in_record[] = {0, 1, 2, 3, 4, 6};
    // Must stop the test on a mismatch, because the loop indexes statuses and in_record by the
    // position in got.
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE("sector " + std::to_string(got[i].number));
        const imd::sector &b = t.sectors[in_record[i]];
        EXPECT_EQ(got[i].id_ok, 1);
        EXPECT_EQ(got[i].data_ok, statuses[i].data_ok);
        EXPECT_EQ(got[i].mark, statuses[i].mark);
        EXPECT_EQ(got[i].cyl, b.cyl >= 0 ? b.cyl : 6);
        EXPECT_EQ(got[i].head, b.head >= 0 ? b.head : 1);
        EXPECT_EQ(got[i].size, 2);
        EXPECT_EQ(got[i].data, imd::expanded(b));
    }
    // Starts at -1, a value neither check expects, so a count that was never set would fail.
    int held = -1;
    EXPECT_TRUE(read_back(s.f, 12, &held).empty());
    EXPECT_EQ(held, 0) << "a track the file has no record of";
    read_back(s.f, 13, &held);
    EXPECT_EQ(held, 1);
}

// Every mode is laid out in its own recording at its own rate: MFM read by
// the MFM decoder, FM (doubled cells, halved) by the FM one; a track of
// modes 0 and 3 has the cells of 500 kbit/s, twice a native track's.
TEST(ImdSeam, EveryModeLaidOutInItsRecordingAndRate)
{
    std::vector<imd::track> tracks;
    for (int mode = 0; mode <= 5; mode++) {
        // The cylinder equals the mode, so mode m is found on track 2 * m.
        imd::track t = imd::at(mode, 0, mode);
        t.sectors = {imd::make_sector(1, imd::NORMAL), imd::make_sector(2, imd::ERROR)};
        tracks.push_back(t);
    }
    // Eleven sectors of 512 bytes need 102,720 cells, 320 more than the track has, so the end of
    // the last one is cut off. Cylinder 9, head 1 is the track 19 of the message.
    imd::track crowded = imd::at(9, 1);
    for (int i = 0; i < 11; i++)
        crowded.sectors.push_back(imd::make_sector(i + 1, imd::NORMAL));
    tracks.push_back(crowded);
    seam_input s(imd::file(tracks));
    ASSERT_EQ(s.status, 0) << s.messages;
    EXPECT_EQ(s.messages,
              "kadrix: disk.imd: track 19: its sectors take 102720 cells, a track 102400: cut "
              "there\n");
    for (int mode = 0; mode <= 5; mode++) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        static mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, s.f, 2 * mode);
        EXPECT_EQ(reader.held, 1);
        EXPECT_EQ(reader.ncells, mode == 0 || mode == 3 ? 204800 : 102400);
        // Modes 0 to 2 are FM and 3 to 5 MFM, with the same three rates in each group. 204,800
        // cells of 1,000 ns last as long as 102,400 of 2,000 ns; modes 1 and 4 keep the native
        // count at 1,667 ns.
        const int cell_ns[] = {1000, 1667, 2000, 1000, 1667, 2000};
        EXPECT_EQ(reader.cell_ns, cell_ns[mode]);
        bool fm = mode <= 2;
        // The FM cells were laid out doubled, so they must be halved before the first sector is
        // read.
        if (fm)
            mfm_halve_cells_fm(&reader);
        support::capture quiet;
        unsigned char data[512];
        mfm_sector_info_t info;
        int sound;
        std::vector<int> numbers, data_ok;
        for (;;) {
            int r = fm ? mfm_read_sector_fm(&reader, data, 512, &info)
                       : mfm_read_sector_ibmpc(&reader, data, nullptr, nullptr, &sound, &info, 1);
            if (r < 0)
                break;
            numbers.push_back(r);
            data_ok.push_back(info.data_ok);
            // The sectors are numbered 1 and 2, so number r stands at index r - 1. The bytes must
            // match for sector 2 as well, whose record type marks a data error.
            EXPECT_EQ(bytes(data, data + 512), imd::expanded(tracks[(size_t)mode].sectors[(size_t)r - 1]));
        }
        EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
        EXPECT_EQ(data_ok, (std::vector<int>{1, 0}));
    }
    // Starts after the open, whose note was checked above, so any text caught here would be a
    // repeat caused by reading.
    cont::stderr_capture err;
    EXPECT_EQ(read_back(s.f, 19).size(), 11u) << "the last one damaged";
    EXPECT_EQ(err.text(), "") << "noted once, when the file was opened";
}

namespace {

TEST(ImdSeam, EmptyRecordsOfAnyModeAreNoNote)
{
    // Blank tracks as readers write them: a record of no sector, in the
    // mode the drive was set to.
    std::vector<imd::track> tracks;
    // Includes modes 0 to 2, which are FM, and 0 and 3 at the higher rate: with no sector to lay
    // out, none of them may print a line.
    for (int mode = 0; mode <= 5; mode++)
        tracks.push_back(imd::at(mode, 0, mode));
    seam_input s(imd::file(tracks));
    ASSERT_EQ(s.status, 0) << s.messages;
    EXPECT_EQ(s.messages, "");
    // The tracks have records but no sectors, so the decoder must find nothing in any mode.
    for (int mode = 0; mode <= 5; mode++)
        EXPECT_TRUE(read_back(s.f, 2 * mode).empty()) << "mode " << mode;
}

}  // namespace
