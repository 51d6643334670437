// Layout detection on track files made by the test builder: the first sync
// pattern decides, a silent track hands the decision to the next one.
#include "run_support.h"
#include "ibm_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ibm::bytes;

ibm::track ibm_track(int t, bool index_mark = true)
{
    ibm::layout l;
    l.index_mark = index_mark;
    return ibm::make_track(t, ibm::standard_sectors(index_mark ? 9 : 10, index_mark ? 80 : 46), l);
}

// 00 00 A1 A1 (missing clocks), then the info byte: an Amiga sector start.
ibm::track amiga_start(int info = 0xFF)
{
    ibm::track tr;
    tr.run(20, 0xAA);
    tr.run(2, 0x00);
    tr.byte(0xA1, 5);
    tr.byte(0xA1, 5);
    tr.byte(info);
    tr.run(40, 0x4E);
    return tr;
}

ibm::track blank()
{
    ibm::track tr;
    tr.run(6400, 0x00);
    return tr;
}

void append(ibm::track &tr, const ibm::track &more)
{
    ibm::track copy = more;
    tr.cells.insert(tr.cells.end(), copy.cells.begin(), copy.cells.end());
    tr.last = copy.last;
}

struct detect_case {
    const char *name;
    std::function<bytes()> file;
    int expected;
};

TEST(Detect, FirstPatternDecides)
{
    const detect_case cases[] = {
        {"IBM PC with index mark", [] { return ibm::pack_file({ibm_track(0), ibm_track(1)}); }, 0},
        {"BK-0010, no index mark", [] { return ibm::pack_file({ibm_track(0, false)}); }, 0},
        {"empty file: ones only", [] { return bytes(); }, -1},
        {"all cells zero", [] { return bytes(160 * ibm::TRACK_FILE_BYTES, 0); }, -1},
        {"gap bytes only", [] { return ibm::pack_file({ibm::track{}, ibm::track{}}); }, -1},
        {"blank track 0, then IBM PC tracks",
         [] { return ibm::pack_file({blank(), ibm_track(1), ibm_track(2)}); }, 0},
        {"two blank tracks, then Amiga",
         [] { return ibm::pack_file({blank(), blank(), amiga_start(), ibm_track(3)}); }, 1},
        {"Amiga pattern first, IBM PC later on the track",
         [] {
             ibm::track tr = amiga_start();
             append(tr, ibm_track(0));
             return ibm::pack_file({tr});
         }, 1},
        {"Amiga info byte F5", [] { return ibm::pack_file({amiga_start(0xF5)}); }, 1},
        {"info byte E0 is no Amiga start", [] { return ibm::pack_file({amiga_start(0xE0)}); }, -1},
        {"IBM PC first, Amiga later on the track",
         [] {
             ibm::track tr = ibm_track(0);
             append(tr, amiga_start());
             return ibm::pack_file({tr});
         }, 0},
        {"track 0 decides alone",
         [] { return ibm::pack_file({amiga_start(), ibm_track(1)}); }, 1},
        {"track 0 decides alone, IBM PC",
         [] { return ibm::pack_file({ibm_track(0), amiga_start()}); }, 0},
        // The starting history holds no 00 byte: sync bytes at the very start
        // of the track have no zero byte in front of them.
        {"A1 A1 A1 at the very start",
         [] {
             ibm::track tr;
             for (int i = 0; i < 3; i++)
                 tr.byte(0xA1, 5);
             tr.byte(0xFE);
             return ibm::pack_file({tr});
         }, -1},
        // Four 00 bytes met one cell out of step read as ones; the correction
        // clears the history, which supplies the zero byte for the sync.
        {"sync right after a phase correction",
         [] {
             ibm::track tr;
             tr.cell(1);
             tr.run(4, 0x00);
             for (int i = 0; i < 3; i++)
                 tr.byte(0xA1, 5);
             tr.byte(0xFE);
             return ibm::pack_file({tr});
         }, 0},
        {"Amiga start right after a phase correction",
         [] {
             ibm::track tr;
             tr.cell(1);
             tr.run(4, 0x00);
             tr.byte(0xA1, 5);
             tr.byte(0xA1, 5);
             tr.byte(0xF0);
             return ibm::pack_file({tr});
         }, 1},
    };
    for (const detect_case &c : cases) {
        FILE *f = ibm::open_bytes(c.file());
        std::string text;
        {
            ibm::capture cap(2);
            EXPECT_EQ(mfm_detect_amiga(f), c.expected) << c.name;
            text = cap.text();
        }
        EXPECT_EQ(text, "") << c.name << ": detection prints nothing";
        fclose(f);
    }
}

}  // namespace
