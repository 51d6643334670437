// Teledisk and DMK at the input seam: told apart from the other kinds by
// their first bytes (and DMK by the file's size), opened through the seam
// with their notes, their tracks read as cells the IBM decoder reads back,
// including Teledisk IDs of sizes no ImageDisk record has. The files come
// from the tests' own writers.
#include <gtest/gtest.h>

#include "container/container.h"
#include "container_builder.h"
#include "dmk_builder.h"
#include "layout/fm.h"
#include "teledisk_builder.h"
#include "test_support.h"

#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

bytes one_track_teledisk(int compression = teledisk::PLAIN)
{
    teledisk::disk d;
    d.compression = compression;
    teledisk::track t;
    t.sectors = {teledisk::make_sector(1), teledisk::make_sector(2)};
    d.tracks = {t};
    return teledisk::file(d);
}

bytes one_track_dmk()
{
    dmk::disk d;
    d.tracks = {dmk::track{}};
    d.tracks[0].sectors = {dmk::sector{}};
    return dmk::file(d);
}

TEST(WholeDetect, KindsByTheirFirstBytesAndDmkByItsSize)
{
    bytes td = one_track_teledisk(), packed = one_track_teledisk(teledisk::NEW);
    bytes bad_sum = td;
    bad_sum[10] ^= 1;
    bytes dmk = one_track_dmk();
    bytes dmk_bad_pointer = dmk;
    dmk_bad_pointer[16] = 0x10;  // the first ID at 16: inside the table
    dmk_bad_pointer[17] = 0x80;
    long long dmk_size = (long long)dmk.size();
    struct row {
        const char *name;
        const bytes &b;
        long long size;
        mfm_container_t want;
    };
    const row rows[] = {
        {"Teledisk as stored", td, (long long)td.size(), mfm_container_t::teledisk},
        {"Teledisk compressed", packed, (long long)packed.size(), mfm_container_t::teledisk},
        {"Teledisk of unknown size", td, -1, mfm_container_t::teledisk},
        {"a header checksum that fails", bad_sum, (long long)bad_sum.size(),
         mfm_container_t::native},
        {"DMK", dmk, dmk_size, mfm_container_t::dmk},
        {"DMK a byte longer than its tracks", dmk, dmk_size + 1, mfm_container_t::native},
        {"DMK of unknown size", dmk, -1, mfm_container_t::native},
        {"DMK whose first pointer is in its table", dmk_bad_pointer, dmk_size,
         mfm_container_t::native},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        size_t n = r.b.size() < MFM_SIGNATURE_BYTES ? r.b.size() : MFM_SIGNATURE_BYTES;
        EXPECT_EQ(mfm_detect_container(r.b.data(), n, r.size), r.want);
        // Teledisk is a kind kadrix reads, never a foreign one.
        EXPECT_EQ(mfm_detect_foreign(r.b.data(), n, r.size), mfm_foreign_t::none);
    }
    // The header alone: 11 bytes are not enough for its checksum.
    EXPECT_EQ(mfm_detect_container(td.data(), 11, -1), mfm_container_t::native);
}

// An input opened through the seam, its notes kept.
struct seam_input {
    FILE *f;
    mfm_input_t in{};
    int status;
    std::string notes;

    seam_input(const bytes &b, const char *name)
    {
        f = support::open_bytes(b);
        mfm_forget_containers();
        cont::stderr_capture err;
        status = mfm_open_container(&in, f, name);
        notes = err.text();
    }
    seam_input(const seam_input &) = delete;
    seam_input &operator=(const seam_input &) = delete;
    ~seam_input()
    {
        mfm_forget_containers();
        fclose(f);
    }
};

// The sector numbers and data the IBM decoder reads from track t.
struct read_sector {
    int number, size_code, data_ok;
    bytes data;
};

std::vector<read_sector> read_back(FILE *f, int t, int *held, int *ncells)
{
    static mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, f, t);
    *held = reader.held;
    *ncells = reader.ncells;
    support::capture quiet;
    std::vector<read_sector> out;
    unsigned char data[512];
    mfm_sector_info_t info;
    int sound;
    while (mfm_read_sector_ibmpc(&reader, data, nullptr, nullptr, &sound, &info) != -1)
        out.push_back({info.id[2], info.id[3], info.data_ok, bytes(data, data + 512)});
    return out;
}

// Track 0 an MFM track with a data error; track 1 FM (its head byte's bit
// 7); track 2 led by an ID of size code 9, which has no data; track 3 a
// sector of 16,384 bytes, which no ImageDisk record holds.
TEST(WholeSeam, TelediskTracksAsCellsWithTheirNotes)
{
    teledisk::disk d;
    d.comment = true;
    d.text = std::string("notes\0", 6);
    teledisk::track mfm, fm, odd, large;
    mfm.sectors = {teledisk::make_sector(3), teledisk::make_sector(1),
                   teledisk::make_sector(2, 2, 1, teledisk::PAIRS, teledisk::DATA_ERROR)};
    fm.head = 1;
    fm.head_bits = 0x80;
    fm.sectors = {teledisk::make_sector(1, 0)};
    odd.cyl = 1;
    odd.sectors = {teledisk::make_sector(7, 9), teledisk::make_sector(1, 2, 2, teledisk::RUNS)};
    large.cyl = 1;
    large.head = 1;
    large.sectors = {teledisk::make_sector(8, 7)};
    d.tracks = {mfm, fm, odd, large};
    seam_input s(teledisk::file(d), "disk.td0");
    ASSERT_EQ(s.status, 0) << s.notes;
    EXPECT_EQ(s.in.container, mfm_container_t::teledisk);
    EXPECT_EQ(s.notes.find("FM"), std::string::npos) << "an FM track is laid out as FM";
    EXPECT_NE(s.notes.find("kadrix: disk.td0: track 3: its sectors take "), std::string::npos)
        << "the 16,384-byte sector overruns the track: " << s.notes;
    EXPECT_EQ(mfm_count_tracks(s.f), 4);

    int held, ncells;
    std::vector<read_sector> t0 = read_back(s.f, 0, &held, &ncells);
    EXPECT_EQ(held, 1);
    EXPECT_EQ(ncells, MFM_TRACK_HALFBITS);
    ASSERT_EQ(t0.size(), 3u);
    const int numbers[] = {3, 1, 2};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(t0[i].number, numbers[i]);
        EXPECT_EQ(t0[i].data, mfm.sectors[i].data);
        EXPECT_EQ(t0[i].data_ok, i == 2 ? 0 : 1) << "the data error kept";
    }
    // The FM track: no MFM sector, its cells FM at twice their rate, which
    // halved give its sector to the FM decoder.
    EXPECT_TRUE(read_back(s.f, 1, &held, &ncells).empty());
    EXPECT_EQ(held, 1);
    {
        static mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, s.f, 1);
        mfm_halve_cells_fm(&reader);
        support::capture quiet;
        unsigned char data[8192];
        mfm_sector_info_t info;
        EXPECT_EQ(mfm_read_sector_fm(&reader, data, 8192, &info), 1);
        EXPECT_EQ(info.data_ok, 1);
        EXPECT_EQ(bytes(data, data + 128), fm.sectors[0].data);
        EXPECT_EQ(mfm_read_sector_fm(&reader, data, 8192, &info), -1);
    }
    std::vector<read_sector> t2 = read_back(s.f, 2, &held, &ncells);
    EXPECT_EQ(held, 1);
    bool found = false;
    for (const read_sector &r : t2)
        if (r.number == 1 && r.data_ok) {
            found = true;
            EXPECT_EQ(r.data, odd.sectors[1].data);
        }
    EXPECT_TRUE(found) << "the 512-byte sector behind an ID of size code 9";
    mfm_close_container(&s.in);
    EXPECT_EQ(s.in.teledisk, nullptr);
}

// 81 cylinders, one side: tracks past cylinder 79 noted, the count kept to
// 160; a track the file holds and one it does not.
TEST(WholeSeam, DmkTracksPastCylinder79AndTheCount)
{
    dmk::disk d;
    d.cylinders = 81;
    d.sides = 2;
    for (int k = 0; k < 2; k++) {
        dmk::track t;
        dmk::sector s;
        s.head = k;
        s.number = 4;
        s.size_code = 2;
        t.sectors = {s};
        d.tracks.push_back(t);
    }
    seam_input s(dmk::file(d), "disk");
    ASSERT_EQ(s.status, 0) << s.notes;
    EXPECT_EQ(s.in.container, mfm_container_t::dmk);
    EXPECT_EQ(s.notes, "kadrix: disk: 2 tracks of cylinders past 79, not read\n");
    EXPECT_EQ(mfm_count_tracks(s.f), 160);
    int held, ncells;
    std::vector<read_sector> t1 = read_back(s.f, 1, &held, &ncells);
    EXPECT_EQ(held, 1);
    EXPECT_EQ(ncells, (0x1900 - 128) * 16) << "every byte of the record, 16 cells each";
    ASSERT_EQ(t1.size(), 1u);
    EXPECT_EQ(t1[0].number, 4);
    dmk::sector want;
    want.head = 1;
    want.number = 4;
    want.size_code = 2;
    EXPECT_EQ(t1[0].data, dmk::sector_data(want));
    EXPECT_TRUE(read_back(s.f, 2, &held, &ncells).empty()) << "a blank record";
    mfm_close_container(&s.in);
    EXPECT_EQ(s.in.dmk, nullptr);
    EXPECT_EQ(s.in.bytes, nullptr);
}

}  // namespace
