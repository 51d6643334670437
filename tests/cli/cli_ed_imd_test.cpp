// ImageDisk has no mode for an extra-density track: extract of such a
// format to .imd is refused before anything is written.
#include <gtest/gtest.h>

#include "cli.h"

namespace {

class EdImd : public cli::scratch {};

TEST_F(EdImd, ExtraDensityFormatRefusedForImageDisk)
{
    cli::write_file(path("disk.img"), cli::random_bytes(2949120, 3));
    cli::write_file(path("old.imd"), cli::bytes{'o', 'l', 'd'});
    for (const char *format : {"ibm.2880", "IBM.2880"}) {
        SCOPED_TRACE(format);
        cli::result r = run({"-x", "--format", format, "disk.img", "old.imd"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "kadrix: old.imd: ibm.2880 tracks are extra density (1000 kbit/s), "
                         "which ImageDisk has no mode for: write a sector image\n");
        EXPECT_TRUE(cli::read_file(path("old.imd")) == (cli::bytes{'o', 'l', 'd'}));
    }
    // A high-density format has its mode.
    cli::write_file(path("hd.img"), cli::random_bytes(1474560, 4));
    ASSERT_EQ(run({"-c", "--format", "ibm.1440", "hd.hfe", "hd.img"}).status, 0);
    cli::result hd = run({"-x", "--format", "ibm.1440", "hd.hfe", "hd.imd"});
    EXPECT_EQ(hd.status, 0) << hd.err;
}

}  // namespace
