// The Amiga layout through the built binary: a whole disk from the test
// builder extracted, the info line, a file with no sync at all, and create.
#include "amiga_builder.h"
#include "cli.h"

#include <random>
#include <string>
#include <vector>

namespace {

using cli::bytes;

class AmigaCli : public cli::scratch {};

// A full disk of random sectors: the track file and the sector image it holds.
struct disk_pair {
    bytes mfm;
    bytes img;
};

// Builds both halves from the same random sectors, in track order and then sector order, so img is
// exactly what an extraction of mfm has to give. The same seed gives the same disk on every run.
disk_pair random_disk(unsigned seed)
{
    std::mt19937 rng(seed);
    disk_pair d;
    for (int t = 0; t < MFM_NTRACKS; t++) {
        std::vector<amiga::sector> sectors = amiga::standard_sectors();
        for (amiga::sector &s : sectors) {
            s.data.resize(MFM_SECTOR_SIZE);
            for (unsigned char &b : s.data)
                b = (unsigned char)rng();
            d.img.insert(d.img.end(), s.data.begin(), s.data.end());
        }
        // The builder lays out one track and packs it to file bytes; tracks follow one another
        // with nothing between them, so track t starts at t times the packed size.
        bytes packed = amiga::pack(amiga::make_track(t, sectors));
        d.mfm.insert(d.mfm.end(), packed.begin(), packed.end());
    }
    return d;
}

struct extract_row {
    const char *name;
    std::vector<std::string> args;
};

TEST_F(AmigaCli, FullDiskExtractsToItsSource)
{
    disk_pair d = random_disk(7);
    // 2,048,000 is 160 tracks of 12,800 bytes, and 901,120 is 160 tracks of 11 sectors of 512
    // bytes. A builder that gives other sizes stops the test here, before the binary is run.
    ASSERT_EQ(d.mfm.size(), 2048000u);
    ASSERT_EQ(d.img.size(), 901120u);
    cli::write_file(path("disk.mfm"), d.mfm);
    const extract_row rows[] = {
        {"with -a", {"-x", "-a", "disk.mfm", "out.img"}},
        {"detected", {"-x", "disk.mfm", "out.img"}},
    };
    for (const extract_row &row : rows) {
        SCOPED_TRACE(row.name);
        cli::result r = run(row.args);
        SCOPED_TRACE(r.command);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        bytes out = cli::read_file(path("out.img"));
        EXPECT_EQ(out.size(), 901120u);
        EXPECT_TRUE(out == d.img) << "extracted image differs from its source";
    }
}

TEST_F(AmigaCli, InfoNamesTheLayout)
{
    // A single track has to be enough for the layout to be recognised.
    cli::write_file(path("one.mfm"), amiga::pack(amiga::make_track(0, amiga::standard_sectors())));
    // Options -i and -v, even repeated, add nothing to the one line printed for this layout, so
    // all four rows share the same expectation.
    const std::vector<std::string> arg_rows[] = {
        {"one.mfm"}, {"-i", "one.mfm"}, {"-v", "one.mfm"}, {"-i", "-v", "-v", "one.mfm"}};
    for (const std::vector<std::string> &args : arg_rows) {
        cli::result r = run(args);
        SCOPED_TRACE(r.command);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Format: Amiga\n");
        EXPECT_EQ(r.err, "");
    }
}

struct no_sync_row {
    const char *name;
    bytes file;
};

TEST_F(AmigaCli, NoSyncAtAllIsTakenAsAmiga)
{
    const no_sync_row rows[] = {
        {"empty file: every cell 1", {}},
        {"all cells 0", bytes(2048000, 0x00)},
        {"all cells 1", bytes(2048000, 0xFF)},
    };
    for (const no_sync_row &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row reuses the name blank.mfm, which the expected error text below contains.
        cli::write_file(path("blank.mfm"), row.file);

        cli::result info = run({"blank.mfm"});
        SCOPED_TRACE(info.command);
        EXPECT_EQ(info.status, 0);
        EXPECT_EQ(info.out, "Format: Amiga\n");
        EXPECT_EQ(info.err, "");

        // Extract finds no sector to write: an image of zeros is refused.
        cli::result x = run({"-x", "blank.mfm", "out.img"});
        SCOPED_TRACE(x.command);
        EXPECT_EQ(x.status, 255);
        EXPECT_EQ(x.out, "");
        EXPECT_EQ(x.err, "kadrix: no sector found in blank.mfm\n");
        // The refusal has to come before the output is created, or an image without any content
        // would be left behind.
        EXPECT_FALSE(cli::exists(path("out.img")));
    }
}

TEST_F(AmigaCli, CreateWritesTheTracks)
{
    // Two tracks of 11 sectors, the number that -a takes when no -s is given.
    bytes img(2 * 11 * MFM_SECTOR_SIZE);
    // A fixed pattern is enough here: the test compares the size of the file and the two ways of
    // writing it, not the decoded sectors.
    for (size_t i = 0; i < img.size(); i++)
        img[i] = (unsigned char)(i * 5 + 1);
    cli::write_file(path("in.img"), img);

    cli::result r = run({"-c", "-a", "out.mfm", "in.img"});
    SCOPED_TRACE(r.command);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(cli::exists(path("out.mfm")));
    bytes tracks = cli::read_file(path("out.mfm"));
    // Two tracks' worth of image must give two tracks, with no padding to a full disk.
    EXPECT_EQ(tracks.size(), 2u * amiga::TRACK_FILE_BYTES);

    // Writing to standard output gives the same tracks there, and no report.
    cli::result piped = run({"-c", "-a", "-", "in.img"}, "", "", "> piped.mfm");
    SCOPED_TRACE(piped.command);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
    EXPECT_TRUE(cli::read_file(path("piped.mfm")) == tracks);
}

}  // namespace
