// --format auto on FM and mixed FM/MFM disks: a format's FM tracks are
// matched against the IDs of an FM reading, its MFM tracks against an MFM
// reading, so that FM formats are found from HFE, ImageDisk and SCP and a mixed
// format has its FM track 0 counted sound; and the choice on every
// double-density (and high-density) MFM format of the table is what it
// was: no MFM disk is taken for an FM format of the same slots. Disks
// come from kadrix's own create and extract.
#include "cli.h"
#include "container_builder.h"

#include <string>
#include <vector>

namespace {

using cli::bytes;

class AutoFm : public cli::scratch {
protected:
    // An HFE of name from random sectors; false when create failed.
    bool make_hfe(const std::string &name, const std::string &disk, unsigned seed)
    {
        size_t n = listed_image_size(name);
        if (n == 0)
            return false;
        cli::write_file(path("in.img"), cli::random_bytes(n, seed));
        return run({"-c", "--format", name, disk, "in.img"}).status == 0;
    }
};

// FM formats of every geometry in the table, and the three mixed ones
// (FM track 0, MFM after it): each fits itself at every slot, and no
// other format fits as well, so each is named alone, and reads what the
// format given by name reads.
TEST_F(AutoFm, FindsFmAndMixedFormatsFromHfeAndImageDisk)
{
    for (const char *name : {"acorn.dfs.ss", "acorn.dfs.ds80", "atari.90", "dec.rx01",
                             "occ1.sd", "thomson.1s80", "thomson.2s160", "olivetti.m20",
                             "pc98.n88basic.hd", "tsc.flex.dsdd"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(make_hfe(name, "disk.hfe", 11));
        cli::result named = run({"-x", "--format", name, "disk.hfe", "named.img"});
        ASSERT_EQ(named.status, 0) << named.err;
        cli::result x = run({"-x", "--format", "auto", "disk.hfe", "auto.img"});
        EXPECT_EQ(x.status, 0);
        EXPECT_EQ(x.err, "kadrix: disk.hfe: format auto: " + std::string(name) + "\n");
        EXPECT_TRUE(cli::read_file(path("auto.img")) == cli::read_file(path("named.img")));
        // The same disk as ImageDisk records (FM modes for the FM tracks).
        ASSERT_EQ(run({"-x", "--format", name, "disk.hfe", "disk.imd"}).status, 0);
        cli::result i = run({"-x", "--format", "auto", "disk.imd", "imd.img"});
        EXPECT_EQ(i.status, 0);
        EXPECT_EQ(i.err, "kadrix: disk.imd: format auto: " + std::string(name) + "\n");
        EXPECT_TRUE(cli::read_file(path("imd.img")) == cli::read_file(path("named.img")));
    }
}

// From flux: an SCP of kadrix's own track file of acorn.dfs.ss (FM cells
// doubled, 2 us each), of which auto looks at cylinders 0 to 3 and every
// second one.
TEST_F(AutoFm, FindsAnFmFormatFromFlux)
{
    constexpr double CELL_TICKS = 80;  // 2 us in ticks of 25 ns
    constexpr size_t TRACK_FILE_BYTES = 12800;  // 102,400 cells
    size_t n = listed_image_size("acorn.dfs.ss");
    ASSERT_GT(n, 0u);
    bytes image = cli::random_bytes(n, 21);
    cli::write_file(path("in.img"), image);
    ASSERT_EQ(run({"-c", "--format", "acorn.dfs.ss", "disk.mfm", "in.img"}).status, 0);
    bytes native = cli::read_file(path("disk.mfm"));
    ASSERT_GE(native.size(), 80 * TRACK_FILE_BYTES);
    cont::scp_file f;
    for (int t = 0; t < 80; t++) {
        if (t & 1) {
            f.tracks.emplace_back();
            continue;
        }
        cont::cells_t rev = cont::native_unpack(native.data() + (size_t)t * TRACK_FILE_BYTES,
                                                100000);
        f.tracks.push_back(cont::capture(rev, {0}, CELL_TICKS));
    }
    cli::write_file(path("in.scp"), f.build());
    cli::result x = run({"-x", "-f", "auto", "in.scp", "auto.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_EQ(x.err, "kadrix: in.scp: format auto: acorn.dfs.ss\n");
    EXPECT_TRUE(cli::read_file(path("auto.img")) == image);
}

// A mixed disk whose MFM tracks were lost: the FM track 0 alone fits, and
// the note says so, with the FM track it saw.
TEST_F(AutoFm, MixedDiskWithOnlyItsFmTrackIsRefusedNamingWhatWasSeen)
{
    ASSERT_TRUE(make_hfe("tsc.flex.ssdd", "disk.hfe", 5));
    // Track 0 alone: an ImageDisk of the first track only, cut from the
    // extract by its first record (header, comment, 0x1A, then records).
    ASSERT_EQ(run({"-x", "--format", "tsc.flex.ssdd", "disk.hfe", "disk.imd"}).status, 0);
    bytes imd = cli::read_file(path("disk.imd"));
    size_t at = 0;
    while (at < imd.size() && imd[at] != 0x1A)
        at++;
    ASSERT_LT(at + 5, imd.size());
    at++;
    // Record: mode, cylinder, head, sectors, size code, then the number map
    // and one status byte and data per sector (FM, 10 sectors of 256 bytes).
    ASSERT_EQ(imd[at + 1], 0);
    int nsectors = imd[at + 3], code = imd[at + 4];
    ASSERT_EQ(nsectors, 10);
    ASSERT_EQ(code, 1);
    size_t end = at + 5 + (size_t)nsectors;
    ASSERT_EQ(imd[at + 2], 0);  // head 0, no cylinder or head map
    for (int s = 0; s < nsectors && end < imd.size(); s++) {
        int status = imd[end];
        end += status == 0 ? 1 : status % 2 ? 1 + 256 : 2;  // none, whole, one fill byte
    }
    ASSERT_LE(end, imd.size());
    cli::write_file(path("first.imd"), bytes(imd.begin(), imd.begin() + (long)end));
    cli::result x = run({"-x", "--format", "auto", "first.imd", "out.img"});
    EXPECT_EQ(x.status, 255);
    EXPECT_NE(x.err.find("1 cylinder, 1 head, 10 sectors of 256 bytes from 1 on track 0, 1 "
                         "track of FM"),
              std::string::npos)
        << x.err;
}

// Every MFM format of the table is chosen as before the FM readings were
// looked at: itself, or where rows read every track alike (the same
// slots, head bytes and sizes), the one the tie rule gives (the index mark
// as the disk has it, then the earlier row).
TEST_F(AutoFm, NoMfmFormatsChoiceChanged)
{
    struct row {
        const char *name, *chosen;
    };
    const std::vector<row> table = {
        {"acorn.adfs.160", nullptr}, {"acorn.adfs.320", nullptr},
        {"acorn.adfs.640", nullptr}, {"acorn.adfs.800", nullptr},
        {"akai.800", nullptr}, {"atarist.360", nullptr}, {"atarist.400", nullptr},
        {"atarist.440", nullptr}, {"atarist.720", nullptr}, {"atarist.800", nullptr},
        {"atarist.880", nullptr}, {"coco.decb", nullptr}, {"coco.decb.40t", nullptr},
        {"coco.os9.40ss", "coco.decb.40t"}, {"coco.os9.40ds", nullptr},
        {"coco.os9.80ss", nullptr}, {"coco.os9.80ds", nullptr}, {"commodore.1581", nullptr},
        {"dragon.40ss", "coco.decb.40t"}, {"dragon.40ds", "coco.os9.40ds"},
        {"dragon.80ss", "coco.os9.80ss"}, {"dragon.80ds", "coco.os9.80ds"},
        {"ensoniq.800", nullptr}, {"ensoniq.mirage", nullptr}, {"epson.qx10.logo", nullptr},
        {"epson.qx10.booter", nullptr}, {"epson.qx10.400", nullptr},
        {"epson.qx10.399", nullptr}, {"epson.qx10.396", nullptr},
        {"epson.qx10.320", nullptr}, {"ibm.160", nullptr}, {"ibm.180", nullptr},
        {"ibm.320", nullptr}, {"ibm.360", nullptr}, {"ibm.720", nullptr},
        {"ibm.800", nullptr}, {"msx.1d", "ibm.180"}, {"msx.1dd", nullptr},
        {"msx.2d", "ibm.360"}, {"msx.2dd", "ibm.720"}, {"occ1.dd", nullptr},
        {"pc98.2d", "ibm.320"}, {"pc98.2dd", nullptr}, {"sci.prophet", nullptr},
        {"sega.sf7000", nullptr}, {"thomson.1s320", nullptr}, {"thomson.2s320", nullptr},
        {"zx.trdos.640", nullptr}, {"zx.quorum.800", "akai.800"},
        {"acorn.adfs.1600", nullptr}, {"akai.1600", nullptr}, {"ensoniq.1600", nullptr},
        {"gem.1600", "akai.1600"}, {"ibm.1200", nullptr}, {"ibm.1440", nullptr},
        {"ibm.1680", nullptr}, {"ibm.dmf", "ibm.1680"}, {"mm1.os9.80dshd_32", nullptr},
        {"mm1.os9.80dshd_33", nullptr}, {"mm1.os9.80dshd_36", nullptr},
        {"mm1.os9.80dshd_37", nullptr}, {"pc98.2hd", nullptr},
        {"commodore.cmd.fd2000.dd", "commodore.1581"},
        {"commodore.cmd.fd2000.hd", nullptr}, {"pc98.2hs", nullptr},
    };
    for (const row &r : table) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(make_hfe(r.name, "disk.hfe", 3));
        cli::result x = run({"-x", "--format", "auto", "disk.hfe", "out.img"});
        EXPECT_EQ(x.status, 0);
        EXPECT_EQ(x.err, "kadrix: disk.hfe: format auto: " +
                             std::string(r.chosen ? r.chosen : r.name) + "\n");
    }
}

} // namespace
