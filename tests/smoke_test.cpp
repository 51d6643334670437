/*
 * Pins the track length that the writer tests' literals assume: 102,400 cells, 12,800 bytes.
 */
#include <gtest/gtest.h>
#include "mfm.h"
TEST(Smoke, Constants) { EXPECT_EQ(MFM_TRACK_HALFBITS, 102400); }
