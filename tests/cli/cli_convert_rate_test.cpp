// Convert to HFE writes the bit rate and rotation of the tracks it takes:
// a high-density disk stays 500 kbit/s, one of 360 rpm stays 360 rpm.
#include <gtest/gtest.h>

#include "cli.h"

namespace {

class ConvertRate : public cli::scratch {};

int field16(const cli::bytes &b, size_t at)
{
    return b[at] | b[at + 1] << 8;
}

TEST_F(ConvertRate, HfeOutKeepsTheTracksRateAndRotation)
{
    struct row {
        const char *format;
        size_t bytes;
        int rate, rpm;  // of the header: bytes 12-13 and 14-15
    } rows[] = {
        {"ibm.720", 737280, 250, 300},
        {"ibm.1440", 1474560, 500, 300},
        {"ibm.1200", 1228800, 500, 360},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        cli::write_file(path("in.img"), cli::random_bytes(r.bytes, 5));
        ASSERT_EQ(run({"-c", "--format", r.format, "made.hfe", "in.img"}).status, 0);
        cli::result c = run({"-t", "made.hfe", "again.hfe"});
        ASSERT_EQ(c.status, 0) << c.err;
        cli::bytes h = cli::read_file(path("again.hfe"));
        ASSERT_GE(h.size(), 16u);
        EXPECT_EQ(field16(h, 12), r.rate);
        EXPECT_EQ(field16(h, 14), r.rpm);
        cli::result x = run({"-x", "--format", r.format, "again.hfe", "out.img"});
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_TRUE(cli::read_file(path("out.img")) == cli::read_file(path("in.img")));
    }
}

}  // namespace
