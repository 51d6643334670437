// Disks of every density through the command line: the high-density
// formats of the table created to HFE at their rate and extracted back by
// name, to ImageDisk at mode 3 and from it again; the refusal of a track
// file for them; FM and mixed FM/MFM formats the same way, and to a track
// file where their tracks fit.
#include <gtest/gtest.h>

#include "cli.h"
#include "container_builder.h"
#include "dmk_builder.h"
#include "fm_builder.h"
#include "ibm_builder.h"
#include "imd_builder.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

struct density_row {
    const char *name;
    long image;           // the sector image, as the format table gives it
    int hfe_rate, rpm;    // the HFE header's, as written
    int nfm;              // its first records are FM (ImageDisk, in track order)
    int fm_mode, mode;    // ImageDisk: the mode of those, and of the others
    bool track_file;      // its tracks fit a native track file
    int encoding, interface_mode;  // HFE: ISO/IBM MFM 0 or FM 2; IBM PC DD 0 or HD 1
    int fm_sides;         // HFE: the sides of track 0 named FM beside MFM (bit 0, bit 1)
};

// Rates: HD MFM 500. HFE's rate field is the cells' rate / 2,000: a track
// longer than its revolution is written with shorter cells, at a higher
// rate; its length is counted with gap4a before the rule shortened it, and
// the allowance in front of the index. ibm.1680: gap4a 80, the index mark
// and gap1 66, 21 x (22 + 22 + 530 + 12) = 12,452 bytes, 199,232 cells,
// and 2,000 - 16 x 12 = 1,808: 201,040 against 200,000, 503.
// mm1.os9.80dshd_37: 32 + 37 x (22 + 22 + 274 + 24) = 12,686 bytes,
// 202,976 cells, and 2,000 - 16 x 24: 204,592, 511 (2.3 % long).
const density_row HD_ROWS[] = {
    {"ibm.1200", 1228800, 500, 360, 0, 0, 3, false, 0, 1, 0},
    {"ibm.1440", 1474560, 500, 300, 0, 0, 3, false, 0, 1, 0},
    {"ibm.1680", 1720320, 503, 300, 0, 0, 3, false, 0, 1, 0},
    {"ibm.dmf", 1720320, 503, 300, 0, 0, 3, false, 0, 1, 0},
    {"acorn.adfs.1600", 1638400, 500, 300, 0, 0, 3, false, 0, 1, 0},
    {"akai.1600", 1638400, 500, 300, 0, 0, 3, false, 0, 1, 0},
    {"gem.1600", 1638400, 500, 300, 0, 0, 3, false, 0, 1, 0},
    {"ensoniq.1600", 1638400, 500, 300, 0, 0, 3, false, 0, 1, 0},
    {"mm1.os9.80dshd_32", 1310720, 500, 300, 0, 0, 3, false, 0, 1, 0},
    {"mm1.os9.80dshd_37", 1515520, 511, 300, 0, 0, 3, false, 0, 1, 0},
    {"pc98.2hd", 1261568, 500, 360, 0, 0, 3, false, 0, 1, 0},
    // 81 cylinders, tracks 0 to 161: no track file holds them.
    {"pc98.2hs", 1492992, 500, 300, 0, 0, 3, false, 0, 1, 0},
    {"commodore.cmd.fd2000.hd", 1658880, 500, 300, 0, 0, 3, false, 0, 1, 0},
    {"commodore.cmd.fd2000.dd", 829440, 250, 300, 0, 0, 5, false, 0, 0, 0},
};

// FM is kept in HFE at twice its rate, each FM cell as two cells; a mixed
// disk's HFE takes the rate of its first track (FM 125 beside DD: 250).
// acorn.dfs.ss: 40 + 10 x (13 + 11 + 265 + 21) = 3,140 bytes, 50,240 FM
// cells, and 500 - 16 x 21 = 164: 50,400 (whole bytes), 252. atari.90 at
// 130: 40 + 13 + 18 x (13 + 11 + 137 + 17) = 3,257 bytes, 52,112 cells and
// 520 - 16 x 17 = 248: 52,352, 262; doubled 104,704, past a track file.
// occ1.sd: gap3 16 by the rule: 40 + 33 + 10 x 305 = 3,123 bytes, 49,968
// cells and 244: 50,208, 251. dec.rx01, thomson.*, pc98.n88basic.hd: FM
// at 250, doubled 500, a revolution of 166,666 or 200,000 cells.
const density_row FM_ROWS[] = {
    {"acorn.dfs.ss", 102400, 252, 300, 80, 2, 2, true, 2, 0, 0},
    {"acorn.dfs.ds80", 409600, 252, 300, 160, 2, 2, true, 2, 0, 0},
    {"atari.90", 92160, 262, 300, 80, 2, 2, false, 2, 0, 0},
    {"occ1.sd", 102400, 251, 300, 80, 2, 2, true, 2, 0, 0},
    {"dec.rx01", 256256, 500, 360, 154, 0, 0, false, 2, 0, 0},
    {"thomson.1s80", 81920, 500, 300, 80, 0, 0, false, 2, 0, 0},
    {"thomson.2s160", 327680, 500, 300, 80, 0, 0, false, 2, 0, 0},
    {"olivetti.m20", 286720, 250, 300, 1, 2, 5, true, 0, 0, 1},
    {"pc98.n88basic.hd", 1021696, 500, 360, 1, 0, 3, false, 0, 1, 1},
    {"tsc.flex.ssdd", 366592, 250, 300, 1, 2, 5, true, 0, 0, 1},
    {"tsc.flex.dsdd", 733184, 250, 300, 2, 2, 5, true, 0, 0, 3},
};

class Density : public cli::scratch, public ::testing::WithParamInterface<density_row> {};

// Random image, create HFE, extract by name: the image; extract to
// ImageDisk: every record at its mode, every sector sound; and from that
// ImageDisk the image again.
TEST_P(Density, RoundTripsThroughHfeAndImageDisk)
{
    const density_row &c = GetParam();
    bytes image = cli::random_bytes((size_t)c.image, 31);
    // olivetti.m20's FM track keeps 128-byte sectors in 256-byte slots:
    // the rest of a slot is not on the disk, and comes back as zeros.
    if (std::string(c.name) == "olivetti.m20")
        for (int k = 0; k < 16; k++)
            std::fill(image.begin() + 256 * k + 128, image.begin() + 256 * k + 256, 0);
    cli::write_file(path("disk.img"), image);
    cli::result r = run({"-c", "-f", c.name, "disk.hfe", "disk.img"});
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    bytes hfe = cli::read_file(path("disk.hfe"));
    ASSERT_GT(hfe.size(), 512u);
    EXPECT_EQ(hfe[12] | hfe[13] << 8, c.hfe_rate) << "the header's bit rate";
    EXPECT_EQ(hfe[14] | hfe[15] << 8, c.rpm) << "the header's rotation";
    EXPECT_EQ(hfe[11], c.encoding) << "the header's encoding";
    EXPECT_EQ(hfe[16], c.interface_mode) << "the header's interface";
    for (int side = 0; side < 2; side++) {
        bool fm = c.fm_sides >> side & 1;
        EXPECT_EQ(hfe[22 + 2 * side], fm ? 0x00 : 0xFF) << "track 0 side " << side;
        EXPECT_EQ(hfe[23 + 2 * side], fm ? 0x02 : 0xFF) << "track 0 side " << side;
    }

    r = run({"-x", "-f", c.name, "disk.hfe", "back.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.out, "") << r.command;
    EXPECT_TRUE(cli::read_file(path("back.img")) == image) << r.command;

    r = run({"-x", "-f", c.name, "disk.hfe", "disk.imd"});
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    imd::parsed_file f = imd::parse(cli::read_file(path("disk.imd")));
    ASSERT_TRUE(f.sound);
    ASSERT_FALSE(f.tracks.empty());
    EXPECT_EQ(f.tracks.back().cyl, hfe[9] - 1) << "a record of the last cylinder";
    for (size_t t = 0; t < f.tracks.size(); t++) {
        EXPECT_EQ(f.tracks[t].mode, (int)t < c.nfm ? c.fm_mode : c.mode) << "record " << t;
        for (const imd::parsed_sector &s : f.tracks[t].sectors)
            EXPECT_TRUE(s.type == 1 || s.type == 2) << "record " << t << " sector " << s.number;
    }
    r = run({"-x", "-f", c.name, "disk.imd", "again.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_TRUE(cli::read_file(path("again.img")) == image) << r.command;
}

// Where the tracks do not fit a track file, create says so and names the
// way out; nothing is written.
TEST_P(Density, ATrackFileOnlyWhereTheTracksFit)
{
    const density_row &c = GetParam();
    cli::write_file(path("disk.img"), cli::random_bytes((size_t)c.image, 32));
    cli::result r = run({"-c", "-f", c.name, "disk.mfm", "disk.img"});
    if (c.track_file) {
        EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
        return;
    }
    EXPECT_EQ(r.status, 255) << r.command;
    // A double-density disk of 81 cylinders: one more than a track file.
    if (std::string(c.name) == "commodore.cmd.fd2000.dd") {
        EXPECT_EQ(r.err, "kadrix: disk.mfm: commodore.cmd.fd2000.dd has 81 cylinders, a track "
                         "file 80: write HFE (.hfe)\n");
        return;
    }
    EXPECT_NE(r.err.find(std::string("kadrix: disk.mfm: ") + c.name + " tracks ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" cells) do not fit a track file of 102,400 cells: write HFE (.hfe) "
                         "or ImageDisk (.imd)\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(cli::exists(path("disk.mfm")));
}

INSTANTIATE_TEST_SUITE_P(HighDensity, Density, ::testing::ValuesIn(HD_ROWS),
                         [](const ::testing::TestParamInfo<density_row> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (ch == '.')
                                     ch = '_';
                             return n;
                         });

INSTANTIATE_TEST_SUITE_P(SingleDensity, Density, ::testing::ValuesIn(FM_ROWS),
                         [](const ::testing::TestParamInfo<density_row> &i) {
                             std::string n = i.param.name;
                             for (char &ch : n)
                                 if (ch == '.')
                                     ch = '_';
                             return n;
                         });

class DensityRefusal : public cli::scratch {};

class MixedDisk : public cli::scratch {
protected:
    // mixed.defs: format mixed, 2 cylinders of one side, track 0 of five FM
    // sectors of 256 bytes, the other of nine MFM sectors of 512.
    void write_defs()
    {
        std::string defs = "disk mixed\n cyls = 2\n heads = 1\n tracks 0.0 ibm.fm\n  secs = 5\n"
                           "  bps = 256\n end\n tracks * ibm.mfm\n  secs = 9\n  bps = 512\n end\n"
                           "end\n";
        cli::write_file(path("mixed.defs"), bytes(defs.begin(), defs.end()));
    }
};

// A disk of an FM track 0 and an MFM track after it, made by the tests' own
// builders (FM kept at twice its rate in HFE, each FM cell as 0 then the
// cell), read by a definition of blocks of both: every sector, each track
// by its own decoder; its ImageDisk records at modes 2 and 5.
TEST_F(MixedDisk, FmTrackZeroAndMfmAfterIt)
{
    std::vector<fm::sector> fm_sectors;
    bytes image;
    for (int r = 1; r <= 5; r++) {
        fm::sector sec;
        sec.r = r;
        sec.n = 1;
        fm_sectors.push_back(sec);
        bytes d = fm::data_of(sec);
        image.insert(image.end(), d.begin(), d.end());
    }
    cont::cells_t fm_cells;
    for (unsigned char cell : fm::cells_of(fm::make_track(fm::layout{}, fm_sectors))) {
        fm_cells.push_back(0);
        fm_cells.push_back(cell);
    }
    while (fm_cells.size() < 100000)
        fm_cells.push_back(fm_cells.size() % 2);  // FF as FM: every cell 1
    ibm::track mfm = ibm::make_track(2, ibm::standard_sectors(9));
    while (mfm.cells.size() < 100000)
        mfm.byte(0x4E);
    for (int n = 1; n <= 9; n++) {
        bytes d = ibm::sector_data(2, n);
        image.insert(image.end(), d.begin(), d.end());
    }
    cont::hfe_file h;
    h.sides = 1;
    h.side_bytes = {{cont::hfe_pack(fm_cells)}, {cont::hfe_pack(mfm.cells)}};
    cli::write_file(path("mixed.hfe"), h.build());
    write_defs();

    cli::result r = run({"--diskdefs", "mixed.defs", "-x", "-f", "mixed", "mixed.hfe", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.out, "") << r.command;
    EXPECT_TRUE(cli::read_file(path("out.img")) == image) << r.command;

    r = run({"--diskdefs", "mixed.defs", "-x", "-f", "mixed", "mixed.hfe", "out.imd"});
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    imd::parsed_file f = imd::parse(cli::read_file(path("out.imd")));
    ASSERT_TRUE(f.sound);
    ASSERT_EQ(f.tracks.size(), 2u);
    EXPECT_EQ(f.tracks[0].mode, 2);
    EXPECT_EQ(f.tracks[0].sectors.size(), 5u);
    EXPECT_EQ(f.tracks[1].mode, 5);
    EXPECT_EQ(f.tracks[1].sectors.size(), 9u);

    // From the ImageDisk file, laid out again in each record's recording.
    r = run({"--diskdefs", "mixed.defs", "-x", "-f", "mixed", "out.imd", "again.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_TRUE(cli::read_file(path("again.img")) == image) << r.command;

    // The JSON names the density of the FM track alone, and the summary
    // the rate of the first.
    r = run({"--diskdefs", "mixed.defs", "--json", "-x", "-f", "mixed", "mixed.hfe", "j.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    size_t second = r.out.find('\n') + 1;
    EXPECT_NE(r.out.substr(0, second).find("\"cells\":50000,\"density\":\"fm\","),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.substr(second, r.out.find('\n', second) - second).find("density"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"rate\":125,"), std::string::npos) << r.out;

    // info names the sectors of both tracks.
    r = run({"--diskdefs", "mixed.defs", "-v", "-f", "mixed", "mixed.hfe"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_NE(r.out.find("Track 0/0: 5 sectors per track\n"), std::string::npos) << r.out;
    // The FM track's gaps as built: 40 + 7 + 26 bytes to the first ID's
    // sync, gap3 27 and gap2 11; against the definition's (gap3 42 by the
    // rule, gap2 11).
    EXPECT_NE(r.out.find("Sector gap: 584 216 216 216 216 bits (std 336)\n"
                         "Data gap: 88 88 88 88 88 bits (std 88)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Track 1/0: 9 sectors per track\n"), std::string::npos) << r.out;
}

// Every track of a high-density disk is named so, and the summary gives
// the rate; a double-density disk's report has neither.
TEST_F(DensityRefusal, JsonNamesTheDensityBesideDoubleDensity)
{
    cli::write_file(path("hd.img"), cli::random_bytes(1474560, 34));
    cli::result r = run({"-c", "-f", "ibm.1440", "hd.hfe", "hd.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"--json", "-x", "-f", "ibm.1440", "hd.hfe", "back.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    size_t lines = 0, hd = 0;
    for (size_t at = 0; (at = r.out.find('\n', at)) != std::string::npos; at++)
        lines++;
    for (size_t at = 0; (at = r.out.find("\"density\":\"hd\"", at)) != std::string::npos; at++)
        hd++;
    EXPECT_EQ(lines, 161u);
    EXPECT_EQ(hd, 160u);
    EXPECT_NE(r.out.find("\"rate\":500,"), std::string::npos);

    cli::write_file(path("dd.img"), cli::random_bytes(737280, 35));
    r = run({"-c", "-f", "ibm.720", "dd.hfe", "dd.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"--json", "-x", "-f", "ibm.720", "dd.hfe", "back.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.out.find("density"), std::string::npos);
    EXPECT_EQ(r.out.find("\"rate\""), std::string::npos);
}

// Convert has no format to refuse by: a high-density track cut to a track
// file's 102,400 cells is said, track by track.
TEST_F(DensityRefusal, ConvertToATrackFileSaysWhatItCuts)
{
    cli::write_file(path("hd.img"), cli::random_bytes(1474560, 36));
    cli::result r = run({"-c", "-f", "ibm.1440", "hd.hfe", "hd.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"-t", "hd.hfe", "hd.mfm"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_NE(r.err.find("kadrix: hd.hfe: track 0: cut at 102400 cells\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kadrix: hd.hfe: track 159: cut at 102400 cells\n"), std::string::npos)
        << r.err;
}

// The figure of the message itself: 500 x 400 x 300 / 300.
TEST_F(DensityRefusal, Ibm1440ToATrackFile)
{
    cli::write_file(path("disk.img"), cli::random_bytes(1474560, 33));
    cli::result r = run({"-c", "-f", "ibm.1440", "disk.mfm", "disk.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kadrix: disk.mfm: ibm.1440 tracks (200,000 cells) do not fit a track "
                     "file of 102,400 cells: write HFE (.hfe) or ImageDisk (.imd)\n");
    EXPECT_FALSE(cli::exists(path("disk.mfm")));
}

// A DMK file of an FM track 0 and MFM after it, by the tests' own DMK
// writer: without a format its FM track reads as unformatted; a definition
// that names it FM reads its sectors.
TEST_F(MixedDisk, DmkFmTrackReadByAFormat)
{
    dmk::disk dd;
    dd.cylinders = 2;
    dd.sides = 1;
    bytes want;
    for (int k = 0; k < 2; k++) {
        dmk::track t;
        t.fm = k == 0;
        for (int r = 1; r <= (t.fm ? 5 : 9); r++) {
            dmk::sector sec;
            sec.cyl = k;
            sec.number = r;
            sec.size_code = t.fm ? 1 : 2;
            t.sectors.push_back(sec);
            bytes data = dmk::sector_data(sec);
            want.insert(want.end(), data.begin(), data.end());
        }
        dd.tracks.push_back(t);
    }
    cli::write_file(path("mixed.dmk"), dmk::file(dd));
    write_defs();
    cli::result r = run({"--diskdefs", "mixed.defs", "-x", "-f", "mixed", "mixed.dmk", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.out, "") << r.command;
    EXPECT_TRUE(cli::read_file(path("out.img")) == want) << r.command;
}

// ImageDisk both ways at every mode: a record of each mode 0 to 5 (FM at
// 500, 300 and 250 kbit/s controller rates, MFM the same), read by a
// definition whose first three tracks are FM, extracted to ImageDisk again:
// each record at the mode it came with, every sector sound, the image whole.
TEST_F(MixedDisk, ImageDiskKeepsEveryMode)
{
    std::vector<imd::track> records;
    bytes image;
    for (int mode = 0; mode <= 5; mode++) {
        imd::track t = imd::at(mode, 0, mode);
        for (int n = 1; n <= 2; n++) {
            t.sectors.push_back(imd::make_sector(n, imd::NORMAL));
            bytes d = imd::expanded(t.sectors.back());
            image.insert(image.end(), d.begin(), d.end());
        }
        records.push_back(t);
    }
    cli::write_file(path("modes.imd"), imd::file(records));
    std::string defs = "disk modes\n cyls = 6\n heads = 1\n tracks 0-2 ibm.fm\n  secs = 2\n"
                       "  bps = 512\n end\n tracks 3-5 ibm.mfm\n  secs = 2\n  bps = 512\n end\n"
                       "end\n";
    cli::write_file(path("modes.defs"), bytes(defs.begin(), defs.end()));
    cli::result r = run({"--diskdefs", "modes.defs", "-x", "-f", "modes", "modes.imd", "out.imd"});
    ASSERT_EQ(r.status, 0) << r.command << "\n" << r.err;
    imd::parsed_file f = imd::parse(cli::read_file(path("out.imd")));
    ASSERT_TRUE(f.sound);
    ASSERT_EQ(f.tracks.size(), 6u);
    for (int mode = 0; mode <= 5; mode++) {
        EXPECT_EQ(f.tracks[(size_t)mode].mode, mode);
        ASSERT_EQ(f.tracks[(size_t)mode].sectors.size(), 2u) << "mode " << mode;
        for (const imd::parsed_sector &sec : f.tracks[(size_t)mode].sectors)
            EXPECT_TRUE(sec.type == 1 || sec.type == 2) << "mode " << mode;
    }
    r = run({"--diskdefs", "modes.defs", "-x", "-f", "modes", "out.imd", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_TRUE(cli::read_file(path("out.img")) == image) << r.command;
}

// Extra density lives in flux captures: tracks of 36 sectors of the tests'
// own builder at 1,000 kbit/s (400,000 cells of 0.5 us, 20 ticks of 25 ns),
// captured twice over with every interval jittered by up to 5 %, extracted
// by a definition of ibm.2880's tracks; the JSON names them "ed".
TEST_F(MixedDisk, ExtraDensityFromAFluxCapture)
{
    cont::scp_file capture;
    bytes image;
    for (int t = 0; t < 4; t++) {
        ibm::track tr = ibm::make_track(t, ibm::standard_sectors(36, 84, 50));
        while (tr.cells.size() < 400000)
            tr.byte(0x4E);
        cont::cells_t rev(tr.cells.begin(), tr.cells.begin() + 400000);
        cont::cells_t stream = rev;
        stream.insert(stream.end(), rev.begin(), rev.end());
        capture.tracks.push_back(cont::revolutions_of(
            stream, {0, rev.size()}, cont::jittered_intervals(stream, 20.0, 0.05, 7u + (unsigned)t)));
        for (int n = 1; n <= 36; n++) {
            bytes d = ibm::sector_data(t, n);
            image.insert(image.end(), d.begin(), d.end());
        }
    }
    cli::write_file(path("ed.scp"), capture.build());
    std::string defs = "disk ed\n cyls = 2\n heads = 2\n tracks * ibm.mfm\n  secs = 36\n"
                       "  bps = 512\n end\nend\n";
    cli::write_file(path("ed.defs"), bytes(defs.begin(), defs.end()));
    cli::result r = run({"--diskdefs", "ed.defs", "-x", "-f", "ed", "ed.scp", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_TRUE(cli::read_file(path("out.img")) == image) << r.command;
    r = run({"--diskdefs", "ed.defs", "--json", "-x", "-f", "ed", "ed.scp", "out.img"});
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    size_t ed = 0;
    for (size_t at = 0; (at = r.out.find("\"density\":\"ed\"", at)) != std::string::npos; at++)
        ed++;
    EXPECT_EQ(ed, 4u) << r.out.substr(0, 400);
    EXPECT_NE(r.out.find("\"rate\":1000,"), std::string::npos);
}

}  // namespace
