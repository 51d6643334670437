// The Amiga sector decoder and extraction, on tracks made by the test
// builder.
#include "run_support.h"
#include "amiga_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

namespace {

using amiga::bytes;
using amiga::sector;

// Holds what one successful decoder call gave. In the tests below sound is 1 when the data sum
// matched and 0 when it did not. A sector with a bad header sum gets no entry at all.
struct decoded {
    int number;
    int sound;
    bytes data;
};

struct sector_run {
    std::vector<decoded> sectors;
    std::string report;
    int after_end;  // one more call once the track has ended
};

// Every sector mfm_read_sector_amiga delivers from track t of a file whose
// earlier tracks are blank.
sector_run read_sectors(const amiga::track &tr, int t = 0)
{
    // Zero bytes for t whole tracks go first, so that seeking to track t lands on the packed
    // track, and the decoder's messages name t rather than 0.
    bytes file((size_t)t * amiga::TRACK_FILE_BYTES, 0);
    bytes packed = amiga::pack(tr);
    file.insert(file.end(), packed.begin(), packed.end());
    FILE *f = amiga::open_bytes(file);
    sector_run run;
    {
        // The capture must exist before the reader starts to report, and its text must be copied
        // out before the block ends and destroys it.
        amiga::capture cap;
        mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, f, t);
        unsigned char buf[MFM_SECTOR_SIZE];
        // Starting from -1 makes a first call that leaves sound unset show up as neither 0 nor 1.
        int n, sound = -1;
        // A negative result ends the loop. The number is kept as an int because 255 is a legal
        // sector byte and must stay apart from -1. buf is reused by each call, so its bytes are
        // copied into the list at once.
        while ((n = mfm_read_sector_amiga(&reader, buf, &sound)) >= 0)
            run.sectors.push_back({n, sound, bytes(buf, buf + MFM_SECTOR_SIZE)});
        run.after_end = mfm_read_sector_amiga(&reader, buf);
        run.report = cap.text();
    }
    fclose(f);
    return run;
}

// Value-initialised by make_unique and then filled by mfm_read_amiga. The tests expect a slot that
// got no sector to read as all zeros.
struct extraction {
    std::unique_ptr<mfm_disk_t> disk;
    std::string report;
};

// The position of a track in the vector is its position in the file. ntracks is passed separately,
// so a test can ask for fewer tracks than the file holds.
extraction extract(const std::vector<amiga::track> &tracks, int ntracks)
{
    bytes file;
    for (const amiga::track &tr : tracks) {
        bytes packed = amiga::pack(tr);
        file.insert(file.end(), packed.begin(), packed.end());
    }
    FILE *f = amiga::open_bytes(file);
    extraction e{std::make_unique<mfm_disk_t>(), ""};
    {
        amiga::capture cap;
        mfm_read_amiga(e.disk.get(), f, ntracks);
        e.report = cap.text();
    }
    fclose(f);
    return e;
}

bytes slot(const mfm_disk_t &d, int t, int s)
{
    return bytes(d.block[t][s], d.block[t][s] + MFM_SECTOR_SIZE);
}

// ---- shuffle, through the data area --------------------------------------

struct shuffle_row {
    // Bit k of odd lands in bit 2k+1 of result and bit k of even in bit 2k, so the two 16-bit
    // halves interleave with the odd bit first.
    const char *name;
    uint16_t odd, even;
    uint32_t result;
};

// Worked for "mixed": the top bytes 12 (0001 0010) and 56 (0101 0110) pair up as 00 01 00 11 00 01
// 11 00, which is 131C. The low bytes 34 and 78 give 1F60 in the same way. The single-bit rows pin
// down both ends of the long, where a shift off by one would show.
const shuffle_row shuffle_rows[] = {
    {"odd all ones", 0xFFFF, 0x0000, 0xAAAAAAAA},
    {"even all ones", 0x0000, 0xFFFF, 0x55555555},
    {"odd top bit", 0x8000, 0x0000, 0x80000000},
    {"even top bit", 0x0000, 0x8000, 0x40000000},
    {"odd bottom bit", 0x0001, 0x0000, 0x00000002},
    {"even bottom bit", 0x0000, 0x0001, 0x00000001},
    {"mixed", 0x1234, 0x5678, 0x131C1F60},
    {"info long", 0xF003, 0xF001, 0xFF00000B},
};

TEST(AmigaShuffle, TableThroughTheDataArea)
{
    // Sets the halves as recorded words instead of data bytes, so the decoder's result does not
    // depend on the builder's own split. The 128 longs make 512 bytes, and those without a table
    // row stay zero.
    sector s{0};
    s.odd_words.assign(128, 0);
    s.even_words.assign(128, 0);
    int n = 0;
    for (const shuffle_row &row : shuffle_rows) {
        s.odd_words[n] = row.odd;
        s.even_words[n] = row.even;
        n++;
    }
    sector_run run = read_sectors(amiga::make_track(0, {s}));
    ASSERT_EQ(run.sectors.size(), 1u);
    EXPECT_EQ(run.report, "");
    const bytes &data = run.sectors[0].data;
    n = 0;
    for (const shuffle_row &row : shuffle_rows) {
        SCOPED_TRACE(row.name);
        // The decoded long is stored with its most significant byte first, so row n takes bytes 4n
        // to 4n+3.
        uint32_t got = (uint32_t)data[4 * n] << 24 | (uint32_t)data[4 * n + 1] << 16 |
                       (uint32_t)data[4 * n + 2] << 8 | data[4 * n + 3];
        EXPECT_EQ(got, row.result);
        // The builder's split is the inverse the table describes.
        amiga::halves h = amiga::split(row.result);
        EXPECT_EQ(h.odd, row.odd);
        EXPECT_EQ(h.even, row.even);
        n++;
    }
    // n has reached 8 after the table, so the check starts at byte 32. A long written to the wrong
    // place would be found here.
    for (int i = 4 * n; i < MFM_SECTOR_SIZE; i++)
        ASSERT_EQ(data[i], 0) << "byte " << i;
}

TEST(AmigaShuffle, SplitThenShuffleIsIdentity)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(20261222);
    bytes data(MFM_SECTOR_SIZE);
    for (unsigned char &b : data)
        b = (unsigned char)rng();
    // These replace the first 20 random bytes: all clear, all set, one half only in either order,
    // and both end bits together.
    const uint32_t edges[] = {0x00000000, 0xFFFFFFFF, 0xAAAAAAAA, 0x55555555, 0x80000001};
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < 4; k++)
            data[4 * i + k] = (unsigned char)(edges[i] >> (24 - 8 * k));
    sector s{3};
    s.data = data;
    // Labels take part in the header sum only: a wrong label sum shows.
    for (uint32_t &l : s.label)
        l = (uint32_t)rng();
    sector_run run = read_sectors(amiga::make_track(0, {s}));
    EXPECT_EQ(run.report, "");
    ASSERT_EQ(run.sectors.size(), 1u);
    EXPECT_EQ(run.sectors[0].number, 3);
    EXPECT_EQ(run.sectors[0].sound, 1);
    EXPECT_EQ(run.sectors[0].data, data);
}

// ---- The worked example: info long FF00000B --------------------------------

TEST(AmigaDecoder, WorkedExample)
{
    // With 11 sectors left the info long is FF, track 00, sector 00, 0B. It splits into odd F003
    // and even F001. The header sum is their exclusive or, F003 ^ F001 = 0002, since zero labels
    // add nothing.
    sector s{0};
    s.sectors_left = 11;
    ASSERT_EQ(amiga::info_long(0, s), 0xFF00000Bu);
    ASSERT_EQ(amiga::header_sum(0, s), 2);

    FILE *f = amiga::open_bytes(amiga::pack(amiga::make_track(0, {s})));
    mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, f, 0);
    // The scan consumes the sync and the first byte behind it, returning F0 from the odd word
    // F003. The byte reads below must therefore go on with 03 and then the even word F001.
    EXPECT_EQ(mfm_scan_amiga(&reader), 0xF0);
    const int after_sync[] = {0x03, 0xF0, 0x01};
    for (int b : after_sync)
        EXPECT_EQ(mfm_read_byte(&reader), b);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(mfm_read_byte(&reader), 0x00) << "label byte " << i;
    // The stored sum is compared as it stands, not interleaved like the info long: its first word
    // forms the upper 16 bits, its second the lower. Shuffling 0000 and 0002 would give 4 instead
    // of 2.
    const int stored_sum[] = {0x00, 0x00, 0x00, 0x02};
    for (int b : stored_sum)
        EXPECT_EQ(mfm_read_byte(&reader), b);
    fclose(f);

    sector_run run = read_sectors(amiga::make_track(0, {s}));
    EXPECT_EQ(run.report, "");
    ASSERT_EQ(run.sectors.size(), 1u);
    EXPECT_EQ(run.sectors[0].number, 0);

    // The flip turns the stored 2 into 3. The message gives the computed sum first and the stored
    // one as expected, and the sector is not delivered.
    s.header_sum_flip = 1;
    run = read_sectors(amiga::make_track(0, {s}));
    EXPECT_EQ(run.report, "track 0 sector 0: header sum 00000002, expected 00000003\n");
    EXPECT_TRUE(run.sectors.empty());
}

// ---- Decoder results, one call after another -------------------------------

TEST(AmigaDecoder, CleanTrackInOrderThenEnd)
{
    // Track 6 lies behind six blank tracks, so this also covers seeking. Seed 1 sets the data
    // apart from that of the default seed.
    sector_run run = read_sectors(amiga::make_track(6, amiga::standard_sectors(1)), 6);
    EXPECT_EQ(run.report, "");
    ASSERT_EQ(run.sectors.size(), 11u);
    for (int n = 0; n < 11; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(run.sectors[n].number, n);
        EXPECT_EQ(run.sectors[n].sound, 1);
        EXPECT_EQ(run.sectors[n].data, amiga::sector_data(6, n, 1));
    }
    EXPECT_EQ(run.after_end, -1);
}

TEST(AmigaDecoder, EmptyTrackGivesNothing)
{
    sector_run run = read_sectors(amiga::track{});
    EXPECT_TRUE(run.sectors.empty());
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(run.after_end, -1);
}

TEST(AmigaDecoder, BadHeaderIsPassedOverAndDataFaultIsFlagged)
{
    std::vector<sector> rec = {sector{0}, sector{1}, sector{2}, sector{3}};
    rec[1].data_sum_flip = 0x0040;
    rec[2].header_sum_flip = 0x0800;
    // Both builder functions return the sum of the contents without the flip, which is what the
    // decoder should compute. The stored value is that sum with the flip applied, hence hs ^
    // 0x0800 in the message.
    uint16_t hs = amiga::header_sum(0, rec[2]);
    uint16_t ds = amiga::data_sum(0, rec[1]);
    sector_run run = read_sectors(amiga::make_track(0, rec));
    EXPECT_EQ(run.report,
              amiga::format("track 0 sector 1: data sum %08x, expected %08x\n", ds, ds ^ 0x0040) +
                  amiga::format("track 0 sector 2: header sum %08x, expected %08x\n", hs,
                                hs ^ 0x0800));
    ASSERT_EQ(run.sectors.size(), 3u);
    const int numbers[] = {0, 1, 3}, sound[] = {1, 0, 1};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run.sectors[i].number, numbers[i]);
        EXPECT_EQ(run.sectors[i].sound, sound[i]);
        EXPECT_EQ(run.sectors[i].data, amiga::sector_data(0, numbers[i]));
    }
}

TEST(AmigaDecoder, SectorNumbersComeBackUnchecked)
{
    // The decoder hands over any number from the header byte. The check against the 11 slots
    // belongs to the extraction, whose fault cases below expect both of these to be refused.
    sector_run run = read_sectors(amiga::make_track(0, {sector{11}, sector{255}}));
    EXPECT_EQ(run.report, "");
    ASSERT_EQ(run.sectors.size(), 2u);
    EXPECT_EQ(run.sectors[0].number, 11);
    EXPECT_EQ(run.sectors[1].number, 255);
}

// ---- Where the sync stands ------------------------------------------------

struct sync_row {
    const char *name;
    int lead_gap;     // 00 bytes at the start of the track
    int stray_cells;  // cells in front of them, shifting the pairing
    int lead_zeros;   // 00 bytes in front of the sector's sync words
};

const sync_row sync_rows[] = {
    {"behind a gap", 100, 0, 2},
    // No 00 byte at all: the cleared history supplies it.
    {"at the very start of the track", 0, 0, 0},
    // One cell off, 00 bytes read as ones: after 32 of them one cell is
    // skipped and the history cleared, just as the sync words begin.
    {"right after a phase correction", 0, 1, 4},
    {"a phase correction in a long gap", 100, 1, 2},
};

TEST(AmigaDecoder, SyncPositions)
{
    for (const sync_row &row : sync_rows) {
        SCOPED_TRACE(row.name);
        sector s{5};
        s.lead_zeros = row.lead_zeros;
        // The second sector shows that decoding carries on in step after the first, including when
        // a cell was skipped in front of it.
        sector_run run = read_sectors(amiga::make_track(0, {s, sector{6}}, row.lead_gap,
                                                        row.stray_cells));
        EXPECT_EQ(run.report, "");
        ASSERT_EQ(run.sectors.size(), 2u);
        EXPECT_EQ(run.sectors[0].number, 5);
        EXPECT_EQ(run.sectors[0].data, amiga::sector_data(0, 5));
        EXPECT_EQ(run.sectors[1].number, 6);
        EXPECT_EQ(run.sectors[1].data, amiga::sector_data(0, 6));
    }
}

// ---- Extraction ------------------------------------------------------------

TEST(AmigaExtract, CleanTrack)
{
    extraction e = extract({amiga::make_track(0, amiga::standard_sectors(2))}, 1);
    EXPECT_EQ(e.report, "");
    EXPECT_EQ(e.disk->ntracks, 1);
    EXPECT_EQ(e.disk->nsectors_per_track, 11);
    for (int n = 0; n < 11; n++)
        EXPECT_EQ(slot(*e.disk, 0, n), amiga::sector_data(0, n, 2)) << "sector " << n;
}

TEST(AmigaExtract, NoTracksReadsNothing)
{
    // The file does hold a full track, so an empty slot and an empty report show that the count of
    // 0 was obeyed. No missing-sector lines are expected either, while the sectors per track are
    // still set to 11.
    extraction e = extract({amiga::make_track(0, amiga::standard_sectors())}, 0);
    EXPECT_EQ(e.report, "");
    EXPECT_EQ(e.disk->ntracks, 0);
    EXPECT_EQ(e.disk->nsectors_per_track, 11);
    EXPECT_EQ(slot(*e.disk, 0, 0), bytes(MFM_SECTOR_SIZE, 0));
}

// The report is compared as one whole string, so the order counts: faults in the order the sectors
// lie on the track, then the missing sectors by rising number.
struct fault_case {
    const char *name;
    std::vector<sector> recorded;
    std::string report;
    int slot_seed[11];  // the seed of the copy each slot must hold; -1: empty
};

sector seeded(int number, int seed, uint32_t data_sum_flip = 0)
{
    sector s{number};
    s.seed = seed;
    s.data_sum_flip = data_sum_flip;
    return s;
}

// Both ends are included: missing(2, 2) is one line and missing(3, 10) is eight.
std::string missing(int from, int to)
{
    std::string r;
    for (int s = from; s <= to; s++)
        r += amiga::format("track 0: no sector %d\n", s);
    return r;
}

// flip must equal the data_sum_flip set in s, since the stored sum in the message is worked out
// from it and not read from the sector.
std::string data_fault(const sector &s, uint32_t flip)
{
    uint16_t ds = amiga::data_sum(0, s);
    return amiga::format("track 0 sector %d: data sum %08x, expected %08x\n", s.number, ds,
                         ds ^ flip);
}

std::vector<fault_case> fault_cases()
{
    std::vector<fault_case> v;
    {
        fault_case c{"bad header sum on the third sector", amiga::standard_sectors(), "", {}};
        c.recorded[2].header_sum_flip = 0x0101;
        uint16_t hs = amiga::header_sum(0, c.recorded[2]);
        c.report = amiga::format("track 0 sector 2: header sum %08x, expected %08x\n", hs,
                                 hs ^ 0x0101) +
                   missing(2, 2);
        int seeds[11] = {0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(c.slot_seed, seeds, sizeof seeds);
        v.push_back(c);
    }
    {
        fault_case c{"stored header sum with its odd word set", amiga::standard_sectors(), "", {}};
        // The computed sum has 16 bits, so this flip leaves the lower word matching. The sector is
        // refused only if the upper word of the stored sum is compared too.
        c.recorded[0].header_sum_flip = 0x00010000;
        uint16_t hs = amiga::header_sum(0, c.recorded[0]);
        c.report = amiga::format("track 0 sector 0: header sum %08x, expected %08x\n", hs,
                                 0x00010000u | hs) +
                   missing(0, 0);
        int seeds[11] = {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(c.slot_seed, seeds, sizeof seeds);
        v.push_back(c);
    }
    {
        fault_case c{"bad data sum still delivers", amiga::standard_sectors(), "", {}};
        c.recorded[4].data_sum_flip = 0x8001;
        c.report = data_fault(c.recorded[4], 0x8001);
        // Seed 0 for all 11 slots: the damaged sector is reported but still fills its slot, so no
        // missing line follows.
        std::memset(c.slot_seed, 0, sizeof c.slot_seed);
        v.push_back(c);
    }
    {
        fault_case c{"wrong track number", amiga::standard_sectors(), "", {}};
        // Changes only the track number recorded in the header. The sector is reported, yet is
        // still expected in slot 3 of track 0, the track being read.
        c.recorded[3].track = 7;
        c.report = "track 7, sector 3: incorrect track number, expected 0\n";
        std::memset(c.slot_seed, 0, sizeof c.slot_seed);
        v.push_back(c);
    }
    {
        fault_case c{"sector numbers 11 and 255",
                     {sector{0}, sector{11}, sector{1}, sector{255}, sector{2}},
                     "track 0: too large sector number 11\n"
                     "track 0: too large sector number 255\n" +
                         missing(3, 10),
                     {0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1}};
        v.push_back(c);
    }
    {
        fault_case c{"duplicate sector: the last copy wins",
                     {seeded(0, 0), seeded(1, 0), seeded(2, 0), seeded(1, 5)},
                     missing(3, 10),
                     {0, 5, 0, -1, -1, -1, -1, -1, -1, -1, -1}};
        v.push_back(c);
    }
    {
        // Together the duplicate cases fix one rule: a new copy replaces the old one unless it is
        // damaged and the slot already holds a sound copy. Here the copy with seed 5 is reported
        // but seed 0 stays.
        fault_case c{"damaged duplicate after a sound one",
                     {seeded(0, 0), seeded(1, 0), seeded(2, 0), seeded(1, 5, 0x0004)},
                     "",
                     {0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1}};
        c.report = data_fault(c.recorded[3], 0x0004) + missing(3, 10);
        v.push_back(c);
    }
    {
        fault_case c{"sound duplicate after a damaged one",
                     {seeded(0, 0), seeded(1, 0, 0x0004), seeded(2, 0), seeded(1, 5)},
                     "",
                     {0, 5, 0, -1, -1, -1, -1, -1, -1, -1, -1}};
        c.report = data_fault(c.recorded[1], 0x0004) + missing(3, 10);
        v.push_back(c);
    }
    {
        fault_case c{"two damaged copies: the last wins",
                     {seeded(0, 0), seeded(1, 3, 0x0004), seeded(1, 5, 0x0200)},
                     "",
                     {0, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
        c.report = data_fault(c.recorded[1], 0x0004) + data_fault(c.recorded[2], 0x0200) +
                   missing(2, 10);
        v.push_back(c);
    }
    {
        // Needs the soundness remembered for the slot, not just for the previous call: seed 4
        // replaces the damaged seed 3, then must survive the damaged seed 5.
        fault_case c{"damaged, sound, damaged: the sound copy stays",
                     {seeded(1, 3, 0x0004), seeded(1, 4), seeded(1, 5, 0x0200)},
                     "",
                     {-1, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
        c.report = data_fault(c.recorded[0], 0x0004) + data_fault(c.recorded[2], 0x0200) +
                   missing(0, 0) + missing(2, 10);
        v.push_back(c);
    }
    return v;
}

TEST(AmigaExtract, FaultsOnOneTrack)
{
    for (const fault_case &c : fault_cases()) {
        SCOPED_TRACE(c.name);
        extraction e = extract({amiga::make_track(0, c.recorded)}, 1);
        EXPECT_EQ(e.report, c.report);
        for (int s = 0; s < 11; s++) {
            // A seed of -1 asks for 512 zero bytes, so data left in a slot that should be empty
            // fails as well.
            bytes want = c.slot_seed[s] < 0 ? bytes(MFM_SECTOR_SIZE, 0)
                                            : amiga::sector_data(0, s, c.slot_seed[s]);
            EXPECT_EQ(slot(*e.disk, 0, s), want) << "slot " << s;
        }
    }
}

TEST(AmigaExtract, SectorsGoUnderTheTrackBeingRead)
{
    std::vector<amiga::track> tracks;
    // Track number and seed both change with t, so a sector filed under a neighbouring track would
    // not match.
    for (int t = 0; t < 3; t++)
        tracks.push_back(amiga::make_track(t, amiga::standard_sectors(t)));
    extraction e = extract(tracks, 3);
    EXPECT_EQ(e.report, "");
    for (int t = 0; t < 3; t++)
        for (int s = 0; s < 11; s++)
            EXPECT_EQ(slot(*e.disk, t, s), amiga::sector_data(t, s, t))
                << "track " << t << " sector " << s;
}

TEST(AmigaStubs, InfoLineAndWriterQuiet)
{
    amiga::capture cap;
    // Passing a null file shows that the call prints its line without reading anything.
    mfm_analyze_amiga(nullptr, 160);
    auto d = std::make_unique<mfm_disk_t>();
    d->ntracks = 1;
    d->nsectors_per_track = 11;
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    mfm_write_amiga(d.get(), out);
    // The position after writing is the number of bytes written: exactly one track for ntracks =
    // 1.
    EXPECT_EQ(ftell(out), amiga::TRACK_FILE_BYTES);
    fclose(out);
    // Read after both calls, so the single line also shows that the writer reported nothing.
    EXPECT_EQ(cap.text(), "Format: Amiga\n");
}

}  // namespace
