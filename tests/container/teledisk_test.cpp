// The Teledisk reader on files made by the tests' own writer: the checksum,
// detection, each data encoding, each sector flag, the header's fields and
// comment, the modes from rate and FM marks, the plain stream and both
// compressions giving the same tracks, damaged files refused with their one
// line, the same sectors read from a Teledisk and an ImageDisk file equal
// field by field, and tracks read by several threads at once.
#include <gtest/gtest.h>

#include "container/teledisk.h"
#include "container_builder.h"
#include "imd_builder.h"
#include "teledisk_builder.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

using teledisk::bytes;
namespace tdb = teledisk;

// Owns one open attempt for the length of a test. The status starts at -1, and the destructor
// closes the handle only when the open returned 0, so a refused file needs no cleanup. Copying is
// deleted because two objects would close the same handle.
struct opened_td {
    mfm_teledisk_t td{};
    int status = -1;
    char why[256] = "";

    // Many tests pass a temporary vector here and read tracks in later statements, when those
    // bytes are gone. They rely on the opened handle not pointing into f.
    explicit opened_td(const bytes &f) { status = mfm_open_teledisk(f.data(), f.size(), &td, why, sizeof why); }
    opened_td(const opened_td &) = delete;
    opened_td &operator=(const opened_td &) = delete;
    ~opened_td()
    {
        if (status == 0)
            mfm_close_teledisk(&td);
    }
};

// Records are large: one pair for the whole file, filled by each test.
std::unique_ptr<mfm_imd_track_t> got(new mfm_imd_track_t), want(new mfm_imd_track_t);

// Upper-case hexadecimal, zero-filled to at least the given number of digits, as the expected
// messages need: hex(0x1A, 4) gives "001A". A longer value is not cut.
std::string hex(unsigned v, int digits)
{
    char s[16];
    snprintf(s, sizeof s, "%0*X", digits, v);
    return s;
}

// Field by field, the data of each sector with data compared as bytes.
void expect_same_record(const mfm_imd_track_t &a, const mfm_imd_track_t &b)
{
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.cylinder, b.cylinder);
    EXPECT_EQ(a.head, b.head);
    // ASSERT here, not EXPECT: the loop below indexes both records up to a.nsectors, so unequal
    // counts must end the comparison. It leaves only this helper; the calling test goes on.
    ASSERT_EQ(a.nsectors, b.nsectors);
    EXPECT_EQ(a.ndata, b.ndata);
    for (int i = 0; i < a.nsectors; i++) {
        SCOPED_TRACE("sector index " + std::to_string(i));
        const mfm_imd_sector_t &x = a.sector[i], &y = b.sector[i];
        EXPECT_EQ(x.cylinder, y.cylinder);
        EXPECT_EQ(x.head, y.head);
        EXPECT_EQ(x.number, y.number);
        EXPECT_EQ(x.size_code, y.size_code);
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(x.has_data, y.has_data);
        EXPECT_EQ(x.deleted, y.deleted);
        EXPECT_EQ(x.data_error, y.data_error);
        // Offsets and bytes mean something only for sectors with data. If just one side has data,
        // the has_data check above has already reported it.
        if (x.has_data && y.has_data) {
            EXPECT_EQ(x.offset, y.offset);
            EXPECT_EQ(bytes(a.data + x.offset, a.data + x.offset + x.size),
                      bytes(b.data + y.offset, b.data + y.offset + y.size));
        }
    }
}

// Every track of the description read back as the description says, in mode.
void expect_tracks(const mfm_teledisk_t &td, const tdb::disk &d, int mode)
{
    for (const tdb::track &t : d.tracks) {
        // The reader numbers tracks by cylinder and head, not by their order in the file: cylinder
        // 2, head 1 is track 5.
        int n = t.cyl * 2 + t.head;
        SCOPED_TRACE("track " + std::to_string(n));
        ASSERT_EQ(mfm_read_track_teledisk(&td, n, got.get()), 1);
        // The expected record is built from the description, not from the file's bytes, so the
        // shared record is overwritten for each track. The mode is passed in because the caller
        // chose the rate.
        tdb::to_record(want.get(), t, mode);
        expect_same_record(*got, *want);
    }
}

// The default position, cylinder 2 and head 1, is track 5, the number several tests ask for. Being
// neither 0 nor the first track, it also shows up a reader that counts records instead of using
// the header.
tdb::disk one_track(std::vector<tdb::sector> sectors, int cyl = 2, int head = 1)
{
    tdb::disk d;
    tdb::track t;
    t.cyl = cyl;
    t.head = head;
    t.sectors = std::move(sectors);
    d.tracks.push_back(t);
    return d;
}

// ---- Primitives ----------------------------------------------------------------

TEST(TelediskCrc, CheckValue)
{
    const unsigned char check[] = "123456789";
    // The writer in the tests and the reader have separate checksum functions. Holding both to one
    // fixed number keeps a shared mistake from passing every other test. The length 9 leaves out
    // the string's closing NUL.
    EXPECT_EQ(tdb::crc(check, 9), 0x0FB3);
    EXPECT_EQ(mfm_teledisk_crc(check, 9), 0x0FB3);
    // No bytes give the starting value, 0.
    EXPECT_EQ(mfm_teledisk_crc(check, 0), 0);
}

// Detection needs both a known signature and a header checksum that matches, and each is broken
// here while the other is left alone or put right.
TEST(TelediskDetect, SignatureAndChecksum)
{
    tdb::disk d;
    bytes plain = tdb::header(d);
    d.compression = tdb::NEW;
    bytes packed = tdb::header(d);
    EXPECT_TRUE(mfm_is_teledisk(plain.data(), plain.size()));
    EXPECT_TRUE(mfm_is_teledisk(packed.data(), packed.size()));
    // One byte short of the 12-byte header, so the checksum could not be read whole.
    EXPECT_FALSE(mfm_is_teledisk(plain.data(), 11));
    bytes mixed = plain;
    mixed[1] = 'd';  // "Td": neither signature, though its checksum is made good
    // The sum covers bytes 0 to 9 and is stored in bytes 10 and 11, low byte first.
    uint16_t sum = tdb::crc(mixed.data(), 10);
    mixed[10] = (unsigned char)sum;
    mixed[11] = (unsigned char)(sum >> 8);
    EXPECT_FALSE(mfm_is_teledisk(mixed.data(), mixed.size()));
    bytes bad = plain;
    // One changed bit under an unchanged checksum; the signature is still good, so only the sum
    // can reject it.
    bad[4] ^= 1;
    EXPECT_FALSE(mfm_is_teledisk(bad.data(), bad.size()));
}

// ---- Encodings and flags --------------------------------------------------------

struct encoding_row {
    // Shown through SCOPED_TRACE, so that a failure names its row.
    const char *name;
    // kind picks the pattern of the data. run_unit counts pairs of bytes, so 3 stands for a 6-byte
    // unit. A sector of size code n holds 128 << n bytes: code 2 is 512 and code 6 is 8,192.
    int encoding, run_unit, kind, size_code;
};

// Each encoding meets data that suits it and data that does not. Varied data in pairs or runs, for
// example, has little to repeat and must still come back whole.
const encoding_row ENCODING_ROWS[] = {
    {"raw varied", tdb::RAW, 1, 0, 2},
    {"raw 128 bytes", tdb::RAW, 1, 0, 0},
    {"pairs of one byte", tdb::PAIRS, 1, 1, 2},
    {"pairs repeated", tdb::PAIRS, 1, 2, 3},
    {"pairs of varied data", tdb::PAIRS, 1, 0, 1},
    {"runs and literals", tdb::RUNS, 1, 3, 2},
    {"runs of varied data", tdb::RUNS, 1, 0, 2},
    {"runs of one byte", tdb::RUNS, 1, 1, 6},
    {"runs of a 6-byte unit", tdb::RUNS, 3, 4, 2},
};

// Nine rows by three compressions make 27 files, each with two sectors on one track.
TEST(TelediskRead, EachEncodingEachCompression)
{
    for (const encoding_row &row : ENCODING_ROWS)
        for (int compression : {tdb::PLAIN, tdb::NEW, tdb::OLD}) {
            SCOPED_TRACE(std::string(row.name) + ", compression " + std::to_string(compression));
            tdb::sector s = tdb::make_sector(5, row.size_code, row.kind, row.encoding);
            s.run_unit = row.run_unit;
            // The second sector follows in the same encoding. If the reader ended the first data
            // block a byte early or late, this one's header would be read from the wrong place.
            tdb::sector second = tdb::make_sector(6, 2, 3, row.encoding);
            second.run_unit = row.run_unit;
            tdb::disk d = one_track({s, second});
            d.compression = compression;
            opened_td o(tdb::file(d));
            ASSERT_EQ(o.status, 0) << o.why;
            expect_tracks(o.td, d, MFM_IMD_MFM_250);
        }
}

struct flag_row {
    const char *name;
    int flags, size_code;
    // What the reader must report. Up to code 7 the size is 128 << size_code, and it stays filled
    // in for a sector without data. Above 7 there is no size to give, so size and has_data are
    // both 0.
    int has_data, deleted, data_error, size;
};

// The error flag on a sector without data gives data_error 0, since there is no data for it to
// describe.
const flag_row FLAG_ROWS[] = {
    {"none", 0, 2, 1, 0, 0, 512},
    {"met twice", tdb::TWICE, 2, 1, 0, 0, 512},
    {"data error", tdb::DATA_ERROR, 2, 1, 0, 1, 512},
    {"deleted", tdb::DELETED, 1, 1, 1, 0, 256},
    {"deleted and data error", tdb::DELETED | tdb::DATA_ERROR, 3, 1, 1, 1, 1024},
    {"skipped", tdb::SKIPPED, 2, 0, 0, 0, 512},
    {"ID without data", tdb::NO_DATA, 2, 0, 0, 0, 512},
    {"ID without data, error flag too", tdb::NO_DATA | tdb::DATA_ERROR, 2, 0, 0, 0, 512},
    {"data without ID", tdb::NO_ID, 2, 1, 0, 0, 512},
    {"size code 7", 0, 7, 1, 0, 0, 16384},
    {"size code 8, no block", 0, 8, 0, 0, 0, 0},
    {"size code FF, no block", 0, 255, 0, 0, 0, 0},
};

// Puts the sector under test between two ordinary ones, so a flag that makes the reader misjudge
// whether a data block follows also spoils the sector after it.
TEST(TelediskRead, EachFlag)
{
    for (const flag_row &row : FLAG_ROWS) {
        SCOPED_TRACE(row.name);
        // A sector without an ID gets a number outside the track's usual run, 100, and it must be
        // passed on as it stands.
        tdb::sector s = tdb::make_sector(row.flags & tdb::NO_ID ? 100 : 3, row.size_code, 0,
                                         tdb::RUNS, row.flags);
        // A copy met twice stays a record of its own, in its place.
        std::vector<tdb::sector> sectors = {tdb::make_sector(1), s, tdb::make_sector(2)};
        // The repeat goes at the end, making four records instead of three. The reader must not
        // merge it with the first copy.
        if (row.flags & tdb::TWICE)
            sectors.push_back(s);
        tdb::disk d = one_track(sectors);
        d.compression = tdb::NEW;
        opened_td o(tdb::file(d));
        ASSERT_EQ(o.status, 0) << o.why;
        ASSERT_EQ(mfm_read_track_teledisk(&o.td, 5, got.get()), 1);
        ASSERT_EQ(got->nsectors, (int)sectors.size());
        // Index 1 is the sector under test, by its place in the file. The row's numbers are
        // checked directly here, so this does not depend on to_record agreeing with the reader.
        const mfm_imd_sector_t &r = got->sector[1];
        EXPECT_EQ(r.number, s.number);
        EXPECT_EQ(r.size_code, row.size_code);
        EXPECT_EQ(r.size, row.size);
        EXPECT_EQ(r.has_data, row.has_data);
        EXPECT_EQ(r.deleted, row.deleted);
        EXPECT_EQ(r.data_error, row.data_error);
        // Counted over the whole file at open, before a track is read.
        EXPECT_EQ(o.td.large_sectors, row.size_code == 7 ? 1 : 0);
        // Also compares the ordinary sectors on either side, and the repeated copy when there is
        // one.
        expect_tracks(o.td, d, MFM_IMD_MFM_250);
    }
}

// ---- Header, comment, modes ---------------------------------------------------

TEST(TelediskRead, HeaderFieldsAndComment)
{
    for (bool comment : {false, true})
        for (int compression : {tdb::PLAIN, tdb::NEW, tdb::OLD}) {
            SCOPED_TRACE(std::string(comment ? "comment" : "no comment") + ", compression " +
                         std::to_string(compression));
            tdb::disk d = one_track({tdb::make_sector(1), tdb::make_sector(2)});
            d.compression = compression;
            // The fields get values that mostly differ from one another, so that a reader taking
            // one from its neighbour's byte is caught.
            d.volume = 0;
            d.check = 0x9A;
            d.rate = 1;
            d.drive = 2;
            d.stepping = 2;
            d.dos = 1;
            d.sides = 1;
            d.comment = comment;
            // The length is given because the text holds NULs between its lines, where a plain C
            // string would end.
            d.text = std::string("First line\0Second line\0", 24);
            opened_td o(tdb::file(d));
            ASSERT_EQ(o.status, 0) << o.why;
            EXPECT_EQ(o.td.compressed, compression != tdb::PLAIN);
            // The old compression goes with version 11 here; the plain and new files are written
            // as 21.
            EXPECT_EQ(o.td.version, compression == tdb::OLD ? 11 : 21);
            EXPECT_EQ(o.td.check_sequence, 0x9A);
            EXPECT_EQ(o.td.rate, 1);
            EXPECT_EQ(o.td.rate_kbps, 300);
            EXPECT_EQ(o.td.fm, 0);
            EXPECT_EQ(o.td.drive_type, 2);
            EXPECT_EQ(o.td.stepping, 2);
            EXPECT_EQ(o.td.dos_allocation, 1);
            EXPECT_EQ(o.td.sides, 1);
            EXPECT_EQ(o.td.has_comment, comment);
            // The date comes from the comment block, so it is checked only when there is one. The
            // block counts months from 0: a stored 5 reads back as 6.
            if (comment) {
                ASSERT_NE(o.td.comment, nullptr);
                // Built from the pointer and the length, since the comment has NULs inside and the
                // pointer alone would give just the first line.
                EXPECT_EQ(std::string(o.td.comment, (size_t)o.td.comment_length), d.text);
                EXPECT_EQ(o.td.year, 1995);
                EXPECT_EQ(o.td.month, 6);
                EXPECT_EQ(o.td.day, 17);
                EXPECT_EQ(o.td.hour, 10);
                EXPECT_EQ(o.td.minute, 11);
                EXPECT_EQ(o.td.second, 12);
            } else {
                EXPECT_EQ(o.td.comment, nullptr);
            }
            // Rate setting 1 is 300 kbit/s, so the tracks' mode is the MFM one for that rate.
            expect_tracks(o.td, d, MFM_IMD_MFM_300);
            // A track the file lacks, a negative number and a number past the table all return 0,
            // apart from the 1 for a track that was read. Callers can probe any number without
            // knowing what the file holds.
            EXPECT_EQ(mfm_read_track_teledisk(&o.td, 0, got.get()), 0);
            EXPECT_EQ(mfm_read_track_teledisk(&o.td, -1, got.get()), 0);
            EXPECT_EQ(mfm_read_track_teledisk(&o.td, MFM_TELEDISK_MAX_TRACKS, got.get()), 0);
        }
}

// One combination of the header's rate byte, whose top bit marks FM, and the extra bits put in the
// track's head byte, with the ImageDisk mode that must come out.
struct mode_row {
    int rate, head_bits, mode;
};

// From the table of modes: FM at the 500, 300, 250 settings 0, 1, 2; MFM 3,
// 4, 5. Settings 2 and 3 are both 500; FM by either mark.
const mode_row MODE_ROWS[] = {
    {0x00, 0, 5}, {0x01, 0, 4}, {0x02, 0, 3}, {0x03, 0, 3},
    {0x80, 0, 2}, {0x81, 0, 1}, {0x82, 0, 0}, {0x00, 0x80, 2},
    {0x01, 0x80, 1}, {0x02, 0x80, 0}, {0x80, 0x80, 2},
};

// Each file has two tracks: cylinder 2 (track 5) with the row's head bits and cylinder 3 (track 7)
// without them. This tells a mark for the whole disk from a mark for one track.
TEST(TelediskRead, ModeFromRateAndFmMarks)
{
    for (const mode_row &row : MODE_ROWS) {
        SCOPED_TRACE("rate " + hex((unsigned)row.rate, 2) + ", head bits " + hex((unsigned)row.head_bits, 2));
        tdb::disk d = one_track({tdb::make_sector(1)});
        d.rate = row.rate;
        d.tracks[0].head_bits = row.head_bits;
        tdb::track plain_track = d.tracks[0];
        plain_track.cyl = 3;
        plain_track.head_bits = 0;
        d.tracks.push_back(plain_track);
        opened_td o(tdb::file(d));
        ASSERT_EQ(o.status, 0) << o.why;
        ASSERT_EQ(mfm_read_track_teledisk(&o.td, 5, got.get()), 1);
        EXPECT_EQ(got->mode, row.mode);
        // The FM bit shares a byte with the head number and must be taken out of it: 0x81 is head
        // 1, not head 129.
        EXPECT_EQ(got->head, 1);
        // The other track's mode has only the header's mark.
        ASSERT_EQ(mfm_read_track_teledisk(&o.td, 7, got.get()), 1);
        // A mark in the header makes both tracks FM, so the mode is the same. A mark on track 5
        // alone leaves track 7 in MFM, three modes higher: rate 01 with head bits 80 gives mode 1
        // for track 5 and 4 for track 7.
        int header_only = (row.rate & 0x80) ? row.mode : row.head_bits ? row.mode + 3 : row.mode;
        EXPECT_EQ(got->mode, header_only);
    }
}

// ---- Compressions alike ---------------------------------------------------------

// A disk of 80 cylinders, 2 heads, 9 sectors of 512 bytes in every kind of
// data and encoding: enough symbols for many rebuilds of the code tree, and
// LZW blocks that fill their dictionaries.
tdb::disk whole_disk(int compression)
{
    // 80 x 2 x 9 sectors of 512 bytes hold 737,280 bytes of data.
    tdb::disk d;
    d.compression = compression;
    d.comment = true;
    d.text = std::string("A whole disk\0", 13);
    for (int c = 0; c < 80; c++)
        for (int h = 0; h < 2; h++) {
            tdb::track t;
            t.cyl = c;
            t.head = h;
            for (int r = 1; r <= 9; r++) {
                // Kind and encoding step at different rates, modulo 5 and modulo 3, so that the
                // two are mixed instead of one kind staying with one encoding.
                int kind = (c * 9 + r + h) % 5;
                tdb::sector s = tdb::make_sector(r, 2, kind, (c + r) % 3);
                // The seed differs for every sector: h * 10 + r is at most 19, below the step of
                // 20 between cylinders. Cylinder 1, head 1, sector 9 has 39, and the next sector
                // on the disk has 41.
                s.data = tdb::sector_data(2, kind, c * 20 + h * 10 + r);
                // Kind 4 repeats a unit of 6 bytes, that is 3 pairs, so the run unit has to match
                // it for the runs to be found.
                s.run_unit = kind == 4 ? 3 : 1;
                t.sectors.push_back(s);
            }
            d.tracks.push_back(t);
        }
    return d;
}

// The plain file is the reference. It is first checked against the writer's own stream, and then
// each compressed file is compared with it, as a whole stream and track by track.
TEST(TelediskRead, PlainNewAndOldGiveTheSameTracks)
{
    opened_td plain(tdb::file(whole_disk(tdb::PLAIN)));
    ASSERT_EQ(plain.status, 0) << plain.why;
    bytes stream = tdb::body(whole_disk(tdb::PLAIN));
    EXPECT_EQ(bytes(plain.td.body, plain.td.body + plain.td.body_size), stream);
    for (int compression : {tdb::NEW, tdb::OLD}) {
        SCOPED_TRACE("compression " + std::to_string(compression));
        bytes f = tdb::file(whole_disk(compression));
        // Guards the test itself: a packed file no smaller than the stream would mean that hardly
        // any matches or dictionary entries were exercised.
        EXPECT_LT(f.size(), stream.size());
        opened_td o(f);
        ASSERT_EQ(o.status, 0) << o.why;
        // The new stream's padding may decode to a few bytes past the end.
        ASSERT_GE(o.td.body_size, stream.size());
        EXPECT_LE(o.td.body_size, stream.size() + 8);
        EXPECT_TRUE(std::equal(stream.begin(), stream.end(), o.td.body));
        // 80 cylinders by 2 heads, numbered 0 to 159 without gaps.
        for (int t = 0; t < 160; t++) {
            SCOPED_TRACE("track " + std::to_string(t));
            ASSERT_EQ(mfm_read_track_teledisk(&plain.td, t, want.get()), 1);
            ASSERT_EQ(mfm_read_track_teledisk(&o.td, t, got.get()), 1);
            expect_same_record(*got, *want);
        }
    }
}

TEST(TelediskRead, NewCompressionEdges)
{
    // Literals only; matches reaching into the spaces the window starts
    // with, at the farthest distance; the longest matches.
    tdb::disk d = one_track({tdb::make_sector(1, 3, 1), tdb::make_sector(2, 2, 0)});
    // Exactly 1,024 bytes, because the sector was made with size code 3 and the replaced data must
    // still fill it.
    d.tracks[0].sectors[0].data.assign(1024, ' ');
    d.compression = tdb::NEW;
    tdb::lzss_options literals;
    literals.literals_only = true;
    tdb::lzss_options far;
    far.max_chain = 0;
    // The same disk is packed three ways and must expand alike, so the result cannot depend on
    // which matches the packer happened to choose.
    for (const tdb::lzss_options &opt : {literals, far, tdb::lzss_options{}}) {
        opened_td o(tdb::file(d, opt));
        ASSERT_EQ(o.status, 0) << o.why;
        expect_tracks(o.td, d, MFM_IMD_MFM_250);
    }
}

// Builds the blocks code by code, so that the expected text can be worked out on paper and does
// not rest on the test packer's choices.
TEST(TelediskRead, OldCompressionByHand)
{
    // An empty block; the stream's own bytes as codes; then "A", the entry
    // not yet made twice (256 "AA", 257 "AAA"), "B", and entry 258, made
    // from "AAA" and the first byte of "B": "AAAB".
    tdb::disk d = one_track({});
    bytes stream = tdb::body(d);  // 00 cyl head crc FF: 5 bytes
    std::vector<std::vector<int>> blocks;
    // A block that counts no codes must be passed over, not taken as the end of the stream.
    blocks.push_back({});
    std::vector<int> codes;
    for (unsigned char c : stream)
        codes.push_back(c);
    blocks.push_back(codes);
    // Codes above 255 name entries made in this block, so the dictionary must start afresh: had it
    // carried over, 256 would be the first two bytes of the stream block. The output is A, AA,
    // AAA, B, AAAB, 11 bytes in all.
    blocks.push_back({'A', 256, 257, 'B', 258});
    // The header is made as a plain one and then turned into an old compressed one by hand:
    // signature "td" and version 11. The checksum has to be computed after these changes.
    bytes f = tdb::header(d);
    f[0] = 't';
    f[1] = 'd';
    f[4] = 11;
    uint16_t sum = tdb::crc(f.data(), 10);
    f[10] = (unsigned char)sum;
    f[11] = (unsigned char)(sum >> 8);
    bytes packed = tdb::old_blocks(blocks);
    f.insert(f.end(), packed.begin(), packed.end());
    opened_td o(f);
    ASSERT_EQ(o.status, 0) << o.why;
    // The body keeps what was decoded after the end record. The track walk stops at the FF, so
    // these 11 extra bytes do no harm to the open.
    bytes expanded = stream;
    for (const char *s = "AAAAAABAAAB"; *s; s++)
        expanded.push_back((unsigned char)*s);
    EXPECT_EQ(bytes(o.td.body, o.td.body + o.td.body_size), expanded);
}

// ---- Damage ---------------------------------------------------------------------

tdb::disk small_disk(int compression)
{
    // Three cylinders on head 0 are tracks 0, 2 and 4, which is why the messages below name
    // tracks[1] as track 2. Sectors are numbered from 1, so sectors[2] is sector 3.
    tdb::disk d;
    d.compression = compression;
    for (int c = 0; c < 3; c++) {
        tdb::track t;
        t.cyl = c;
        for (int r = 1; r <= 4; r++)
            t.sectors.push_back(tdb::make_sector(r, 2, r % 4, r % 3));
        d.tracks.push_back(t);
    }
    return d;
}

// Both members are functions, so the table holds no built files: each is made when its row runs,
// and the reason can compute the checksum it quotes.
struct damage_row {
    const char *name;
    std::function<bytes()> make;
    std::function<std::string()> reason;  // the whole line
};

// Makes the sum good again after a header byte is changed, so that the change itself, not the
// checksum, is what the reader has to refuse.
bytes with_header_sum(bytes f)
{
    uint16_t sum = tdb::crc(f.data(), 10);
    f[10] = (unsigned char)sum;
    f[11] = (unsigned char)(sum >> 8);
    return f;
}

// KwKwK codes: strings of 1, 2, ... 3,841 bytes from one block, then codes
// of the full dictionary's longest entry to the block's end.
std::vector<int> longest_strings()
{
    // Code 0 gives one zero byte, and each later code names the entry being made at that moment,
    // one byte longer than the last: 256 is 2 bytes, 257 is 3, 4095 is 3,841. Together the 3,841
    // codes expand to 7,378,561 bytes.
    std::vector<int> codes = {0};
    for (int c = 256; c < 4096; c++)
        codes.push_back(c);
    return codes;
}

const damage_row DAMAGE_ROWS[] = {
    {"no signature",
     [] {
         bytes f = tdb::file(small_disk(tdb::PLAIN));
         f[0] = 'X';
         return with_header_sum(f);
     },
     [] { return std::string("no \"TD\" or \"td\" at the start"); }},
    {"header shorter than 12 bytes",
     [] {
         bytes f = tdb::file(small_disk(tdb::PLAIN));
         f.resize(11);
         return f;
     },
     [] { return std::string("11 bytes, shorter than the 12-byte header"); }},
    {"bad header checksum",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.header_crc_xor = 0x0101;
         return tdb::file(d);
     },
     [] {
         bytes h = tdb::header(small_disk(tdb::PLAIN));
         uint16_t sum = tdb::crc(h.data(), 10);
         // In these messages the first number is the one computed from the contents, and
         // "expected" is the one stored in the file. The other checksum rows follow the same
         // order.
         return "header checksum " + hex(sum, 4) + ", expected " + hex(sum ^ 0x0101u, 4);
     }},
    {"rate of 1,000 kbit/s",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.rate = 4;
         return tdb::file(d);
     },
     [] { return std::string("data rate setting 4 (1,000 kbit/s), which no ImageDisk mode holds"); }},
    {"bad track checksum",
     [] {
         tdb::disk d = small_disk(tdb::NEW);
         d.tracks[1].crc_xor = 0x40;
         return tdb::file(d);
     },
     [] {
         // The track header's checksummed bytes: 4 sectors, cylinder 1, head 0. Only the low byte
         // of the sum is stored, hence the mask.
         const unsigned char h[3] = {4, 1, 0};
         unsigned sum = tdb::crc(h, 3) & 0xFF;
         return "track 2: header checksum " + hex(sum, 2) + ", expected " + hex(sum ^ 0x40, 2);
     }},
    {"bad sector checksum",
     [] {
         tdb::disk d = small_disk(tdb::OLD);
         d.tracks[2].sectors[2].crc_xor = 0x01;
         return tdb::file(d);
     },
     [] {
         // A sector with data has its checksum over the expanded data, not over its header or the
         // encoded block.
         unsigned sum = tdb::crc(small_disk(tdb::OLD).tracks[2].sectors[2].data) & 0xFF;
         return "track 4: sector 3: data checksum " + hex(sum, 2) + ", expected " + hex(sum ^ 1, 2);
     }},
    {"bad checksum of a sector without data",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.tracks[0].sectors[1] = tdb::make_sector(2, 2, 0, tdb::RAW, tdb::NO_DATA);
         d.tracks[0].sectors[1].crc_xor = 0x80;
         return tdb::file(d);
     },
     [] {
         // Without data the checksum covers the five header bytes instead: cylinder, head, number,
         // size code and flags.
         const unsigned char h[5] = {0, 0, 2, 2, tdb::NO_DATA};
         unsigned sum = tdb::crc(h, 5) & 0xFF;
         return "track 0: sector 2: header checksum " + hex(sum, 2) + ", expected " + hex(sum ^ 0x80, 2);
     }},
    {"data block past the end of the file",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.tracks[2].sectors[3].encoding = tdb::RAW;
         // The block is 1 encoding byte and 512 of data, 513, and claims 515. It is the last
         // sector of the last track, with just the one-byte end record behind it, so a claim 2
         // bytes too long leaves the file.
         d.tracks[2].sectors[3].length_add = 2;
         return tdb::file(d);
     },
     [] { return std::string("track 4: sector 4: data block of 515 bytes runs past the end of the file"); }},
    {"data block of 0 bytes",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.tracks[0].sectors[0].encoding = tdb::RAW;
         // Takes the whole 513 away, so the length field says 0 and there is no room even for the
         // encoding byte.
         d.tracks[0].sectors[0].length_add = -513;
         return tdb::file(d);
     },
     [] { return std::string("track 0: sector 1: data block of 0 bytes, without its encoding"); }},
    {"unknown encoding",
     [] {
         tdb::disk d = small_disk(tdb::NEW);
         d.tracks[1].sectors[0].encoding_byte = 3;
         return tdb::file(d);
     },
     [] { return std::string("track 2: sector 1: data encoding 3, not 0 to 2"); }},
    {"raw data short of its size",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.tracks[0].sectors[2].encoding = tdb::RAW;
         // 512 less 12 leaves the 500 bytes the message reports.
         d.tracks[0].sectors[2].drop_bytes = 12;
         return tdb::file(d);
     },
     [] { return std::string("track 0: sector 3: data expands to 500 bytes, not 512"); }},
    {"raw data past its size",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.tracks[0].sectors[2].encoding = tdb::RAW;
         // Changed after the data was made: the block still carries 512 bytes while the header now
         // promises 256.
         d.tracks[0].sectors[2].size_code = 1;
         return tdb::file(d);
     },
     [] { return std::string("track 0: sector 3: data expands past its 256 bytes"); }},
    {"pairs short of the size",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.tracks[0].sectors[0] = tdb::make_sector(1, 2, 0, tdb::PAIRS);
         // An entry is a 2-byte count and a 2-byte pair. Dropping all 4 leaves a well-formed block
         // that is 2 bytes short, 510, unlike the next row, where a single dropped byte breaks the
         // entry itself.
         d.tracks[0].sectors[0].drop_bytes = 4;  // the last entry, one pair
         return tdb::file(d);
     },
     [] { return std::string("track 0: sector 1: data expands to 510 bytes, not 512"); }},
    {"pairs entry cut",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.tracks[0].sectors[0] = tdb::make_sector(1, 2, 0, tdb::PAIRS);
         d.tracks[0].sectors[0].drop_bytes = 1;
         return tdb::file(d);
     },
     [] { return std::string("track 0: sector 1: encoding 1: an entry cut short"); }},
    {"pairs past the size",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.tracks[0].sectors[0] = tdb::make_sector(1, 2, 1, tdb::PAIRS);
         d.tracks[0].sectors[0].size_code = 1;  // 512 bytes of pairs for 256
         return tdb::file(d);
     },
     [] { return std::string("track 0: sector 1: data expands past its 256 bytes"); }},
    {"runs entry cut",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.tracks[0].sectors[0] = tdb::make_sector(1, 2, 0, tdb::RUNS);
         d.tracks[0].sectors[0].drop_bytes = 1;
         return tdb::file(d);
     },
     [] { return std::string("track 0: sector 1: encoding 2: an entry cut short"); }},
    {"more than 64 KiB of data on a track",
     [] {
         std::vector<tdb::sector> s;
         // Nine sectors of 8,192 bytes are 73,728; eight would be exactly 65,536 and still fit.
         // One repeated byte in pairs keeps the file small.
         for (int r = 1; r <= 9; r++)
             s.push_back(tdb::make_sector(r, 6, 1, tdb::PAIRS));
         return tdb::file(one_track(s, 0, 0));
     },
     [] { return std::string("track 0: more than 65536 bytes of sector data"); }},
    {"second record of a track",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.tracks.push_back(d.tracks[1]);
         return tdb::file(d);
     },
     [] { return std::string("track 2: a second record of the track"); }},
    {"bad comment checksum",
     [] {
         tdb::disk d = small_disk(tdb::NEW);
         d.comment = true;
         d.text = std::string("x\0", 2);
         d.comment_crc_xor = 0x1000;
         return tdb::file(d);
     },
     [] {
         // The sum covers the block from its length field on: the length 2 low byte first, the six
         // date and time bytes, then the text. The stored checksum itself is left out.
         bytes block = {2, 0, 95, 5, 17, 10, 11, 12, 'x', 0};
         uint16_t sum = tdb::crc(block);
         return "comment checksum " + hex(sum, 4) + ", expected " + hex(sum ^ 0x1000u, 4);
     }},
    {"comment past the end",
     [] {
         tdb::disk d = one_track({});
         d.comment = true;
         d.end_record = false;
         d.text = "abc";
         // The text claims 103 bytes, far more than its own 3 and the 4-byte track record after
         // it, so the length cannot be met from what follows.
         d.comment_length_add = 100;
         return tdb::file(d);
     },
     [] { return std::string("the comment block runs past the end of the file"); }},
    {"no end record",
     [] {
         tdb::disk d = small_disk(tdb::PLAIN);
         d.end_record = false;
         return tdb::file(d);
     },
     [] { return std::string("the file ends before the end record (FF)"); }},
    {"file cut inside a sector header",
     [] {
         bytes f = tdb::file(small_disk(tdb::PLAIN));
         // 12 bytes of file header, 4 of track header, then 3 bytes into the first sector's
         // header.
         f.resize(12 + 4 + 3);
         return f;
     },
     [] { return std::string("track 0: sector record 1 of 4 runs past the end of the file"); }},
    {"file cut inside a track header",
     [] {
         bytes f = tdb::file(small_disk(tdb::PLAIN));
         f.resize(12 + 2);
         return f;
     },
     [] { return std::string("a track record runs past the end of the file"); }},
    {"new compressed stream cut short",
     [] {
         tdb::disk d = one_track({tdb::make_sector(1, 2, 0, tdb::RAW)}, 0, 0);
         d.compression = tdb::NEW;
         // Literals only, so that the packed size follows the data and half of it surely ends
         // inside the 513-byte block.
         bytes f = tdb::file(d, {true, 32});
         f.resize(12 + (f.size() - 12) / 2);
         return f;
     },
     [] { return std::string("track 0: sector 1: data block of 513 bytes runs past the end of the compressed stream"); }},
    {"old compressed stream cut short",
     [] {
         tdb::disk d = one_track({tdb::make_sector(1, 2, 0, tdb::RAW)}, 0, 0);
         d.compression = tdb::OLD;
         bytes f = tdb::file(d);
         f.resize(12 + (f.size() - 12) / 2);
         return f;
     },
     [] { return std::string("track 0: sector 1: data block of 513 bytes runs past the end of the compressed stream"); }},
    {"old compressed stream cut before the end record",
     [] {
         tdb::disk d = small_disk(tdb::OLD);
         bytes f = tdb::file(d);
         f.resize(f.size() - 1);  // the last code, the end record's
         return f;
     },
     [] { return std::string("the compressed stream ends before the end record (FF)"); }},
    {"new compression expands past the bound",
     [] {
         tdb::disk d;
         d.compression = tdb::NEW;
         bytes f = tdb::header(d);
         // Zeros compress very well, so a small file passes the bound by 100 bytes. The reader
         // must stop while expanding, since the size is not known beforehand.
         bytes zeros(MFM_TELEDISK_MAX_BODY + 100, 0);
         bytes packed = tdb::compress_new(zeros, {false, 1});
         f.insert(f.end(), packed.begin(), packed.end());
         return f;
     },
     [] { return "the compressed stream expands past " + std::to_string(MFM_TELEDISK_MAX_BODY) + " bytes"; }},
    {"old compression expands past the bound",
     [] {
         tdb::disk d;
         d.compression = tdb::OLD;
         bytes f = tdb::header(d);
         // One block gives 7,378,561 bytes; two give 14,757,122, which takes the output over the
         // bound.
         bytes packed = tdb::old_blocks({longest_strings(), longest_strings()});
         f.insert(f.end(), packed.begin(), packed.end());
         return f;
     },
     [] { return "the compressed stream expands past " + std::to_string(MFM_TELEDISK_MAX_BODY) + " bytes"; }},
    {"old compression: block count not of codes",
     [] {
         tdb::disk d;
         d.compression = tdb::OLD;
         bytes f = tdb::header(d);
         // A count of 5, low byte first, and 3 bytes of codes. The count is in half bytes, and a
         // 12-bit code takes 3 of them, so 5 would end inside a code.
         f.insert(f.end(), {5, 0, 1, 2, 3});
         return f;
     },
     [] { return std::string("old compression: the block at byte 12 counts 5, not a multiple of 3"); }},
    {"old compression: block starting with an entry",
     [] {
         tdb::disk d;
         d.compression = tdb::OLD;
         bytes f = tdb::header(d);
         // The first block takes 4 bytes, 2 for its count and 2 for its single 12-bit code, so the
         // second starts at 12 + 4 = 16. With an empty dictionary at its start, 256 names nothing
         // there.
         bytes packed = tdb::old_blocks({{0xFF}, {256, 1}});
         f.insert(f.end(), packed.begin(), packed.end());
         return f;
     },
     [] { return std::string("old compression: the block at byte 16 starts with code 256, not a byte"); }},
    {"old compression: code past the entries made",
     [] {
         tdb::disk d;
         d.compression = tdb::OLD;
         bytes f = tdb::header(d);
         // After 65 and 66 there are the 256 single bytes and one entry, number 256. The next code
         // could at most be 257, the entry then being made, so 258 is one too far. The message
         // gives the byte where the block starts, not that of the code.
         bytes packed = tdb::old_blocks({{65, 66, 258}});
         f.insert(f.end(), packed.begin(), packed.end());
         return f;
     },
     [] { return std::string("old compression: code 258 at byte 12, past the 257 entries made"); }},
};

TEST(TelediskDamage, RefusedWithTheReason)
{
    for (const damage_row &row : DAMAGE_ROWS) {
        SCOPED_TRACE(row.name);
        opened_td o(row.make());
        EXPECT_EQ(o.status, -1);
        // The whole line is compared, so the track, the sector and the numbers in it are part of
        // what the reader promises.
        EXPECT_EQ(std::string(o.why), row.reason());
        // A refused file must leave no body behind: the destructor does not close after a failure,
        // so nothing here would free it.
        EXPECT_EQ(o.td.body, nullptr);
    }
}

TEST(TelediskDamage, EveryCutOfAFileRefused)
{
    for (int compression : {tdb::PLAIN, tdb::NEW, tdb::OLD}) {
        SCOPED_TRACE("compression " + std::to_string(compression));
        bytes f = tdb::file(small_disk(compression));
        // The new stream's last byte may hold only padding after the end record.
        size_t sound = compression == tdb::NEW ? f.size() - 1 : f.size();
        // Starts from 0 bytes, where an empty vector's data() may be null. EXPECT is used inside,
        // so one run reports every cut that goes wrong.
        for (size_t n = 0; n < sound; n++) {
            bytes cut(f.begin(), f.begin() + (long)n);
            opened_td o(cut);
            EXPECT_EQ(o.status, -1) << "cut at " << n;
            EXPECT_NE(std::string(o.why), "") << "cut at " << n;
        }
    }
}

// The text for the caller has to fit the buffer it gave, and giving none must not change the
// result.
TEST(TelediskDamage, WhyBufferTooSmallOrAbsent)
{
    tdb::disk d = small_disk(tdb::PLAIN);
    d.end_record = false;
    bytes f = tdb::file(d);
    mfm_teledisk_t td;
    char why[8];
    EXPECT_EQ(mfm_open_teledisk(f.data(), f.size(), &td, why, sizeof why), -1);
    // Eight bytes hold 7 characters and the closing NUL, so the message "the file ends before..."
    // is cut after "the fil".
    EXPECT_EQ(std::string(why), "the fil");
    // A null buffer of size 0 is allowed for callers that want just the status.
    EXPECT_EQ(mfm_open_teledisk(f.data(), f.size(), &td, nullptr, 0), -1);
}

// ---- Tracks kept, tracks past the table ----------------------------------------

TEST(TelediskRead, CylindersPast83CheckedNotKept)
{
    tdb::disk d = small_disk(tdb::PLAIN);
    tdb::track far = d.tracks[0];
    // The first cylinder past the table; 200 below is well past it, and on the other head.
    far.cyl = 84;
    d.tracks.push_back(far);
    far.cyl = 200;
    far.head = 1;
    d.tracks.push_back(far);
    opened_td o(tdb::file(d));
    ASSERT_EQ(o.status, 0) << o.why;
    EXPECT_EQ(o.td.past_tracks, 2);
    // An offset of 0 or more marks a track that is in the file, a negative one a track that is
    // not. The two far tracks must leave no mark on the entries of the three kept ones.
    for (int t = 0; t < MFM_TELEDISK_MAX_TRACKS; t++)
        EXPECT_EQ(o.td.track_offset[t] >= 0, t == 0 || t == 2 || t == 4) << "track " << t;
    // Damages the track of cylinder 200, which is not kept. The file must still be refused, as
    // every record is checked on the way to the end.
    d.tracks.back().sectors[0].crc_xor = 1;
    opened_td bad(tdb::file(d));
    EXPECT_EQ(bad.status, -1);
}

TEST(TelediskRead, TrackWithoutSectorsAndPaddingAfterTheEnd)
{
    tdb::disk d = one_track({}, 0, 0);
    // Bytes after the end record, with another FF among them. The walk must stop at the first FF,
    // or 1, 2, 3 would be taken for the start of a track.
    d.tail = {1, 2, 3, 0xFF};
    for (int compression : {tdb::PLAIN, tdb::NEW, tdb::OLD}) {
        d.compression = compression;
        opened_td o(tdb::file(d));
        ASSERT_EQ(o.status, 0) << o.why;
        // A track recorded with no sectors is still present, so the read returns 1 with empty
        // counts, not the 0 of a track that is missing.
        ASSERT_EQ(mfm_read_track_teledisk(&o.td, 0, got.get()), 1);
        EXPECT_EQ(got->nsectors, 0);
        EXPECT_EQ(got->ndata, 0);
    }
}

// ---- Against ImageDisk ---------------------------------------------------------

TEST(TelediskRead, SameAsTheImageDiskFileOfTheSameSectors)
{
    tdb::disk d;
    d.rate = 0;
    d.compression = tdb::NEW;
    std::vector<imd::track> imd_tracks;
    for (int c = 0; c < 4; c++)
        for (int h = 0; h < 2; h++) {
            tdb::track t;
            t.cyl = c;
            t.head = h;
            // The header's rate stays MFM, so the FM mark comes from the tracks of cylinder 0
            // alone. The ImageDisk side gets the matching mode below.
            t.head_bits = c == 0 ? 0x80 : 0;  // FM track 0
            for (int r = 1; r <= 6; r++) {
                // One trait per sector number: 2 has a data error, 3 is deleted, 4 has no data, 5
                // is both deleted and in error. Sectors 1 and 6 have no flags but differ in their
                // ID and size.
                int flags = (r == 2 ? tdb::DATA_ERROR : 0) | (r == 3 ? tdb::DELETED : 0) |
                            (r == 4 ? tdb::NO_DATA : 0) | (r == 5 ? tdb::DELETED | tdb::DATA_ERROR : 0);
                tdb::sector s = tdb::make_sector(r, r == 6 ? 3 : 2, (r + c) % 5, r % 3, flags);
                // Set in the sector's ID only. Both readers must report 77 for the sector while
                // the track keeps its own cylinder.
                if (r == 1)
                    s.cyl = 77;  // an ID of another cylinder
                t.sectors.push_back(s);
            }
            d.tracks.push_back(t);
            imd_tracks.push_back(tdb::imd_track(t, c == 0 ? MFM_IMD_FM_250 : MFM_IMD_MFM_250));
        }
    opened_td o(tdb::file(d));
    ASSERT_EQ(o.status, 0) << o.why;
    cont::opened imd_file(imd::file(imd_tracks), "disk.imd");
    ASSERT_EQ(imd_file.status, 0) << imd_file.messages;
    // Both readers fill the same kind of record, so the data offsets must agree too, including
    // past sector 4, which takes no room in the data.
    for (int t = 0; t < 8; t++) {
        SCOPED_TRACE("track " + std::to_string(t));
        ASSERT_EQ(mfm_read_track_teledisk(&o.td, t, got.get()), 1);
        ASSERT_EQ(mfm_read_track_imd(&imd_file.in, t, want.get()), 1);
        expect_same_record(*got, *want);
    }
}

// ---- Threads ----------------------------------------------------------------------

TEST(TelediskRead, TracksReadByThreadsAtOnce)
{
    opened_td o(tdb::file(whole_disk(tdb::NEW)));
    ASSERT_EQ(o.status, 0) << o.why;
    const int nthreads = 4;
    // One record per thread: the shared pair used elsewhere would be written by several threads at
    // once. The opened handle is the one thing they share.
    std::vector<std::unique_ptr<mfm_imd_track_t>> records;
    // Each thread writes its own int, so no lock is needed. The checks are made after the joins,
    // from the main thread.
    std::vector<int> mismatches(nthreads);
    for (int i = 0; i < nthreads; i++)
        records.emplace_back(new mfm_imd_track_t);
    std::vector<std::thread> threads;
    // The thread number is captured by value because i changes as the loop goes on; the vectors
    // are captured by reference and outlive the threads.
    for (int i = 0; i < nthreads; i++)
        threads.emplace_back([&, i] {
            for (int t = 0; t < 160; t++) {
                // Each thread reads all 160 tracks but starts 37 further on than the one before,
                // so different tracks are read at the same time. Thread 1 starts at 37 and wraps
                // to 0 when t is 123.
                int n = (t + 37 * i) % 160;
                mfm_imd_track_t *r = records[(size_t)i].get();
                // The cylinder and head must lead back to the number asked for, which would catch
                // one thread being given another's track. 9 * 512 is the track's full 4,608 bytes.
                if (mfm_read_track_teledisk(&o.td, n, r) != 1 || r->cylinder * 2 + r->head != n ||
                    r->nsectors != 9 || r->ndata != 9 * 512)
                    mismatches[(size_t)i]++;
            }
        });
    // The joins must come before the counts are read, since they make the threads' writes visible
    // here.
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < nthreads; i++)
        EXPECT_EQ(mismatches[(size_t)i], 0) << "thread " << i;
}

}  // namespace
