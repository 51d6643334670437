// Fields cut by the end of a track's cells: the bytes past the end are not
// known, so a cut field is never sound, even where its checksum of zeros
// holds; and on a recording that has come round again a cut field is the
// start of a sector met whole before, which is no damage. The tracks are
// made by the tests' own builder, the forced checksums computed bit by bit.
#include "run_support.h"
#include "ibm_builder.h"
#include "container_builder.h"
#include "cut_builder.h"
#include "format_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using ibm::bytes;
using ibm::sector;
using cut::forced_data;
using cut::cut_track;

struct copy_seen {
    int s, sound;
    mfm_sector_info_t info;
    bytes data;
};

// Every copy of track 0 until the decoder says the track ends; *end: what
// that last call left in its record.
std::vector<copy_seen> copies_of(const bytes &file, std::string *text,
                                 mfm_sector_info_t *end = nullptr)
{
    FILE *f = ibm::open_bytes(file);
    std::vector<copy_seen> out;
    {
        ibm::capture cap(0);
        mfm_reader_t *reader = new mfm_reader_t{};
        test_reader(reader);
        mfm_read_seek(reader, f, 0);
        for (int calls = 0; calls < 64; calls++) {
            copy_seen c{0, -1, {}, bytes(512)};
            c.s = mfm_read_sector_ibmpc(reader, c.data.data(), nullptr, nullptr, &c.sound,
                                        &c.info, 0);
            if (c.s == -1) {
                if (end)
                    *end = c.info;
                break;
            }
            out.push_back(c);
        }
        delete reader;
        *text = cap.text();
    }
    fclose(f);
    return out;
}

TEST(CutCopy, ChecksumOfZerosHoldsYetTheCopyIsNotSound)
{
    int visible = 0;
    ibm::track tr = cut_track(&visible);
    ASSERT_GT(visible, 2);
    ASSERT_LT(visible, 510);
    // What the field reads as with the cut bytes as zeros: its checksum
    // holds, so only knowing where the cells end tells it apart.
    bytes read_as = forced_data(visible);
    bytes summed = {0xA1, 0xA1, 0xA1, 0xFB};
    summed.insert(summed.end(), read_as.begin(), read_as.end());
    summed.push_back(0);
    summed.push_back(0);
    ASSERT_EQ(ibm::crc_bits(0xFFFF, summed), 0);

    std::string text;
    std::vector<copy_seen> copies = copies_of(ibm::pack(tr), &text);
    ASSERT_EQ(copies.size(), 10u);
    for (int k = 0; k < 9; k++) {
        EXPECT_EQ(copies[(size_t)k].s, k);
        EXPECT_EQ(copies[(size_t)k].sound, 1);
        EXPECT_EQ(copies[(size_t)k].info.faults, 0);
    }
    const copy_seen &cut = copies[9];
    EXPECT_EQ(cut.s, 0);
    EXPECT_EQ(cut.sound, 0);
    EXPECT_EQ(cut.info.id_ok, 1);
    EXPECT_EQ(cut.info.data_ok, 0);
    EXPECT_EQ(cut.info.faults, MFM_FAULT_CUT);
    EXPECT_EQ(cut.data, read_as);
    EXPECT_EQ(text, "Track 0/0 sector 1: data field cut by the end of the track\n");
}

TEST(CutCopy, IdFieldCutIsNotSound)
{
    // The track ends two bytes into the ID field behind the mark. Those two
    // are the checksum from FFFF over A1 A1 A1 FE, so that the zeros read
    // past the end (sector, size, checksum 00 00) pass the ID checksum.
    ibm::track tr = ibm::make_track(0, ibm::standard_sectors(9));
    tr.run(ibm::TRACK_CELLS / 16 - (int)tr.cells.size() / 16 - 15 - 1 - 2, 0x4E);
    tr.sync(0xA1);
    tr.byte(0xFE);
    uint16_t after_mark = ibm::crc_bits(0xFFFF, {0xA1, 0xA1, 0xA1, 0xFE});
    tr.byte(after_mark >> 8);
    tr.byte(after_mark & 0xFF);
    ASSERT_EQ((int)tr.cells.size(), ibm::TRACK_CELLS);
    ASSERT_EQ(ibm::crc_bits(0xFFFF, {0xA1, 0xA1, 0xA1, 0xFE, (unsigned char)(after_mark >> 8),
                                     (unsigned char)after_mark, 0, 0, 0, 0}),
              0);
    std::string text;
    mfm_sector_info_t end{};
    std::vector<copy_seen> copies = copies_of(ibm::pack(tr), &text, &end);
    ASSERT_EQ(copies.size(), 9u);
    for (const copy_seen &c : copies)
        EXPECT_EQ(c.sound, 1);
    // The cut ID comes back as one that no data field followed, not sound.
    ASSERT_EQ(end.nbare, 1);
    EXPECT_EQ(end.bare[0][0], after_mark >> 8);
    EXPECT_EQ(end.bare[0][5], 0);
    EXPECT_EQ(end.id_ok, 0);
    EXPECT_NE(end.faults & MFM_FAULT_CUT, 0);
    EXPECT_EQ(text, "Track 0/0: ID field cut by the end of the track\n" +
                        std::string("Track 0/0 sector 0: incorrect c/h = ") +
                        std::to_string(after_mark >> 8) + "/" +
                        std::to_string(after_mark & 0xFF) + "\n" +
                        "Track 0/0 sector 0: incorrect block size = 0\n");
}

// ---- A recording that has come round again ---------------------------------

// A track of 100,000 cells, no index mark, its first ID close to the index:
// the HFE reader makes it 102,400 cells long with its own first cells, so
// that sector 1 is met again, cut.
bytes short_track_hfe_bytes(const bytes &image)
{
    fmtb::rule r;
    r.secs = 9;
    r.bps = {512};
    r.iam = false;
    r.gap4a = 20;
    r.gap3 = 84;
    fmtb::disk d{"short", 1, 1, {r}};
    bytes native = fmtb::build_track(d, 0, 0, image.data());
    cont::cells_t cells = cont::native_unpack(native.data(), 100000);
    cont::hfe_file h;
    h.sides = 1;
    h.side_bytes = {{cont::hfe_pack(cells)}};
    return h.build();
}

TEST(CutCopy, SectorMetAgainPastTheRepeatIsNoCopy)
{
    bytes image(9 * 512);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = (unsigned char)(i * 11 + i / 512);
    cont::opened o(short_track_hfe_bytes(image));
    ASSERT_EQ(o.status, 0) << o.messages;
    mfm_reader_t *reader = new mfm_reader_t{};
    test_reader(reader);
    mfm_read_seek(reader, &o.in, 0);
    EXPECT_EQ(reader->ncells, 102400);
    EXPECT_EQ(reader->repeat_at, 100000);
    std::vector<int> numbers;
    bytes data(512);
    mfm_sector_info_t info{};
    int sound = 0, s;
    std::string text;
    {
        ibm::capture cap(0);
        while ((s = mfm_read_sector_ibmpc(reader, data.data(), nullptr, nullptr, &sound, &info,
                                          1)) >= 0) {
            numbers.push_back(s);
            EXPECT_EQ(sound, 1);
            EXPECT_EQ(bytes(data.begin(), data.end()),
                      bytes(image.begin() + (s - 1) * 512, image.begin() + s * 512));
        }
        text = cap.text();
    }
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(text, "");
    delete reader;
}

}  // namespace
