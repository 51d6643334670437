// The definition reader: every key into its field, every form of a track
// list, later blocks and later disks winning, the built-in table whole,
// and every error with the line it names.
#include <gtest/gtest.h>

#include "layout/format.h"

#include <memory>
#include <string>

namespace {

struct read_result {
    int status;
    std::string error;
    std::string refusal;
    std::unique_ptr<mfm_format_t> found;
};

read_result read(const std::string &text, const char *want = "d")
{
    read_result r;
    r.found.reset(new mfm_format_t{});
    mfm_diskdefs_request_t q = {};
    q.want = want;
    q.found = r.found.get();
    r.status = mfm_read_diskdefs(text.data(), text.size(), "defs.txt", &q);
    r.error = q.error;
    r.refusal = q.refusal;
    return r;
}

// The block that lays out cylinder c, head h, or -1.
int block_of(const mfm_format_t &f, int c, int h)
{
    return f.track_block[c * 2 + h];
}

TEST(DiskDefs, EveryKeyIntoItsField)
{
    read_result r = read("# a comment line\n"
                         "disk d   # the name\n"
                         "  cyls = 77\n"
                         "  heads=1\n"
                         "  tracks * ibm.mfm\n"
                         "    secs = 6\n"
                         "    bps = 1024*5,512\n"
                         "    id = 0\n"
                         "    h = 3\n"
                         "    interleave = 2\n"
                         "    cskew = 4\n"
                         "    hskew = 5\n"
                         "    gap1 = 11\n"
                         "    gap2 = 12\n"
                         "    gap3 = 13\n"
                         "    gap4a = 14\n"
                         "    gapbyte = F5\n"
                         "    iam = no\n"
                         "    rate = 300\n"
                         "    rpm = 360\n"
                         "    img_bps = 2048\n"
                         "  end\n"
                         "end\n");
    ASSERT_EQ(r.status, 0) << r.error;
    const mfm_format_t &f = *r.found;
    EXPECT_STREQ(f.name, "d");
    EXPECT_EQ(f.kind, MFM_FORMAT_IBM);
    EXPECT_EQ(f.cylinders, 77);
    EXPECT_EQ(f.heads, 1);
    ASSERT_EQ(f.nblocks, 1);
    const mfm_tracks_t &b = f.block[0];
    EXPECT_EQ(b.secs, 6);
    ASSERT_EQ(b.nbps, 6);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(b.bps[i], 1024) << i;
    EXPECT_EQ(b.bps[5], 512);
    EXPECT_EQ(b.id, 0);
    EXPECT_EQ(b.h, 3);
    EXPECT_EQ(b.interleave, 2);
    EXPECT_EQ(b.cskew, 4);
    EXPECT_EQ(b.hskew, 5);
    EXPECT_EQ(b.gap1, 11);
    EXPECT_EQ(b.gap2, 12);
    EXPECT_EQ(b.gap3, 13);
    EXPECT_EQ(b.gap4a, 14);
    EXPECT_EQ(b.gapbyte, 0xF5);
    EXPECT_EQ(b.iam, 0);
    EXPECT_EQ(b.rate, 300);
    EXPECT_EQ(b.rpm, 360);
    EXPECT_EQ(b.img_bps, 2048);
    // Every sector takes 2,048 bytes of the image; 77 one-sided tracks.
    EXPECT_EQ(f.image_bytes, 77L * 6 * 2048);
    EXPECT_EQ(block_of(f, 76, 0), 0);
    EXPECT_EQ(block_of(f, 76, 1), -1);
}

TEST(DiskDefs, DefaultsOfEveryKey)
{
    read_result r = read("disk d\n cyls = 2\n heads = 2\n tracks * ibm.mfm\n secs = 9\n"
                         " bps = 512\n end\nend\n");
    ASSERT_EQ(r.status, 0) << r.error;
    const mfm_tracks_t &b = r.found->block[0];
    EXPECT_EQ(b.nbps, 1);
    EXPECT_EQ(b.id, 1);
    EXPECT_EQ(b.h, -1);
    EXPECT_EQ(b.interleave, 1);
    EXPECT_EQ(b.cskew, 0);
    EXPECT_EQ(b.hskew, 0);
    EXPECT_EQ(b.gap1, 50);
    EXPECT_EQ(b.gap2, 22);
    EXPECT_EQ(b.gap3, -1);
    EXPECT_EQ(b.gap4a, -1);
    EXPECT_EQ(b.gapbyte, 0x4E);
    EXPECT_EQ(b.iam, 1);
    EXPECT_EQ(b.rate, 250);
    EXPECT_EQ(b.rpm, 300);
    EXPECT_EQ(b.img_bps, 0);
    mfm_track_plan_t plan;
    mfm_plan_track(r.found.get(), 3, &plan);
    EXPECT_EQ(plan.head_byte, 1);  // the physical head
    EXPECT_EQ(plan.first_id, 1);
    EXPECT_EQ(plan.offset, 3 * 9 * 512);
    EXPECT_EQ(plan.revolution_cells, 100000);
}

std::string blocks(const std::string &lists)
{
    std::string text = "disk d\n cyls = 40\n heads = 2\n";
    size_t at = 0;
    int secs = 1;
    while (at <= lists.size()) {
        size_t end = lists.find(' ', at);
        if (end == std::string::npos)
            end = lists.size();
        text += " tracks " + lists.substr(at, end - at) + " ibm.mfm\n  secs = " +
                std::to_string(secs++) + "\n  bps = 256\n end\n";
        at = end + 1;
    }
    return text + "end\n";
}

// Block k has k + 1 sectors, so a track's count tells its block.
struct list_case {
    const char *name;
    const char *lists;
    std::vector<std::pair<int, int>> tracks;  // (c * 2 + h, block or -1)
};

const list_case list_cases[] = {
    {"star_alone", "*", {{0, 0}, {1, 0}, {79, 0}}},
    {"range_one_head", "0-39.0", {{0, 0}, {1, -1}, {78, 0}, {79, -1}}},
    {"one_track", "0.0", {{0, 0}, {1, -1}, {2, -1}}},
    {"range_and_item", "0-1,4", {{0, 0}, {3, 0}, {4, -1}, {7, -1}, {8, 0}, {9, 0}, {10, -1}}},
    {"item_and_range", "2,8-39", {{4, 0}, {5, 0}, {6, -1}, {15, -1}, {16, 0}, {79, 0}}},
    {"later_block_wins", "0-9 5", {{8, 0}, {9, 0}, {10, 1}, {11, 1}, {12, 0}}},
    {"star_first_named_win", "* 3.1", {{0, 0}, {6, 0}, {7, 1}}},
    {"star_last_named_win", "3.1 *", {{0, 1}, {6, 1}, {7, 0}}},
    {"later_star_wins", "* 2 *", {{0, 2}, {4, 1}, {5, 1}}},
    {"items_with_heads", "1.1,3-4.0", {{2, -1}, {3, 0}, {6, 0}, {7, -1}, {8, 0}, {9, -1}}},
};

class ListForms : public ::testing::TestWithParam<list_case> {};

TEST_P(ListForms, TracksTakeTheirBlock)
{
    const list_case &c = GetParam();
    read_result r = read(blocks(c.lists));
    ASSERT_EQ(r.status, 0) << r.error;
    for (auto [t, block] : c.tracks)
        EXPECT_EQ(r.found->track_block[t], block) << "track " << t;
}

INSTANTIATE_TEST_SUITE_P(Rows, ListForms, ::testing::ValuesIn(list_cases),
                         [](const ::testing::TestParamInfo<list_case> &i) { return i.param.name; });

TEST(DiskDefs, LaterDiskOfTheNameWins)
{
    read_result r = read("disk d\n cyls = 1\n heads = 1\n tracks * ibm.mfm\n secs = 1\n"
                         " bps = 128\n end\nend\n"
                         "disk other\n cyls = 2\n heads = 1\nend\n"
                         "disk d\n cyls = 3\n heads = 2\n tracks * ibm.mfm\n secs = 2\n"
                         " bps = 256\n end\nend\n");
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.found->cylinders, 3);
    EXPECT_EQ(r.found->image_bytes, 3L * 2 * 2 * 256);
}

TEST(DiskDefs, TheBuiltInTableHasEveryFormat)
{
    mfm_format_t f;
    struct figure {
        const char *name;
        long image;
    };
    // Image sizes: cylinders x heads x sectors x size, and the mixed ones
    // counted by hand.
    const figure figures[] = {
        {"ibm.360", 368640},       {"acorn.adfs.800", 819200},
        {"commodore.1581", 819200}, {"atarist.360", 368640},
        {"atarist.880", 901120},   {"coco.decb", 35L * 18 * 256},
        {"pc98.2dd", 77L * 2 * 8 * 512}, {"ensoniq.mirage", 80L * (5 * 1024 + 512)},
        {"sci.prophet", 160L * (5 * 1024 + 256)},
        // Cylinders 0, 1, 4 of 16 x 256; 5, 6 and 2, 8-39 of 10 x 512; 3 and
        // 7 unformatted; both heads.
        {"epson.qx10.logo", 2L * (3 * 4096 + 35 * 5120)},
        {"epson.qx10.booter", 16L * 256 + 14L * 17 * 256},
        {"bk0010", 819200},        {"amiga.amigados", 901120},
    };
    for (const figure &fig : figures) {
        ASSERT_EQ(mfm_find_format(fig.name, nullptr, &f), 0) << fig.name;
        EXPECT_EQ(f.image_bytes, fig.image) << fig.name;
    }
    EXPECT_EQ(mfm_find_format("ibm.1440", nullptr, &f), -1);
    EXPECT_EQ(mfm_find_format("list", nullptr, &f), -1);
}

// The gap rule, counted by hand: epson.qx10.320 (16 x 256, gap3 not given)
// leaves (100,000 - 16 x (80 + 16 + 50 + 16 x 318)) / 256 = 63 cells a
// sector, more than the usual 54; the ten sectors of 512 bytes of
// epson.qx10.396's later tracks take 36, and the track is then tight:
// gap4a 40.
TEST(DiskDefs, GapRule)
{
    mfm_format_t f;
    mfm_track_plan_t plan;
    ASSERT_EQ(mfm_find_format("epson.qx10.320", nullptr, &f), 0);
    mfm_plan_track(&f, 0, &plan);
    EXPECT_EQ(plan.gaps.gap3, 54);
    EXPECT_EQ(plan.gaps.gap4a, 80);
    ASSERT_EQ(mfm_find_format("epson.qx10.396", nullptr, &f), 0);
    mfm_plan_track(&f, 4, &plan);
    EXPECT_EQ(plan.nsectors, 10);
    EXPECT_EQ(plan.gaps.gap3, 36);  // 5,824 / 160
    EXPECT_EQ(plan.gaps.gap4a, 40);
    ASSERT_EQ(mfm_find_format("pc98.2dd", nullptr, &f), 0);
    mfm_plan_track(&f, 0, &plan);
    EXPECT_EQ(plan.revolution_cells, 83333);  // 250 x 400 x 300 / 360
}

// The order round a track, worked out by hand from the rule.
TEST(DiskDefs, SectorOrder)
{
    mfm_format_t f;
    mfm_track_plan_t plan;
    ASSERT_EQ(mfm_find_format("coco.decb", nullptr, &f), 0);
    mfm_plan_track(&f, 0, &plan);
    const int coco[18] = {0, 11, 4, 15, 8, 1, 12, 5, 16, 9, 2, 13, 6, 17, 10, 3, 14, 7};
    for (int p = 0; p < 18; p++)
        EXPECT_EQ(plan.order[p], coco[p]) << p;
    // atarist.720, cylinder 1 head 1: start (4 + 2) mod 9 = 6.
    ASSERT_EQ(mfm_find_format("atarist.720", nullptr, &f), 0);
    mfm_plan_track(&f, 3, &plan);
    const int st[9] = {3, 4, 5, 6, 7, 8, 0, 1, 2};
    for (int p = 0; p < 9; p++)
        EXPECT_EQ(plan.order[p], st[p]) << p;
}

struct error_case {
    const char *name;
    const char *text;
    int line;
    const char *says;
};

const char *const good_start = "disk d\n cyls = 40\n heads = 2\n tracks * ibm.mfm\n";  // 4 lines

const error_case error_cases[] = {
    {"no_disk", "cyls = 40\n", 1, "disk NAME"},
    {"tracks_without_kind", "disk d\n cyls = 40\n heads = 2\n tracks *\n", 4,
     "a tracks block begins"},
    {"unknown_key", "+ secs = 9\n bps = 512\n colour = red\n", 7, "unknown key 'colour'"},
    {"secs_too_many", "+ secs = 65\n", 5, "secs '65'"},
    {"secs_text", "+ secs = nine\n", 5, "secs 'nine'"},
    {"bps_not_power", "+ secs = 9\n bps = 500\n", 6, "bps '500'"},
    {"bps_too_big", "+ secs = 9\n bps = 16384\n", 6, "bps '16384'"},
    {"bps_count_wrong", "+ secs = 6\n bps = 1024*4,512\n end\n", 7, "5 sizes for 6 sectors"},
    {"bps_empty_item", "+ secs = 2\n bps = 512,\n", 6, "empty item"},
    {"no_secs", "+ bps = 512\n end\n", 6, "without secs"},
    {"no_bps", "+ secs = 9\n end\n", 6, "without bps"},
    {"iam_maybe", "+ iam = maybe\n", 5, "iam 'maybe'"},
    {"gapbyte_not_hex", "+ gapbyte = 4G\n", 5, "gapbyte '4G'"},
    {"rate_zero", "+ rate = 0\n", 5, "rate '0'"},
    {"rpm_zero", "+ rpm = 0\n", 5, "rpm '0'"},
    {"numbers_past_255", "+ secs = 10\n bps = 128\n id = 250\n end\n", 8, "one byte"},
    {"img_bps_small", "+ secs = 9\n bps = 512\n img_bps = 256\n end\n", 8, "img_bps 256"},
    {"cylinder_outside", "disk d\n cyls = 40\n heads = 2\n tracks 0-40 ibm.mfm\n secs = 1\n"
                         " bps = 512\n end\nend\n", 4, "track 40.0 is outside"},
    {"head_outside", "disk d\n cyls = 40\n heads = 1\n tracks 3.1 ibm.mfm\n secs = 1\n"
                     " bps = 512\n end\nend\n", 4, "track 3.1 is outside"},
    {"range_backwards", "disk d\n cyls = 40\n heads = 2\n tracks 9-3 ibm.mfm\n", 4, "backwards"},
    {"head_two", "disk d\n cyls = 40\n heads = 2\n tracks 3.2 ibm.mfm\n", 4, "head '2'"},
    {"cyls_too_many", "disk d\n cyls = 256\n", 2, "cyls '256'"},
    {"heads_three", "disk d\n heads = 3\n", 2, "heads '3'"},
    {"no_cyls", "disk d\n heads = 2\nend\n", 3, "cyls and heads"},
    {"ends_in_tracks", "+ secs = 9\n", 5, "inside a tracks block"},
    {"ends_in_disk", "disk d\n cyls = 2\n", 2, "inside disk d"},
    {"name_list", "disk list\n", 1, "kept for --format list"},
    {"stray_word", "disk d\n cylinders = 4\n", 2, "'cylinders'"},
    {"nul_byte", "disk d\n c\0yls\n", 2, "NUL"},
};

class DefinitionErrors : public ::testing::TestWithParam<error_case> {};

TEST_P(DefinitionErrors, NameTheFileTheLineAndWhat)
{
    const error_case &c = GetParam();
    std::string text = c.text;
    if (c.name == std::string("nul_byte"))
        text = std::string(c.text, 14);
    if (text[0] == '+')
        text = good_start + text.substr(1);
    read_result r = read(text);
    EXPECT_EQ(r.status, -1);
    std::string where = "defs.txt: line " + std::to_string(c.line) + ": ";
    EXPECT_EQ(r.error.substr(0, where.size()), where) << r.error;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(Rows, DefinitionErrors, ::testing::ValuesIn(error_cases),
                         [](const ::testing::TestParamInfo<error_case> &i) { return i.param.name; });

}  // namespace
