// ImageDisk through the binary: every action reads it from a file and
// from a pipe, create and convert write its tracks as a track file or HFE,
// extract gives the sectors it holds in number order with what was damaged
// kept, and a damaged file is refused before any output exists. The files
// are made by the tests' own ImageDisk writer.
#include "cli.h"
#include "imd_builder.h"

#include <string>
#include <vector>

namespace {

using cli::bytes;

constexpr int SECTOR = 512;

// A disk of 9 sectors a track on the cylinders given, in an interleaved
// order, with damage put in: track 3 sector 4 failed its checksum, track 5
// sector 2 has no data field, track 7 sector 9 carries a deleted mark,
// track 9 sector 6 was never found, track 11 sector 1 is compressed.
struct disk {
    std::vector<imd::track> tracks;
    bytes image;  // what extract is to give: 160 tracks of 9 sectors
};

disk make_disk(int ncylinders, unsigned seed)
{
    disk d;
    d.image.assign((size_t)160 * 9 * SECTOR, 0);
    const int order[9] = {1, 6, 2, 7, 3, 8, 4, 9, 5};
    for (int t = 0; t < 2 * ncylinders; t++) {
        imd::track tr = imd::at(t >> 1, t & 1);
        for (int r : order) {
            bytes data = cli::random_bytes(SECTOR, seed * 1000 + (unsigned)t * 16 + (unsigned)r);
            imd::sector s = imd::make_sector(r, imd::NORMAL);
            s.data = data;
            if (t == 3 && r == 4)
                s.type = imd::ERROR;
            if (t == 5 && r == 2) {
                s.type = imd::NO_DATA;
                s.data.clear();
                data.assign(SECTOR, 0);
            }
            if (t == 7 && r == 9)
                s.type = imd::DELETED;
            if (t == 9 && r == 6)
                continue;
            if (t == 11 && r == 1) {
                s.type = imd::NORMAL_SAME;
                s.data = {0xE5};
                data.assign(SECTOR, 0xE5);
            }
            tr.sectors.push_back(s);
            std::copy(data.begin(), data.end(),
                      d.image.begin() + (long)(((size_t)t * 9 + (size_t)r - 1) * SECTOR));
        }
        d.tracks.push_back(tr);
    }
    return d;
}

class Imd : public cli::scratch {};

TEST_F(Imd, ExtractFromFileAndPipe)
{
    disk d = make_disk(40, 1);
    cli::write_file(path("disk.imd"), imd::file(d.tracks));
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::string in, prefix;
    };
    const row rows[] = {
        {"file", {"-x", "disk.imd", "out.img"}, "", ""},
        {"standard input", {"-x", "-", "out.img"}, "< disk.imd", ""},
        {"pipe", {"-x", "-", "out.img"}, "0<&0", "cat disk.imd |"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        unlink(path("out.img").c_str());
        cli::result x = run(r.args, r.in, r.prefix);
        ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
        EXPECT_EQ(x.err, "");
        EXPECT_TRUE(cli::read_file(path("out.img")) == d.image) << x.command;
        // The decoder's lines for what the record says.
        EXPECT_NE(x.out.find("Track 1/1 sector 4: data sum "), std::string::npos) << x.out;
        EXPECT_NE(x.out.find("Track 2/1: no sector 1\n"), std::string::npos) << x.out;
        EXPECT_NE(x.out.find("Track 3/1 sector 9: invalid tag F8\n"), std::string::npos) << x.out;
        EXPECT_NE(x.out.find("Track 4/1: no sector 5\n"), std::string::npos) << x.out;
    }
}

TEST_F(Imd, InfoAndDumpReadIt)
{
    disk d = make_disk(2, 2);
    cli::write_file(path("disk.imd"), imd::file(d.tracks));
    cli::result info = run({"disk.imd"});
    ASSERT_EQ(info.status, 0) << info.command << "\n" << info.err;
    EXPECT_EQ(info.out.substr(0, info.out.find("Sector gap")),
              "Format: IBM PC\nTrack 0/0: 9 sectors per track\nOrder of sectors: 0 5 1 6 2 7 3 8 "
              "4\n");
    cli::result piped = run({"-i", "-"}, "0<&0", "cat disk.imd |");
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, info.out);
    cli::result json = run({"--json", "disk.imd"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"sound\""), std::string::npos);
    cli::result dump = run({"-d", "disk.imd"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_GT(dump.out.size(), 4u * 100000u) << "the four tracks' cells";
}

TEST_F(Imd, CreateAndConvertWriteItsTracks)
{
    disk d = make_disk(40, 3);
    cli::write_file(path("disk.imd"), imd::file(d.tracks));
    cli::result conv = run({"-t", "disk.imd", "conv.mfm"});
    ASSERT_EQ(conv.status, 0) << conv.command << "\n" << conv.err;
    EXPECT_EQ(conv.out + conv.err, "");
    bytes tracks = cli::read_file(path("conv.mfm"));
    EXPECT_EQ(tracks.size(), 80u * 12800u) << "the tracks the file holds";
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::string in, prefix, out;
    };
    const row rows[] = {
        {"create", {"-c", "made.mfm", "disk.imd"}, "", "", ""},
        {"create from a pipe", {"-c", "made.mfm"}, "0<&0", "cat disk.imd |", ""},
        {"create to standard output", {"-c", "-", "disk.imd"}, "", "", "> made.mfm"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        unlink(path("made.mfm").c_str());
        cli::result c = run(r.args, r.in, r.prefix, r.out);
        ASSERT_EQ(c.status, 0) << c.command << "\n" << c.err;
        EXPECT_TRUE(cli::read_file(path("made.mfm")) == tracks) << c.command;
    }
    // A drive emulator's image, from a file and from a pipe.
    for (const std::string &prefix : {std::string(""), std::string("cat disk.imd |")}) {
        unlink(path("disk.hfe").c_str());
        cli::result c = prefix.empty() ? run({"-c", "disk.hfe", "disk.imd"})
                                       : run({"-c", "disk.hfe"}, "0<&0", prefix);
        ASSERT_EQ(c.status, 0) << c.command << "\n" << c.err;
        cli::result back = run({"-t", "disk.hfe", "back.mfm"});
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(cli::read_file(path("back.mfm")) == tracks) << c.command;
    }
    cli::result hfe = run({"-t", "disk.imd", "conv.hfe"});
    ASSERT_EQ(hfe.status, 0) << hfe.err;
    EXPECT_TRUE(cli::read_file(path("conv.hfe")) == cli::read_file(path("disk.hfe")));
    // And the track file gives the image back.
    cli::result x = run({"-x", "conv.mfm", "out.img"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(cli::read_file(path("out.img")) == d.image);
}

TEST_F(Imd, CreateOfASectorImageThroughAPipeAsBefore)
{
    // Its first bytes are read to tell it from an ImageDisk file and kept.
    bytes img = cli::random_bytes(9 * SECTOR * 4, 11);
    img[0] = 'I', img[1] = 'M', img[2] = 'D', img[3] = '!';
    cli::write_file(path("in.img"), img);
    cli::result piped = run({"-c", "piped.mfm"}, "0<&0", "cat in.img |");
    ASSERT_EQ(piped.status, 0) << piped.err;
    cli::result file = run({"-c", "file.mfm", "in.img"});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_TRUE(cli::read_file(path("piped.mfm")) == cli::read_file(path("file.mfm")));
    cli::result x = run({"-x", "piped.mfm", "out.img"});
    bytes out = cli::read_file(path("out.img"));
    out.resize(img.size());
    EXPECT_TRUE(out == img);
    for (size_t n : {0u, 2u, 4u}) {
        cli::write_file(path("short.img"), bytes(img.begin(), img.begin() + (long)n));
        cli::result a = run({"-c", "a.mfm"}, "0<&0", "cat short.img |");
        cli::result b = run({"-c", "b.mfm", "short.img"});
        EXPECT_EQ(a.status, b.status) << n;
        EXPECT_EQ(a.out, b.out) << n;
        EXPECT_TRUE(cli::read_file(path("a.mfm")) == cli::read_file(path("b.mfm"))) << n;
    }
}

TEST_F(Imd, DamagedFileRefusedBeforeAnyOutput)
{
    disk d = make_disk(3, 4);
    bytes good = imd::file(d.tracks);
    bytes bad = good;
    bad.resize(bad.size() - 100);  // the last record cut
    cli::write_file(path("bad.imd"), bad);
    const std::string line =
        "kadrix: bad.imd: track 5: sector 5: data record runs past the end of the file\n";
    struct row {
        const char *what;
        std::vector<std::string> args;
        const char *output;
    };
    const row rows[] = {
        {"info", {"bad.imd"}, nullptr},
        {"extract", {"-x", "bad.imd", "out.img"}, "out.img"},
        {"convert", {"-t", "bad.imd", "out.mfm"}, "out.mfm"},
        {"create", {"-c", "out.mfm", "bad.imd"}, "out.mfm"},
        {"create to HFE", {"-c", "out.hfe", "bad.imd"}, "out.hfe"},
        {"dump", {"-d", "bad.imd"}, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        cli::result x = run(r.args);
        EXPECT_EQ(x.status, 255) << x.command;
        EXPECT_EQ(x.err, line);
        EXPECT_EQ(x.out, "");
        if (r.output) {
            EXPECT_FALSE(cli::exists(path(r.output)));
            // An old file of the name is left as it was.
            cli::write_file(path(r.output), bytes{1, 2, 3});
            EXPECT_EQ(run(r.args).status, 255);
            EXPECT_TRUE(cli::read_file(path(r.output)) == (bytes{1, 2, 3}));
            unlink(path(r.output).c_str());
        }
    }
    cli::result piped = run({"-c", "out.mfm"}, "0<&0", "cat bad.imd |");
    EXPECT_EQ(piped.status, 255);
    EXPECT_EQ(piped.err, "kadrix: -: track 5: sector 5: data record runs past the end of the file\n")
        << "named as given";
    EXPECT_FALSE(cli::exists(path("out.mfm")));
}

TEST_F(Imd, NoAmigaTracksFromIt)
{
    cli::write_file(path("disk.imd"), imd::file(make_disk(1, 5).tracks));
    cli::result c = run({"-a", "-c", "out.mfm", "disk.imd"});
    EXPECT_EQ(c.status, 255);
    EXPECT_EQ(c.err, "kadrix: disk.imd: an ImageDisk file holds IBM-style tracks, not the Amiga "
                     "layout\n");
    EXPECT_FALSE(cli::exists(path("out.mfm")));
}

}  // namespace
