// An ImageDisk file keeps what it holds through the binary: without
// --format its sectors come out at their own sizes and numbers (to
// ImageDisk the same records, mode 4 staying mode 4; to a sector image
// each track's sectors in number order at their sizes), and create with
// a format reads it by its signature, never as a raw image. The files are
// made and read back by the tests' own ImageDisk writer and reader.
#include "cli.h"
#include "imd_builder.h"

#include <string>
#include <vector>

namespace {

using cli::bytes;

class ImdKept : public cli::scratch {};

struct geometry {
    const char *what;
    int cylinders, heads;
    int first, nsectors, size_code;
    int mode;
    const char *note;  // what the run names, as the format list would give it
    bool stray = false;
};

// Each track's sectors in an interleaved order, some damage put in: a
// failed checksum, a deleted mark, one with no data field.
std::vector<imd::track> disk_of(const geometry &g, bytes *image)
{
    std::vector<imd::track> tracks;
    image->clear();
    int size = 128 << g.size_code;
    for (int t = 0; t < 2 * g.cylinders; t++) {
        if ((t & 1) >= g.heads)
            continue;
        imd::track tr = imd::at(t >> 1, t & 1, g.mode);
        std::vector<bytes> by_number((size_t)g.nsectors);
        for (int k = 0; k < g.nsectors; k++) {
            int i = (k * 7) % g.nsectors;  // 7 is prime to every count used
            imd::sector s = imd::make_sector(g.first + i, imd::NORMAL, g.size_code);
            s.data = cli::random_bytes((size_t)size, (unsigned)(t * 100 + i));
            if (t == 3 && i == 1)
                s.type = imd::ERROR;
            if (t == 4 && i == 2)
                s.type = imd::DELETED;
            by_number[(size_t)i] = s.data;
            if (t == 5 && i == 0) {
                s.type = imd::NO_DATA;
                s.data.clear();
                by_number[(size_t)i].assign((size_t)size, 0);
            }
            tr.sectors.push_back(s);
        }
        for (const bytes &b : by_number)
            image->insert(image->end(), b.begin(), b.end());
        // An ID far past the others (as copy protection leaves): in the
        // ImageDisk record, in no slot of the image.
        if (t == 2 && g.stray) {
            imd::sector s = imd::make_sector(0xF7, imd::NORMAL, g.size_code);
            s.data = cli::random_bytes((size_t)size, 77);
            tr.sectors.push_back(s);
        }
        tracks.push_back(tr);
    }
    return tracks;
}

std::string describe(const imd::parsed_file &f)
{
    std::string out;
    for (const imd::parsed_track &t : f.tracks) {
        out += "mode " + std::to_string(t.mode) + " cyl " + std::to_string(t.cyl) + " head " +
               std::to_string(t.head_byte) + " size " + std::to_string(t.size_byte) + ":";
        for (const imd::parsed_sector &s : t.sectors) {
            unsigned sum = 0;
            for (unsigned char b : s.stored)
                sum = sum * 31 + b;
            out += " " + std::to_string(s.number) + "/" + std::to_string(s.cyl) + "/" +
                   std::to_string(s.head) + "/" + std::to_string(s.size) + "/" +
                   std::to_string(s.type) + "/" + std::to_string(sum);
        }
        out += "\n";
    }
    return out;
}

TEST_F(ImdKept, WithoutAFormatEachSectorKeepsItsSizeNumberAndMode)
{
    const geometry rows[] = {
        {"18 x 256", 40, 1, 1, 18, 1, 5,
         "40 cylinders, 1 head, 18 sectors of 256 bytes, image 184320 bytes", true},
        {"5 x 1024", 40, 2, 1, 5, 3, 5,
         "40 cylinders, 2 heads, 5 sectors of 1024 bytes, image 409600 bytes"},
        {"16 x 256 from 0, 300 kbit/s", 40, 2, 0, 16, 1, 4,
         "40 cylinders, 2 heads, 16 sectors of 256 bytes, image 327680 bytes"},
    };
    for (const geometry &g : rows) {
        SCOPED_TRACE(g.what);
        bytes image;
        bytes source = imd::file(disk_of(g, &image));
        cli::write_file(path("disk.imd"), source);
        std::string note = std::string("kadrix: disk.imd: read as recorded: ") + g.note + "\n";

        cli::result x = run({"-x", "disk.imd", "back.imd"});
        ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
        EXPECT_EQ(x.err, note);
        imd::parsed_file a = imd::parse(source), b = imd::parse(cli::read_file(path("back.imd")));
        ASSERT_TRUE(b.sound);
        EXPECT_EQ(describe(b), describe(a));
        for (const imd::parsed_track &t : b.tracks)
            EXPECT_EQ(t.mode, g.mode);

        cli::result i = run({"-x", "disk.imd", "out.img"});
        ASSERT_EQ(i.status, 0) << i.command << "\n" << i.err;
        EXPECT_EQ(i.err, note);
        EXPECT_TRUE(cli::read_file(path("out.img")) == image);
    }
}

TEST_F(ImdKept, Mode4RecordOf512ByteSectorsStaysMode4)
{
    std::vector<imd::track> tracks;
    for (int t = 0; t < 4; t++) {
        imd::track tr = imd::at(t >> 1, t & 1, 4);
        for (int n = 1; n <= 9; n++)
            tr.sectors.push_back(imd::make_sector(n, imd::NORMAL));
        tracks.push_back(tr);
    }
    bytes source = imd::file(tracks);
    cli::write_file(path("disk.imd"), source);
    cli::result x = run({"-x", "disk.imd", "back.imd"});
    ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
    imd::parsed_file b = imd::parse(cli::read_file(path("back.imd")));
    ASSERT_TRUE(b.sound);
    EXPECT_EQ(describe(b), describe(imd::parse(source)));
}

// An ImageDisk file of ibm.360's 9 x 512 sectors on 40 cylinders, its
// comment padded so that the file is exactly the format's image size.
bytes imd_of_image_size(bytes *image)
{
    const geometry g = {"ibm.360", 40, 2, 1, 9, 2, 5, ""};
    std::vector<imd::track> tracks = disk_of(g, image);
    // Four sectors of one byte value each, stored compressed, to come under
    // the size.
    for (int k = 0; k < 4; k++) {
        imd::sector &s = tracks[10 + (size_t)k].sectors[0];
        int number = s.number;
        s.type = imd::NORMAL_SAME;
        s.data = {0x6C};
        size_t at = ((size_t)(10 + k) * 9 + (size_t)number - 1) * 512;
        std::fill(image->begin() + (long)at, image->begin() + (long)at + 512, 0x6C);
    }
    bytes bare = imd::file(tracks, "IMD 1.18: 01/02/2003 04:05:06\r\n");
    const size_t want = 368640;
    if (bare.size() > want)
        return bare;
    return imd::file(tracks, "IMD 1.18: 01/02/2003 04:05:06\r\n" +
                                 std::string(want - bare.size(), 'x'));
}

TEST_F(ImdKept, CreateWithAFormatReadsItBySignatureFromFileAndPipe)
{
    bytes image;
    bytes source = imd_of_image_size(&image);
    ASSERT_EQ(source.size(), 368640u) << "the file is the format's image size";
    cli::write_file(path("disk.imd"), source);
    for (bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "file");
        cli::result c = pipe ? run({"-c", "--format", "ibm.360", "out.mfm", "-"}, "0<&0",
                                   "cat disk.imd |")
                             : run({"-c", "--format", "ibm.360", "out.mfm", "disk.imd"});
        ASSERT_EQ(c.status, 0) << c.command << "\n" << c.err;
        cli::result x = run({"-x", "--format", "ibm.360", "out.mfm", "out.img"});
        ASSERT_EQ(x.status, 0) << x.command << "\n" << x.err;
        bytes out = cli::read_file(path("out.img"));
        ASSERT_EQ(out.size(), image.size());
        // The sector that had no data field reads as zeros, the others as
        // the file holds them; none is the file's bytes taken raw.
        EXPECT_TRUE(out == image);
    }
}

}  // namespace

namespace {

// A 40-track disk read in an 80-track drive into a file of 84 cylinders:
// the data on the even ones, each carrying half its cylinder in its IDs,
// the odd ones and those past the disk empty records.
TEST_F(ImdKept, FortyTrackDiskInAnEightyFourCylinderFileReadsAsDoubled)
{
    std::vector<imd::track> tracks;
    bytes image;
    for (int c = 0; c < 84; c++)
        for (int h = 0; h < 2; h++) {
            imd::track tr = imd::at(c, h);
            if (c % 2 == 0 && c / 2 < 40)
                for (int n = 1; n <= 9; n++) {
                    imd::sector s = imd::make_sector(n, imd::NORMAL);
                    s.cyl = c / 2;
                    s.data = cli::random_bytes(512, (unsigned)(c * 20 + h * 10 + n));
                    image.insert(image.end(), s.data.begin(), s.data.end());
                    tr.sectors.push_back(s);
                }
            tracks.push_back(tr);
        }
    cli::write_file(path("disk.imd"), imd::file(tracks));
    const std::string doubled =
        "kadrix: disk.imd: every cylinder recorded twice over (a 40-track disk in an 80-track "
        "drive): cylinder k read from recorded cylinder 2k\n";
    // Cylinders 81 to 83, on both heads, lie past what a disk holds.
    const std::string past = "kadrix: disk.imd: 6 records of cylinders past 80, not read\n";

    cli::result x = run({"-x", "disk.imd", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_EQ(x.out, "");
    EXPECT_EQ(x.err, past +
                         "kadrix: disk.imd: read as recorded: 40 cylinders, 2 heads, 9 sectors of "
                         "512 bytes, image 368640 bytes\n" +
                         doubled);
    EXPECT_TRUE(cli::read_file(path("out.img")) == image);

    for (const char *format : {"ibm.360", "auto"}) {
        SCOPED_TRACE(format);
        cli::result f = run({"-x", "-f", format, "disk.imd", "out.img"});
        EXPECT_EQ(f.status, 0) << f.command;
        EXPECT_EQ(f.out, "");
        EXPECT_NE(f.err.find(doubled), std::string::npos) << f.err;
        EXPECT_TRUE(cli::read_file(path("out.img")) == image);
    }
}

}  // namespace
