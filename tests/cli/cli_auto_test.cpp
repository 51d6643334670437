// --format auto through the binary: formats without an index mark found
// from HFE, track files and ImageDisk; tracks across the disk looked at,
// not only the first; the format with the most sound slots chosen, its
// note saying what was seen when some slot was not; refused, naming both,
// when two formats that read otherwise fit alike; an Amiga disk as
// amiga.amigados. Disks come from kadrix's own create, the tests' IBM
// builder and the tests' ImageDisk writer.
#include "amiga_builder.h"
#include "cli.h"
#include "format_builder.h"
#include "ibm_builder.h"
#include "imd_builder.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using cli::bytes;

class Auto : public cli::scratch {};

TEST_F(Auto, FindsFormatsWithAndWithoutIndexMarkFromHfeAndTrackFiles)
{
    // Each of its own geometry: no earlier row of the table reads alike.
    // epson.qx10.320 differs from epson.qx10.logo only past track 0.
    for (const char *name : {"atarist.720", "atarist.360", "coco.decb", "commodore.1581",
                             "epson.qx10.320", "ibm.360", "ensoniq.mirage"}) {
        for (const char *kind : {"hfe", "mfm"}) {
            SCOPED_TRACE(std::string(name) + " " + kind);
            size_t n = listed_image_size(name);
            ASSERT_GT(n, 0u);
            bytes image = cli::random_bytes(n, 7);
            cli::write_file(path("in.img"), image);
            std::string disk = std::string("disk.") + kind;
            cli::result c = run({"-c", "--format", name, disk, "in.img"});
            ASSERT_EQ(c.status, 0) << c.command << c.err;
            cli::result x = run({"-x", "--format", "auto", disk, "out.img"});
            EXPECT_EQ(x.status, 0) << x.command;
            EXPECT_EQ(x.err, "kadrix: " + disk + ": format auto: " + name + "\n");
            EXPECT_TRUE(cli::read_file(path("out.img")) == image);
        }
    }
}

TEST_F(Auto, FindsAFormatWithoutIndexMarkFromImageDisk)
{
    // coco.decb: 35 cylinders, one head, 18 sectors of 256 bytes from 1.
    std::vector<imd::track> tracks;
    bytes image;
    for (int c = 0; c < 35; c++) {
        imd::track tr = imd::at(c, 0);
        for (int n = 1; n <= 18; n++) {
            imd::sector s = imd::make_sector(n, imd::NORMAL, 1);
            s.data = cli::random_bytes(256, (unsigned)(c * 32 + n));
            image.insert(image.end(), s.data.begin(), s.data.end());
            tr.sectors.push_back(s);
        }
        tracks.push_back(tr);
    }
    cli::write_file(path("disk.imd"), imd::file(tracks));
    cli::result x = run({"-x", "-f", "auto", "disk.imd", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_EQ(x.err, "kadrix: disk.imd: format auto: coco.decb\n");
    EXPECT_TRUE(cli::read_file(path("out.img")) == image);
}

// 80 cylinders, 2 heads, the sectors numbered of 512 bytes, an index mark.
bytes disk_of_numbers(const std::vector<int> &numbers)
{
    std::vector<ibm::track> tracks;
    for (int t = 0; t < 160; t++) {
        std::vector<ibm::sector> sectors;
        for (int n : numbers) {
            ibm::sector s{n};
            s.gap = sectors.empty() ? 42 : 40;
            sectors.push_back(s);
        }
        tracks.push_back(ibm::make_track(t, sectors));
    }
    return ibm::pack_file(tracks);
}

TEST_F(Auto, MostSoundSlotsWinAndTheNoteSaysWhatWasSeen)
{
    // Sectors 1 to 10: ibm.720 holds 9 of them, ibm.800 all.
    cli::write_file(path("ten.mfm"), disk_of_numbers({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    cli::result r = run({"-f", "auto", "ten.mfm"});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.err, "kadrix: ten.mfm: format auto: ibm.800\n");

    // Sectors 1 to 9 and 11: ibm.720 holds 9 of every 10, with no slot
    // missing; atarist.880 (1 to 11) all 10, its sector 10 missing on
    // every track. The most sound win, and the note says what was seen:
    // 160 tracks x 10 sound of 160 x 11 slots.
    cli::write_file(path("odd.mfm"), disk_of_numbers({1, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
    r = run({"-f", "auto", "odd.mfm"});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.err, "kadrix: odd.mfm: format auto: atarist.880, 1600 of 1760 sectors sound "
                     "(80 cylinders, 2 heads, 10 sectors of 512 bytes from 1 on track 0, an "
                     "index mark)\n");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Format: atarist.880");
}

// 16 sectors of 256 bytes from 1 on every track of 80 cylinders, the
// second side's IDs carrying head byte 0 on even cylinders and 1 on odd
// ones.
bytes sixteen_by_256_mixed_heads()
{
    bytes file;
    for (int t = 0; t < 160; t++) {
        ibm::track tr;
        tr.run(80, 0x4E);
        int head_byte = (t & 1) ? (t >> 1) % 2 : 0;
        for (int n = 1; n <= 16; n++) {
            fmtb::put_field(tr, 0xFE, {(unsigned char)(t >> 1), (unsigned char)head_byte,
                                       (unsigned char)n, 1});
            tr.run(22, 0x4E);
            fmtb::put_field(tr, 0xFB, cli::random_bytes(256, (unsigned)(t * 17 + n)));
            tr.run(40, 0x4E);
        }
        bytes b = ibm::pack(tr);
        file.insert(file.end(), b.begin(), b.end());
    }
    return file;
}

TEST_F(Auto, TwoFormatsThatReadOtherwiseFittingAlikeAreRefused)
{
    // zx.trdos.640 (head byte 0 on both sides) holds the even cylinders of
    // side 1, thomson.2s320 (the physical head) the odd ones: 80 x 16 +
    // 40 x 16 = 1920 of 2560 each.
    cli::write_file(path("disk.mfm"), sixteen_by_256_mixed_heads());
    cli::result r = run({"-x", "-f", "auto", "disk.mfm", "out.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(cli::exists(path("out.img")));
    EXPECT_NE(r.err.find("format auto: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("thomson.2s320"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zx.trdos.640"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1920 of 2560 sectors sound"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("give --format"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(Auto, AmigaDiskIsAmigados)
{
    bytes image = cli::random_bytes(901120, 8);
    cli::write_file(path("in.img"), image);
    ASSERT_EQ(run({"-a", "-c", "disk.mfm", "in.img"}).status, 0);
    cli::result x = run({"-x", "-f", "auto", "disk.mfm", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command << x.err;
    EXPECT_EQ(x.err, "kadrix: disk.mfm: format auto: amiga.amigados\n");
    EXPECT_TRUE(cli::read_file(path("out.img")) == image);
    cli::result i = run({"-f", "auto", "disk.mfm"});
    EXPECT_EQ(i.status, 0);
    EXPECT_EQ(i.out, "Format: Amiga\n");
}

}  // namespace

namespace {

using cli::bytes;

class Hint : public cli::scratch {};

TEST_F(Hint, RecordingOfAnotherGeometryNamesTheFormatToGive)
{
    struct row {
        const char *format;
        size_t image;
        const char *words;  // from the format's table row
    };
    const row rows[] = {
        {"coco.decb", 35 * 18 * 256, "35 cylinders, 18 sectors of 256 bytes"},
        {"acorn.adfs.800", 160 * 5 * 1024, "80 cylinders, 5 sectors of 1024 bytes"},
        {"atarist.880", 160 * 11 * 512, "80 cylinders, 11 sectors of 512 bytes"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        cli::write_file(path("in.img"), cli::random_bytes(r.image, 9));
        ASSERT_EQ(run({"-c", "-f", r.format, "disk.hfe", "in.img"}).status, 0);
        std::string want = std::string("kadrix: disk.hfe: the recording looks like ") +
                           r.format + " (" + r.words + "): give --format " + r.format + "\n";
        cli::result i = run({"disk.hfe"});
        EXPECT_EQ(i.err, want);
        cli::result x = run({"-x", "disk.hfe", "out.img"});
        EXPECT_EQ(x.err, want);
    }
}

TEST_F(Hint, FortyCylindersRecordedTwice)
{
    bytes image = cli::random_bytes(368640, 10);
    cli::write_file(path("in.img"), image);
    ASSERT_EQ(run({"-c", "-f", "ibm.360", "disk.mfm", "in.img"}).status, 0);
    bytes single = cli::read_file(path("disk.mfm"));
    ASSERT_EQ(single.size(), 80u * ibm::TRACK_FILE_BYTES);
    // Recorded cylinders 2k and 2k + 1 both hold cylinder k.
    bytes doubled;
    const size_t cylinder = 2 * ibm::TRACK_FILE_BYTES;
    for (size_t c = 0; c < 40; c++)
        for (int twice = 0; twice < 2; twice++)
            doubled.insert(doubled.end(), single.begin() + (long)(c * cylinder),
                           single.begin() + (long)((c + 1) * cylinder));
    cli::write_file(path("doubled.mfm"), doubled);
    cli::result x = run({"-x", "doubled.mfm", "out.img"});
    EXPECT_EQ(x.status, 0);
    EXPECT_EQ(x.err, "kadrix: doubled.mfm: the recording looks like ibm.360 (40 cylinders, 9 "
                     "sectors of 512 bytes, every cylinder recorded twice): give --format "
                     "ibm.360\n");
}

TEST_F(Hint, PlainDisksAsEver)
{
    // 80 cylinders of 9 or 10 sectors of 512 bytes, and half a disk of them.
    for (const std::vector<std::string> &create :
         {std::vector<std::string>{"-c", "disk.mfm", "in.img"},
          std::vector<std::string>{"-b", "-c", "disk.mfm", "in.img"},
          std::vector<std::string>{"-c", "-f", "ibm.360", "disk.mfm", "in.img"}}) {
        bool bk = create[0] == "-b", half = create.size() == 5;
        cli::write_file(path("in.img"),
                        cli::random_bytes(half ? 368640 : bk ? 819200 : 737280, 11));
        ASSERT_EQ(run(create).status, 0);
        std::vector<std::string> info = {"disk.mfm"}, x = {"-x", "disk.mfm", "out.img"};
        if (bk) {
            info.insert(info.begin(), "-b");
            x.insert(x.begin(), "-b");
        }
        EXPECT_EQ(run(info).err, "");
        EXPECT_EQ(run(x).err, "");
    }
}

}  // namespace
