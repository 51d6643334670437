// The IBM PC mark scanner and sector decoder on tracks made by the test
// builder: sectors and their data, every diagnostic line, gap counts, phase
// correction, and the track report's lists on a crowded track.
#include "run_support.h"
#include "ibm_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using ibm::bytes;
using ibm::sector;

struct decoded {
    int s;
    int sector_gap;  // as delivered, 120 not yet taken off
    int data_gap;
    int sound;
    bytes data;
};

struct decode_result {
    std::vector<decoded> sectors;
    std::string text;
};

// A file whose track t is tr; the tracks in front of it are all zero cells.
bytes file_with(const ibm::track &tr, int t)
{
    bytes file((size_t)t * ibm::TRACK_FILE_BYTES, 0);
    bytes b = ibm::pack(tr);
    file.insert(file.end(), b.begin(), b.end());
    return file;
}

// Decodes track t of a file until the decoder returns -1.
decode_result decode(const bytes &file, int t, int verbose, bool counters = true)
{
    FILE *f = ibm::open_bytes(file);
    decode_result r;
    {
        ibm::capture cap(verbose);
        mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, f, t);
        for (int calls = 0; calls < 64; calls++) {
            decoded d{0, -7, -7, -7, bytes(512)};
            d.s = counters ? mfm_read_sector_ibmpc(&reader, d.data.data(), &d.sector_gap,
                                                   &d.data_gap, &d.sound)
                           : mfm_read_sector_ibmpc(&reader, d.data.data(), nullptr, nullptr,
                                                   &d.sound);
            if (d.s < 0)
                break;
            r.sectors.push_back(d);
        }
        r.text = cap.text();
    }
    fclose(f);
    return r;
}

decode_result decode_track(const ibm::track &tr, int t, int verbose, bool counters = true)
{
    return decode(file_with(tr, t), t, verbose, counters);
}

std::string fmt(const char *format, int a = 0, int b = 0, int c = 0, int d = 0)
{
    char buf[200];
    snprintf(buf, sizeof buf, format, a, b, c, d);
    return buf;
}

// ---- Clean tracks ----------------------------------------------------------

struct clean_case {
    const char *name;
    int nsectors;
    bool index_mark;
    int sector_gap_bytes;
    int first_gap_bits;  // reported first sector gap at -v 0
};

TEST(DecodeClean, SectorsGapsAndData)
{
    const clean_case cases[] = {
        // (80 + 15 + 42) x 8: the lead gap, the index sync field, the index gap.
        {"IBM PC, 9 sectors", 9, true, 80, 1096},
        {"BK-0010, 10 sectors, no index mark", 10, false, 46, 42 * 8},
    };
    for (const clean_case &c : cases) {
        const int t = 7;
        ibm::layout l;
        l.index_mark = c.index_mark;
        ibm::track tr = ibm::make_track(t, ibm::standard_sectors(c.nsectors, c.sector_gap_bytes), l);
        decode_result r = decode_track(tr, t, 0);
        EXPECT_EQ(r.text, "") << c.name;
        ASSERT_EQ((int)r.sectors.size(), c.nsectors) << c.name;
        for (int k = 0; k < c.nsectors; k++) {
            const decoded &d = r.sectors[k];
            EXPECT_EQ(d.s, k) << c.name;
            EXPECT_EQ(d.sound, 1) << c.name;
            EXPECT_EQ(d.sector_gap - 120, k == 0 ? c.first_gap_bits : c.sector_gap_bytes * 8)
                << c.name << " sector " << k;
            EXPECT_EQ(d.data_gap - 120, 22 * 8) << c.name << " sector " << k;
            EXPECT_EQ(d.data, ibm::sector_data(t, k + 1)) << c.name << " sector " << k;
        }
    }
}

TEST(DecodeClean, CallableWithoutCountersOrSoundFlag)
{
    ibm::track tr = ibm::make_track(0, ibm::standard_sectors(2));
    FILE *f = ibm::open_bytes(ibm::pack(tr));
    ibm::capture cap(0);
    mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, f, 0);
    unsigned char data[512];
    EXPECT_EQ(mfm_read_sector_ibmpc(&reader, data, nullptr, nullptr), 0);
    int sector_gap, data_gap;
    EXPECT_EQ(mfm_read_sector_ibmpc(&reader, data, &sector_gap, &data_gap), 1);
    EXPECT_EQ(sector_gap - 120, 80 * 8);
    EXPECT_EQ(mfm_read_sector_ibmpc(&reader, data, nullptr, nullptr), -1);
    EXPECT_EQ(cap.text(), "");
    fclose(f);
}

// ---- Diagnostic lines ------------------------------------------------------

struct fault_case {
    const char *name;
    sector fault;     // the one sector on track 5 (2/1), behind the index mark
    int verbose;
    std::string expected;  // the decoder's lines; final gap line added at -v
    int sound;
};

uint16_t id_sum(int c, int h, int s, int n)
{
    return ibm::crc_bits(0xFFFF, {0xA1, 0xA1, 0xA1, 0xFE, (unsigned char)c, (unsigned char)h,
                                  (unsigned char)s, (unsigned char)n});
}

uint16_t data_sum(int tag, const bytes &data)
{
    bytes b = {0xA1, 0xA1, 0xA1, (unsigned char)tag};
    b.insert(b.end(), data.begin(), data.end());
    return ibm::crc_bits(0xFFFF, b);
}

TEST(DecodeFaults, EveryLineOnce)
{
    const int t = 5;  // cylinder 2, head 1
    sector header_bad{3};
    header_bad.bad_header_sum = true;
    sector wrong_ch{3};
    wrong_ch.cyl = 7;
    wrong_ch.head = 0;
    sector wrong_size{3};
    wrong_size.size = 3;
    sector tag_f8{3};
    tag_f8.data_tag = 0xF8;
    sector data_bad{3};
    data_bad.bad_data_sum = true;
    sector clean{3};

    uint16_t good_id = id_sum(2, 1, 3, 2);
    uint16_t good_data = data_sum(0xFB, ibm::sector_data(t, 3));
    const fault_case cases[] = {
        {"header sum", header_bad, 0,
         fmt("Track 2/1: header sum %04x, expected %04x\n", good_id, good_id ^ 0x0101), 0},
        {"cylinder and head", wrong_ch, 0, "Track 2/1 sector 3: incorrect c/h = 7/0\n", 1},
        {"block size", wrong_size, 0, "Track 2/1 sector 3: incorrect block size = 3\n", 1},
        // Its checksum made with F8, so no data sum line.
        {"data tag F8", tag_f8, 0, "Track 2/1 sector 3: invalid tag F8\n", 1},
        {"data sum", data_bad, 0,
         fmt("Track 2/1 sector 3: data sum %04x, expected %04x\n", good_data, good_data ^ 0x8001),
         0},
        {"index mark tag and its gap at -v", clean, 1, "Track 2/1: tag FC, gap 640 bits\n", 1},
    };
    for (const fault_case &c : cases) {
        ibm::track tr = ibm::make_track(t, {c.fault});
        decode_result r = decode_track(tr, t, c.verbose);
        std::string expected = c.expected;
        if (c.verbose)
            expected += fmt("Track final gap: %d bits\n", 51200 - tr.data_bits());
        EXPECT_EQ(r.text, expected) << c.name;
        ASSERT_EQ(r.sectors.size(), 1u) << c.name;
        EXPECT_EQ(r.sectors[0].s, 2) << c.name;
        EXPECT_EQ(r.sectors[0].sound, c.sound) << c.name;
        EXPECT_EQ(r.sectors[0].data, ibm::sector_data(t, 3)) << c.name << ": data as read";
    }
}

TEST(DecodeFaults, SizeCodeStillReads512Bytes)
{
    // Size code 0 (128 bytes) on the track, but 512 bytes are read after it.
    sector small{1};
    small.size = 0;
    ibm::track tr = ibm::make_track(0, {small, sector{2}});
    decode_result r = decode_track(tr, 0, 0);
    EXPECT_EQ(r.text, "Track 0/0 sector 1: incorrect block size = 0\n");
    ASSERT_EQ(r.sectors.size(), 2u);
    EXPECT_EQ(r.sectors[1].s, 1);
}

TEST(DecodeFaults, IdFieldWithoutDataField)
{
    const int t = 2;  // 1/0
    sector dropped{4};
    dropped.gap = 30;
    dropped.no_data = true;
    sector next{5};
    next.gap = 50;
    ibm::layout l;
    l.index_mark = false;
    ibm::track tr = ibm::make_track(t, {dropped, next}, l);

    for (int verbose : {0, 1}) {
        decode_result r = decode_track(tr, t, verbose);
        std::string expected;
        if (verbose)
            expected = "Track 1/0 sector 4: incorrect data tag FE\n" +
                       fmt("Track final gap: %d bits\n", 51200 - tr.data_bits());
        EXPECT_EQ(r.text, expected) << "-v " << verbose;
        ASSERT_EQ(r.sectors.size(), 1u);
        EXPECT_EQ(r.sectors[0].s, 4);
        // The first search, 48 bits of the dropped ID field, the search to
        // the second ID sync: (30 + 15) x 8 + 48 + (50 + 15) x 8.
        EXPECT_EQ(r.sectors[0].sector_gap, 45 * 8 + 48 + 65 * 8);
        EXPECT_EQ(r.sectors[0].data_gap, (22 + 15) * 8);
    }
}

TEST(DecodeFaults, SectorNumberZeroIsPassedOver)
{
    const int t = 3;  // 1/1
    sector zero{0};
    zero.gap = 60;
    zero.bad_data_sum = true;  // its data field is still read and checked
    sector after{2};
    after.gap = 70;
    ibm::track tr = ibm::make_track(t, {sector{1}, zero, after, sector{3}});
    uint16_t zero_sum = data_sum(0xFB, ibm::sector_data(t, 0));

    decode_result r = decode_track(tr, t, 0);
    EXPECT_EQ(r.text,
              fmt("Track 1/1 sector 0: data sum %04x, expected %04x\n", zero_sum, zero_sum ^ 0x8001) +
                  "Track 1/1 sector 0: invalid sector number\n");
    ASSERT_EQ(r.sectors.size(), 3u);
    EXPECT_EQ(r.sectors[0].s, 0);
    EXPECT_EQ(r.sectors[1].s, 1);
    EXPECT_EQ(r.sectors[2].s, 2);
    EXPECT_EQ(r.sectors[1].data, ibm::sector_data(t, 2));
    // Counted from behind the ignored sector.
    EXPECT_EQ(r.sectors[1].sector_gap - 120, 70 * 8);
    EXPECT_EQ(r.sectors[1].sound, 1);
}

TEST(DecodeFaults, SectorNumberZeroLastOnTrack)
{
    ibm::track tr = ibm::make_track(0, {sector{1}, sector{0}});
    decode_result r = decode_track(tr, 0, 0, false);
    EXPECT_EQ(r.text, "Track 0/0 sector 0: invalid sector number\n");
    ASSERT_EQ(r.sectors.size(), 1u);
    EXPECT_EQ(r.sectors[0].s, 0);
}

// ---- Skipped marks and gap accounting ----------------------------------------

TEST(DecodeGaps, IndexMarkWithAndWithoutVerbose)
{
    ibm::layout l;
    l.lead_gap = 50;
    ibm::track tr = ibm::make_track(0, ibm::standard_sectors(2, 80, 30), l);
    decode_result quiet = decode_track(tr, 0, 0);
    ASSERT_EQ(quiet.sectors.size(), 2u);
    EXPECT_EQ(quiet.sectors[0].sector_gap - 120, (50 + 15 + 30) * 8);  // across the index mark
    decode_result loud = decode_track(tr, 0, 1);
    ASSERT_EQ(loud.sectors.size(), 2u);
    EXPECT_EQ(loud.sectors[0].sector_gap - 120, 30 * 8);  // from behind FC
    EXPECT_EQ(loud.text, "Track 0/0: tag FC, gap 400 bits\n" +
                             fmt("Track final gap: %d bits\n", 51200 - tr.data_bits()));
    // Without counters the tag line has no gap.
    decode_result bare = decode_track(tr, 0, 1, false);
    EXPECT_EQ(bare.text, "Track 0/0: tag FC\n" +
                             fmt("Track final gap: %d bits\n", 51200 - tr.data_bits()));
}

TEST(DecodeGaps, SyncMarksAreTakenByTheirMarkByte)
{
    // C2 C2 C2 and FE is an ID mark; A1 A1 A1 and FC is skipped like an index mark.
    ibm::layout l;
    l.index_sync = 0xA1;
    l.lead_gap = 10;
    sector c2{1};
    c2.id_sync = 0xC2;
    ibm::track tr = ibm::make_track(0, {c2}, l);
    decode_result r = decode_track(tr, 0, 1);
    EXPECT_EQ(r.text, "Track 0/0: tag FC, gap 80 bits\n" +
                          fmt("Track final gap: %d bits\n", 51200 - tr.data_bits()));
    ASSERT_EQ(r.sectors.size(), 1u);
    EXPECT_EQ(r.sectors[0].s, 0);
    EXPECT_EQ(r.sectors[0].sound, 1);
}

TEST(DecodeGaps, OneCellOutOfStep)
{
    // One stray cell in front: the index sync field's 00 run reads as ones
    // until a phase correction skips a cell; the skipped cell is not counted.
    ibm::layout l;
    l.stray_cells = 1;
    ibm::track tr = ibm::make_track(0, ibm::standard_sectors(9), l);
    decode_result r = decode_track(tr, 0, 1);
    ASSERT_EQ(r.sectors.size(), 9u);
    for (int k = 0; k < 9; k++) {
        EXPECT_EQ(r.sectors[k].s, k);
        EXPECT_EQ(r.sectors[k].sound, 1);
        EXPECT_EQ(r.sectors[k].data, ibm::sector_data(0, k + 1));
    }
    // Cells left behind the last sector: 102,400 less the stray cell and the
    // sectors; the lone last one ends the track.
    int left = ibm::TRACK_CELLS - (int)tr.cells.size();
    EXPECT_EQ(r.text, "Track 0/0: tag FC, gap 640 bits\n" +
                          fmt("Track final gap: %d bits\n", (left - 1) / 2));
}

// ---- Mark scanner ------------------------------------------------------------

struct scan_result {
    std::vector<int> marks;  // until -1
    std::vector<int> counts;
    std::string text;
};

scan_result scan(const bytes &file, int verbose, bool counter = true)
{
    FILE *f = ibm::open_bytes(file);
    scan_result r;
    {
        ibm::capture cap(verbose);
        mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, f, 0);
        for (int calls = 0; calls < 64; calls++) {
            int count = -7;
            int mark = mfm_scan_ibmpc(&reader, counter ? &count : nullptr);
            r.counts.push_back(count);
            if (mark < 0)
                break;
            r.marks.push_back(mark);
        }
        r.text = cap.text();
    }
    fclose(f);
    return r;
}

TEST(Scan, NoSyncAnywhere)
{
    struct row {
        const char *name;
        bytes file;
        int bits;
    };
    const row rows[] = {
        {"all cells 0", bytes(ibm::TRACK_FILE_BYTES, 0x00), 51200},
        {"gap bytes only", ibm::pack(ibm::track{}), 51200},
        // Ones only (past the end of the file): the first correction after 30
        // bits (the starting value ends in two one bits), 61 cells; then one
        // after every 32 bits, 65 cells a round: 1574 rounds, then 14 bits and
        // a lone cell.
        {"past the end of the file", bytes(), 30 + 1574 * 32 + 14},
    };
    for (const row &c : rows) {
        scan_result r = scan(c.file, 1);
        EXPECT_TRUE(r.marks.empty()) << c.name;
        EXPECT_EQ(r.counts.back(), c.bits) << c.name;
        EXPECT_EQ(r.text, fmt("Track final gap: %d bits\n", c.bits)) << c.name;
        EXPECT_EQ(scan(c.file, 1, false).text, "") << c.name << ": no counter, no line";
    }
}

TEST(Scan, SyncRightAfterAPhaseCorrection)
{
    // Four 00 bytes met one cell out of step read as ones; the correction
    // clears the history, which then supplies the zero byte in front of the
    // sync. The skipped cell is not counted: 4 + 3 bytes of data bits.
    ibm::track tr;
    tr.cell(1);
    tr.run(4, 0x00);
    for (int i = 0; i < 3; i++)
        tr.byte(0xA1, 5);
    tr.byte(0xFE);
    scan_result r = scan(ibm::pack(tr, 0x00), 0);
    ASSERT_FALSE(r.marks.empty());
    EXPECT_EQ(r.marks[0], 0xFE);
    EXPECT_EQ(r.counts[0], 7 * 8);

    // In step and without the zero byte the same sync bytes match nothing.
    ibm::track bare;
    for (int i = 0; i < 3; i++)
        bare.byte(0xA1, 5);
    bare.byte(0xFE);
    EXPECT_TRUE(scan(ibm::pack(bare, 0x4E), 0).marks.empty());
}

TEST(Scan, SyncAtTheVeryEnd)
{
    ibm::track tr;
    tr.run(6400 - 15, 0x4E);
    tr.sync(0xA1);
    ASSERT_EQ((int)tr.cells.size(), ibm::TRACK_CELLS);
    scan_result r = scan(ibm::pack(tr), 0);
    EXPECT_EQ(r.marks, std::vector<int>{0});
    EXPECT_EQ(r.counts[0], 51200);

    // The decoder takes it for a mark other than FE.
    decode_result d = decode_track(tr, 0, 1);
    EXPECT_TRUE(d.sectors.empty());
    EXPECT_EQ(d.text, "Track 0/0: tag 00, gap 51080 bits\nTrack final gap: 0 bits\n");
}

TEST(Scan, FillLines)
{
    struct row {
        const char *name;
        std::vector<std::pair<int, int>> gaps;  // (count, byte) in front of the sync
        std::string expected;
    };
    const row rows[] = {
        {"4E once", {{20, 0x4E}}, "Fill: 01001110\n"},
        {"00 never", {{20, 0x00}}, ""},
        {"a change is named", {{8, 0x4E}, {8, 0x55}, {8, 0x4E}},
         "Fill: 01001110\nFill: 01010101\nFill: 01001110\n"},
        // 00 names nothing, so the filler named last is still 4E.
        {"00 between", {{8, 0x4E}, {8, 0x00}, {8, 0x4E}}, "Fill: 01001110\n"},
    };
    for (const row &c : rows) {
        ibm::track tr;
        for (auto [n, v] : c.gaps)
            tr.run(n, v);
        tr.sync(0xA1);
        tr.byte(0xFE);
        scan_result r = scan(ibm::pack(tr, 0x00), 2, false);
        ASSERT_FALSE(r.marks.empty()) << c.name;
        EXPECT_EQ(r.marks[0], 0xFE) << c.name;
        // The first search's lines only: the rest of the track is 00.
        EXPECT_EQ(r.text, c.expected) << c.name;
        EXPECT_EQ(scan(ibm::pack(tr, 0x00), 1, false).text, "") << c.name << " at -v";
    }
}

TEST(Scan, FillLinesThroughTheDecoder)
{
    // One fill line per search across a 4E gap: the index lead gap, the
    // index gap, the data gap, and the rest of the track.
    ibm::track tr = ibm::make_track(0, ibm::standard_sectors(1));
    decode_result r = decode_track(tr, 0, 2);
    const std::string fill = "Fill: 01001110\n";
    EXPECT_EQ(r.text, fill + "Track 0/0: tag FC, gap 640 bits\n" + fill + fill + fill +
                          fmt("Track final gap: %d bits\n", 51200 - tr.data_bits()));
}

// ---- The report on a crowded track -------------------------------------------

TEST(Report, ThirteenSectorsOnOneTrack)
{
    // With one 00 byte per sync field and no gaps a sector takes 4 + 7 + 4 +
    // 515 = 530 bytes; twelve fill 6360 of 6400, and a thirteenth gets its ID
    // field and data sync in (15 bytes), its data cut off by the end of the
    // track: as many sectors as a track can deliver.
    std::vector<sector> sectors;
    for (int k = 0; k < 13; k++) {
        sector s{k % 11 + 1};
        s.gap = 0;
        s.data_gap = 0;
        s.sync_zeros = 1;
        sectors.push_back(s);
    }
    ibm::layout l;
    l.index_mark = false;
    ibm::track tr = ibm::make_track(0, sectors, l);
    bytes file = ibm::pack(tr);

    // The thirteenth sector's data as read: what the track holds, then zeros.
    bytes cut(512, 0);
    const int data_start = 12 * 530 + 15 + 1;
    bytes full = ibm::sector_data(0, 2);
    for (int i = 0; data_start + i < 6400; i++)
        cut[i] = full[i];
    uint16_t cut_sum = data_sum(0xFB, cut);

    FILE *f = ibm::open_bytes(file);
    std::string text;
    {
        ibm::capture cap(0);
        mfm_analyze_ibmpc(f, 1);
        text = cap.text();
    }
    fclose(f);
    std::string gaps;
    for (int k = 0; k < 13; k++)
        gaps += " -88";  // 32 bits counted, 120 taken off
    EXPECT_EQ(text, "Format: IBM PC\n" +
                        fmt("Track 0/0 sector 2: data sum %04x, expected 0000\n", cut_sum) +
                        "Track 0/0: 11 sectors per track\n"
                        "Order of sectors: 0 1 2 3 4 5 6 7 8 9 10 0 1\n"
                        "Sector gap:" + gaps + " bits (std 640)\n"
                        "Data gap:" + gaps + " bits (std 176)\n");
}

}  // namespace
