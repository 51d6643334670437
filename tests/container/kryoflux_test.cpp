// The KryoFlux stream reader on files made by the tests' own writer: every
// block kind, the index inside a long interval, the sample clock of a
// KFInfo, revolutions from index to index in each reading mode, the notes
// of a file cut short or ended unclean, the damaged structures refused
// with their one line; and sets in a folder, named by the folder or by one
// file, read through the input seam.
#include <gtest/gtest.h>

#include "run_support.h"
#include "cli.h"
#include "kryoflux_builder.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace cont;

// Packed cells, eight to a byte, with room for the default limit of 2^21 cells. Each decode writes
// here, so a check that reads this buffer directly must come before the next decode.
static unsigned char track_cells[(1 << 21) / 8 + 16];

struct decoded {
    // The decoder's result: the number of cells, 0 where there is no flux, -1 where the file is
    // refused.
    int n;
    cells_t cells;
    std::vector<int> starts;
    std::string messages;
};

// Decodes a file into cells, revolution starts and messages. The modes are whole = 0 for a track
// of fixed length, whole = 1 for all revolutions, and first_only on top of it for the first alone;
// cell_ns gives the cell time, 0 leaves it to be found from the capture.
decoded decode(const bytes &file, int whole, int first_only = 0, int cell_ns = 0,
               int max_cells = 1 << 21)
{
    static mfm_input_t in;
    memset(&in, 0, sizeof in);
    in.whole = whole;
    in.scp_cell_ns = cell_ns;
    // With -1 a decoder that returns before it sets the count gives an empty list of starts.
    int starts[64], nstarts = -1;
    stderr_capture err;
    int n = mfm_decode_kryoflux(&in, "t.raw", file.data(), file.size(), track_cells, max_cells,
                                starts, 64, &nstarts, first_only);
    decoded d;
    d.n = n;
    d.cells = n > 0 ? native_unpack(track_cells, n) : cells_t{};
    d.starts.assign(starts, starts + (nstarts > 0 ? nstarts : 0));
    d.messages = err.text();
    return d;
}

// Checks the structure without decoding any cells. Returns what was printed and hands the result
// over through status.
std::string check(const bytes &file, int *status)
{
    stderr_capture err;
    *status = mfm_check_kryoflux("t.raw", file.data(), file.size(), 1);
    return err.text();
}

// Flux only tells when a transition comes, so cells after the last one are not in the file. What a
// test expects has to end at its last transition as well.
cells_t up_to_last_one(cells_t c)
{
    while (!c.empty() && c.back() == 0)
        c.pop_back();
    return c;
}

// Cells from the first position up to, but not including, the second.
cells_t slice(const cells_t &c, size_t from, size_t to)
{
    return cells_t(c.begin() + (long)from, c.begin() + (long)to);
}

// The cells a revolution of the whole recording starts at: after the last
// transition before its index.
int start_after_last_one(const cells_t &stream, size_t first, size_t index)
{
    // With transitions at cells 5 and 12 and an index at 10, it steps back from 10 to 6, the cell
    // after the transition at 5. The result counts from first, and is 0 if no transition lies
    // between first and the index.
    size_t i = index;
    while (i > first && !stream[i - 1])
        i--;
    return (int)(i - first);
}

// One revolution of an IBM PC track, 100,000 cells.
cells_t disk_revolution(int t)
{
    cells_t c = ibmpc_track_cells(t, 9);
    // 100,000 cells of 2 us are 200 ms, one turn at 300 rpm.
    c.resize(100000);
    return c;
}

// 60,000 cells before the first index, then revolutions whole turns, then
// 30,000 more cells: indexes at the start of every whole turn and after
// the last. The cells before the first index begin with two silences, of
// 1,381 cells (66,360 ticks: an Ovl16 and a Flux2) and 2,501 (an Ovl16
// and a Flux3). The loop cannot time a silence that long to the cell once
// its cell time has moved, so none lies where cells are compared.
struct recording {
    cells_t stream;
    // Positions in stream, counted in cells, in rising order.
    std::vector<size_t> indexes;
};

recording turns(const cells_t &disk, int revolutions)
{
    recording r;
    // 1,380 zeros and a one are an interval of 1,381 cells, the 2,500 zeros and a one below make
    // 2,501; together they take the first 3,882 cells.
    r.stream.assign(1380, 0);
    r.stream.push_back(1);
    r.stream.insert(r.stream.end(), 2500, 0);
    r.stream.push_back(1);
    // Goes on with the disk from cell 43,882 to its end, 56,118 cells, which brings the lead-in to
    // exactly 60,000. The first index then falls where the disk's cells start over, as on a
    // turning disk.
    r.stream.insert(r.stream.end(), disk.begin() + 40000 + (long)r.stream.size(), disk.end());
    for (int k = 0; k < revolutions; k++) {
        r.indexes.push_back(r.stream.size());
        r.stream.insert(r.stream.end(), disk.begin(), disk.end());
    }
    // The last index closes the last whole turn. For two turns the indexes lie at 60,000, 160,000
    // and 260,000.
    r.indexes.push_back(r.stream.size());
    r.stream.insert(r.stream.end(), disk.begin(), disk.begin() + 30000);
    return r;
}

// One recording is written in many ways that must all decode to the same cells: the choice of flux
// block, padding between blocks and blocks that carry no flux may not move a transition or an
// index.
TEST(KryofluxRead, EveryBlockKindGivesTheSameCells)
{
    struct row {
        const char *name;
        // Sets the writer's options for the row. The lambdas capture nothing, so they convert to
        // plain function pointers.
        void (*setup)(kf::stream_file &);
        std::vector<std::string> kinds;  // blocks the file must hold
    };
    const row rows[] = {
        {"the shortest blocks", [](kf::stream_file &) {},
         {"Flux1", "Ovl16", "Flux2", "Flux3", "Index", "KFInfo", "StreamInfo", "StreamEnd",
          "EOF"}},
        {"Flux2 wherever it fits", [](kf::stream_file &f) { f.form = kf::FLUX2; }, {"Flux2"}},
        {"Flux3 throughout", [](kf::stream_file &f) { f.form = kf::FLUX3; }, {"Flux3"}},
        {"Nop1 to Nop3 between intervals", [](kf::stream_file &f) { f.nop_every = 7; },
         {"Nop1", "Nop2", "Nop3"}},
        {"StreamInfo every 50 intervals", [](kf::stream_file &f) { f.stream_info_every = 50; },
         {"StreamInfo"}},
        {"OOB types of no concern", [](kf::stream_file &f) { f.unknown_every = 33; },
         {"unknown"}},
        {"no KFInfo", [](kf::stream_file &f) { f.kfinfo = false; }, {}},
        {"indexes name their flux block", [](kf::stream_file &f) { f.index_at_flux = true; },
         {"Index"}},
        {"all of them at once",
         [](kf::stream_file &f) {
             f.form = kf::FLUX2;
             f.nop_every = 3;
             f.stream_info_every = 10;
             f.unknown_every = 11;
         },
         {"Nop1", "Nop2", "Nop3", "Flux2", "StreamInfo", "unknown"}},
    };
    recording rec = turns(disk_revolution(9), 2);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        kf::stream_file f = kf::capture(rec.stream, rec.indexes);
        r.setup(f);
        // Building also counts the blocks written of each kind. The loop after it makes sure that
        // a row really holds the blocks it is named for and does not pass without them.
        bytes file = f.build();
        for (const std::string &kind : r.kinds)
            EXPECT_GT(f.written[kind], 0) << kind;
        int status;
        EXPECT_EQ(check(file, &status), "");
        EXPECT_EQ(status, 0);

        decoded info = decode(file, 0);
        EXPECT_EQ(info.messages, "");
        ASSERT_EQ(info.n, MFM_TRACK_HALFBITS);
        // The fixed length of 102,400 cells is longer than the turn, so the last 2,400 come from
        // the next revolution.
        EXPECT_TRUE(info.cells == slice(rec.stream, rec.indexes[0], rec.indexes[0] + 102400));
        // Reads the buffer the decode above filled, so it has to stay in front of the next decode.
        EXPECT_EQ(sound_ibmpc_sectors(track_cells, MFM_TRACK_HALFBITS, 9), 9);

        decoded whole = decode(file, 1);
        EXPECT_TRUE(whole.cells == up_to_last_one(slice(rec.stream, rec.indexes[0], rec.indexes[2])));
        // The second revolution starts after the last transition before its index, not at the
        // index itself: an interval that spans the index belongs to the new revolution.
        EXPECT_EQ(whole.starts, std::vector<int>({0, start_after_last_one(rec.stream, rec.indexes[0],
                                                                          rec.indexes[1])}));
    }
}

// The index falls inside one interval, so the cells must begin partway through it. Only the sample
// counter of the Index block, not its stream position, tells how far.
TEST(KryofluxRead, IndexInTheMiddleOfALongInterval)
{
    // 3,000 cells of silence (144,000 ticks: two Ovl16 blocks), the index
    // 1,200 cells into it; then a turn of a track and the second index.
    cells_t disk = disk_revolution(4);
    recording rec;
    // Transitions at the odd cells 1 to 499, so the long interval starts right after cell 499.
    rec.stream.assign(500, 0);
    for (size_t i = 1; i < 500; i += 2)
        rec.stream[i] = 1;
    rec.stream.insert(rec.stream.end(), 3000, 0);
    rec.indexes.push_back(500 + 1200);
    rec.stream.push_back(1);
    size_t turn_start = rec.stream.size();
    rec.stream.insert(rec.stream.end(), disk.begin(), disk.end());
    // The first index is at 1,700 and the next transition at 3,500, so 1,801 cells of the first
    // revolution lie in front of the turn. Taking them off puts the second index at 101,700,
    // exactly 100,000 cells after the first.
    rec.indexes.push_back(turn_start + 100000 - 1801);  // the second a revolution later
    rec.stream.insert(rec.stream.end(), disk.begin(), disk.begin() + 20000);
    for (bool at_flux : {false, true}) {
        SCOPED_TRACE(at_flux ? "named at its flux block" : "named at its first Ovl16");
        kf::stream_file f = kf::capture(rec.stream, rec.indexes);
        // The index can be named at either end of the same interval; both must give the same
        // moment.
        f.index_at_flux = at_flux;
        f.nop_every = 5;
        bytes file = f.build();
        ASSERT_GE(f.written["Ovl16"], 2);
        decoded whole = decode(file, 1);
        cells_t want = up_to_last_one(slice(rec.stream, rec.indexes[0], rec.indexes[1]));
        ASSERT_GE(whole.cells.size(), 1801u);
        EXPECT_TRUE(whole.cells == want);
        // Cell 3,500 of the stream, less the 1,700 of the index; the cells in front of it are all
        // silence.
        EXPECT_EQ(whole.cells[1800], 1);
        EXPECT_EQ(std::count(whole.cells.begin(), whole.cells.begin() + 1800, 1), 0);
    }
    // A sample counter past the interval's end puts the index at its end:
    // the cells start after that transition.
    kf::stream_file f = kf::capture(rec.stream, rec.indexes);
    // Far more samples than the interval holds.
    f.index_sample_extra = 1000000;
    decoded whole = decode(f.build(), 1);
    // 500 cells, 3,000 of silence and the transition itself: the first cell after the long
    // interval.
    size_t after = 500 + 3000 + 1;
    EXPECT_TRUE(whole.cells == up_to_last_one(slice(rec.stream, after, rec.indexes[1])));
}

// Each row times the flux by one clock and names that clock, another text or nothing in its
// KFInfo. Reading with a cell time given in nanoseconds depends on the clock; reading with the
// cell time found from the flux does not.
TEST(KryofluxRead, SampleClockFromKFInfo)
{
    // The cells of 2 us in ticks of the clock the file was read with; a
    // cell time given by hand is turned into ticks by the clock the file
    // names, so only the right clock reads them.
    cells_t disk = disk_revolution(2);
    struct row {
        const char *name;
        double hz;              // the clock the flux is timed by
        bool kfinfo;
        double info_hz;         // the clock its KFInfo names
        std::string info_clock; // or this text
        bool clock_first;
        bool reads;             // with the cell time given as 2,000 ns
        std::string note;
    };
    // The fifth row is the one that must fail to read: its cells last 96 ticks, while 2 us of the
    // nominal clock are 48, so each interval comes out twice as long. A text that is no usable
    // clock falls back to the nominal one with a note, which is why the last two rows still read.
    const row rows[] = {
        {"nominal clock, no KFInfo", kf::SAMPLE_HZ, false, 0, "", false, true, ""},
        {"nominal clock named", kf::SAMPLE_HZ, true, kf::SAMPLE_HZ, "", false, true, ""},
        {"twice the clock", 2 * kf::SAMPLE_HZ, true, 2 * kf::SAMPLE_HZ, "", false, true, ""},
        {"3/4 of it, the clock first", 0.75 * kf::SAMPLE_HZ, true, 0.75 * kf::SAMPLE_HZ, "",
         true, true, ""},
        {"twice the clock, not named", 2 * kf::SAMPLE_HZ, false, 0, "", false, false, ""},
        {"a clock that is none", kf::SAMPLE_HZ, true, 0, "fast", false, true,
         "kadrix: t.raw: sample clock 'fast' is no clock, 24027428.57 Hz taken\n"},
        {"a clock of 1 Hz", kf::SAMPLE_HZ, true, 0, "1", true, true,
         "kadrix: t.raw: sample clock '1' is no clock, 24027428.57 Hz taken\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        recording rec = turns(disk, 1);
        // Ticks per cell: the clock times 2 us, about 48 at the nominal clock and 96 at twice
        // that.
        kf::stream_file f = kf::capture(rec.stream, rec.indexes, r.hz * 2e-6);
        f.kfinfo = r.kfinfo;
        f.info_hz = r.info_hz;
        f.info_clock = r.info_clock;
        f.clock_first = r.clock_first;
        bytes file = f.build();
        int status;
        EXPECT_EQ(check(file, &status), r.note);
        cells_t want = up_to_last_one(slice(rec.stream, rec.indexes[0], rec.indexes[1]));
        // Compares the outcome with the row's flag, so a row that should not match fails if it
        // does.
        EXPECT_EQ(decode(file, 1, 0, 2000).cells == want, r.reads);
        // Found from the capture itself, the clock does not matter.
        EXPECT_TRUE(decode(file, 1).cells == want);
    }
}

// The same four indexes read in the three modes: all revolutions, a fixed length from the first
// index, and the first revolution alone.
TEST(KryofluxRead, RevolutionsFromIndexToIndex)
{
    // Three whole turns between four indexes, part of a turn before the
    // first and after the last; from 300 and 360 rpm drives alike.
    cells_t disk = disk_revolution(7);
    recording rec = turns(disk, 3);
    // At 5/6 of the ticks a turn takes 166.7 ms in place of 200, which is 360 rpm. The cell time
    // is found from the flux, so the cells must be the same.
    for (double ticks : {kf::CELL_TICKS, kf::CELL_TICKS * 5 / 6}) {
        SCOPED_TRACE(ticks);
        bytes file = kf::capture(rec.stream, rec.indexes, ticks).build();
        // Extract: every revolution, one after another.
        decoded whole = decode(file, 1);
        EXPECT_EQ(whole.messages, "");
        EXPECT_TRUE(whole.cells == up_to_last_one(slice(rec.stream, rec.indexes[0], rec.indexes[3])));
        std::vector<int> starts = {0};
        for (int k = 1; k < 3; k++)
            starts.push_back(start_after_last_one(rec.stream, rec.indexes[0], rec.indexes[(size_t)k]));
        EXPECT_EQ(whole.starts, starts);
        // Info, dump, convert: 102,400 cells from the first index.
        decoded info = decode(file, 0);
        EXPECT_TRUE(info.cells == slice(rec.stream, rec.indexes[0], rec.indexes[0] + 102400));
        EXPECT_EQ(sound_ibmpc_sectors(track_cells, MFM_TRACK_HALFBITS, 7), 9);
        // The 102,400 cells pass the second index, 100,000 cells in, and no later one, so there
        // are two starts.
        EXPECT_EQ(info.starts, std::vector<int>({0, starts[1]}));
        // HFE out: the first revolution alone.
        decoded first = decode(file, 1, 1);
        EXPECT_TRUE(first.cells == up_to_last_one(slice(rec.stream, rec.indexes[0], rec.indexes[1])));
        EXPECT_EQ(first.starts, std::vector<int>{0});
    }
}

// A revolution is normally bounded by two indexes. These cases have one, none, or no flux at all,
// and none of them is an error.
TEST(KryofluxRead, OneIndexOrNone)
{
    cells_t disk = disk_revolution(3);
    recording rec = turns(disk, 1);
    // One index: one revolution from it to the end of the flux.
    kf::stream_file one = kf::capture(rec.stream, {rec.indexes[0]});
    // Without a second index the revolution runs on to the last transition, here over the full
    // turn and the 30,000 cells after it.
    decoded whole = decode(one.build(), 1);
    EXPECT_TRUE(whole.cells == up_to_last_one(slice(rec.stream, rec.indexes[0], rec.stream.size())));
    EXPECT_EQ(whole.starts, std::vector<int>{0});
    // None: the flux from its start.
    kf::stream_file none = kf::capture(rec.stream, {});
    whole = decode(none.build(), 1);
    // The lead-in is read too, as nothing says where a turn begins.
    EXPECT_TRUE(whole.cells == up_to_last_one(rec.stream));
    // Info goes on with the track's own first cells when it holds fewer.
    cells_t part(disk.begin(), disk.begin() + 60000);
    // 60,000 cells with the index at the very start, too few for the fixed length.
    kf::stream_file short_one = kf::capture(part, {0});
    decoded info = decode(short_one.build(), 0);
    cells_t held = up_to_last_one(part), want;
    // The repeat starts after the last transition, not after cell 60,000: the zeros behind it are
    // not in the flux. The first cells are taken again until 102,400 are reached.
    for (size_t i = 0; i < (size_t)MFM_TRACK_HALFBITS; i++)
        want.push_back(held[i % held.size()]);
    EXPECT_TRUE(info.cells == want);
    // No flux at all: no cells.
    kf::stream_file empty;
    // The result is 0, which is not the -1 of a refused file.
    EXPECT_EQ(decode(empty.build(), 0).n, 0);
    EXPECT_EQ(decode(empty.build(), 1).n, 0);
}

// The two turns need about 200,000 cells and the buffer takes 150,000. The cells that fit are
// exact and a note gives the limit.
TEST(KryofluxRead, WholeTrackCutAtTheBuffer)
{
    recording rec = turns(disk_revolution(0), 2);
    bytes file = kf::capture(rec.stream, rec.indexes).build();
    decoded whole = decode(file, 1, 0, 0, 150000);
    EXPECT_TRUE(whole.cells == slice(rec.stream, rec.indexes[0], rec.indexes[0] + 150000));
    EXPECT_EQ(whole.messages, "kadrix: t.raw: cut at 150000 cells\n");
}

// A capture that stopped early or ended with an error still has usable flux. The check passes it
// with a note, and decoding reads all whole blocks.
TEST(KryofluxRead, FileCutShortAndAnUncleanEndAreNotes)
{
    // Two whole turns between three indexes, 30,000 cells after the last.
    recording rec = turns(disk_revolution(6), 2);
    // Interval k ends at the transition ones[k], so this list turns a block of the file into a
    // cell of the recording.
    std::vector<size_t> ones;  // the cell of each interval's transition
    for (size_t i = 0; i < rec.stream.size(); i++)
        if (rec.stream[i])
            ones.push_back(i);
    // Extract reads the intervals before interval k from the first index:
    // the cells up to the transition of interval k - 1.
    auto through = [&](size_t k) { return slice(rec.stream, rec.indexes[0], ones[k - 1] + 1); };
    cells_t between_indexes = up_to_last_one(slice(rec.stream, rec.indexes[0], rec.indexes[2]));
    size_t last = ones.size() - 1;
    // The first interval whose transition is at or after the last index.
    size_t index2 = 0;  // the interval the last index falls in
    while (ones[index2] < rec.indexes[2])
        index2++;

    kf::stream_file f = kf::capture(rec.stream, rec.indexes);
    // Every interval now takes three bytes, the first of them 0C, so a cut two bytes into the last
    // one is sure to split a block.
    f.form = kf::FLUX3;
    bytes full = f.build();
    size_t last_block = f.interval_at[last];
    ASSERT_EQ(full[last_block], 0x0C);
    bytes cut_in_flux3(full.begin(), full.begin() + (long)last_block + 2);
    bytes no_end(full.begin(), full.end() - 16);  // no StreamEnd (12 bytes), no EOF (4)
    // Cut inside revolution 1, the last index not yet written.
    bytes cut_before_index(full.begin(), full.begin() + (long)f.interval_at[index2] + 1);
    // The same recording is built again with other result codes. Each build also fills in
    // interval_at anew, so the cuts above had to be taken before this point.
    f.end_result = 1;
    bytes overrun = f.build();
    f.end_result = 2;
    bytes no_index = f.build();
    f.end_result = 7;
    bytes unknown = f.build();
    f.end_result = 0;
    f.form = kf::SHORTEST;
    f.nop_every = 1;  // a Nop1, Nop2, Nop3 in front of intervals 0, 1, 2, 3, ...
    bytes with_nops = f.build();
    // The highest number below the last multiple of three, so its remainder is 2 and a Nop3 stands
    // in front of it. For last = 100 it is 98. The line below makes sure that the block found
    // there is one.
    size_t nop3 = last - last % 3 - 1;
    ASSERT_EQ(with_nops[f.interval_at[nop3]], 0x0A);
    // Keeps two of the three bytes of the Nop3. The interval behind it is lost as well, so reading
    // ends with the one before.
    bytes cut_in_nop3(with_nops.begin(), with_nops.begin() + (long)f.interval_at[nop3] + 2);

    struct row {
        const char *name;
        bytes file;
        std::string note;
        cells_t whole;  // what extract reads
        size_t nstarts;
    };
    // The byte named is the start of the block that was cut, or the end of the file if the last
    // block is whole.
    auto cut_at = [](size_t byte) {
        return "kadrix: t.raw: cut short at byte " + std::to_string(byte) + ", read up to there\n";
    };
    // A file cut short is read up to the cut, past its last index, so that index starts a third,
    // partial revolution. A file that has its StreamEnd stops at the last index with two starts,
    // whatever the result code says. Where the cut comes before the last index is written, only
    // two indexes are known.
    const row rows[] = {
        {"cut inside a Flux3", cut_in_flux3, cut_at(last_block), through(last), 3},
        {"ended without StreamEnd and EOF", no_end, cut_at(no_end.size()), through(last + 1), 3},
        {"cut inside a Nop3", cut_in_nop3, cut_at(f.interval_at[nop3]), through(nop3), 3},
        {"cut before the last index", cut_before_index, cut_at(cut_before_index.size() - 1),
         through(index2), 2},
        {"the host buffer ran over", overrun,
         "kadrix: t.raw: stream end with result 1: the host buffer ran over\n", between_indexes, 2},
        {"no index found", no_index, "kadrix: t.raw: stream end with result 2: no index found\n",
         between_indexes, 2},
        {"a result of no known meaning", unknown,
         "kadrix: t.raw: stream end with result 7: not a known result\n", between_indexes, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int status;
        EXPECT_EQ(check(r.file, &status), r.note);
        EXPECT_EQ(status, 0);
        decoded whole = decode(r.file, 1);
        // The note belongs to the check; decoding the same file says nothing.
        EXPECT_EQ(whole.messages, "");
        EXPECT_TRUE(whole.cells == r.whole) << whole.cells.size() << " " << r.whole.size();
        EXPECT_EQ(whole.starts.size(), r.nstarts);
        // Info: 102,400 cells from the first index in every one.
        EXPECT_TRUE(decode(r.file, 0).cells ==
                    slice(rec.stream, rec.indexes[0], rec.indexes[0] + 102400));
    }
}

// A structure that contradicts itself is refused, where a file that merely stops is read. Stream
// positions count flux and Nop bytes only, not the OOB blocks, while the messages give offsets in
// the file.
TEST(KryofluxCheck, DamagedStructuresAreRefusedWithOneLine)
{
    // Numbers in the blocks are stored low byte first.
    auto le32 = [](uint32_t v) {
        return bytes{(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                     (unsigned char)(v >> 24)};
    };
    auto cat = [](std::vector<bytes> parts) {
        bytes b;
        for (const bytes &p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // Three Flux1 of one byte, a Flux2 of two and a Flux3 of three. The next block in a file
    // therefore starts at byte 8, unless another was put in front.
    const bytes flux = {0x30, 0x60, 0x48, 0x01, 0x20, 0x0C, 0x00, 0x50};  // 8 stream bytes
    // A header of 4 bytes and a payload of 8, naming stream position 0. With it in front the block
    // after the flux starts at byte 12 + 8 = 20, still at stream position 8.
    const bytes stream_info0 = cat({{0x0D, 0x01, 8, 0}, le32(0), le32(0)});
    const bytes eof = {0x0D, 0x0D, 0x0D, 0x0D};
    struct row {
        const char *name;
        bytes file;
        const char *line;
    };
    // In the fifth row the bad Index comes first and more flux follows. The message counts all 16
    // bytes, so a position can only be judged once the end of the data is known.
    const row rows[] = {
        {"an OOB header cut", cat({flux, {0x0D, 0x02, 0x0C}}),
         "kadrix: t.raw: OOB block at byte 8 runs past the end of the file\n"},
        {"an OOB payload past the end", cat({flux, {0x0D, 0x04, 0x20, 0x00}, {'s', 'c', 'k'}}),
         "kadrix: t.raw: OOB block at byte 8 runs past the end of the file\n"},
        {"an unknown type past the end", cat({{0x0D, 0x55, 0xFF, 0xFF}, flux, eof}),
         "kadrix: t.raw: OOB block at byte 0 runs past the end of the file\n"},
        {"an Index past the data",
         cat({flux, {0x0D, 0x02, 12, 0}, le32(9), le32(0), le32(0), eof}),
         "kadrix: t.raw: Index at byte 8 names stream position 9, past the data (8 bytes)\n"},
        {"a later Index past the data",
         cat({flux, {0x0D, 0x02, 12, 0}, le32(100), le32(0), le32(0), flux,
              {0x0D, 0x02, 12, 0}, le32(3), le32(0), le32(0), eof}),
         "kadrix: t.raw: Index at byte 8 names stream position 100, past the data (16 bytes)\n"},
        {"a StreamInfo of another position",
         cat({stream_info0, flux, {0x0D, 0x01, 8, 0}, le32(7), le32(5), eof}),
         "kadrix: t.raw: StreamInfo at byte 20: 8 bytes of stream before it, the block says 7\n"},
        {"a first StreamInfo of another position",
         cat({{0x0D, 0x01, 8, 0}, le32(1), le32(0), flux, eof}),
         "kadrix: t.raw: StreamInfo at byte 0: 0 bytes of stream before it, the block says 1\n"},
        {"a StreamEnd of another position",
         cat({flux, {0x0D, 0x03, 8, 0}, le32(10), le32(0), eof}),
         "kadrix: t.raw: StreamEnd at byte 8: 8 bytes of stream before it, the block says 10\n"},
        {"a StreamInfo too short", cat({flux, {0x0D, 0x01, 4, 0}, le32(8), eof}),
         "kadrix: t.raw: StreamInfo block at byte 8 holds 4 bytes, 8 expected\n"},
        {"an Index too short", cat({flux, {0x0D, 0x02, 8, 0}, le32(0), le32(0), eof}),
         "kadrix: t.raw: Index block at byte 8 holds 8 bytes, 12 expected\n"},
        {"a StreamEnd too short", cat({flux, {0x0D, 0x03, 0, 0}, eof}),
         "kadrix: t.raw: StreamEnd block at byte 8 holds 0 bytes, 8 expected\n"},
        {"a lone 0D at the end", cat({flux, {0x0D}}),
         "kadrix: t.raw: OOB block at byte 8 runs past the end of the file\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int status;
        EXPECT_EQ(check(r.file, &status), r.line);
        EXPECT_EQ(status, -1);
        // Decoding must refuse the file with the same line by itself, without relying on an
        // earlier check.
        decoded d = decode(r.file, 1);
        EXPECT_EQ(d.n, -1);
        EXPECT_EQ(d.messages, r.line);
    }
    // Sound ones of the same pieces: an index at the very end of the data,
    // nothing read after EOF, and a StreamEnd whose position is right.
    const row sound[] = {
        {"an Index at the end", cat({flux, {0x0D, 0x02, 12, 0}, le32(8), le32(0), le32(0), eof}),
         ""},
        {"bytes after EOF", cat({flux, eof, {0x0D, 0x02, 0xFF}}), ""},
        {"positions that agree",
         cat({stream_info0, flux, {0x0D, 0x01, 8, 0}, le32(8), le32(5), {0x08, 0x09, 0x00},
              {0x0D, 0x03, 8, 0}, le32(11), le32(0), eof}),
         ""},
    };
    for (const row &r : sound) {
        SCOPED_TRACE(r.name);
        int status;
        EXPECT_EQ(check(r.file, &status), r.line);
        EXPECT_EQ(status, 0);
    }
}

TEST(KryofluxCheck, IntervalsOfEachFlux)
{
    // Each flux block read back as an interval, apart from any cells: a
    // clock of 20 MHz and a cell time of 1 us make a cell 20 ticks. Flux1
    // 14 (20 ticks), Flux2 07D0 (2,000), Flux3 FFF0 (65,520), Ovl16 and
    // Flux2 0000 (65,536), an interval of 0 (no transition of its own) and
    // Flux1 28 (40).
    const char info[] = "sck=20000000";
    // The payload is the text with its closing zero, 13 bytes, and the length field has to say so.
    bytes file = {0x0D, 0x04, (unsigned char)sizeof info, 0x00};
    file.insert(file.end(), info, info + sizeof info);
    // In order: 14, 07 D0, 0C FF F0, the overflow 0B with 00 00 behind it, 00 00 again for the
    // interval of 0, 28, and the four bytes of the EOF block.
    file.insert(file.end(), {0x14, 0x07, 0xD0, 0x0C, 0xFF, 0xF0, 0x0B, 0x00, 0x00, 0x00, 0x00,
                             0x28, 0x0D, 0x0D, 0x0D, 0x0D});
    static mfm_input_t in;
    memset(&in, 0, sizeof in);
    in.whole = 1;
    // 1,000 ns at 20 MHz are 20 ticks, and giving the time spares the decoder from finding it in
    // so few intervals.
    in.scp_cell_ns = 1000;
    // A caller that does not want the revolution starts passes null and a room of 0.
    int n = mfm_decode_kryoflux(&in, "t.raw", file.data(), file.size(), track_cells, 1 << 21,
                                nullptr, 0, nullptr, 0);
    cells_t c = native_unpack(track_cells, n > 0 ? n : 0);
    std::vector<int> ones;
    for (size_t i = 0; i < c.size(); i++)
        if (c[i])
            ones.push_back((int)i + 1);  // cells from time 0 to the transition
    const double want[] = {20, 2000, 65520, 65536, 40};
    ASSERT_EQ(ones.size(), 5u) << "five transitions: the interval of 0 makes none";
    // The difference between neighbouring transitions is the interval in cells: 1, 100, 3,276,
    // 3,276.8 and 2. A transition can only fall on a whole cell, hence the tolerance of one.
    for (size_t k = 0; k < 5; k++)
        EXPECT_NEAR(ones[k] - (k ? ones[k - 1] : 0), want[k] / 20, 1) << k;
}

TEST(KryofluxDetect, AnOobBlockOfAKnownTypeFirst)
{
    struct row {
        bytes head;
        mfm_container_t want;
    };
    const row rows[] = {
        // A whole first block: its type and the size the type has.
        {{0x0D, 0x04, 0x20, 0x00, 'n'}, mfm_container_t::kryoflux},
        {{0x0D, 0x01, 0x08, 0x00, 0x00}, mfm_container_t::kryoflux},
        {{0x0D, 0x02, 0x0C, 0x00, 0x00}, mfm_container_t::kryoflux},
        {{0x0D, 0x03, 0x08, 0x00, 0x00}, mfm_container_t::kryoflux},
        {{0x0D, 0x0D, 0x0D, 0x0D, 0x00}, mfm_container_t::kryoflux},
        // Two bytes alone may begin anything, a native track file among them.
        {{0x0D, 0x01}, mfm_container_t::native},
        {{0x0D, 0x02, 0x55, 0x55, 0x55}, mfm_container_t::native},
        {{0x0D, 0x04, 0x20, 0x00, 0xAA}, mfm_container_t::native},
        {{0x0D, 0x05}, mfm_container_t::native},
        {{0x0D, 0x00}, mfm_container_t::native},
        {{0x0D}, mfm_container_t::native},
        {{0x4E, 0x0D, 0x04}, mfm_container_t::native},
    };
    for (const row &r : rows)
        EXPECT_EQ(mfm_detect_container(r.head.data(), r.head.size()), r.want)
            << (int)r.head[0] << " " << (r.head.size() > 1 ? (int)r.head[1] : -1);
}

// ---- Sets ---------------------------------------------------------------------

// In a scratch folder; the seam forgets every set between tests.
class KryofluxSet : public cli::scratch {
protected:
    void SetUp() override
    {
        // The base class goes first, as the tests need its folder; TearDown undoes the two steps
        // in reverse.
        cli::scratch::SetUp();
        mfm_forget_containers();
    }
    void TearDown() override
    {
        mfm_forget_containers();
        cli::scratch::TearDown();
    }

    // The result of an open: a stream the test has to close, or null if the set was refused, and
    // what was printed meanwhile.
    struct opened_set {
        FILE *fin;
        std::string messages;
    };
    opened_set open_set(mfm_input_t *in, const std::string &operand)
    {
        // Captures the open alone, so notes printed by later reads are not mixed in.
        stderr_capture err;
        FILE *fin = mfm_open_stream_set(in, operand.c_str());
        return {fin, err.text()};
    }
};

bytes track_file(int t, int revolutions = 2)
{
    // Written with the sectors of track t, so a file read for the wrong track would be noticed
    // when its sectors are checked.
    cells_t disk = ibmpc_track_cells(t, 9);
    disk.resize(100000);
    return kf::capture(turns(disk, revolutions).stream, turns(disk, revolutions).indexes).build();
}

TEST_F(KryofluxSet, NamedByItsFolderOrByOneOfItsFiles)
{
    // Tracks 0, 1, 2 and 4: side 1 of cylinder 1 missing.
    std::vector<bytes> files(5);
    for (int t : {0, 1, 2, 4})
        files[(size_t)t] = track_file(t);
    kf::write_set(path("cap"), files);
    kf::write_file(path("cap/notes.txt"), {'h', 'i'});
    static mfm_input_t in;
    static mfm_reader_t reader;
    test_reader(&reader);
    for (std::string operand : {path("cap"), path("cap/"), path("cap/track02.0.raw"),
                                path("cap/track00.1.raw")}) {
        SCOPED_TRACE(operand);
        ASSERT_EQ(mfm_names_stream_set(operand.c_str()), 1);
        opened_set s = open_set(&in, operand);
        ASSERT_NE(s.fin, nullptr) << s.messages;
        EXPECT_EQ(s.messages, "");
        EXPECT_EQ(mfm_count_tracks(s.fin), 5);
        in.whole = 0;
        for (int t = 0; t < 6; t++) {
            mfm_read_seek(&reader, s.fin, t);
            bool held = t != 3 && t != 5;
            EXPECT_EQ(reader.held, held ? 1 : 0) << t;
            EXPECT_EQ(reader.ncells, MFM_TRACK_HALFBITS) << t;
            if (held)
                EXPECT_EQ(sound_ibmpc_sectors(reader.cells, MFM_TRACK_HALFBITS, t), 9) << t;
            else
                EXPECT_EQ(std::count(reader.cells, reader.cells + MFM_TRACK_BYTES, 0xFF),
                          MFM_TRACK_BYTES)
                    << t;
        }
        // Extract's reading: both revolutions, their starts recorded.
        in.whole = 1;
        mfm_read_seek(&reader, s.fin, 4);
        EXPECT_EQ(reader.nrevolutions, 2);
        EXPECT_GT(reader.ncells, 199000);
        // The files by the folder as the operand gives it.
        char member[MFM_PATH_MAX];
        mfm_stream_file_path(&in, 4, member);
        EXPECT_EQ(std::string(member), path("cap/track02.0.raw"));
        fclose(s.fin);
        mfm_forget_containers();
    }
}

// All files of the set count as read, not only the one named as the operand. Anything else in the
// folder does not.
TEST_F(KryofluxSet, TheInputReadsEveryFileOfTheSet)
{
    std::vector<bytes> files(4);
    files[0] = track_file(0);
    files[3] = track_file(3);
    kf::write_set(path("cap"), files);
    kf::write_file(path("cap/out.img"), {1});
    // Looks like a stream file, but its prefix makes it part of another set.
    kf::write_file(path("cap/disk00.0.raw"), track_file(0));
    static mfm_input_t in;
    opened_set s = open_set(&in, path("cap/track01.1.raw"));
    ASSERT_NE(s.fin, nullptr) << s.messages;
    EXPECT_EQ(mfm_input_reads(s.fin, path("cap/track00.0.raw").c_str()), 1);
    EXPECT_EQ(mfm_input_reads(s.fin, path("cap/track01.1.raw").c_str()), 1);
    // The same file spelled in another way must still be recognised.
    EXPECT_EQ(mfm_input_reads(s.fin, path("cap/./track01.1.raw").c_str()), 1);
    EXPECT_EQ(mfm_input_reads(s.fin, path("cap/out.img").c_str()), 0);
    EXPECT_EQ(mfm_input_reads(s.fin, path("cap/disk00.0.raw").c_str()), 0);
    // A file that does not exist yet is no input.
    EXPECT_EQ(mfm_input_reads(s.fin, path("cap/new.img").c_str()), 0);
    fclose(s.fin);
}

// An operand names a set if it is a folder, or a file with a fitting name whose contents are not
// those of another container.
TEST_F(KryofluxSet, WhatNamesASet)
{
    mkdir(path("empty").c_str(), 0755);
    kf::write_file(path("track00.0.raw"), track_file(0));
    // Just one KFInfo block of two bytes, enough to be known as a stream.
    kf::write_file(path("track00.1.raw"), {0x0D, 0x04, 0x02, 0x00, 'a', 0});
    // An empty file with a fitting name still names a set.
    kf::write_file(path("track01.0.raw"), {});
    // SCP and HFE images under the name of a stream file: here the contents outweigh the name.
    scp_file scp;
    scp.tracks.resize(1);
    kf::write_file(path("track02.0.raw"), scp.build());
    hfe_file hfe;
    hfe.side_bytes = {{bytes(256, 0xAA), bytes(256, 0xAA)}};
    kf::write_file(path("track03.0.raw"), hfe.build());
    kf::write_file(path("disk.mfm"), bytes(12800, 0xAA));
    // Three near misses of the name: capital letters in the extension, a cylinder of one digit,
    // and a side other than 0 or 1.
    kf::write_file(path("track00.0.RAW"), {1});
    kf::write_file(path("track0.0.raw"), {1});
    kf::write_file(path("track00.2.raw"), {1});
    struct row {
        std::string operand;
        int want;
    };
    const row rows[] = {
        {path("empty"), 1},           {path("track00.0.raw"), 1}, {path("track00.1.raw"), 1},
        {path("track01.0.raw"), 1},   {path("track02.0.raw"), 0}, {path("track03.0.raw"), 0},
        {path("disk.mfm"), 0},        {path("track00.0.RAW"), 0}, {path("track0.0.raw"), 0},
        {path("track00.2.raw"), 0},   {path("missing00.0.raw"), 0}, {"-", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(mfm_names_stream_set(r.operand.c_str()), r.want) << r.operand;
    struct name_row {
        const char *name;
        int want;
    };
    // The name alone is tested here, without files behind it. The prefix may be empty and folders
    // in front are ignored, but the cylinder needs two digits and nothing may follow the
    // extension, not even a slash.
    const name_row names[] = {
        {"track00.0.raw", 1}, {"dir/x83.1.raw", 1}, {"00.0.raw", 1},  {"a/b/t99.1.raw", 1},
        {"track00.0.raw/", 0}, {"track0a.0.raw", 0}, {"track00.0.raw.bak", 0}, {"0.0.raw", 0},
    };
    for (const name_row &r : names)
        EXPECT_EQ(mfm_is_stream_file_name(r.name), r.want) << r.name;
}

TEST_F(KryofluxSet, RefusedFoldersSayWhatTheyHold)
{
    mkdir(path("empty").c_str(), 0755);
    mkdir(path("other").c_str(), 0755);
    kf::write_file(path("other/disk.mfm"), {1});
    kf::write_file(path("other/track00.0.RAW"), {1});
    bytes good = track_file(0, 1);
    // Six prefixes, one of them empty. The message lists the first four in sorted order and then
    // three dots, whatever order the folder returns them in.
    std::vector<std::string> prefixes = {"track", "side_b", "a", "", "zz", "m"};
    mkdir(path("many").c_str(), 0755);
    for (const std::string &p : prefixes)
        kf::write_file(path("many/" + kf::file_name(p, 0)), good);
    mkdir(path("two").c_str(), 0755);
    kf::write_file(path("two/disk1_00.0.raw"), good);
    kf::write_file(path("two/disk2_00.0.raw"), good);
    static mfm_input_t in;
    struct row {
        std::string operand;
        std::string line;
    };
    // In the second row the file with the capital RAW counts among the other entries, as its name
    // does not fit.
    const row rows[] = {
        {path("empty"), "kadrix: " + path("empty") +
                            ": a folder without stream files (PREFIXCC.H.raw): 0 other entries\n"},
        {path("other/"), "kadrix: " + path("other/") +
                             ": a folder without stream files (PREFIXCC.H.raw): 2 other entries\n"},
        {path("two"), "kadrix: " + path("two") +
                          ": stream files of several prefixes ('disk1_', 'disk2_'): name one "
                          "file of the set\n"},
        {path("many"), "kadrix: " + path("many") +
                           ": stream files of several prefixes ('', 'a', 'm', 'side_b', ...): "
                           "name one file of the set\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.operand);
        opened_set s = open_set(&in, r.operand);
        EXPECT_EQ(s.fin, nullptr);
        EXPECT_EQ(s.messages, r.line);
    }
    // One file named: its prefix alone.
    for (const std::string &p : prefixes) {
        SCOPED_TRACE(p);
        opened_set s = open_set(&in, path("many/" + kf::file_name(p, 0)));
        ASSERT_NE(s.fin, nullptr) << s.messages;
        // The empty prefix is a set of its own and must not match the files of the others.
        EXPECT_EQ(std::string(in.set.prefix), p);
        EXPECT_EQ(mfm_count_tracks(s.fin), 1);
        fclose(s.fin);
    }
}

TEST_F(KryofluxSet, CylindersPast79AreANote)
{
    std::vector<bytes> files(168);
    for (int t : {0, 159, 160, 167})
        files[(size_t)t] = track_file(0, 1);
    kf::write_set(path("cap"), files);
    static mfm_input_t in;
    opened_set s = open_set(&in, path("cap"));
    ASSERT_NE(s.fin, nullptr) << s.messages;
    EXPECT_EQ(s.messages, "kadrix: " + path("cap") +
                              ": files of cylinders up to 83, those past 80 are not read\n");
    EXPECT_EQ(mfm_count_tracks(s.fin), 160);
    fclose(s.fin);
}

// Every file is checked when the set is opened, so one that cannot be read stops the set there and
// not in the middle of a run.
TEST_F(KryofluxSet, AFileOfTheSetThatCannotBeReadRefusesTheSet)
{
    bytes good = track_file(0, 1);
    bytes damaged = good;
    // Without its EOF block, as nothing behind that would be read; the three bytes added next are
    // then a block header that stops short.
    damaged.resize(damaged.size() - 4);                 // no EOF
    damaged.insert(damaged.end(), {0x0D, 0x02, 0x0C});  // an Index cut
    struct row {
        const char *name;
        void (*make)(const std::string &file, const bytes &damaged);
        std::string says;  // after "kadrix: FILE: "
    };
    const row rows[] = {
        {"a damaged file", [](const std::string &f, const bytes &d) { kf::write_file(f, d); },
         "OOB block at byte"},
        {"a FIFO", [](const std::string &f, const bytes &) { ASSERT_EQ(mkfifo(f.c_str(), 0644), 0); },
         "not a regular file"},
        {"a folder", [](const std::string &f, const bytes &) { ASSERT_EQ(mkdir(f.c_str(), 0755), 0); },
         "not a regular file"},
        {"a file too large",
         [](const std::string &f, const bytes &) {
             kf::write_file(f, {0x0E});
             // Extends the file to one byte over 16 MiB without writing the contents.
             ASSERT_EQ(truncate(f.c_str(), (16 << 20) + 1), 0);
         },
         "16777217 bytes, more than the 16777216 of a stream file of one track"},
    };
    static mfm_input_t in;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The distance from the first row is the row's number, which gives each row a folder of
        // its own.
        std::string folder = path(std::string("s") + std::to_string(&r - rows));
        // Two sound files come before the bad one in track order, so the check must go on past the
        // first files.
        kf::write_set(folder, {good, good});
        std::string bad = folder + "/track01.0.raw";
        r.make(bad, damaged);
        opened_set s = open_set(&in, folder);
        EXPECT_EQ(s.fin, nullptr);
        // Only the start of the message is compared, as the byte offset differs with the capture.
        // The count of line ends then makes sure that there is just one line.
        EXPECT_EQ(s.messages.rfind("kadrix: " + bad + ": " + r.says, 0), 0u) << s.messages;
        EXPECT_EQ(std::count(s.messages.begin(), s.messages.end(), '\n'), 1) << s.messages;
    }
}

TEST_F(KryofluxSet, NotesOfTheFilesAtOpenOnly)
{
    bytes cut = track_file(1, 1);
    cut.resize(cut.size() - 16);  // no StreamEnd, no EOF
    kf::write_set(path("cap"), {track_file(0, 1), cut});
    static mfm_input_t in;
    static mfm_reader_t reader;
    test_reader(&reader);
    opened_set s = open_set(&in, path("cap"));
    ASSERT_NE(s.fin, nullptr);
    char want[256];
    snprintf(want, sizeof want, "kadrix: %s/track00.1.raw: cut short at byte %zu, read up to there\n",
             path("cap").c_str(), cut.size());
    EXPECT_EQ(s.messages, want);
    stderr_capture err;
    mfm_read_seek(&reader, s.fin, 1);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(sound_ibmpc_sectors(reader.cells, MFM_TRACK_HALFBITS, 1), 9);
    fclose(s.fin);
}

// A stream file holds one track and does not say which, so a valid stream with a name that gives
// no track cannot be placed and is refused.
TEST_F(KryofluxSet, AStreamUnderAnotherNameIsRefused)
{
    kf::write_file(path("capture.bin"), track_file(0, 1));
    FILE *f = fopen(path("capture.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    static mfm_input_t in;
    stderr_capture err;
    EXPECT_EQ(mfm_open_container(&in, f, "capture.bin"), -1);
    EXPECT_EQ(err.text(), "kadrix: capture.bin: a KryoFlux stream, read only from a file named "
                          "PREFIXCC.H.raw (the name gives its track)\n");
    fclose(f);
}

}  // namespace

namespace {

// A member changed after the set was opened is another capture than the
// one checked: its read fails with one line, whether its size or only its
// time of change differs; an untouched member reads as ever.
TEST_F(KryofluxSet, AMemberChangedSinceTheSetWasOpenedIsRefused)
{
    struct row {
        const char *name;
        void (*change)(const std::string &file);
    };
    const row rows[] = {
        {"shortened",
         [](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), 1000), 0); }},
        {"lengthened",
         [](const std::string &f) {
             bytes b = cli::read_file(f);
             b.push_back(0);
             kf::write_file(f, b);
         }},
        {"rewritten with the same bytes later",
         [](const std::string &f) {
             struct stat st;
             ASSERT_EQ(stat(f.c_str(), &st), 0);
             struct timespec times[2] = {st.st_atim, st.st_mtim};
             times[1].tv_sec += 10;
             ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         }},
    };
    static mfm_input_t in;
    static mfm_reader_t reader;
    test_reader(&reader);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string folder = path(std::string("c") + std::to_string(&r - rows));
        kf::write_set(folder, {track_file(0, 1), track_file(1, 1)});
        opened_set s = open_set(&in, folder);
        ASSERT_NE(s.fin, nullptr) << s.messages;
        std::string member = folder + "/track00.1.raw";
        r.change(member);
        {
            stderr_capture err;
            mfm_read_seek(&reader, s.fin, 0);
            EXPECT_EQ(err.text(), "");
            EXPECT_FALSE(test_failed());
            mfm_read_seek(&reader, s.fin, 1);
            EXPECT_EQ(err.text(), "kadrix: " + member + ": changed since the set was opened\n");
        }
        EXPECT_TRUE(test_failed());
        EXPECT_EQ(reader.held, 0);
        fclose(s.fin);
        mfm_forget_containers();
    }
}

}  // namespace
