// The Amiga track writer: the layout's own figures read off the cells, the
// tests' builder making the same tracks byte for byte, the verbose line,
// and the tracks read back by the decoder.
#include "run_support.h"
#include "amiga_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

namespace {

using amiga::bytes;

constexpr int FIRST_SYNC = 2048;    // cell: 128 00 bytes from the index
constexpr int SECTOR_CELLS = 8704;  // 544 data bytes
constexpr int END_OF_SECTORS = 97792;

// Cell c of a track, as the file holds it: bit 7 first.
int cell_at(const bytes &track, int c)
{
    return track[c / 8] >> (7 - c % 8) & 1;
}

unsigned cells16_at(const bytes &track, int c)
{
    unsigned w = 0;
    for (int k = 0; k < 16; k++)
        w = w << 1 | (unsigned)cell_at(track, c + k);
    return w;
}

// The data byte whose 16 cells start at cell c: its data cells are the odd ones.
int data_byte_at(const bytes &track, int c)
{
    int v = 0;
    for (int k = 0; k < 8; k++)
        v = v << 1 | cell_at(track, c + 2 * k + 1);
    return v;
}

bytes data_bytes_at(const bytes &track, int c, int n)
{
    bytes out;
    for (int i = 0; i < n; i++)
        out.push_back((unsigned char)data_byte_at(track, c + 16 * i));
    return out;
}

struct written {
    std::unique_ptr<mfm_disk_t> disk = std::make_unique<mfm_disk_t>();
    bytes file;
    std::string report;
};

// The disk's tracks through mfm_write_amiga, with the report at a verbosity.
void write(written &w, int verbose = 0)
{
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    {
        amiga::capture cap(verbose);
        mfm_write_amiga(w.disk.get(), out);
        w.report = cap.text();
    }
    long size = ftell(out);
    rewind(out);
    w.file.assign((size_t)(size > 0 ? size : 0), 0);
    if (size > 0) {
        ASSERT_EQ(fread(w.file.data(), 1, w.file.size(), out), w.file.size());
    }
    fclose(out);
}

void fill_random(mfm_disk_t &d, int ntracks, unsigned seed)
{
    std::mt19937 rng(seed);
    d.ntracks = ntracks;
    d.nsectors_per_track = 11;
    for (int t = 0; t < ntracks; t++)
        for (int s = 0; s < 11; s++)
            for (unsigned char &b : d.block[t][s])
                b = (unsigned char)rng();
}

bytes track_of(const written &w, int t)
{
    return bytes(w.file.begin() + (long)t * amiga::TRACK_FILE_BYTES,
                 w.file.begin() + (long)(t + 1) * amiga::TRACK_FILE_BYTES);
}

// One track whose sector 0 holds the long 12345678 and zeros: split by hand,
// 12 34 = 00 01 00 10 00 11 01 00 gives the odd bits 0001 0100 and the even
// bits 0100 0110, so the odd word is 1416, the even word 46EC, their XOR 52FA.
TEST(AmigaWrite, TheLayoutsOwnFigures)
{
    written w;
    w.disk->ntracks = 1;
    w.disk->nsectors_per_track = 11;
    for (int s = 1; s < 11; s++)
        memcpy(w.disk->block[0][s], amiga::sector_data(0, s).data(), MFM_SECTOR_SIZE);
    const unsigned char first_long[4] = {0x12, 0x34, 0x56, 0x78};
    memcpy(w.disk->block[0][0], first_long, 4);
    write(w);
    ASSERT_EQ(w.file.size(), (size_t)amiga::TRACK_FILE_BYTES);
    const bytes &track = w.file;

    // 128 00 bytes after the index (no data bit before them: cells AAAA),
    // and the first sync at cell 2,048.
    EXPECT_TRUE(bytes(track.begin(), track.begin() + 256) == bytes(256, 0xAA));
    EXPECT_TRUE(bytes(track.begin() + 256, track.begin() + 260) ==
                bytes({0x44, 0x89, 0x44, 0x89}));

    // The worked example: info long FF00000B as F0 03 F0 01, an all-zero
    // label, the header checksum 00 00 00 02.
    int after_sync = FIRST_SYNC + 32;
    EXPECT_TRUE(data_bytes_at(track, after_sync, 4) == bytes({0xF0, 0x03, 0xF0, 0x01}));
    EXPECT_TRUE(data_bytes_at(track, after_sync + 16 * 4, 16) == bytes(16, 0));
    EXPECT_TRUE(data_bytes_at(track, after_sync + 16 * 20, 4) == bytes({0, 0, 0, 0x02}));
    EXPECT_TRUE(data_bytes_at(track, after_sync + 16 * 24, 4) == bytes({0, 0, 0x52, 0xFA}));
    EXPECT_TRUE(data_bytes_at(track, after_sync + 16 * 28, 2) == bytes({0x14, 0x16}));
    EXPECT_TRUE(data_bytes_at(track, after_sync + 16 * (28 + 256), 2) == bytes({0x46, 0xEC}));

    // Every sector back to back, its info long counting down to the gap,
    // its 00 00 tail in front of the next sync.
    for (int s = 0; s < 11; s++) {
        SCOPED_TRACE("sector " + std::to_string(s));
        int sync = FIRST_SYNC + s * SECTOR_CELLS;
        EXPECT_EQ(cells16_at(track, sync), 0x4489u);
        EXPECT_EQ(cells16_at(track, sync + 16), 0x4489u);
        amiga::halves info = amiga::split(0xFF000000u | (uint32_t)s << 8 | (uint32_t)(11 - s));
        EXPECT_TRUE(data_bytes_at(track, sync + 32, 4) ==
                    bytes({(unsigned char)(info.odd >> 8), (unsigned char)info.odd,
                           (unsigned char)(info.even >> 8), (unsigned char)info.even}));
        EXPECT_TRUE(data_bytes_at(track, sync + SECTOR_CELLS - 32, 2) == bytes({0, 0}));
    }

    // Sector 10's tail ends at cell 97,792; from there every byte is AA.
    EXPECT_EQ(FIRST_SYNC + 11 * SECTOR_CELLS, END_OF_SECTORS);
    EXPECT_TRUE(bytes(track.begin() + END_OF_SECTORS / 8, track.end()) ==
                bytes(amiga::TRACK_FILE_BYTES - END_OF_SECTORS / 8, 0xAA));
}

// Every clock cell follows the MFM rule (1 only between two 0 data bits,
// the last cell before the first being 0), except the one missing clock of
// each sync word. A wrong last cell after the raw sync cells shows here as
// a clock cell 1 behind a sync.
TEST(AmigaWrite, ClockCellsFollowTheRule)
{
    written w;
    fill_random(*w.disk, 2, 7);
    write(w);
    ASSERT_EQ(w.file.size(), 2u * amiga::TRACK_FILE_BYTES);
    for (int t = 0; t < 2; t++) {
        bytes track = track_of(w, t);
        std::vector<int> broken;
        int prev = 0;
        for (int c = 0; c < amiga::TRACK_CELLS; c += 2) {
            int clock = cell_at(track, c), data = cell_at(track, c + 1);
            if (clock != (prev == 0 && data == 0))
                broken.push_back(c);
            prev = data;
        }
        // 4489 = 01 00 01 00 10 00 10 01: the clock of pair 5 is missing.
        std::vector<int> missing;
        for (int s = 0; s < 11; s++)
            for (int k = 0; k < 2; k++)
                missing.push_back(FIRST_SYNC + s * SECTOR_CELLS + 16 * k + 10);
        EXPECT_EQ(broken, missing) << "track " << t;
    }
}

// The tests' builder lays out the same tracks from the same sectors: every
// byte of a whole random disk, header track numbers 0 to 159 included.
TEST(AmigaWrite, SameBytesAsTheBuilder)
{
    written w;
    fill_random(*w.disk, MFM_NTRACKS, 11);
    write(w);
    ASSERT_EQ(w.file.size(), (size_t)MFM_NTRACKS * amiga::TRACK_FILE_BYTES);
    for (int t = 0; t < MFM_NTRACKS; t++) {
        std::vector<bytes> data;
        for (int s = 0; s < 11; s++)
            data.emplace_back(w.disk->block[t][s], w.disk->block[t][s] + MFM_SECTOR_SIZE);
        bytes want = amiga::written_track(t, data);
        bytes got = track_of(w, t);
        if (got != want) {
            size_t k = 0;
            while (got[k] == want[k])
                k++;
            ADD_FAILURE() << "track " << t << " differs first at byte " << k;
        }
    }
}

// The track count, the size, and the verbose line as the IBM PC writer has it.
TEST(AmigaWrite, TrackCountAndVerboseLine)
{
    struct row {
        int ntracks;
        int verbose;
        const char *report;
    };
    const row rows[] = {
        {0, 0, ""},
        {0, 1, "Creating 0 tracks, 11 sectors per track\n"},
        {1, 0, ""},
        {3, 1, "Creating 3 tracks, 11 sectors per track\n"},
        {160, 2, "Creating 160 tracks, 11 sectors per track\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE("ntracks " + std::to_string(r.ntracks) + " verbose " +
                     std::to_string(r.verbose));
        written w;
        fill_random(*w.disk, r.ntracks, 3);
        write(w, r.verbose);
        EXPECT_EQ(w.file.size(), (size_t)r.ntracks * amiga::TRACK_FILE_BYTES);
        EXPECT_EQ(w.report, r.report);
    }
}

// What was written reads back under the track being read, every sector
// sound and nothing reported.
TEST(AmigaWrite, ReadsBack)
{
    written w;
    fill_random(*w.disk, 4, 5);
    write(w);
    FILE *f = amiga::open_bytes(w.file);
    auto back = std::make_unique<mfm_disk_t>();
    std::string report;
    {
        amiga::capture cap;
        mfm_read_amiga(back.get(), f, 4);
        report = cap.text();
    }
    fclose(f);
    EXPECT_EQ(report, "");
    for (int t = 0; t < 4; t++)
        for (int s = 0; s < 11; s++)
            EXPECT_EQ(memcmp(back->block[t][s], w.disk->block[t][s], MFM_SECTOR_SIZE), 0)
                << "track " << t << " sector " << s;
}

}  // namespace
