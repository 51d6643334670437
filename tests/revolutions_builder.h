// Captures of many short revolutions for the tests of where copies are
// reported: an IBM PC revolution holding sector 1 and one of gap only, laid
// one after another by the test; where the copy in each revolution must be
// reported, computed from the cells; and the copies of track 0 in a JSON
// report, read back by Python's json module.
#pragma once

#include "ibm_builder.h"
#include "tool_support.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace revs {

struct short_revolutions {
    ibm::track with_sector;  // the index mark field, sector 1, 20 gap bytes
    ibm::track gap;          // 20 gap bytes
    int sector_cell;         // the sector's first sync byte in its revolution
};

inline short_revolutions make_short_revolutions()
{
    short_revolutions s;
    s.with_sector = ibm::make_track(0, {ibm::sector{1}});
    s.with_sector.run(20, 0x4E);
    s.gap.run(20, 0x4E);
    // What stands before the sync byte: the index mark field, the sector's
    // gap and the sync field's zeros.
    ibm::track before = ibm::make_track(0, {});
    before.run(ibm::sector{1}.gap, 0x4E);
    before.run(ibm::sector{1}.sync_zeros, 0x00);
    s.sector_cell = (int)before.cells.size();
    return s;
}

inline int trailing_zeros(const ibm::track &tr)
{
    int n = 0;
    while (tr.cells[tr.cells.size() - 1 - (size_t)n] == 0)
        n++;
    return n;
}

// A revolution's flux ends at its last transition: the 0 cells after it
// open the next. Where revolution k begins, counted from its own first
// cell (its opening), and how long the reader finds it.
inline int opening(const std::vector<const ibm::track *> &laid, size_t k)
{
    return k ? trailing_zeros(*laid[k - 1]) : 0;
}

inline int length(const std::vector<const ibm::track *> &laid, size_t k)
{
    return (int)laid[k]->cells.size() + opening(laid, k) -
           (k + 1 < laid.size() ? trailing_zeros(*laid[k]) : 0);
}

// (revolution, cell) of every copy of track 0 in the JSON Lines at
// json_path; script_path is where the reading script is written. Empty,
// with a failure, when Python fails.
inline std::vector<std::pair<int, int>> copies_of_track0(const std::string &json_path,
                                                         const std::string &script_path)
{
    tools::write_text(script_path, R"PY(
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    o = json.loads(line)
    if o.get("track") == 0:
        for c in o["copies"]:
            print(c["revolution"], c["cell"])
)PY");
    tools::run_result got = tools::run("python3 '" + script_path + "' '" + json_path + "'");
    std::vector<std::pair<int, int>> copies;
    EXPECT_EQ(got.status, 0) << got.output;
    std::istringstream in(got.output);
    int revolution, cell;
    while (in >> revolution >> cell)
        copies.push_back({revolution, cell});
    return copies;
}

// Checks that the copies, one a revolution from revolution first on, lie
// each in its own revolution of those laid, where the sector lies in it;
// the revolution after the last copy.
inline size_t expect_copies_in_place(const std::vector<std::pair<int, int>> &copies,
                                     const std::vector<const ibm::track *> &laid,
                                     const short_revolutions &shapes, size_t first)
{
    size_t k = first;
    for (auto [revolution, cell] : copies) {
        SCOPED_TRACE("copy in revolution " + std::to_string(k));
        EXPECT_EQ(revolution, (int)k);
        if (k >= laid.size()) {
            ADD_FAILURE() << "more copies than revolutions";
            break;
        }
        EXPECT_EQ(cell, shapes.sector_cell + opening(laid, k));
        EXPECT_LT(cell, length(laid, k));
        k++;
    }
    return k;
}

}  // namespace revs
