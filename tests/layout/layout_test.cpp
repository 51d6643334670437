// The sizes every file format of kadrix is built on, against the figures
// the formats are defined by.
#include <gtest/gtest.h>

#include "mfm.h"

TEST(Layout, TrackFileAndDiskImageSizes)
{
    EXPECT_EQ(MFM_TRACK_HALFBITS, 102400);
    EXPECT_EQ(MFM_NTRACKS * MFM_TRACK_BYTES, 2048000);  // a full track file
    // The disk image holds 160 tracks of 11 slots: the size of an Amiga image.
    EXPECT_EQ(sizeof(mfm_disk_t{}.block), 901120u);
    EXPECT_EQ(MFM_NTRACKS * 9 * MFM_SECTOR_SIZE, 737280);  // a 720 KB PC image
}
