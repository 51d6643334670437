// The SCP reader on small captures made by the tests' own builder: the
// header and the tick resolution, a short track table, the overflow value,
// revolutions with and without index cues in each reading mode, and the
// damaged structures refused at open with their one line.
#include <gtest/gtest.h>

#include "run_support.h"
#include "container_builder.h"
#include "workers.h"

#include <unistd.h>

namespace {

using namespace cont;

static unsigned char track_cells[(1 << 20) / 8];

struct track_read {
    cells_t cells;
    std::vector<int> starts;
};

track_read read_track(mfm_input_t &in, int t, int whole, int first_only = 0,
                      int max_cells = 1 << 20)
{
    in.whole = whole;
    int starts[8], nstarts = -1;
    int n = mfm_read_track_scp(&in, t, track_cells, max_cells, starts, 8, &nstarts, first_only);
    return {native_unpack(track_cells, n), std::vector<int>(starts, starts + nstarts)};
}

cells_t up_to_last_one(cells_t c)
{
    while (!c.empty() && c.back() == 0)
        c.pop_back();
    return c;
}

// The first 102,400 cells of held, repeated from its start when shorter.
cells_t native_track(const cells_t &held)
{
    cells_t out;
    for (size_t i = 0; i < (size_t)MFM_TRACK_HALFBITS; i++)
        out.push_back(held[i % held.size()]);
    return out;
}

// One revolution of a disk: the first 100,000 cells of an IBM PC track.
cells_t disk_revolution(int t)
{
    cells_t c = ibmpc_track_cells(t, 9);
    c.resize(100000);
    return c;
}

TEST(ScpRead, TickFromTheResolutionByte)
{
    // A tick of 25 ns x (value + 1): 2 us cells are 80, 40 or 20 ticks.
    for (int resolution : {0, 1, 3}) {
        double cell = 80.0 / (resolution + 1);
        scp_file f;
        f.resolution = resolution;
        cells_t held = disk_revolution(3);
        f.tracks.resize(4);
        f.tracks[3] = capture(held, {0}, cell);
        opened o(f.build());
        ASSERT_EQ(o.status, 0) << o.messages;
        EXPECT_EQ(o.messages, "");
        EXPECT_EQ(o.in.scp_tick_ps, 25000 * (resolution + 1));
        EXPECT_EQ(o.in.scp_revolutions, 1);
        track_read r = read_track(o.in, 3, 0);
        EXPECT_TRUE(r.cells == native_track(up_to_last_one(held))) << resolution;
        EXPECT_EQ(r.starts, std::vector<int>{0});
        EXPECT_EQ(sound_ibmpc_sectors(track_cells, MFM_TRACK_HALFBITS, 3), 9);
        EXPECT_TRUE(read_track(o.in, 2, 0).cells.empty());
        EXPECT_TRUE(read_track(o.in, 4, 1).cells.empty());
    }
}

TEST(ScpRead, CellTimeFromTheCaptureItself)
{
    // A 300 rpm disk read in a 360 rpm drive: every interval 5/6 as long,
    // the revolution 166.7 ms; and a capture whose revolutions carry no
    // time, read from the intervals alone. Neither needs an option.
    cells_t disk = disk_revolution(9);
    cells_t stream = disk;
    stream.insert(stream.end(), disk.begin(), disk.end());
    for (bool with_time : {true, false}) {
        scp_file f;
        f.tracks.resize(10);
        f.tracks[9] = capture(stream, {0, 100000}, 80.0 * 5 / 6);
        ASSERT_NEAR(f.tracks[9][0].duration, 6666667, 1);
        if (!with_time)
            for (auto &rev : f.tracks[9])
                rev.duration = 0;
        opened o(f.build());
        ASSERT_EQ(o.status, 0) << o.messages;
        track_read r = read_track(o.in, 9, 0);
        EXPECT_TRUE(r.cells == cells_t(stream.begin(), stream.begin() + MFM_TRACK_HALFBITS))
            << with_time;
        EXPECT_EQ(sound_ibmpc_sectors(track_cells, MFM_TRACK_HALFBITS, 9), 9) << with_time;
    }
}

TEST(ScpRead, CellTimeSetByHand)
{
    // The time given is the one the loop takes: 2 us reads the 2 us cells,
    // 2.6 us (beyond the loop's range) does not.
    cells_t disk = disk_revolution(2);
    scp_file f;
    f.tracks.resize(3);
    f.tracks[2] = capture(disk, {0}, 80);
    opened o(f.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    o.in.scp_cell_ns = 2000;
    EXPECT_TRUE(read_track(o.in, 2, 0).cells == native_track(up_to_last_one(disk)));
    o.in.scp_cell_ns = 2600;
    EXPECT_FALSE(read_track(o.in, 2, 0).cells == native_track(up_to_last_one(disk)));
}

// The seam keeps the last flux track the run's thread decoded, for the
// loads of track 0 before the tracks go to the workers: a track taken from
// there must read as decoding the input again would, for another capture
// opened on a stream of the same address, another reading mode, another
// cell time and another pass.
TEST(ScpSeam, AKeptTrackReadsAsDecodingItAgain)
{
    struct decoded {
        cells_t cells;
        int nrevolutions;
        int cell_ns;
    };
    auto seam_read = [](FILE *f, int t, int pass, int first_only) {
        static mfm_reader_t reader;
        test_reader(&reader);
        if (first_only)
            mfm_read_seek_first_revolution(&reader, f, t);
        else
            mfm_read_seek_pass(&reader, f, t, pass);
        return decoded{native_unpack(reader.cells, reader.ncells), reader.nrevolutions,
                       reader.cell_ns};
    };
    auto direct_read = [](mfm_input_t *in, int t, int pass, int first_only) {
        int starts[8], nstarts = 0, cell_ns = 0;
        int n = mfm_read_track_scp(in, t, track_cells, 1 << 20, starts, 8, &nstarts, first_only,
                                   &cell_ns, pass);
        if (first_only)
            nstarts = 1;  // the seam's count for a first revolution
        return decoded{native_unpack(track_cells, n), nstarts, cell_ns};
    };
    // Two captures of tracks 0 and 1, every interval jittered by up to 15 %
    // so that the loop's passes read them apart, the second capture
    // differing in every sector and written over the first on the same
    // stream. Each load differs from the one before in one thing.
    struct step {
        int track, whole, cell_ns, pass, first_only;
    };
    const step steps[] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0},    {0, 0, 0, 0, 0}, {0, 1, 0, 0, 0},
                          {0, 0, 0, 0, 0}, {0, 0, 2100, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 1, 0},
                          {0, 0, 0, 2, 0}, {0, 0, 0, 0, 0},    {0, 0, 0, 0, 1}, {0, 0, 0, 0, 0}};
    static mfm_input_t in;
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    for (int k = 0; k < 2; k++) {
        scp_file file;
        for (int t = 0; t < 2; t++) {
            cells_t disk = disk_revolution(k ? 7 + t : t);
            cells_t twice = disk;
            twice.insert(twice.end(), disk.begin(), disk.end());
            double cell = k ? 84 : 80;
            file.tracks.push_back(revolutions_of(
                twice, {0, disk.size()}, jittered_intervals(twice, cell, 0.15, 11 + 2 * k + t)));
        }
        bytes b = file.build();
        ASSERT_EQ(ftruncate(fileno(f), 0), 0);
        rewind(f);
        fwrite(b.data(), 1, b.size(), f);
        fflush(f);
        rewind(f);
        stderr_capture err;
        ASSERT_EQ(mfm_open_container(&in, f, "in.scp"), 0) << err.text();
        in.whole = 0;
        in.scp_cell_ns = 0;
        ASSERT_FALSE(direct_read(&in, 0, 0, 0).cells == direct_read(&in, 0, 1, 0).cells);
        for (const step &st : steps) {
            SCOPED_TRACE(testing::Message() << "capture " << k << " track " << st.track
                                            << " whole " << st.whole << " cell " << st.cell_ns
                                            << " pass " << st.pass << " first "
                                            << st.first_only);
            in.whole = st.whole;
            in.scp_cell_ns = st.cell_ns;
            decoded first = seam_read(f, st.track, st.pass, st.first_only),
                    again = seam_read(f, st.track, st.pass, st.first_only);
            decoded want = direct_read(&in, st.track, st.pass, st.first_only);
            // Both revolutions, the first, or 102,400 cells from the index.
            if (st.whole)
                EXPECT_GT(want.cells.size(), 199000u);
            else if (st.first_only)
                EXPECT_LT(want.cells.size(), (size_t)MFM_TRACK_HALFBITS);
            else
                EXPECT_EQ(want.cells.size(), (size_t)MFM_TRACK_HALFBITS);
            EXPECT_TRUE(first.cells == want.cells);
            EXPECT_TRUE(again.cells == want.cells);
            EXPECT_EQ(first.nrevolutions, want.nrevolutions);
            EXPECT_EQ(again.nrevolutions, want.nrevolutions);
            EXPECT_EQ(first.cell_ns, want.cell_ns);
            EXPECT_EQ(again.cell_ns, want.cell_ns);
        }
    }
    fclose(f);
}

TEST(ScpRead, TrackHeaderWithoutFluxHoldsNoCells)
{
    scp_file f;
    f.tracks.resize(2);
    f.tracks[1] = {{8000000, {}}, {8000000, {}}};
    opened o(f.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    for (int whole : {0, 1}) {
        track_read r = read_track(o.in, 1, whole);
        EXPECT_TRUE(r.cells.empty()) << whole;
        EXPECT_TRUE(r.starts.empty()) << whole;
    }
}

TEST(ScpRead, ShortTableEndsAtTheFirstTrackHeader)
{
    // Four entries; the first track header follows them at offset 32, and
    // its bytes are no entries.
    scp_file f;
    f.table_entries = 4;
    f.tracks.resize(4);
    for (int t : {0, 1, 3})
        f.tracks[(size_t)t] = capture(disk_revolution(t), {0}, 80);
    bytes file = f.build();
    ASSERT_EQ(file[16], 32);
    opened o(file);
    ASSERT_EQ(o.status, 0) << o.messages;
    for (int t : {0, 1, 3}) {
        track_read r = read_track(o.in, t, 0);
        EXPECT_TRUE(r.cells == native_track(up_to_last_one(disk_revolution(t)))) << t;
    }
    for (int t : {2, 4, 5, 100, 159})
        EXPECT_TRUE(read_track(o.in, t, 0).cells.empty()) << t;
}

TEST(ScpRead, OverflowValueAddsToTheNext)
{
    // 1,000 cells between two transitions: 80,000 ticks, stored 0, 14,464.
    cells_t held(3000, 0);
    held[1] = 1;
    held[1001] = 1;
    for (size_t i = 1003; i < held.size(); i += 2)
        held[i] = 1;
    scp_file f;
    f.tracks.resize(1);
    f.tracks[0] = capture(held, {0}, 80);
    ASSERT_EQ(f.tracks[0][0].flux[1], 0);
    ASSERT_EQ(f.tracks[0][0].flux[2], 80000 - 65536);
    opened o(f.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    EXPECT_TRUE(read_track(o.in, 0, 0).cells == native_track(up_to_last_one(held)));
}

TEST(ScpRead, RevolutionsWithoutIndexCues)
{
    // A capture that starts 60,000 cells into the disk's turn, then two
    // whole turns: only revolutions 1 and 2 begin at the index.
    cells_t disk = disk_revolution(5);
    cells_t stream(disk.begin() + 60000, disk.end());
    stream.insert(stream.end(), disk.begin(), disk.end());
    stream.insert(stream.end(), disk.begin(), disk.end());
    scp_file f;
    f.flags = 0;
    f.tracks.resize(6);
    f.tracks[5] = capture(stream, {0, 40000, 140000}, 80);
    opened o(f.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    EXPECT_EQ(o.in.scp_index_cued, 0);

    // Info, dump, convert: 102,400 cells from the first index.
    track_read from_index = read_track(o.in, 5, 0);
    EXPECT_TRUE(from_index.cells == cells_t(stream.begin() + 40000, stream.begin() + 142400));
    // A revolution's cells start after the last transition before its index.
    int last_one = 99999;
    while (!disk[(size_t)last_one])
        last_one--;
    EXPECT_EQ(from_index.starts, std::vector<int>({0, last_one + 1}));
    EXPECT_EQ(sound_ibmpc_sectors(track_cells, MFM_TRACK_HALFBITS, 5), 9);

    // Extract: every revolution from the first value on.
    track_read whole = read_track(o.in, 5, 1);
    EXPECT_TRUE(whole.cells == up_to_last_one(stream));
    ASSERT_EQ(whole.starts.size(), 3u);
    int last_one_before_index = 39999;
    while (!stream[(size_t)last_one_before_index])
        last_one_before_index--;
    EXPECT_EQ(whole.starts[1], last_one_before_index + 1);

    // HFE out: the first revolution from the index only.
    track_read first = read_track(o.in, 5, 1, 1);
    EXPECT_TRUE(first.cells == up_to_last_one(disk));
    EXPECT_EQ(first.starts, std::vector<int>{0});
}

TEST(ScpRead, IndexCuedRevolutionsAndAShortOne)
{
    cells_t disk = disk_revolution(7);
    cells_t stream = disk;
    stream.insert(stream.end(), disk.begin(), disk.end());
    scp_file f;
    f.tracks.resize(8);
    f.tracks[7] = capture(stream, {0, 100000}, 80);
    opened o(f.build());
    ASSERT_EQ(o.status, 0) << o.messages;
    track_read r = read_track(o.in, 7, 0);
    EXPECT_TRUE(r.cells == cells_t(stream.begin(), stream.begin() + MFM_TRACK_HALFBITS));
    int last_one = 99999;
    while (!disk[(size_t)last_one])
        last_one--;
    EXPECT_EQ(r.starts, std::vector<int>({0, last_one + 1}));
    EXPECT_TRUE(read_track(o.in, 7, 1).cells == up_to_last_one(stream));
    EXPECT_TRUE(read_track(o.in, 7, 0, 1).cells == up_to_last_one(disk));

    // One revolution of 60,000 cells goes on with its own first cells.
    cells_t part(disk.begin(), disk.begin() + 60000);
    f.tracks[7] = capture(part, {0}, 80);
    opened short_one(f.build());
    ASSERT_EQ(short_one.status, 0) << short_one.messages;
    EXPECT_TRUE(read_track(short_one.in, 7, 0).cells == native_track(up_to_last_one(part)));
}

TEST(ScpRead, WholeTrackCutAtTheBuffer)
{
    cells_t disk = disk_revolution(0);
    cells_t stream = disk;
    stream.insert(stream.end(), disk.begin(), disk.end());
    scp_file f;
    f.tracks.resize(1);
    f.tracks[0] = capture(stream, {0, 100000}, 80);
    opened o(f.build(), "cap.scp");
    ASSERT_EQ(o.status, 0) << o.messages;
    stderr_capture err;
    track_read r = read_track(o.in, 0, 1, 0, 150000);
    EXPECT_TRUE(r.cells == cells_t(stream.begin(), stream.begin() + 150000));
    EXPECT_EQ(err.text(), "kadrix: cap.scp: track 0: cut at 150000 cells\n");
}

TEST(ScpOpen, WrongChecksumIsANoteAndReadingGoesOn)
{
    scp_file f;
    f.good_checksum = false;
    f.tracks.resize(1);
    f.tracks[0] = capture(disk_revolution(0), {0}, 80);
    bytes file = f.build();
    uint32_t stored = (uint32_t)file[12] | (uint32_t)file[13] << 8 | (uint32_t)file[14] << 16 |
                      (uint32_t)file[15] << 24;
    opened o(file, "sum.scp");
    ASSERT_EQ(o.status, 0);
    char want[128];
    snprintf(want, sizeof want, "kadrix: sum.scp: checksum %08X, the header says %08X\n",
             stored - 1, stored);
    EXPECT_EQ(o.messages, want);
    EXPECT_EQ(read_track(o.in, 0, 0).cells.size(), (size_t)MFM_TRACK_HALFBITS);
}

TEST(ScpOpen, ChecksumOfEveryByteFromOffset16)
{
    // Bytes of FF in long runs, and a length that is no multiple of 8; then
    // a capture of several megabytes, summed in pieces on the pool's
    // threads, each piece read a part at a time, the last ones short.
    int threads_before = test_crew()->run->threads;
    for (size_t nvalues : {(size_t)20001, (size_t)2600003}) {
        scp_file f;
        f.tracks.resize(1);
        std::vector<uint16_t> values(nvalues, 0xFFFF);
        if (nvalues > 20001)
            for (size_t i = 0; i < nvalues; i++)
                values[i] = (uint16_t)(i * 7919 + 1);
        f.tracks[0] = {{8000000, values}};
        bytes file = f.build();
        uint32_t sum = 0;
        for (size_t i = 16; i < file.size(); i++)
            sum += file[i];
        ASSERT_EQ(file[12] | file[13] << 8 | file[14] << 16 | (uint32_t)file[15] << 24, sum);
        for (int threads : {1, 8}) {
            test_threads(threads);
            opened o(file);
            EXPECT_EQ(o.status, 0) << nvalues << " values, " << threads << " threads";
            EXPECT_EQ(o.messages, "") << nvalues << " values, " << threads << " threads";
            // One byte more or less anywhere is seen.
            bytes off = file;
            off[off.size() / 2]++;
            opened p(off);
            EXPECT_NE(p.messages.find("checksum"), std::string::npos)
                << nvalues << " values, " << threads << " threads";
        }
    }
    test_threads(threads_before);
}

TEST(ScpOpen, DamagedStructuresAreRefusedWithOneLine)
{
    scp_file good;
    good.tracks.resize(2);
    cells_t c(2000, 0);
    for (size_t i = 1; i < c.size(); i += 3)
        c[i] = 1;
    good.tracks[0] = capture(c, {0, 1000}, 80);
    good.tracks[1] = capture(c, {0, 1000}, 80);
    bytes base = good.build();
    uint32_t track1 = (uint32_t)base[20] | (uint32_t)base[21] << 8;  // offset of track 1's header

    struct row {
        const char *name;
        bytes file;
        const char *line;
    };
    std::vector<row> rows;
    rows.push_back({"header cut short", bytes(base.begin(), base.begin() + 10),
                    "kadrix: bad.scp: header cut short\n"});
    bytes b = base;
    b[9] = 8;
    rows.push_back({"8-bit flux", b, "kadrix: bad.scp: flux values of 8 bits, only 16-bit ones are read\n"});
    b = base;
    b[5] = 0;
    rows.push_back({"no revolutions", b, "kadrix: bad.scp: no revolutions\n"});
    b = base;
    put32(b, 16 + 4 * 7, (uint32_t)base.size() + 100);
    char past_end[128];
    snprintf(past_end, sizeof past_end,
             "kadrix: bad.scp: track 7: track header at %zu past the end of the file\n",
             base.size() + 100);
    rows.push_back({"an offset past the end", b, past_end});
    b = base;
    put32(b, 16 + 4 * 3, 12);
    rows.push_back({"an offset inside the header", b,
                    "kadrix: bad.scp: track 3: track header at 12 inside the header\n"});
    b = base;
    put32(b, 16 + 4 * 5, 20);
    rows.push_back({"an offset inside the table", b,
                    "kadrix: bad.scp: track 5: track header at 20 inside the header\n"});
    b = base;
    b[track1 + 1] = 'X';
    rows.push_back({"no TRK", b, "kadrix: bad.scp: track 1: track header without \"TRK\"\n"});
    b = base;
    b[track1 + 3] = 9;
    rows.push_back({"another track number", b, "kadrix: bad.scp: track 1: track header of track 9\n"});
    b = base;
    put32(b, track1 + 4 + 12 + 4, 100000);
    rows.push_back({"a length past the end", b,
                    "kadrix: bad.scp: track 1: revolution 1: flux data past the end of the file\n"});
    b = base;
    put32(b, track1 + 4 + 8, 10);
    rows.push_back({"flux inside the track header", b,
                    "kadrix: bad.scp: track 1: revolution 0: flux data inside the header\n"});
    rows.push_back({"cut inside the flux", bytes(base.begin(), base.end() - 1),
                    "kadrix: bad.scp: track 1: revolution 1: flux data past the end of the file\n"});
    for (const row &r : rows) {
        opened o(r.file, "bad.scp");
        EXPECT_EQ(o.status, -1) << r.name;
        EXPECT_EQ(o.messages, r.line) << r.name;
    }
}

}  // namespace
