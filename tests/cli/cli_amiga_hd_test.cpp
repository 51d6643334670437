// The high-density Amiga format (amiga.amigados_hd) through the built
// binary: create to HFE at 500 kbit/s, whose tracks must be those of the
// tests' own Amiga builder (22 sectors, 256 bytes of 00 after the index,
// 22 - sector in the info long, 200,000 cells a revolution); extraction
// from that HFE and from an SCP capture of its cells; info's line; the
// refusals of a track file, ImageDisk and -s; the list's line.
#include "amiga_builder.h"
#include "cli.h"
#include "container_builder.h"
#include "kryoflux_builder.h"

#include <string>
#include <vector>

namespace {

using cli::bytes;

constexpr int SECTORS = 22;
constexpr int TRACKS = 160;                      // 80 cylinders, 2 heads
constexpr size_t TRACK_BYTES = SECTORS * 512;    // 11,264 bytes of sectors a track
constexpr size_t IMAGE_BYTES = TRACKS * TRACK_BYTES;  // 1,802,240
constexpr int HD_CELLS = 200000;                 // 500 kbit/s, 300 rpm: 500 x 400
constexpr int SIDE_BYTES = HD_CELLS / 8;         // 25,000 bytes of one side in HFE
static_assert(IMAGE_BYTES == 1802240);

// Track t as the layout writes it, by the builder: 256 00 bytes, sectors
// 0 to 21 each behind 00 00 (the first's from the lead), 00 00 behind the
// last, 00 bytes to the revolution's end.
amiga::bytes built_cells(const bytes &image, int t)
{
    std::vector<amiga::sector> sectors;
    for (int n = 0; n < SECTORS; n++) {
        amiga::sector s{n};
        s.sectors_left = SECTORS - n;
        const unsigned char *at = image.data() + (size_t)t * TRACK_BYTES + (size_t)n * 512;
        s.data.assign(at, at + 512);
        s.lead_zeros = n == 0 ? 0 : 2;
        sectors.push_back(s);
    }
    amiga::track tr = amiga::make_track(t, sectors, 256);
    while ((int)tr.cells.size() < HD_CELLS)
        tr.byte(0x00);
    tr.cells.resize(HD_CELLS);
    return tr.cells;
}

// The cells of track t (cylinder t >> 1, side t & 1) of an HFE version 1
// file, read by the byte table: the track list in block 1, each cylinder's
// blocks holding 256 bytes of side 0, then 256 of side 1, first cell in bit 0.
amiga::bytes hfe_cells(const bytes &file, int t, int *side_length)
{
    size_t entry = 512 + 4 * (size_t)(t >> 1);
    size_t block = file[entry] | (size_t)file[entry + 1] << 8;
    size_t length = (file[entry + 2] | (size_t)file[entry + 3] << 8) / 2;
    *side_length = (int)length;
    amiga::bytes cells;
    for (size_t i = 0; i < length; i++) {
        size_t at = 512 * (block + i / 256) + 256 * (size_t)(t & 1) + i % 256;
        unsigned char b = at < file.size() ? file[at] : 0;
        for (int k = 0; k < 8; k++)
            cells.push_back((unsigned char)(b >> k & 1));
    }
    return cells;
}

class AmigaHdCli : public cli::scratch {
protected:
    bytes image = cli::random_bytes(IMAGE_BYTES, 31);

    void create_hfe()
    {
        cli::write_file(path("in.img"), image);
        cli::result r = run({"-c", "--format", "amiga.amigados_hd", "out.hfe", "in.img"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
    }

    // The report is empty, or with every sector met more than once (two
    // revolutions) the closing count of all 160 x 22 sound.
    void expect_extracts(const std::string &input, bool met_twice = false)
    {
        cli::result x = run({"-x", "--format", "amiga.amigados_hd", input, "back.img"});
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.out, met_twice ? "3520 of 3520 sectors sound, 0 recovered, 0 damaged, 0 missing\n"
                                   : "");
        bytes back = cli::read_file(path("back.img"));
        ASSERT_EQ(back.size(), IMAGE_BYTES);
        EXPECT_TRUE(back == image) << "the image read back differs";
    }
};

TEST_F(AmigaHdCli, CreateWritesTheBuildersTracksAtHighDensity)
{
    ASSERT_NO_FATAL_FAILURE(create_hfe());
    bytes file = cli::read_file(path("out.hfe"));
    ASSERT_GT(file.size(), 1024u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "HXCPICFE");
    EXPECT_EQ(file[9], 80);                     // cylinders
    EXPECT_EQ(file[10], 2);                     // sides
    EXPECT_EQ(file[11], 1);                     // Amiga MFM
    EXPECT_EQ(file[12] | file[13] << 8, 500);   // kbit/s
    EXPECT_EQ(file[14] | file[15] << 8, 300);   // rpm
    for (int t : {0, 1, 57, 158, 159}) {
        int side_length;
        amiga::bytes cells = hfe_cells(file, t, &side_length);
        EXPECT_EQ(side_length, SIDE_BYTES) << "track " << t;
        EXPECT_TRUE(cells == built_cells(image, t)) << "track " << t;
    }
}

TEST_F(AmigaHdCli, HfeRoundTripAndInfo)
{
    ASSERT_NO_FATAL_FAILURE(create_hfe());
    ASSERT_NO_FATAL_FAILURE(expect_extracts("out.hfe"));
    cli::result info = run({"-i", "--format", "amiga.amigados_hd", "out.hfe"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, "Format: Amiga, high density (amiga.amigados_hd)\n");
}

// Without a format the Amiga layout's 11 slots would lose half of every
// track: one line names the format to give.
TEST_F(AmigaHdCli, WithoutTheFormatOneLineNamesIt)
{
    ASSERT_NO_FATAL_FAILURE(create_hfe());
    cli::result info = run({"-i", "out.hfe"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err, "kadrix: out.hfe: the recording looks like amiga.amigados_hd (80 "
                        "cylinders, 22 sectors of 512 bytes): give --format amiga.amigados_hd\n");
}

// --format auto tells the high-density Amiga recording by its revolution
// of 200,000 cells.
TEST_F(AmigaHdCli, FormatAutoFindsIt)
{
    ASSERT_NO_FATAL_FAILURE(create_hfe());
    cli::result x = run({"-x", "--format", "auto", "out.hfe", "back.img"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "kadrix: out.hfe: format auto: amiga.amigados_hd\n");
    EXPECT_TRUE(cli::read_file(path("back.img")) == image);
}

// A capture of the tracks' cells as flux, two revolutions a track; the
// reader finds the cell time itself. At 300 rpm a cell is 1 us, 40 ticks
// of 25 ns; the same disk in a 360 rpm drive passes 6/5 as fast, a cell
// 5/6 of that, and every interval there is off by up to 5 %.
struct scp_case {
    const char *name;
    double ticks_per_cell;
    double spread;  // 0: every transition on its tick
};

const scp_case scp_cases[] = {
    {"clean_300rpm", 40.0, 0},
    {"jittered_360rpm", 40.0 * 5 / 6, 0.05},
};

class AmigaHdScp : public AmigaHdCli, public ::testing::WithParamInterface<scp_case> {};

TEST_P(AmigaHdScp, CaptureOfTheCellsExtracts)
{
    const scp_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(create_hfe());
    bytes file = cli::read_file(path("out.hfe"));
    cont::scp_file scp;
    scp.tracks.resize(TRACKS);
    for (int t = 0; t < TRACKS; t++) {
        int side_length;
        cont::cells_t cells = hfe_cells(file, t, &side_length);
        cont::cells_t stream = cells;
        stream.insert(stream.end(), cells.begin(), cells.end());
        std::vector<size_t> starts = {0, cells.size()};
        scp.tracks[(size_t)t] =
            c.spread == 0
                ? cont::capture(stream, starts, c.ticks_per_cell)
                : cont::revolutions_of(stream, starts,
                                       cont::jittered_intervals(stream, c.ticks_per_cell,
                                                                c.spread, (unsigned)t));
    }
    cli::write_file(path("in.scp"), scp.build());
    ASSERT_NO_FATAL_FAILURE(expect_extracts("in.scp", true));
}

INSTANTIATE_TEST_SUITE_P(Captures, AmigaHdScp, ::testing::ValuesIn(scp_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A KryoFlux stream set of the same cells: 1 us cells of the sample clock,
// the capture starting 20,000 cells before an index, two revolutions and
// a piece of a third.
TEST_F(AmigaHdCli, KryoFluxSetOfTheCellsExtracts)
{
    ASSERT_NO_FATAL_FAILURE(create_hfe());
    bytes file = cli::read_file(path("out.hfe"));
    std::vector<kf::bytes> set;
    for (int t = 0; t < TRACKS; t++) {
        int side_length;
        cont::cells_t cells = hfe_cells(file, t, &side_length);
        cont::cells_t stream(cells.end() - 20000, cells.end());
        std::vector<size_t> indexes;
        for (int r = 0; r < 2; r++) {
            indexes.push_back(stream.size());
            stream.insert(stream.end(), cells.begin(), cells.end());
        }
        indexes.push_back(stream.size());
        stream.insert(stream.end(), cells.begin(), cells.begin() + 5000);
        set.push_back(kf::capture(stream, indexes, kf::CELL_TICKS / 2).build());
    }
    kf::write_set(path("set"), set);
    ASSERT_NO_FATAL_FAILURE(expect_extracts("set", true));
}

// A sector damaged in the HFE is found by its checksum and named with its
// track and number; the others still read.
TEST_F(AmigaHdCli, DamagedSectorNamed)
{
    ASSERT_NO_FATAL_FAILURE(create_hfe());
    bytes file = cli::read_file(path("out.hfe"));
    // Track 3 (cylinder 1, side 1), sector 21: its sync at data byte 256 +
    // 21 x 544, its data area 2 + 28 bytes on; byte 300 of it.
    size_t entry = 512 + 4 * 1;
    size_t block = file[entry] | (size_t)file[entry + 1] << 8;
    size_t side_at = 2 * (size_t)(256 + 21 * 544 + 2 + 28 + 300);  // 16 cells a data byte
    size_t at = 512 * (block + side_at / 256) + 256 + side_at % 256;
    file[at] ^= 0x22;  // cells 1 and 5 of the eight (bit 0 first): data cells
    cli::write_file(path("damaged.hfe"), file);
    cli::result x = run({"-x", "--format", "amiga.amigados_hd", "damaged.hfe", "back.img"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_NE(x.out.find("track 3 sector 21: data sum"), std::string::npos) << x.out;
    bytes back = cli::read_file(path("back.img"));
    ASSERT_EQ(back.size(), IMAGE_BYTES);
    size_t sector_at = 3 * TRACK_BYTES + 21 * 512;
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + (long)sector_at, image.begin()));
    EXPECT_TRUE(std::equal(back.begin() + (long)(sector_at + 512), back.end(),
                           image.begin() + (long)(sector_at + 512)));
}

struct refusal_case {
    const char *name;
    std::vector<std::string> args;
    const char *message;
};

const refusal_case refusal_cases[] = {
    {"track_file", {"-c", "--format", "amiga.amigados_hd", "out.mfm", "in.img"},
     "kadrix: out.mfm: amiga.amigados_hd tracks (200,000 cells) do not fit a track file of "
     "102,400 cells: write HFE (.hfe)\n"},
    {"imagedisk", {"-x", "--format", "amiga.amigados_hd", "in.img", "out.imd"},
     "kadrix: out.imd: the Amiga layout has no ImageDisk form\n"},
    {"sectors", {"-c", "--format", "amiga.amigados_hd", "-s", "11", "out.hfe", "in.img"},
     "kadrix: --format amiga.amigados_hd and -s: the format gives the layout\n"},
    {"amiga_option", {"-c", "-a", "--format", "amiga.amigados_hd", "out.hfe", "in.img"},
     "kadrix: --format amiga.amigados_hd and -a: give one of them\n"},
};

class AmigaHdRefusal : public AmigaHdCli,
                       public ::testing::WithParamInterface<refusal_case> {};

TEST_P(AmigaHdRefusal, RefusedWithNoOutput)
{
    const refusal_case &c = GetParam();
    cli::write_file(path("in.img"), image);
    cli::result r = run(c.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(cli::exists(path("out.mfm")));
    EXPECT_FALSE(cli::exists(path("out.imd")));
    EXPECT_FALSE(cli::exists(path("out.hfe")));
}

INSTANTIATE_TEST_SUITE_P(Cases, AmigaHdRefusal, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AmigaHdCli, ListedBesideTheDoubleDensityOne)
{
    cli::result r = run({"--format", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("amiga.amigados: 80 cylinders, 2 heads, 11 sectors of 512 bytes, "
                         "image 901120 bytes\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("amiga.amigados_hd: 80 cylinders, 2 heads, 22 sectors of 512 bytes, "
                         "image 1802240 bytes\n"),
              std::string::npos)
        << r.out;
}

}  // namespace
