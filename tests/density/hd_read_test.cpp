// High-density MFM and FM from the containers: tracks of the tests' own builder at
// 500 kbit/s (200,000 cells a revolution at 300 rpm, 166,666 at 360 rpm)
// given as an HFE file with its bit rate and as SCP captures whose cell
// time the reader finds itself; every sector must read back sound, and
// the track keeps its length and its cell time. FM comes as cells of half
// its own time (each FM cell as 0 then the cell), halved for its decoder.
#include <gtest/gtest.h>

#include "container_builder.h"
#include "fm_builder.h"
#include "ibm_builder.h"
#include "layout/fm.h"
#include "run_support.h"
#include "test_support.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;
using cells_t = cont::cells_t;

// A track of n standard sectors of 512 bytes (gap3 84), filled with 4E
// bytes to ncells, by the tests' own builder.
cells_t hd_track(int t, int n, int ncells)
{
    std::vector<ibm::sector> sectors = ibm::standard_sectors(n, 84, 50);
    ibm::track tr = ibm::make_track(t, sectors);
    while ((int)tr.cells.size() + 16 <= ncells)
        tr.byte(0x4E);
    cells_t cells = tr.cells;
    cells.resize((size_t)ncells, 0);
    return cells;
}

struct read_t {
    int ncells, cell_ns;
    std::set<int> sound;  // sector numbers read sound, with their data the builder's
};

// Track t of the input that f holds, as info and extraction read it.
read_t read_track(FILE *f, int t)
{
    static mfm_reader_t reader;
    test_reader(&reader);
    mfm_read_seek(&reader, f, t);
    read_t r{reader.ncells, reader.cell_ns, {}};
    support::capture quiet;
    unsigned char data[512];
    mfm_sector_info_t info;
    int sound;
    int number;
    while ((number = mfm_read_sector_ibmpc(&reader, data, nullptr, nullptr, &sound, &info, 1)) >=
           0)
        if (sound && bytes(data, data + 512) == ibm::sector_data(t, number))
            r.sound.insert(number);
    return r;
}

std::set<int> one_to(int n)
{
    std::set<int> v;
    for (int i = 1; i <= n; i++)
        v.insert(i);
    return v;
}

struct hd_case {
    const char *name;
    int sectors, revolution_cells;
    int cell_ns;
};

// ibm.1440 (300 rpm) and ibm.1200 (360 rpm): 18 and 15 sectors; ibm.2880
// (extra density, 36 sectors at 1,000 kbit/s) lives in flux captures only.
const hd_case HD_CASES[] = {{"300 rpm, 18 sectors", 18, 200000, 1000},
                            {"360 rpm, 15 sectors", 15, 166666, 1000}};
const hd_case FLUX_CASES[] = {{"300 rpm, 18 sectors", 18, 200000, 1000},
                              {"360 rpm, 15 sectors", 15, 166666, 1000},
                              {"extra density, 36 sectors", 36, 400000, 500}};

TEST(HighDensity, HfeAt500KbitsReadsWhole)
{
    for (const hd_case &c : HD_CASES) {
        SCOPED_TRACE(c.name);
        cont::hfe_file h;
        h.bit_rate = 500;
        cells_t side0 = hd_track(2, c.sectors, c.revolution_cells / 8 * 8);
        cells_t side1 = hd_track(3, c.sectors, c.revolution_cells / 8 * 8);
        h.side_bytes = {{cont::hfe_pack(hd_track(0, c.sectors, c.revolution_cells / 8 * 8)),
                         cont::hfe_pack(hd_track(1, c.sectors, c.revolution_cells / 8 * 8))},
                        {cont::hfe_pack(side0), cont::hfe_pack(side1)}};
        bytes file = h.build();
        FILE *f = support::open_bytes(file);
        mfm_input_t in{};
        in.fd = f;
        in.name = "hd.hfe";
        in.size = (long long)file.size();
        in.container = mfm_detect_container(file.data(), file.size());
        ASSERT_EQ(mfm_open_container(&in, f, "hd.hfe"), 0);
        for (int t = 0; t < 4; t++) {
            read_t r = read_track(f, t);
            EXPECT_EQ(r.ncells, c.revolution_cells / 8 * 8) << "track " << t;
            EXPECT_EQ(r.cell_ns, 1000) << "track " << t;
            EXPECT_EQ(r.sound, one_to(c.sectors)) << "track " << t;
        }
        mfm_forget_containers();
        fclose(f);
    }
}

// Captures of three revolutions at 1 us cells (40 ticks of 25 ns; 0.5 us,
// 20 ticks, at extra density), the intervals jittered by up to 8 %: the
// cell time comes from the capture, and a track of info is a revolution
// and more, not cut at a native track's 102,400 cells.
TEST(HighDensity, ScpCapturesAt300And360RpmDecodeFully)
{
    for (const hd_case &c : FLUX_CASES) {
        SCOPED_TRACE(c.name);
        cont::scp_file s;
        for (int t = 0; t < 2; t++) {
            cells_t rev = hd_track(t, c.sectors, c.revolution_cells);
            cells_t stream;
            for (int r = 0; r < 3; r++)
                stream.insert(stream.end(), rev.begin(), rev.end());
            std::vector<uint64_t> intervals =
                cont::jittered_intervals(stream, c.cell_ns / 25.0, 0.08, 17u + (unsigned)t);
            s.tracks.push_back(cont::revolutions_of(
                stream, {0, rev.size(), 2 * rev.size()}, intervals));
        }
        bytes file = s.build();
        FILE *f = support::open_bytes(file);
        mfm_input_t in{};
        in.fd = f;
        in.name = "hd.scp";
        in.size = (long long)file.size();
        in.container = mfm_container_t::scp;
        ASSERT_EQ(mfm_open_container(&in, f, "hd.scp"), 0);
        for (int t = 0; t < 2; t++) {
            read_t r = read_track(f, t);
            EXPECT_GE(r.ncells, c.revolution_cells) << "track " << t;
            EXPECT_NEAR(r.cell_ns, c.cell_ns, c.cell_ns / 50) << "track " << t;
            EXPECT_EQ(r.sound, one_to(c.sectors)) << "track " << t;
        }
        mfm_forget_containers();
        fclose(f);
    }
}

// FM captures: 125 kbit/s at 300 rpm (cells of 4 us, read as 2 us ones)
// and 250 kbit/s at 360 rpm (2 us, read as 1 us), the intervals jittered
// by up to 5 %: halved, every sector of the tests' own FM track is sound.
TEST(SingleDensity, FmCapturesReadAtTwiceTheirRate)
{
    struct fm_case {
        const char *name;
        int sectors, size_code, fm_cells;
        double ticks;  // of 25 ns, a doubled cell
    };
    const fm_case cases[] = {{"125 kbit/s, 300 rpm, 10 x 256", 10, 1, 50000, 80.0},
                             {"250 kbit/s, 360 rpm, 26 x 128", 26, 0, 83333, 40.0}};
    for (const fm_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fm::sector> sectors;
        for (int r = 1; r <= c.sectors; r++) {
            fm::sector sec;
            sec.r = r;
            sec.n = c.size_code;
            sec.gap3 = 16;
            sectors.push_back(sec);
        }
        cells_t rev;
        for (unsigned char cell : fm::cells_of(fm::make_track(fm::layout{}, sectors))) {
            rev.push_back(0);
            rev.push_back(cell);
        }
        ASSERT_LE(rev.size(), 2u * (size_t)c.fm_cells);
        while (rev.size() < 2u * (size_t)c.fm_cells)
            rev.push_back(rev.size() % 2);  // FF bytes: every FM cell 1
        cells_t stream;
        for (int r = 0; r < 3; r++)
            stream.insert(stream.end(), rev.begin(), rev.end());
        cont::scp_file s;
        s.tracks.push_back(cont::revolutions_of(stream, {0, rev.size(), 2 * rev.size()},
                                                cont::jittered_intervals(stream, c.ticks, 0.05, 5u)));
        bytes file = s.build();
        FILE *f = support::open_bytes(file);
        mfm_input_t in{};
        in.fd = f;
        in.name = "fm.scp";
        in.size = (long long)file.size();
        in.container = mfm_container_t::scp;
        ASSERT_EQ(mfm_open_container(&in, f, "fm.scp"), 0);
        static mfm_reader_t reader;
        test_reader(&reader);
        mfm_read_seek(&reader, f, 0);
        EXPECT_NEAR(reader.cell_ns, c.ticks * 25, c.ticks * 25 / 50);
        mfm_halve_cells_fm(&reader);
        std::set<int> sound;
        {
            support::capture quiet;
            unsigned char data[8192];
            mfm_sector_info_t info;
            int r;
            while ((r = mfm_read_sector_fm(&reader, data, 8192, &info)) >= 0)
                if (info.id_ok && info.data_ok &&
                    bytes(data, data + (128 << c.size_code)) == fm::pattern(r, c.size_code))
                    sound.insert(r);
        }
        EXPECT_EQ(sound, one_to(c.sectors));
        mfm_forget_containers();
        fclose(f);
    }
}

}  // namespace
