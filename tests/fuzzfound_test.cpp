// Faults the fuzz targets found, each kept as the smallest input that shows
// it.
#include "run_support.h"
#include "mfm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

// One track whose data bits are all 0 (cells 10, bytes AA) up to its last
// 32, which are all 1 (cells 01, bytes 55): the scanners' phase correction
// falls on the very last data bit, where no cell is left to skip.
std::vector<unsigned char> ones_at_the_end()
{
    std::vector<unsigned char> track(MFM_TRACK_BYTES, 0xAA);
    for (int i = MFM_TRACK_BYTES - 8; i < MFM_TRACK_BYTES; i++)
        track[i] = 0x55;
    return track;
}

struct track_file {
    FILE *f;
    explicit track_file(const std::vector<unsigned char> &bytes) : f(tmpfile())
    {
        fwrite(bytes.data(), 1, bytes.size(), f);
        rewind(f);
    }
    ~track_file() { fclose(f); }
};

// The reader never stands past the track's last cell: a correction there
// skips nothing.
TEST(FuzzFound, CorrectionOnTheLastBitEndsTheTrackOnItsLastCell)
{
    track_file file(ones_at_the_end());
    mfm_reader_t reader;
    test_reader(&reader);

    mfm_read_seek(&reader, file.f, 0);
    EXPECT_EQ(mfm_scan_amiga(&reader), -1);
    EXPECT_EQ(reader.halfbit, MFM_TRACK_HALFBITS) << "Amiga search";

    mfm_read_seek(&reader, file.f, 0);
    int nbits = -1;
    EXPECT_EQ(mfm_scan_ibmpc(&reader, &nbits), -1);
    EXPECT_EQ(reader.halfbit, MFM_TRACK_HALFBITS) << "IBM PC search";
    EXPECT_EQ(nbits, MFM_TRACK_HALFBITS / 2);  // every data bit, none for the correction

    EXPECT_EQ(mfm_detect_amiga(file.f), -1);
}

}  // namespace
