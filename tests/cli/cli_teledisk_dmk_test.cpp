// Teledisk and DMK through the binary. One description of a disk (PC, CP/M
// and CoCo layouts, with a sector that failed its checksum, one with a
// deleted mark, one without its data field and one never found) is written
// by the tests' own ImageDisk, Teledisk (plain and in both compressions)
// and DMK writers, and extract must give the same sectors from every file,
// those the description says. Extract to ImageDisk keeps every Teledisk
// record with its status; DMK goes to HFE and back; pipes, info, create
// from a Teledisk file, and the note on FM tracks of a DMK file.
#include "cli.h"
#include "dmk_builder.h"
#include "imd_builder.h"
#include "teledisk_builder.h"

#include <algorithm>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using cli::bytes;

enum { SOUND, DATA_ERROR, DELETED, NO_DATA };

struct layout {
    const char *name;
    std::vector<std::string> format;  // the options that name it
    int cylinders, heads, nsectors, size_code;
    int dmk_gap3;        // what fits the DMK record of 6,400 bytes
    size_t image_bytes;  // of the extract
    int slot_from;       // the number a missing sector 1 is reported by
};

struct sector_d {
    int number;
    int status;
    bytes data;
};

struct track_d {
    int cyl, head;
    std::vector<sector_d> sectors;
};

struct description {
    layout lay;
    int seed;  // of the data, as the DMK writer makes it
    std::vector<track_d> tracks;
    bytes image;  // what extract must give
};

// The layouts: a PC disk read without a format (its image 160 tracks of 9
// sectors), and a CP/M (Osborne 1, double density) and a CoCo disk by their
// formats, their images of the format's size.
const std::vector<layout> &layouts()
{
    static const std::vector<layout> all = {
        {"pc", {}, 40, 2, 9, 2, 24, (size_t)160 * 9 * 512, 0},
        {"cpm", {"--format", "occ1.dd"}, 40, 1, 5, 3, 24, (size_t)40 * 5 * 1024, 1},
        {"coco", {"--format", "coco.decb"}, 35, 1, 18, 1, 20, (size_t)35 * 18 * 256, 1},
    };
    return all;
}

// Sectors in an interleaved order (7 is prime to 5, 9 and 18); the data
// as the DMK writer makes it from the ID. Track 1: sector 2 failed its
// checksum; track 2: sector 3 with a deleted mark; track 3: sector 4
// without a data field; track 4: sector 1 never found.
description describe(const layout &lay, int seed)
{
    description d{lay, seed, {}, bytes(lay.image_bytes, 0)};
    size_t size = (size_t)128 << lay.size_code;
    for (int c = 0; c < lay.cylinders; c++)
        for (int h = 0; h < lay.heads; h++) {
            int k = c * lay.heads + h;
            track_d t{c, h, {}};
            for (int i = 0; i < lay.nsectors; i++) {
                int r = i * 7 % lay.nsectors + 1;
                if (k == 4 && r == 1)
                    continue;
                dmk::sector ds;
                ds.cyl = c;
                ds.head = h;
                ds.number = r;
                ds.size_code = lay.size_code;
                ds.seed = seed;
                sector_d s{r, SOUND, dmk::sector_data(ds)};
                s.status = k == 1 && r == 2 ? DATA_ERROR
                         : k == 2 && r == 3 ? DELETED
                         : k == 3 && r == 4 ? NO_DATA
                                            : SOUND;
                if (s.status != NO_DATA)
                    std::copy(s.data.begin(), s.data.end(),
                              d.image.begin() + (long)(((size_t)k * lay.nsectors + r - 1) * size));
                t.sectors.push_back(s);
            }
            d.tracks.push_back(t);
        }
    return d;
}

std::vector<imd::track> imd_of(const description &d)
{
    std::vector<imd::track> out;
    for (const track_d &t : d.tracks) {
        imd::track it = imd::at(t.cyl, t.head);
        for (const sector_d &s : t.sectors) {
            imd::sector is;
            is.number = s.number;
            is.size_code = d.lay.size_code;
            is.type = s.status == DATA_ERROR ? imd::ERROR
                    : s.status == DELETED    ? imd::DELETED
                    : s.status == NO_DATA    ? imd::NO_DATA
                                             : imd::NORMAL;
            if (s.status != NO_DATA)
                is.data = s.data;
            it.sectors.push_back(is);
        }
        out.push_back(it);
    }
    return out;
}

// Every data encoding in turn.
bytes teledisk_of(const description &d, int compression)
{
    teledisk::disk td;
    td.compression = compression;
    td.sides = d.lay.heads;
    for (const track_d &t : d.tracks) {
        teledisk::track tt;
        tt.cyl = t.cyl;
        tt.head = t.head;
        for (size_t i = 0; i < t.sectors.size(); i++) {
            const sector_d &s = t.sectors[i];
            int flags = s.status == DATA_ERROR ? teledisk::DATA_ERROR
                      : s.status == DELETED    ? teledisk::DELETED
                      : s.status == NO_DATA    ? teledisk::NO_DATA
                                               : 0;
            teledisk::sector ts = teledisk::make_sector(s.number, d.lay.size_code, 0,
                                                        (int)(i % 3), flags);
            if (s.status != NO_DATA)
                ts.data = s.data;
            tt.sectors.push_back(ts);
        }
        td.tracks.push_back(tt);
    }
    return teledisk::file(td);
}

bytes dmk_of(const description &d)
{
    dmk::disk dd;
    dd.cylinders = d.lay.cylinders;
    dd.sides = d.lay.heads;
    for (const track_d &t : d.tracks) {
        dmk::track dt;
        for (const sector_d &s : t.sectors) {
            dmk::sector ds;
            ds.cyl = t.cyl;
            ds.head = t.head;
            ds.number = s.number;
            ds.size_code = d.lay.size_code;
            ds.seed = d.seed;
            ds.mark = s.status == DELETED ? 0xF8 : 0xFB;
            ds.bad_data_sum = s.status == DATA_ERROR;
            ds.no_data = s.status == NO_DATA;
            ds.gap3 = d.lay.dmk_gap3;
            dt.sectors.push_back(ds);
        }
        dd.tracks.push_back(dt);
    }
    return dmk::file(dd);
}

// The files of one disk, by name.
struct files {
    std::vector<std::pair<std::string, bytes>> of;
};

files all_files(const description &d)
{
    return {{{"disk.imd", imd::file(imd_of(d))},
             {"plain.td0", teledisk_of(d, teledisk::PLAIN)},
             {"new.td0", teledisk_of(d, teledisk::NEW)},
             {"old.td0", teledisk_of(d, teledisk::OLD)},
             {"disk.dmk", dmk_of(d)}}};
}

std::vector<std::string> extract(const layout &lay, const std::string &in, const std::string &out)
{
    std::vector<std::string> args = {"-x"};
    args.insert(args.end(), lay.format.begin(), lay.format.end());
    args.push_back(in);
    args.push_back(out);
    return args;
}

// Track k of a layout as the report names it.
std::string track_name(const layout &lay, int k)
{
    return "Track " + std::to_string(k / lay.heads) + "/" + std::to_string(k % lay.heads);
}

// The report without the checksums a damaged sector should have had: the
// DMK writer spoils a checksum its own way.
std::string without_expected_sums(std::string report)
{
    for (size_t at; (at = report.find(", expected ")) != std::string::npos;)
        report.erase(at, 15);
    return report;
}

// The first byte where two files differ, for a failure's message.
std::string first_difference(const bytes &a, const bytes &b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    if (i == a.size() && i == b.size())
        return "";
    return "byte " + std::to_string(i) + " of " + std::to_string(a.size()) + " and " +
           std::to_string(b.size());
}

class TelediskDmk : public cli::scratch {};

bytes one_byte_file()
{
    return bytes(1, 0);
}

TEST_F(TelediskDmk, FilesOfPcCpmAndCocoDisksReadToTheSameSectorsAsImageDisk)
{
    for (const layout &lay : layouts()) {
        SCOPED_TRACE(lay.name);
        description d = describe(lay, 3);
        std::string imd_report;
        for (const auto &[name, file] : all_files(d).of) {
            SCOPED_TRACE(name);
            cli::write_file(path(name), file);
            std::string out = name + ".img";
            cli::result x = run(extract(lay, name, out));
            ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
            EXPECT_EQ(x.err, "");
            EXPECT_EQ(first_difference(cli::read_file(path(out)), d.image), "") << x.command;
            // What the decoder says of each sector, the same from every file.
            if (name == "disk.imd")
                imd_report = x.out;
            EXPECT_EQ(without_expected_sums(x.out), without_expected_sums(imd_report));
        }
        const std::string damage[] = {
            track_name(lay, 1) + " sector 2: data sum ",
            track_name(lay, 2) + " sector 3: invalid tag F8\n",
            track_name(lay, 3) + ": no sector " + std::to_string(3 + lay.slot_from) + "\n",
            track_name(lay, 4) + ": no sector " + std::to_string(lay.slot_from) + "\n",
        };
        for (const std::string &line : damage)
            EXPECT_NE(imd_report.find(line), std::string::npos) << line << "\n" << imd_report;
    }
}

// A Teledisk disk of 40 cylinders: each track some of sectors 1 to 9 in a
// random order, with every status a record can keep (data error, deleted
// mark, both, no data, skipped, a made-up ID), data of every kind (one
// byte throughout included), in every encoding, and some IDs of another
// cylinder or head or of a number that fits no slot.
teledisk::disk random_teledisk(unsigned seed, int compression)
{
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
    const int flags[] = {0, teledisk::DATA_ERROR, teledisk::DELETED,
                         teledisk::DATA_ERROR | teledisk::DELETED, teledisk::NO_DATA,
                         teledisk::SKIPPED, teledisk::NO_ID};
    teledisk::disk d;
    d.compression = compression;
    d.comment = seed % 2;
    d.text = std::string("a disk\0", 7);
    for (int t = 0; t < 80; t++) {
        teledisk::track tr;
        tr.cyl = t >> 1;
        tr.head = t & 1;
        std::vector<int> numbers;
        for (int r = 1; r <= 9; r++)
            if (pick(8) != 0)
                numbers.push_back(r);
        if (pick(4) == 0)
            numbers.push_back(pick(2) ? 0 : 0xF7);
        std::shuffle(numbers.begin(), numbers.end(), rng);
        for (int r : numbers) {
            int flag = pick(3) ? 0 : flags[pick(7)];
            teledisk::sector s = teledisk::make_sector(r, 2, pick(5), pick(3), flag);
            if (pick(12) == 0)
                s.cyl = pick(80);
            if (pick(12) == 0)
                s.head = pick(3);
            tr.sectors.push_back(s);
        }
        d.tracks.push_back(tr);
    }
    return d;
}

// What follows the header's 1A: the track records.
bytes records_of(const bytes &imd_file)
{
    auto end = std::find(imd_file.begin(), imd_file.end(), 0x1A);
    return bytes(end == imd_file.end() ? end : end + 1, imd_file.end());
}

TEST_F(TelediskDmk, ExtractToImageDiskKeepsEveryRecordWithItsStatus)
{
    const int compressions[] = {teledisk::PLAIN, teledisk::NEW, teledisk::OLD};
    for (unsigned seed = 1; seed <= 3; seed++)
        for (int compression : compressions) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", compression " +
                         std::to_string(compression));
            teledisk::disk d = random_teledisk(seed, compression);
            cli::write_file(path("disk.td0"), teledisk::file(d));
            cli::result x = run({"-x", "disk.td0", "out.imd"});
            ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
            EXPECT_EQ(x.err, "");
            // The ImageDisk writer of the tests makes the records the
            // description holds (double density at 250 kbit/s, mode 5).
            std::vector<imd::track> want;
            for (const teledisk::track &t : d.tracks)
                want.push_back(teledisk::imd_track(t, 5));
            bytes got = records_of(cli::read_file(path("out.imd")));
            bytes expected = records_of(imd::file(want));
            EXPECT_EQ(first_difference(got, expected), "") << x.command;
            imd::parsed_file parsed = imd::parse(cli::read_file(path("out.imd")));
            EXPECT_TRUE(parsed.sound);
            EXPECT_EQ(parsed.tracks.size(), 80u);
            // Every status is there to be kept: no data, normal, deleted,
            // data error, both (each in either form).
            bool seen[5] = {};
            for (const imd::parsed_track &t : parsed.tracks)
                for (const imd::parsed_sector &s : t.sectors)
                    seen[(s.type + 1) / 2] = true;
            EXPECT_TRUE(std::all_of(seen, seen + 5, [](bool b) { return b; }));
        }
}

// One disk of each layout, for the tests that follow.
description pc_disk()
{
    return describe(layouts()[0], 5);
}

TEST_F(TelediskDmk, DmkToHfeAndBackGivesTheSameImage)
{
    description d = pc_disk();
    cli::write_file(path("disk.dmk"), dmk_of(d));
    cli::result t = run({"-t", "disk.dmk", "disk.hfe"});
    ASSERT_EQ(t.status, 0) << t.command << "\n" << t.err;
    EXPECT_EQ(t.out + t.err, "");
    cli::result x = run({"-x", "disk.hfe", "back.img"});
    ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
    EXPECT_EQ(first_difference(cli::read_file(path("back.img")), d.image), "");
    cli::result direct = run({"-x", "disk.dmk", "direct.img"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(x.out, direct.out) << "the same sectors damaged";
    // And to a track file: the same again.
    ASSERT_EQ(run({"-t", "disk.dmk", "disk.mfm"}).status, 0);
    cli::result m = run({"-x", "disk.mfm", "mfm.img"});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(first_difference(cli::read_file(path("mfm.img")), d.image), "");
}

TEST_F(TelediskDmk, PipesInfoAndDumpReadBoth)
{
    description d = pc_disk();
    cli::write_file(path("disk.td0"), teledisk_of(d, teledisk::NEW));
    cli::write_file(path("disk.dmk"), dmk_of(d));
    cli::write_file(path("disk.imd"), imd::file(imd_of(d)));
    cli::result imd_info = run({"disk.imd"});
    ASSERT_EQ(imd_info.status, 0) << imd_info.err;
    for (const char *name : {"disk.td0", "disk.dmk"}) {
        SCOPED_TRACE(name);
        std::string cat = std::string("cat ") + name + " |";
        cli::result x = run({"-x", "-", "out.img"}, "0<&0", cat);
        ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
        EXPECT_EQ(x.err, "");
        EXPECT_EQ(first_difference(cli::read_file(path("out.img")), d.image), "") << x.command;
        cli::result info = run({name});
        ASSERT_EQ(info.status, 0) << info.command << "\n" << info.err;
        const std::string heading = "Format: IBM PC\nTrack 0/0: 9 sectors per track\n";
        EXPECT_EQ(info.out.substr(0, heading.size()), heading);
        // The order of the sectors on track 0 as the ImageDisk file gives it.
        std::string order = "Order of sectors:";
        size_t a = info.out.find(order), b = imd_info.out.find(order);
        ASSERT_NE(a, std::string::npos) << info.out;
        EXPECT_EQ(info.out.substr(a, info.out.find('\n', a) - a),
                  imd_info.out.substr(b, imd_info.out.find('\n', b) - b));
        cli::result piped = run({"-i", "-"}, "0<&0", cat);
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.out, info.out);
        cli::result dump = run({"-d", name});
        EXPECT_EQ(dump.status, 0) << dump.err;
        EXPECT_NE(dump.out.find("Track 39/1:\n"), std::string::npos);
    }
}

TEST_F(TelediskDmk, CreateFromATelediskFileWritesItsTracksAsImageDiskDoes)
{
    description d = pc_disk();
    cli::write_file(path("disk.td0"), teledisk_of(d, teledisk::OLD));
    cli::write_file(path("disk.imd"), imd::file(imd_of(d)));
    cli::result c = run({"-c", "td.mfm", "disk.td0"});
    ASSERT_EQ(c.status, 0) << c.command << "\n" << c.err;
    EXPECT_EQ(c.out + c.err, "");
    ASSERT_EQ(run({"-c", "imd.mfm", "disk.imd"}).status, 0);
    bytes td = cli::read_file(path("td.mfm"));
    EXPECT_EQ(td.size(), 80u * 12800u);
    EXPECT_TRUE(td == cli::read_file(path("imd.mfm"))) << "the same records, the same tracks";
    cli::result piped = run({"-c", "piped.hfe", "-"}, "0<&0", "cat disk.td0 |");
    ASSERT_EQ(piped.status, 0) << piped.err;
    cli::result x = run({"-x", "piped.hfe", "out.img"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(first_difference(cli::read_file(path("out.img")), d.image), "");
    cli::result amiga = run({"-a", "-c", "a.mfm", "disk.td0"});
    EXPECT_EQ(amiga.status, 255);
    EXPECT_EQ(amiga.err, "kadrix: disk.td0: a Teledisk file holds IBM-style tracks, not the "
                         "Amiga layout\n");
    EXPECT_FALSE(cli::exists(path("a.mfm")));
}

// FM tracks of a DMK file: one note for the file; their sectors are not
// read, the MFM tracks' are.
TEST_F(TelediskDmk, FmTracksOfADmkFileAreNotedOnce)
{
    dmk::disk dd;
    dd.cylinders = 2;
    bytes want((size_t)160 * 9 * 512, 0);
    for (int k = 0; k < 4; k++) {
        dmk::track t;
        t.fm = k == 1 || k == 2;
        for (int r = 1; r <= (t.fm ? 4 : 9); r++) {
            dmk::sector s;
            s.cyl = k >> 1;
            s.head = k & 1;
            s.number = r;
            s.size_code = t.fm ? 1 : 2;
            t.sectors.push_back(s);
            bytes data = dmk::sector_data(s);
            if (!t.fm)
                std::copy(data.begin(), data.end(), want.begin() + (k * 9 + r - 1) * 512);
        }
        dd.tracks.push_back(t);
    }
    cli::write_file(path("fm.dmk"), dmk::file(dd));
    cli::result x = run({"-x", "fm.dmk", "out.img"});
    ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
    EXPECT_EQ(x.err, "kadrix: fm.dmk: 2 FM tracks, read by a format of FM tracks (--format)\n");
    EXPECT_NE(x.out.find("Track 0/1: no sector 0 1 2 3 4 5 6 7 8\n"), std::string::npos) << x.out;
    EXPECT_EQ(first_difference(cli::read_file(path("out.img")), want), "");
}

// A DMK file longer than the first look a pipe takes (2,048,000 bytes):
// 80 cylinders of records of 13,312 bytes. Through the pipe it is the same
// file as named.
TEST_F(TelediskDmk, ALongDmkFileThroughAPipe)
{
    bytes want;
    dmk::disk dd = dmk::nine_sector_disk(160, &want);
    dd.length = 13312;
    bytes file = dmk::file(dd);
    ASSERT_GT(file.size(), 2048000u);
    cli::write_file(path("long.dmk"), file);
    cli::result named = run({"-x", "long.dmk", "named.img"});
    ASSERT_EQ(named.status, 0) << named.command << "\n" << named.err;
    EXPECT_EQ(first_difference(cli::read_file(path("named.img")), want), "");
    cli::result piped = run({"-x", "-", "piped.img"}, "0<&0", "cat long.dmk |");
    ASSERT_EQ(piped.status, 0) << piped.command << "\n" << piped.err;
    EXPECT_EQ(piped.err, named.err);
    EXPECT_EQ(first_difference(cli::read_file(path("piped.img")), want), "");
}

// A file past the most that is read of either kind: refused before it is
// read (the files are sparse: nothing is written to the disk).
TEST_F(TelediskDmk, AFileOverTheCapIsRefusedUnread)
{
    const long long cap = 64LL << 20;
    struct row {
        const char *name, *kind;
    };
    for (const row &r : {row{"big.td0", "Teledisk"}, row{"big.dmk", "DMK"}}) {
        const std::string name = r.name;
        SCOPED_TRACE(name);
        cli::write_file(path(name), one_byte_file());
        ASSERT_EQ(truncate(path(name).c_str(), (off_t)cap + 1), 0);
        cli::result x = run({"-x", name, "out.img"});
        EXPECT_EQ(x.status, 255);
        EXPECT_EQ(x.err, "kadrix: " + name + ": " + std::to_string(cap + 1) + " bytes: a " +
                             r.kind + " file is read up to " + std::to_string(cap) + "\n");
        EXPECT_FALSE(cli::exists(path("out.img")));
    }
}

}  // namespace
