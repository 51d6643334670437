// The info and extract actions on IBM PC and BK-0010 track files made by
// the test builder: the report's lines, the sector image, and the lines of
// extraction.
#include "cli.h"
#include "ibm_builder.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using ibm::bytes;
using ibm::sector;

using track_maker = std::function<ibm::track(int t)>;

// Calls make once for each track from 0 to ntracks - 1 and packs the results in that order. Track
// t is cylinder t >> 1, head t & 1, so track 3 is shown as 1/1 in the reports.
bytes disk_file(int ntracks, const track_maker &make)
{
    std::vector<ibm::track> tracks;
    for (int t = 0; t < ntracks; t++)
        tracks.push_back(make(t));
    return ibm::pack_file(tracks);
}

ibm::track standard_track(int t)
{
    return ibm::make_track(t, ibm::standard_sectors(9));
}

// The gap of 46 bytes is 368 bits, the standard gap the report gives for ten sectors. The track
// has no index mark, so the first sector gap is measured without one.
ibm::track bk_track(int t)
{
    ibm::layout l;
    l.index_mark = false;
    return ibm::make_track(t, ibm::standard_sectors(10, 46), l);
}

// Sectors numbered as given, behind the index mark, with room for ten.
ibm::track numbered_track(int t, const std::vector<int> &numbers)
{
    std::vector<sector> v;
    for (int n : numbers) {
        sector s{n};
        // In bits these are 336 before the first sector and 320 between sectors. InfoTrackShapes
        // counts on both numbers.
        s.gap = v.empty() ? 42 : 40;
        v.push_back(s);
    }
    return ibm::make_track(t, v);
}

// The image the builder's data gives: sectors 1 to nsectors of ntracks
// tracks, then zero sectors up to 160 tracks.
bytes image_of(int ntracks, int nsectors)
{
    bytes img;
    for (int t = 0; t < 160; t++)
        for (int n = 1; n <= nsectors; n++) {
            // Sector data depends on track and number alone, so the same image serves for tracks
            // laid out with other gaps or in another order.
            bytes b = t < ntracks ? ibm::sector_data(t, n) : bytes(512, 0);
            img.insert(img.end(), b.begin(), b.end());
        }
    return img;
}

// Overwrites one sector of an expected image. The slot s counts from 0, so sector 10 of track 3 at
// ten per track is slot 9, at (3 * 10 + 9) * 512 = 19968. The image must already hold that slot,
// since the copy does not grow it.
void put_slot(bytes &img, int nsectors, int t, int s, const bytes &data)
{
    std::copy(data.begin(), data.end(), img.begin() + ((long)t * nsectors + s) * 512);
}

// Formats up to three ints; arguments the format does not use are ignored. Text beyond 199
// characters would be cut off.
std::string fmt(const char *format, int a = 0, int b = 0, int c = 0)
{
    char buf[200];
    snprintf(buf, sizeof buf, format, a, b, c);
    return buf;
}

std::string repeat(const std::string &word, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += word;
    return s;
}

// Puts a space before every number, the first too, so the result follows a colon directly: {0, 9}
// gives " 0 9". An empty list gives an empty string.
std::string numbers(const std::vector<int> &v)
{
    std::string s;
    for (int n : v) {
        s += ' ';  // appended apart: g++ 12 warns falsely on " " + to_string
        s += std::to_string(n);
    }
    return s;
}

// The checksum of a data field runs over the three A1 sync bytes and the tag as well as the data,
// so a different tag changes the sum even when the data is the same.
uint16_t data_sum(int tag, const bytes &data)
{
    bytes b = {0xA1, 0xA1, 0xA1, (unsigned char)tag};
    b.insert(b.end(), data.begin(), data.end());
    return ibm::crc_bits(0xFFFF, b);
}

// The closing 2 is the size code of a 512-byte sector (128 << 2). The sum covers the sync bytes
// and the FE tag as well as the four ID bytes.
uint16_t id_sum(int c, int h, int s)
{
    return ibm::crc_bits(0xFFFF, {0xA1, 0xA1, 0xA1, 0xFE, (unsigned char)c, (unsigned char)h,
                                  (unsigned char)s, 2});
}

class CliIbmpc : public cli::scratch {
protected:
    // Runs with no action option, which gives the report. The options go ahead of the file name.
    cli::result info(const bytes &file, const std::vector<std::string> &options = {})
    {
        cli::write_file(path("in.mfm"), file);
        std::vector<std::string> args = options;
        args.push_back("in.mfm");
        return run(args);
    }
    // Every call writes the same out.img in the scratch directory, so a test with several cases
    // has to read the image before its next call.
    cli::result extract(const bytes &file)
    {
        cli::write_file(path("in.mfm"), file);
        return run({"-x", "in.mfm", "out.img"});
    }
};

// ---- Info ------------------------------------------------------------------

const std::string five_lines = "Format: IBM PC\n"
                               "Track 0/0: 9 sectors per track\n"
                               "Order of sectors: 0 1 2 3 4 5 6 7 8\n"
                               "Sector gap: 1096 640 640 640 640 640 640 640 640 bits (std 640)\n"
                               "Data gap: 176 176 176 176 176 176 176 176 176 bits (std 176)\n";

TEST_F(CliIbmpc, InfoFiveLines)
{
    // All 160 tracks hold sectors, yet the plain report describes track 0 and stops there.
    cli::result r = info(disk_file(160, standard_track));
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.out, five_lines) << r.command;
    EXPECT_EQ(r.err, "");
}

TEST_F(CliIbmpc, InfoVerbose)
{
    // The space a default track leaves behind its last sector: 6400 bytes
    // less 80 + 15 + 1 + 42 for the index mark and gap, nine sectors of
    // 15 + 7 + 22 + 15 + 515 bytes and eight sector gaps of 80: 456 bytes.
    ASSERT_EQ(51200 - standard_track(0).data_bits(), 3648);
    // With -v the gap at the index mark has its own line, so the first sector gap counts just the
    // 42 bytes behind the mark, 336 bits. The plain report gives 1096 for the same track: (80 + 15
    // + 42) * 8.
    std::string expected = "Format: IBM PC\n";
    for (int t = 0; t < 160; t++)
        expected += fmt("Track %d/%d: tag FC, gap 640 bits\n", t >> 1, t & 1) +
                    "Track final gap: 3648 bits\n" +
                    fmt("Track %d/%d: 9 sectors per track\n", t >> 1, t & 1) +
                    "Order of sectors: 0 1 2 3 4 5 6 7 8\n"
                    "Sector gap: 336 640 640 640 640 640 640 640 640 bits (std 640)\n"
                    "Data gap: 176 176 176 176 176 176 176 176 176 bits (std 176)\n";
    cli::result r = info(disk_file(160, standard_track), {"-v"});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.out, expected) << r.command;
}

TEST_F(CliIbmpc, InfoBk0010)
{
    // Without an index mark the first gap is 42 bytes, 336 bits, in the plain report too. The nine
    // others are 46 bytes, 368 bits.
    cli::result r = info(disk_file(160, bk_track));
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.out, "Format: IBM PC\n"
                     "Track 0/0: 10 sectors per track\n"
                     "Order of sectors: 0 1 2 3 4 5 6 7 8 9\n"
                     "Sector gap: 336" + repeat(" 368", 9) + " bits (std 368)\n"
                     "Data gap:" + repeat(" 176", 10) + " bits (std 176)\n")
        << r.command;
}

struct report_case {
    const char *name;
    std::vector<int> sector_numbers;  // on track 0, first gap 42, then 40
    // The highest sector number on the track, not the count: sectors 1 and 10 alone give 10, and
    // ten sectors with number 3 twice give 9.
    int nsectors_per_track;
    // The numbers less one, in the order they lie on the track, duplicates included.
    std::vector<int> order;
    // Gaps in the numbering below the highest sector, also counted from 0. A missing sector 9
    // behind sector 8 leaves no line, as nothing higher shows that it should exist.
    std::string missing;              // the "No sector" lines
};

TEST_F(CliIbmpc, InfoTrackShapes)
{
    const report_case cases[] = {
        {"highest sector missing", {1, 2, 3, 4, 5, 6, 7, 8}, 8, {0, 1, 2, 3, 4, 5, 6, 7}, ""},
        {"sector 5 missing", {1, 2, 3, 4, 6, 7, 8, 9}, 9, {0, 1, 2, 3, 5, 6, 7, 8},
         "No sector 4\n"},
        {"sector 3 twice", {1, 2, 3, 4, 5, 6, 7, 8, 9, 3}, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8, 2}, ""},
        {"sector 10 makes the std 368", {1, 10}, 10, {0, 9},
         "No sector 1\nNo sector 2\nNo sector 3\nNo sector 4\nNo sector 5\nNo sector 6\n"
         "No sector 7\nNo sector 8\n"},
        {"sector 11 is accepted", {11, 1}, 11, {10, 0},
         "No sector 1\nNo sector 2\nNo sector 3\nNo sector 4\nNo sector 5\nNo sector 6\n"
         "No sector 7\nNo sector 8\nNo sector 9\n"},
    };
    for (const report_case &c : cases) {
        cli::result r = info(disk_file(2, [&](int t) {
            return t == 0 ? numbered_track(0, c.sector_numbers) : standard_track(t);
        }));
        // Counts the sectors lying on the track, so a duplicate has its own gap entries: "sector 3
        // twice" has ten gaps under a heading of 9 sectors.
        int n = (int)c.order.size();
        // The standard gap is 368 for exactly ten sectors per track. Eleven goes back to 640, as
        // for nine.
        std::string expected =
            "Format: IBM PC\n" +
            fmt("Track 0/0: %d sectors per track\n", c.nsectors_per_track) +
            "Order of sectors:" + numbers(c.order) + "\n" +
            "Sector gap: 1096" + repeat(" 320", n - 1) +  // 80 + 15 + 42 bytes, then 40
            fmt(" bits (std %d)\n", c.nsectors_per_track == 10 ? 368 : 640) +
            "Data gap:" + repeat(" 176", n) + " bits (std 176)\n" + c.missing;
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, expected) << c.name << "\n" << r.command;
    }
}

TEST_F(CliIbmpc, InfoSector12Aborts)
{
    // The bad track stands between two good ones: the output must hold the full report of track 0,
    // then stop within track 1 with nothing about track 2. Sector 12 is the first number refused;
    // InfoTrackShapes shows 11 accepted.
    cli::result r = info(disk_file(3, [](int t) {
        return t == 1 ? numbered_track(1, {1, 12, 2}) : standard_track(t);
    }), {"-v"});
    EXPECT_EQ(r.status, 255) << r.command;
    const std::string track0 = "Track 0/0: tag FC, gap 640 bits\n"
                               "Track final gap: 3648 bits\n"
                               "Track 0/0: 9 sectors per track\n"
                               "Order of sectors: 0 1 2 3 4 5 6 7 8\n"
                               "Sector gap: 336 640 640 640 640 640 640 640 640 bits (std 640)\n"
                               "Data gap: 176 176 176 176 176 176 176 176 176 bits (std 176)\n";
    EXPECT_EQ(r.out, "Format: IBM PC\n" + track0 + "Track 0/1: tag FC, gap 640 bits\n"
                     "Too many sectors per track = 12, aborted.\n")
        << r.command;
}

TEST_F(CliIbmpc, InfoLeadingTracksWithoutSectors)
{
    // Even without -v the report goes on past tracks with no sectors, one line each, until it has
    // described the first track that has some, here track 3 (1/1).
    cli::result r = info(disk_file(160, [](int t) {
        return t < 3 ? ibm::make_track(t, {}) : standard_track(t);
    }));
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.out, "Format: IBM PC\n"
                     "Track 0/0: 0 sectors per track\n"
                     "Track 0/1: 0 sectors per track\n"
                     "Track 1/0: 0 sectors per track\n"
                     "Track 1/1: 9 sectors per track\n"
                     "Order of sectors: 0 1 2 3 4 5 6 7 8\n"
                     "Sector gap: 1096 640 640 640 640 640 640 640 640 bits (std 640)\n"
                     "Data gap: 176 176 176 176 176 176 176 176 176 bits (std 176)\n")
        << r.command;
}

TEST_F(CliIbmpc, InfoNoSectorAnywhere)
{
    // Index marks only, so the file is taken for IBM PC.
    bytes file = disk_file(160, [](int t) { return ibm::make_track(t, {}); });
    // The index mark's 96 bytes are 768 bits, which leaves 50432 of the track's 51200.
    const int final_gap = 51200 - (80 + 15 + 1) * 8;
    for (int verbose : {0, 1}) {
        std::string expected = "Format: IBM PC\n";
        // No track has sectors to end the plain report, so all 160 are listed with and without -v.
        for (int t = 0; t < 160; t++) {
            if (verbose)
                expected += fmt("Track %d/%d: tag FC, gap 640 bits\n", t >> 1, t & 1) +
                            fmt("Track final gap: %d bits\n", final_gap);
            expected += fmt("Track %d/%d: 0 sectors per track\n", t >> 1, t & 1);
        }
        cli::result r = info(file, verbose ? std::vector<std::string>{"-v"}
                                           : std::vector<std::string>{});
        EXPECT_EQ(r.status, 0) << r.command;
        EXPECT_EQ(r.out, expected) << "-v " << verbose;
    }
}

// ---- Extract ---------------------------------------------------------------

TEST_F(CliIbmpc, ExtractNineOrTen)
{
    struct row {
        const char *name;
        track_maker make;
        int nsectors;
    };
    const row rows[] = {
        {"IBM PC, 9 sectors", standard_track, 9},
        {"BK-0010, 10 sectors", bk_track, 10},
    };
    for (const row &c : rows) {
        cli::result r = extract(disk_file(160, c.make));
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        bytes img = cli::read_file(path("out.img"));
        // 737280 bytes for nine sectors and 819200 for ten. As the sizes differ, an image left
        // from the first row could not pass for the second.
        EXPECT_EQ(img.size(), 160u * c.nsectors * 512) << c.name;
        EXPECT_TRUE(img == image_of(160, c.nsectors)) << c.name << "\n" << r.command;
    }
}

TEST_F(CliIbmpc, ExtractTrackZeroWithoutSector10)
{
    cli::result r = extract(disk_file(160, [](int t) {
        return t == 0 ? numbered_track(0, {1, 2, 3, 4, 5, 6, 7, 8, 9}) : bk_track(t);
    }));
    // Track 0 has nine sectors, which fixes the disk at nine. Sector 10 of the 159 later tracks
    // then has no slot: it is reported as 9, counted from 0, and its data is left out.
    std::string expected;
    for (int t = 1; t < 160; t++)
        expected += fmt("Track %d/%d: too large sector number 9\n", t >> 1, t & 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected) << r.command;
    EXPECT_TRUE(cli::read_file(path("out.img")) == image_of(160, 9));
}

TEST_F(CliIbmpc, ExtractOnlyTrackZeroDecides)
{
    // A later track without sector 10 leaves the disk at 10 sectors per track.
    cli::result r = extract(disk_file(160, [](int t) {
        if (t == 3) {
            // The same layout as bk_track, so the missing sector 10 is the one difference.
            ibm::layout l;
            l.index_mark = false;
            return ibm::make_track(3, ibm::standard_sectors(9, 46), l);
        }
        return bk_track(t);
    }));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Track 1/1: no sector 9\n") << r.command;
    bytes expected = image_of(160, 10);
    put_slot(expected, 10, 3, 9, bytes(512, 0));
    EXPECT_TRUE(cli::read_file(path("out.img")) == expected);
}

TEST_F(CliIbmpc, ExtractTooLargeAndMissing)
{
    // Track 4 (2/0) carries a sector 11; track 3 (1/1) lacks sectors 3 and 5.
    cli::result r = extract(disk_file(160, [](int t) {
        // These messages count from 0: sector 11 is reported as 10, and the missing sectors 3 and
        // 5 as 2 and 4.
        if (t == 4)
            return numbered_track(4, {1, 2, 3, 11, 4, 5, 6, 7, 8, 9});
        if (t == 3)
            return numbered_track(3, {1, 2, 4, 6, 7, 8, 9});
        return standard_track(t);
    }));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Track 1/1: no sector 2 4\n"
                     "Track 2/0: too large sector number 10\n")
        << r.command;
    // Track 4 needs no change here, since its sectors 1 to 9 are all present around the stray one.
    // Track 3 gets zeros in its two empty slots.
    bytes expected = image_of(160, 9);
    put_slot(expected, 9, 3, 2, bytes(512, 0));
    put_slot(expected, 9, 3, 4, bytes(512, 0));
    EXPECT_TRUE(cli::read_file(path("out.img")) == expected);
}

TEST_F(CliIbmpc, ExtractShortFile)
{
    // A file of two tracks still gives an image of 160. Each of the 158 absent tracks has a line
    // naming all nine sectors, and the exit status stays 0.
    cli::result r = extract(disk_file(2, standard_track));
    std::string expected;
    for (int t = 2; t < 160; t++)
        expected += fmt("Track %d/%d: no sector 0 1 2 3 4 5 6 7 8\n", t >> 1, t & 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected) << r.command;
    EXPECT_TRUE(cli::read_file(path("out.img")) == image_of(2, 9));
}

TEST_F(CliIbmpc, ExtractSectorZeroThenReadableSectors)
{
    // The bad number comes second on the track, so the test fails if reading stops there: sectors
    // 2 to 9 lie behind it.
    cli::result r = extract(disk_file(160, [](int t) {
        return t == 0 ? numbered_track(0, {1, 0, 2, 3, 4, 5, 6, 7, 8, 9}) : standard_track(t);
    }));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Track 0/0 sector 0: invalid sector number\n") << r.command;
    EXPECT_TRUE(cli::read_file(path("out.img")) == image_of(160, 9));
}

struct duplicate_case {
    const char *name;
    sector first;    // sector 4 in its place
    sector repeat;   // sector 4 again behind sector 9, with other data
    // The seed of the copy whose data must end up in the image. The two copies have seeds 0 and 1,
    // which tells them apart.
    int winner_seed;
    std::string lines;
};

TEST_F(CliIbmpc, ExtractDuplicates)
{
    const int t = 2;  // 1/0
    auto copy = [](int seed, bool bad_data, bool bad_header = false, int tag = 0xFB) {
        sector s{4};
        s.gap = 40;
        s.seed = seed;
        s.bad_data_sum = bad_data;
        s.bad_header_sum = bad_header;
        s.data_tag = tag;
        return s;
    };
    // The sum computed from the data is printed first, then that sum with the bits of 0x8001
    // flipped. The message gives the sector number as recorded, 4, not counted from 0.
    auto sum_line = [&](int seed) {
        uint16_t sum = data_sum(0xFB, ibm::sector_data(t, 4, seed));
        return "Track 1/0 sector 4: data sum " + fmt("%04x, expected %04x\n", sum, sum ^ 0x8001);
    };
    // Track 2 is cylinder 1, head 0. A damaged header leaves its sector number in doubt, and the
    // line expected for it names the track alone.
    uint16_t id = id_sum(1, 0, 4);
    const std::string header_line = fmt("Track 1/0: header sum %04x, expected %04x\n", id, id ^ 0x0101);
    // The rule these cases pin down: the last sound copy wins, wherever the damaged one lies, and
    // if no copy is sound the last damaged one is kept. An odd data tag is reported but still
    // counts as sound.
    const duplicate_case cases[] = {
        {"sound copies: the last wins", copy(0, false), copy(1, false), 1, ""},
        {"damaged data in the last copy", copy(0, false), copy(1, true), 0, sum_line(1)},
        {"damaged header in the last copy", copy(0, false), copy(1, false, true), 0, header_line},
        {"damaged copies only: the last wins", copy(0, true), copy(1, true), 1,
         sum_line(0) + sum_line(1)},
        {"a sound copy replaces a damaged one", copy(0, true), copy(1, false), 1, sum_line(0)},
        {"a data tag F8 is no damage", copy(0, false), copy(1, false, false, 0xF8), 1,
         "Track 1/0 sector 4: invalid tag F8\n"},
    };
    for (const duplicate_case &c : cases) {
        cli::result r = extract(disk_file(160, [&](int tt) {
            if (tt != t)
                return standard_track(tt);
            std::vector<sector> v = ibm::standard_sectors(9, 40);
            // Index 3 is sector 4 in its usual place. The repeat goes behind sector 9, making ten
            // sectors, with the gaps of 40 bytes that numbered_track uses to fit ten.
            v[3] = c.first;
            v.push_back(c.repeat);
            return ibm::make_track(tt, v);
        }));
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.lines) << c.name;
        bytes expected = image_of(160, 9);
        put_slot(expected, 9, t, 3, ibm::sector_data(t, 4, c.winner_seed));
        EXPECT_TRUE(cli::read_file(path("out.img")) == expected) << c.name << "\n" << r.command;
    }
}

}  // namespace
