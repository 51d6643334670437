// ImageDisk through the binary: every action reads it from a file and
// from a pipe, create and convert write its tracks as a track file or HFE,
// extract gives the sectors it holds in number order with what was damaged
// kept, and a damaged file is refused before any output exists. Extract
// writes it: the round trip through a track file gives the same records
// for clean and damaged sectors, and a damaged recording made by the IBM
// track builder comes out as the builder put it in, field by field. The
// files are made by the tests' own ImageDisk writer and read back by its
// reader.
#include "amiga_builder.h"
#include "cli.h"
#include "container_builder.h"
#include "ibm_builder.h"
#include "ibm_damage.h"
#include "imd_builder.h"

#include <algorithm>
#include <random>
#include <regex>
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

// ---- ImageDisk out --------------------------------------------------------------

// The records of a file as its reader gives them, header line aside, in a
// form a failure prints.
std::string records_text(const imd::parsed_file &f)
{
    std::string out;
    char line[128];
    for (const imd::parsed_track &t : f.tracks) {
        snprintf(line, sizeof line, "track mode %d cyl %d head %02X size %02X:\n", t.mode, t.cyl,
                 t.head_byte, t.size_byte);
        out += line;
        for (const imd::parsed_sector &s : t.sectors) {
            unsigned sum = 0;
            for (unsigned char b : s.stored)
                sum = sum * 31 + b;
            snprintf(line, sizeof line, "  R %d C %d H %d size %d type %d bytes %zu sum %08X\n",
                     s.number, s.cyl, s.head, s.size, s.type, s.stored.size(), sum);
            out += line;
        }
    }
    return out;
}

// The first line where two texts differ, with its number, or "" when none.
std::string first_difference(const std::string &a, const std::string &b)
{
    size_t at = 0, line = 1;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        line += a[at] == '\n';
        at++;
    }
    if (at == a.size() && at == b.size())
        return "";
    size_t from = a.rfind('\n', at == 0 ? 0 : at - 1);
    from = from == std::string::npos ? 0 : from + 1;
    return "line " + std::to_string(line) + ":\n  " + a.substr(from, a.find('\n', from) - from) +
           "\n  " + b.substr(from, b.find('\n', from) - from);
}

// A random disk of 40 cylinders: each track some of sectors 1 to 9 in a
// random order, with every kind of data record, some IDs of another
// cylinder or head, some that fit no slot (0, 0xF7), some never found.
std::vector<imd::track> random_disk(unsigned seed)
{
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    std::vector<imd::track> tracks;
    for (int t = 0; t < 80; t++) {
        imd::track tr = imd::at(t >> 1, t & 1);
        std::vector<int> numbers;
        for (int r = 1; r <= 9; r++)
            if (pick(8) != 0)  // never found
                numbers.push_back(r);
        if (pick(4) == 0)
            numbers.push_back(pick(2) ? 0 : 0xF7);
        std::shuffle(numbers.begin(), numbers.end(), rng);
        if (t == 7)
            numbers.clear();  // formatted, no sectors
        for (int r : numbers) {
            int type = pick(3) ? imd::NORMAL : pick(9);
            imd::sector s = imd::make_sector(r, type, 2, pick(256));
            if (s.type % 2)
                s.data = cli::random_bytes(SECTOR, seed * 7919 + (unsigned)t * 97 + (unsigned)r);
            if (pick(12) == 0)
                s.cyl = pick(80);
            if (pick(12) == 0)
                s.head = pick(3);
            tr.sectors.push_back(s);
        }
        tracks.push_back(tr);
    }
    return tracks;
}

TEST_F(Imd, RoundTripThroughATrackFileGivesTheSameRecords)
{
    for (unsigned seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        bytes source = imd::file(random_disk(seed));
        cli::write_file(path("disk.imd"), source);
        cli::result conv = run({"-t", "disk.imd", "disk.mfm"});
        ASSERT_EQ(conv.status, 0) << conv.command << "\n" << conv.err;
        cli::result x = run({"-x", "disk.mfm", "back.imd"});
        ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
        EXPECT_EQ(x.err, "");
        imd::parsed_file a = imd::parse(source), b = imd::parse(cli::read_file(path("back.imd")));
        ASSERT_TRUE(b.sound);
        EXPECT_EQ(first_difference(records_text(b), records_text(a)), "") << x.command;
        // Straight from the ImageDisk file, and through a pipe, the same.
        cli::result direct = run({"-x", "-", "direct.imd"}, "0<&0", "cat disk.imd |");
        ASSERT_EQ(direct.status, 0) << direct.err;
        EXPECT_EQ(first_difference(records_text(imd::parse(cli::read_file(path("direct.imd")))),
                                   records_text(a)),
                  "");
    }
}

// With a disk format the sectors are read at their sizes: the round trip
// keeps 1,024-byte sectors, a track of mixed sizes (its size table), and
// an ID that fits no slot of the format (another size, another number).
TEST_F(Imd, RoundTripWithAFormatKeepsEverySize)
{
    struct row {
        const char *format;
        std::vector<int> codes;  // the format's sectors, numbered from 0
    };
    const row rows[] = {
        {"acorn.adfs.800", {3, 3, 3, 3, 3}},
        {"sci.prophet", {3, 3, 3, 3, 3, 1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        std::mt19937 rng(5);
        std::vector<imd::track> tracks;
        for (int t = 0; t < 160; t++) {
            imd::track tr = imd::at(t >> 1, t & 1);
            for (size_t k = 0; k < r.codes.size(); k++) {
                int type = t % 7 == 3 && k == 2 ? (int)(rng() % 9) : imd::NORMAL;
                imd::sector s = imd::make_sector((int)k, type, r.codes[k], (int)(rng() % 256));
                if (type % 2)
                    s.data = cli::random_bytes((size_t)(128 << r.codes[k]), (unsigned)(t * 8 + k));
                tr.sectors.push_back(s);
            }
            if (t == 9)  // a 256-byte sector past the format's numbers
                tr.sectors.push_back(imd::make_sector(0x40, imd::NORMAL, 1));
            tracks.push_back(tr);
        }
        bytes source = imd::file(tracks);
        cli::write_file(path("disk.imd"), source);
        ASSERT_EQ(run({"-t", "disk.imd", "disk.mfm"}).status, 0);
        cli::result x = run({"-x", "--format", r.format, "disk.mfm", "back.imd"});
        ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
        imd::parsed_file b = imd::parse(cli::read_file(path("back.imd")));
        ASSERT_TRUE(b.sound);
        EXPECT_EQ(first_difference(records_text(b), records_text(imd::parse(source))), "")
            << x.command;
        EXPECT_EQ(b.tracks[9].size_byte, 0xFF) << "a size table for the odd one out";
    }
}

TEST_F(Imd, HeaderLineAndCommentNameKadrixAndTheInputs)
{
    cli::write_file(path("disk.imd"), imd::file(make_disk(1, 9).tracks));
    ASSERT_EQ(run({"-t", "disk.imd", "a.mfm"}).status, 0);
    ASSERT_EQ(run({"-t", "disk.imd", "b.mfm"}).status, 0);
    cli::result x = run({"-x", "a.mfm", "b.mfm", "OUT.IMD"});
    ASSERT_EQ(x.status, 0) << x.err;
    imd::parsed_file f = imd::parse(cli::read_file(path("OUT.IMD")));
    ASSERT_TRUE(f.sound);
    EXPECT_TRUE(std::regex_match(f.header, std::regex("IMD [0-9]\\.[0-9][0-9]: [0-3][0-9]/[01][0-9]/"
                                                      "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"
                                                      "\r\nWritten by kadrix from a.mfm, "
                                                      "b.mfm\r\n")))
        << f.header;
    // Only the tracks the inputs hold: two of one cylinder.
    EXPECT_EQ(f.tracks.size(), 2u);
}

// What a damaged recording holds, made by the IBM track builder, against
// the records extract writes of it.
TEST_F(Imd, DamagedRecordingComesOutFieldByField)
{
    // Track 0: sector 3's data fails its checksum, 5 has a deleted mark,
    // 6 has no data field, 8 was never written, 2 is all E5, 4 carries
    // cylinder 9 in its ID, 9 has the deleted mark and a failed checksum,
    // and an ID 0xF7 that fits no slot stands last. Track 1 is blank.
    std::vector<ibm::sector> sectors;
    for (int n : {1, 2, 3, 4, 5, 6, 7, 9, 0xF7}) {
        ibm::sector s{n};
        s.gap = sectors.empty() ? 42 : 60;
        sectors.push_back(s);
    }
    sectors[1].fill = 0xE5;
    sectors[2].bad_data_sum = true;
    sectors[3].cyl = 9;
    sectors[4].data_tag = 0xF8;
    sectors[5].no_data = true;
    sectors[7].data_tag = 0xF8;
    sectors[7].bad_data_sum = true;
    ibm::track t0 = ibm::make_track(0, sectors);
    ibm::track blank;
    cli::write_file(path("disk.mfm"), ibm::pack_file({t0, blank}));
    cli::result x = run({"-x", "disk.mfm", "disk.imd"});
    ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
    EXPECT_EQ(x.err, "");
    imd::parsed_file f = imd::parse(cli::read_file(path("disk.imd")));
    ASSERT_TRUE(f.sound);
    ASSERT_EQ(f.tracks.size(), 2u);
    const imd::parsed_track &r = f.tracks[0];
    EXPECT_EQ(r.mode, 5);
    EXPECT_EQ(r.cyl, 0);
    EXPECT_EQ(r.head_byte, 0x80) << "a cylinder map, for sector 4";
    EXPECT_EQ(r.size_byte, 2);
    struct want {
        int number, cyl, type;
        bytes stored;
    };
    auto data = [](int n) { return ibm::sector_data(0, n); };
    const want w[] = {{1, 0, imd::NORMAL, data(1)},
                      {2, 0, imd::NORMAL_SAME, {0xE5}},
                      {3, 0, imd::ERROR, data(3)},
                      {4, 9, imd::NORMAL, data(4)},
                      {5, 0, imd::DELETED, data(5)},
                      {6, 0, imd::NO_DATA, {}},
                      {7, 0, imd::NORMAL, data(7)},
                      {9, 0, imd::DELETED_ERROR, data(9)},
                      {0xF7, 0, imd::NORMAL, data(0xF7)}};
    ASSERT_EQ(r.sectors.size(), 9u) << records_text(f);
    for (size_t i = 0; i < 9; i++) {
        SCOPED_TRACE("sector " + std::to_string(w[i].number));
        EXPECT_EQ(r.sectors[i].number, w[i].number);
        EXPECT_EQ(r.sectors[i].cyl, w[i].cyl);
        EXPECT_EQ(r.sectors[i].head, 0);
        EXPECT_EQ(r.sectors[i].size, 512);
        EXPECT_EQ(r.sectors[i].type, w[i].type);
        EXPECT_TRUE(r.sectors[i].stored == w[i].stored);
    }
    EXPECT_EQ(f.tracks[1].cyl, 0);
    EXPECT_EQ(f.tracks[1].head_byte, 1);
    EXPECT_TRUE(f.tracks[1].sectors.empty()) << "held, but blank";
}

TEST_F(Imd, SeveralReadsKeepWhatTheImageKeeps)
{
    // Three reads: sector 2 damaged in each at another bit, so the vote
    // mends it; sector 4 damaged alike in all three, so the last copy is
    // kept as failed; sector 6 damaged in one read only.
    std::vector<std::string> args = {"-x"};
    for (int k = 0; k < 3; k++) {
        std::vector<ibm::flip> flips = {{0, 2, 10 + k, k}, {0, 4, 7, 1}};
        if (k == 1)
            flips.push_back({0, 6, 300, 5});
        std::string name = "read" + std::to_string(k) + ".mfm";
        cli::write_file(path(name), ibm::pack_file({ibm::damaged_track(0, flips, false, 9)}));
        args.push_back(name);
    }
    args.push_back("disk.imd");
    cli::result x = run(args);
    ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
    imd::parsed_file f = imd::parse(cli::read_file(path("disk.imd")));
    ASSERT_EQ(f.tracks.size(), 1u);
    const imd::parsed_track &r = f.tracks[0];
    ASSERT_EQ(r.sectors.size(), 9u);
    for (const imd::parsed_sector &s : r.sectors) {
        SCOPED_TRACE("sector " + std::to_string(s.number));
        bytes clean = ibm::sector_data(0, s.number);
        if (s.number == 4) {
            EXPECT_EQ(s.type, imd::ERROR);
            bytes damaged = clean;
            damaged[7] ^= 0x40;
            EXPECT_TRUE(s.stored == damaged);
        } else {
            EXPECT_EQ(s.type, imd::NORMAL);
            EXPECT_TRUE(s.stored == clean);
        }
    }
}

TEST_F(Imd, CaptureOfA360RpmDriveIsMode4)
{
    bytes img = cli::random_bytes(2 * 9 * SECTOR, 21);
    cli::write_file(path("in.img"), img);
    ASSERT_EQ(run({"-c", "disk.mfm", "in.img"}).status, 0);
    bytes native = cli::read_file(path("disk.mfm"));
    // 2 us cells are 80 ticks of 25 ns; in a 360 rpm drive 5/6 of that.
    for (double ticks : {80.0, 80.0 * 5 / 6}) {
        SCOPED_TRACE(ticks);
        cont::scp_file scp;
        for (int t = 0; t < 2; t++) {
            cont::cells_t cells =
                cont::native_unpack(native.data() + (size_t)t * MFM_TRACK_BYTES, 100000);
            cont::cells_t two = cells;
            two.insert(two.end(), cells.begin(), cells.end());
            scp.tracks.push_back(cont::capture(two, {0, cells.size()}, ticks));
        }
        cli::write_file(path("disk.scp"), scp.build());
        cli::result x = run({"-x", "disk.scp", "disk.imd"});
        ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
        imd::parsed_file f = imd::parse(cli::read_file(path("disk.imd")));
        ASSERT_EQ(f.tracks.size(), 2u);
        for (const imd::parsed_track &r : f.tracks) {
            EXPECT_EQ(r.mode, ticks < 80 ? 4 : 5);
            ASSERT_EQ(r.sectors.size(), 9u);
            for (const imd::parsed_sector &s : r.sectors) {
                size_t at = ((size_t)(r.cyl * 2 + (r.head_byte & 1)) * 9 + (size_t)s.number - 1) *
                            SECTOR;
                EXPECT_EQ(s.type, imd::NORMAL);
                EXPECT_TRUE(s.stored == bytes(img.begin() + (long)at,
                                              img.begin() + (long)(at + SECTOR)));
            }
        }
    }
}

TEST_F(Imd, AmigaLayoutRefusedBeforeAnythingIsWritten)
{
    std::vector<bytes> data;
    for (int n = 0; n < 11; n++)
        data.push_back(amiga::sector_data(0, n));
    cli::write_file(path("amiga.mfm"), amiga::written_track(0, data));
    cli::write_file(path("old.imd"), bytes{9, 9});
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-x", "amiga.mfm", "old.imd"},
          std::vector<std::string>{"-a", "-x", "amiga.mfm", "old.imd"}}) {
        cli::result x = run(args);
        EXPECT_EQ(x.status, 255) << x.command;
        EXPECT_EQ(x.err, "kadrix: old.imd: the Amiga layout has no ImageDisk form\n");
        EXPECT_EQ(x.out, "");
        EXPECT_TRUE(cli::read_file(path("old.imd")) == (bytes{9, 9}));
    }
    // An image of it as ever.
    EXPECT_EQ(run({"-x", "amiga.mfm", "out.img"}).status, 0);
}

}  // namespace
