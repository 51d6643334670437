// The definition reader: every key into its field, every form of a track
// list, later blocks and later disks winning, the built-in table whole,
// and every error with the line it names.
#include <gtest/gtest.h>

#include "layout/format.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The texts are copied into strings and the format sits on the heap, so a result can be returned
// and moved while the address of the format stays the same. Status, error and refusal are separate
// because a read can succeed (status 0, empty error) and still refuse the wanted disk.
struct read_result {
    int status;
    std::string error;
    std::string refusal;
    std::unique_ptr<mfm_format_t> found;
};

// Runs the reader over a string as if it were a file called defs.txt, the name that the error
// tests expect at the front of each message. The wanted name defaults to "d", which most
// definitions here use.
read_result read(const std::string &text, const char *want = "d")
{
    read_result r;
    // The braces zero the format before the read, so a field the reader leaves alone shows as 0
    // and an unset name as "".
    r.found.reset(new mfm_format_t{});
    mfm_diskdefs_request_t q = {};
    q.want = want;
    q.found = r.found.get();
    // The length is passed beside the pointer, so a text with a NUL byte inside reaches the reader
    // whole.
    r.status = mfm_read_diskdefs(text.data(), text.size(), "defs.txt", &q);
    r.error = q.error;
    r.refusal = q.refusal;
    return r;
}

// The block that lays out cylinder c, head h, or -1.
int block_of(const mfm_format_t &f, int c, int h)
{
    // Each cylinder has two slots even on a one-sided disk, so cylinder 76 head 1 is slot 153
    // whatever the number of heads.
    return f.track_block[c * 2 + h];
}

TEST(DiskDefs, EveryKeyIntoItsField)
{
    // The values differ from the defaults that the next test expects, so a key that was read and
    // dropped would show. The text also mixes "heads=1" without spaces, comments after a value and
    // indented lines.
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
    // The list 1024*5,512 is spread into one entry for each sector: five of 1024 and one of 512,
    // which matches secs = 6.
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
    // With heads = 1 the star covers head 0 alone, so the slot of head 1 keeps -1, the mark of a
    // track that no block lays out.
    EXPECT_EQ(block_of(f, 76, 1), -1);
}

TEST(DiskDefs, DefaultsOfEveryKey)
{
    // Just the size of the disk, secs and bps are given; the rest must come from the reader.
    read_result r = read("disk d\n cyls = 2\n heads = 2\n tracks * ibm.mfm\n secs = 9\n"
                         " bps = 512\n end\nend\n");
    ASSERT_EQ(r.status, 0) << r.error;
    const mfm_tracks_t &b = r.found->block[0];
    // A single size is kept as one entry and stands for all nine sectors; it is not repeated nine
    // times.
    EXPECT_EQ(b.nbps, 1);
    EXPECT_EQ(b.id, 1);
    // Here -1 means not given. The plan below turns it into the head the track lies on.
    EXPECT_EQ(b.h, -1);
    EXPECT_EQ(b.interleave, 1);
    EXPECT_EQ(b.cskew, 0);
    EXPECT_EQ(b.hskew, 0);
    EXPECT_EQ(b.gap1, 50);
    EXPECT_EQ(b.gap2, 22);
    // Both gaps stay -1 in the block and get their figures when a track is planned, as GapRule
    // shows.
    EXPECT_EQ(b.gap3, -1);
    EXPECT_EQ(b.gap4a, -1);
    EXPECT_EQ(b.gapbyte, 0x4E);
    EXPECT_EQ(b.iam, 1);
    // This 250 follows from the short track of 9 x 512, not from a fixed default: with no rate
    // given, a longer track gets 500 or 1000, see RatesOfEveryDensityByTheRule.
    EXPECT_EQ(b.rate, 250);
    EXPECT_EQ(b.rpm, 300);
    EXPECT_EQ(b.img_bps, 0);
    mfm_track_plan_t plan;
    // Track 3 is cylinder 1 head 1 (1 * 2 + 1). Three tracks of 9 x 512 bytes come before it in
    // the image, so its offset is 13,824.
    mfm_plan_track(r.found.get(), 3, &plan);
    EXPECT_EQ(plan.head_byte, 1);  // the physical head
    EXPECT_EQ(plan.first_id, 1);
    EXPECT_EQ(plan.offset, 3 * 9 * 512);
    EXPECT_EQ(plan.revolution_cells, 100000);
}

// Turns a row of track lists, parted by single spaces, into one disk with a tracks block for each
// list. "0-9 5" becomes a block for 0-9 with secs = 1 and then a block for 5 with secs = 2. Two
// spaces in a row would make a block with an empty list.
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
        // Steps over the space. After the last list this is lists.size() + 1, which ends the loop.
        at = end + 1;
    }
    return text + "end\n";
}

// Block k has k + 1 sectors, so a track's count tells its block.
struct list_case {
    // Becomes the end of the test's name, so it must be unique and hold just letters, digits and
    // underscores.
    const char *name;
    const char *lists;
    std::vector<std::pair<int, int>> tracks;  // (c * 2 + h, block or -1)
};

// Slots are c * 2 + h, so in "1.1,3-4.0" the item 1.1 is slot 3 and the range gives slots 6 and 8;
// a head after the dot belongs to its own item, and an item without one takes both heads. The rows
// with two or three lists show that the last block to name a track gets it, whether by star or by
// number: "* 2 *" leaves nothing to block 1.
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
    // Just the slots a row lists are compared, so a row should name the neighbours of its ranges
    // too, where a bound that is off by one would show.
    for (auto [t, block] : c.tracks)
        EXPECT_EQ(r.found->track_block[t], block) << "track " << t;
}

INSTANTIATE_TEST_SUITE_P(Rows, ListForms, ::testing::ValuesIn(list_cases),
                         [](const ::testing::TestParamInfo<list_case> &i) { return i.param.name; });

TEST(DiskDefs, LaterDiskOfTheNameWins)
{
    // The first d would give 1 x 1 x 1 x 128 bytes and the last gives 3,072, so a mix of the two
    // would show. The disk between them has no tracks at all, and that does not fail the read,
    // because it is not the one asked for.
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
        // The same f is filled again for each name, so each lookup has to replace all that the one
        // before left in it.
        ASSERT_EQ(mfm_find_format(fig.name, nullptr, &f), 0) << fig.name;
        EXPECT_EQ(f.image_bytes, fig.image) << fig.name;
    }
    // Left out: FM headers with MFM data, not an IBM layout.
    EXPECT_EQ(mfm_find_format("dec.rx02", nullptr, &f), -1);
    // The word is reserved for listing the formats, so it must not be found as one.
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
    // The room would allow 63, so the usual gap is what limits it here; in the next case the room
    // does.
    EXPECT_EQ(plan.gaps.gap3, 54);
    EXPECT_EQ(plan.gaps.gap4a, 80);
    ASSERT_EQ(mfm_find_format("epson.qx10.396", nullptr, &f), 0);
    // Track 4 is cylinder 2 head 0, past the first cylinders, which are laid out in another way.
    mfm_plan_track(&f, 4, &plan);
    EXPECT_EQ(plan.nsectors, 10);
    // A sector takes 62 + 512 bytes before its gap3, so 100,000 - 16 x (146 + 10 x 574) leaves
    // 5,824 cells. Over 10 sectors of 16 cells a byte that is 36.4, cut to 36.
    EXPECT_EQ(plan.gaps.gap3, 36);  // 5,824 / 160
    EXPECT_EQ(plan.gaps.gap4a, 40);
    ASSERT_EQ(mfm_find_format("pc98.2dd", nullptr, &f), 0);
    mfm_plan_track(&f, 0, &plan);
    // The division cuts the third of a cell that is left over.
    EXPECT_EQ(plan.revolution_cells, 83333);  // 250 x 400 x 300 / 360
}

// The order round a track, worked out by hand from the rule.
TEST(DiskDefs, SectorOrder)
{
    mfm_format_t f;
    mfm_track_plan_t plan;
    ASSERT_EQ(mfm_find_format("coco.decb", nullptr, &f), 0);
    mfm_plan_track(&f, 0, &plan);
    // The list is read by place: order[p] is the sector, counted from 0, that lies at place p.
    // Sector s lies at place 5 * s mod 18: sector 1 at 5, sector 4 at 20 - 18 = 2, sector 11 at 55
    // - 54 = 1. As 5 and 18 share no factor, no two sectors meet at one place.
    const int coco[18] = {0, 11, 4, 15, 8, 1, 12, 5, 16, 9, 2, 13, 6, 17, 10, 3, 14, 7};
    for (int p = 0; p < 18; p++)
        EXPECT_EQ(plan.order[p], coco[p]) << p;
    // atarist.720, cylinder 1 head 1: start (4 + 2) mod 9 = 6.
    ASSERT_EQ(mfm_find_format("atarist.720", nullptr, &f), 0);
    mfm_plan_track(&f, 3, &plan);
    // Sector 0 lies at place 6, sectors 1 and 2 at 7 and 8, and the count then wraps, so place 0
    // holds sector 3.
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

// The tracks block is left open on purpose: a row goes on with keys inside it and writes its own
// end where it needs one.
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
    // Made from a plain pointer, the string would stop at the NUL and lose the rest. The 14 bytes
    // are "disk d" and its newline (7), a space and c (2), the NUL (1), and "yls" with its newline
    // (4).
    if (c.name == std::string("nul_byte"))
        text = std::string(c.text, 14);
    if (text[0] == '+')
        text = good_start + text.substr(1);
    read_result r = read(text);
    EXPECT_EQ(r.status, -1);
    std::string where = "defs.txt: line " + std::to_string(c.line) + ": ";
    // The message must begin with the file and line, not just hold them somewhere, so an error
    // told on a wrong line fails here even if its wording is right.
    EXPECT_EQ(r.error.substr(0, where.size()), where) << r.error;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    // The error has to stay on one line, with no newline at its end either.
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(Rows, DefinitionErrors, ::testing::ValuesIn(error_cases),
                         [](const ::testing::TestParamInfo<error_case> &i) { return i.param.name; });

// ---- Tracks without sectors, disks kadrix cannot read ----------------------

const char *const nine_by_512 = "  secs = 9\n  bps = 512\n end\n";

// Zero sectors is a value of its own, not a missing key: a block with no secs line at all is an
// error, see no_secs above. The later blocks take their tracks away from the star block, as any
// later block does.
TEST(DiskDefs, SecsZeroIsAnUnformattedTrack)
{
    // Cylinder 1 head 0 has no sectors, with or without a size given;
    // cylinder 2 head 1 none either.
    read_result r = read(std::string("disk d\n cyls = 3\n heads = 2\n tracks * ibm.mfm\n") +
                         nine_by_512 + " tracks 1.0 ibm.mfm\n  secs = 0\n end\n"
                         " tracks 2.1 ibm.mfm\n  secs = 0\n  bps = 512\n end\nend\n");
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.refusal, "");
    const mfm_format_t &f = *r.found;
    // Of the six tracks, 1.0 and 2.1 add no bytes, which leaves four.
    EXPECT_EQ(f.image_bytes, 4L * 9 * 512);
    mfm_track_plan_t plan;
    mfm_plan_track(&f, 2, &plan);
    EXPECT_EQ(plan.nsectors, 0);
    mfm_plan_track(&f, 5, &plan);
    EXPECT_EQ(plan.nsectors, 0);
    // Track 3 (cylinder 1 head 1) follows tracks 0 and 1 in the image.
    mfm_plan_track(&f, 3, &plan);
    EXPECT_EQ(plan.nsectors, 9);
    EXPECT_EQ(plan.offset, 2 * 9 * 512);
    mfm_plan_track(&f, 4, &plan);
    // Track 4 is cylinder 2 head 0. Tracks 0, 1 and 3 hold data before it, so it starts at 3 x
    // 4,608 = 13,824 and not at four tracks' length.
    EXPECT_EQ(plan.offset, 3 * 9 * 512);
}

// These definitions are well formed but cannot be used. That is a refusal with status 0, not an
// error with status -1, so one such disk does not spoil the others in its file.
struct unusable_case {
    const char *name;
    const char *disk;     // the lines between "disk bad" and its end
    const char *reason;   // what follows "bad: "
};

// Each definition is read beside a usable one and kept out; asked for, it
// is refused with the reason.
const unusable_case unusable_cases[] = {
    // Keys and lines of another kind are not checked.
    {"gcr", " cyls = 35\n heads = 1\n tracks 1-17 c64.gcr\n  sectors per track = 21\n"
            "  a line of far more than eight words, as another kind may have\n end\n",
     "GCR is not read"},
    {"other_kind", " cyls = 80\n heads = 2\n tracks * amiga.mfm\n end\n",
     "tracks of kind 'amiga.mfm' are not read"},
    {"cylinder_81", " cyls = 82\n heads = 2\n tracks 0-81.0 ibm.mfm\n  secs = 10\n  bps = 512\n"
                    " end\n tracks 0-81.1 ibm.mfm\n  secs = 10\n  bps = 512\n end\n",
     "82 cylinders are more than 81"},
    {"track_over", " cyls = 1\n heads = 1\n tracks * ibm.mfm\n  secs = 3\n  bps = 8192\n"
                   "  rate = 250\n end\n",
     "track 0.0 holds 24576 bytes of sectors, more than 20480"},
    {"no_tracks", " cyls = 40\n heads = 2\n", "the definition has no tracks"},
    {"no_sectors", " cyls = 40\n heads = 2\n tracks * ibm.mfm\n  secs = 0\n end\n",
     "no track of the definition has sectors"},
};

class Unusable : public ::testing::TestWithParam<unusable_case> {};

TEST_P(Unusable, KeptOutAndRefusedByNameWithTheReason)
{
    const unusable_case &c = GetParam();
    std::string good = std::string("disk good\n cyls = 40\n heads = 2\n tracks * ibm.mfm\n") +
                       nine_by_512 + "end\n";
    // The good disk stands both before and after the bad one, so neither place may hide the
    // refusal of bad, and the bad one between must not disturb the reading of good.
    std::string text = good + "disk bad\n" + c.disk + "end\n" + good;
    read_result r = read(text, "bad");
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.refusal, std::string("bad: ") + c.reason);
    // A refused disk leaves no half-filled format behind: the name stays empty, and so does the
    // refusal when the good disk is asked for.
    EXPECT_STREQ(r.found->name, "");
    read_result g = read(text, "good");
    ASSERT_EQ(g.status, 0) << g.error;
    EXPECT_EQ(g.refusal, "");
    EXPECT_EQ(g.found->image_bytes, 368640);
}

INSTANTIATE_TEST_SUITE_P(Rows, Unusable, ::testing::ValuesIn(unusable_cases),
                         [](const ::testing::TestParamInfo<unusable_case> &i) {
                             return i.param.name;
                         });

TEST(DiskDefs, TheLastDefinitionOfANameDecides)
{
    std::string usable = std::string("disk d\n cyls = 40\n heads = 1\n tracks * ibm.mfm\n") +
                         nine_by_512 + "end\n";
    // The name is a capital D while the test asks for "d", so both texts define the same disk. The
    // refusal spells it as the definition does.
    std::string fm = "disk D\n cyls = 40\n heads = 1\n tracks * c64.gcr\n  secs = 9\n"
                     "  bps = 256\n end\nend\n";
    read_result r = read(usable + fm);
    EXPECT_EQ(r.refusal, "D: GCR is not read");
    EXPECT_STREQ(r.found->name, "");
    // In the other order the usable definition comes last, and it must clear the refusal that the
    // first one caused.
    r = read(fm + usable);
    EXPECT_EQ(r.refusal, "");
    EXPECT_STREQ(r.found->name, "d");
}

// Every format of the table at the rate its row gives; those that give
// none (dragon.*, zx.*) at 250 by the rule.
TEST(DiskDefs, EveryFormatOfTheTableAtItsRate)
{
    struct rated {
        const char *prefix;
        int rate;
    };
    // A name takes the rate of the row whose text it begins with; a row that ends in a dot or an
    // underscore covers a family of names. No prefix here begins another one, so at most one row
    // fits a name and the order of rows does not matter. The rows at 250 give the same rate as a
    // name without a row.
    const rated rates[] = {
        {"acorn.adfs.1600", 500}, {"akai.1600", 500},    {"ensoniq.1600", 500},
        {"gem.1600", 500},        {"ibm.1200", 500},     {"ibm.1440", 500},
        {"ibm.1680", 500},        {"ibm.dmf", 500},      {"ibm.2880", 1000},
        {"mm1.os9.80dshd_", 500}, {"pc98.2hd", 500},     {"atarist.440", 261},
        {"atarist.880", 261},     {"acorn.dfs.", 125},   {"atari.90", 130},
        {"occ1.sd", 125},         {"thomson.1s80", 250}, {"thomson.1s160", 250},
        {"thomson.2s160", 250},   {"dec.rx01", 250},     {"commodore.cmd.fd2000.hd", 500},
        {"commodore.cmd.fd4000.ed", 1000},                {"pc98.2hs", 500},
    };
    // The table is allocated for the caller, who has to free it. The loop holds references into
    // it, so it is freed after the last of them is used.
    mfm_format_t *table = nullptr;
    int k = mfm_builtin_formats(&table);
    for (int i = 0; i < k; i++) {
        const mfm_format_t &f = table[i];
        int want = 250;
        for (const rated &r : rates)
            if (strncmp(f.name, r.prefix, strlen(r.prefix)) == 0)
                want = r.rate;
        // Each block is checked, not just the first. The three kinds left out mix densities on one
        // disk and have no single rate; they are looked at block by block further down.
        for (int b = 0; b < f.nblocks; b++)
            if (strcmp(f.name, "olivetti.m20") != 0 && strcmp(f.name, "pc98.n88basic.hd") != 0 &&
                strncmp(f.name, "tsc.flex.", 9) != 0) {
                EXPECT_EQ(f.block[b].rate, want) << f.name;
            }
    }
    free(table);
    // The count changes when a format is added to the table or taken out of it.
    EXPECT_EQ(k, 81);
    mfm_format_t f;
    // The mixed ones, block by block: FM 125 beside DD (tsc.flex by the
    // rule), FM 250 beside HD.
    struct mixed {
        const char *name;
        int block, fm, rate;
    };
    const mixed blocks[] = {{"olivetti.m20", 0, 1, 125},     {"olivetti.m20", 1, 0, 250},
                            {"pc98.n88basic.hd", 0, 1, 250}, {"pc98.n88basic.hd", 1, 0, 500},
                            {"tsc.flex.ssdd", 0, 1, 125},    {"tsc.flex.ssdd", 1, 0, 250},
                            {"tsc.flex.dsdd", 2, 1, 125},    {"tsc.flex.dsdd", 3, 0, 250}};
    for (const mixed &m : blocks) {
        ASSERT_EQ(mfm_find_format(m.name, nullptr, &f), 0) << m.name;
        EXPECT_EQ(f.block[m.block].fm, m.fm) << m.name << " block " << m.block;
        EXPECT_EQ(f.block[m.block].rate, m.rate) << m.name << " block " << m.block;
    }
    ASSERT_EQ(mfm_find_format("zx.trdos.640", nullptr, &f), 0);
    EXPECT_EQ(f.block[0].rate, 250);
}

// High and extra density are read; with no rate the track's length picks
// it, and extra density without a gap2 gets 41.
TEST(DiskDefs, RatesOfEveryDensityByTheRule)
{
    struct rule_case {
        const char *name;
        const char *block;  // the keys of one * block of 80 x 2
        int rate, gap2;
        long image;
    };
    // 18 x 512 with gap3 84 lays out 80 + 66 + 18 x 658 = 11,990 bytes,
    // 191,840 cells: past 103,000, within 206,000. 36 x 512 with gap3 84:
    // 23,834 bytes, 381,344 cells: past 206,000. 20 x 1,024 at 1,000 is
    // the most sector data a track may hold.
    const rule_case cases[] = {
        {"hd_given", "  secs = 18\n  bps = 512\n  rate = 500\n", 500, 22, 1474560},
        {"hd_by_rule", "  secs = 18\n  bps = 512\n  gap3 = 84\n", 500, 22, 1474560},
        {"ed_by_rule", "  secs = 36\n  bps = 512\n  gap3 = 84\n", 1000, 41, 2949120},
        {"ed_gap2_given", "  secs = 36\n  bps = 512\n  gap2 = 30\n  rate = 1000\n", 1000, 30,
         2949120},
        {"largest", "  secs = 20\n  bps = 1024\n  rate = 1000\n", 1000, 41, 3276800},
    };
    // A disk of 80 x 2 has 160 tracks, so the images are 160 x 18 x 512 = 1,474,560, 160 x 36 x
    // 512 = 2,949,120 and 160 x 20 x 1,024 = 3,276,800. The row with gap2 = 30 shows that a given
    // gap is kept even at 1000, where 41 would be filled in.
    for (const rule_case &c : cases) {
        read_result r = read(std::string("disk d\n cyls = 80\n heads = 2\n tracks * ibm.mfm\n") +
                             c.block + " end\nend\n");
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.error;
        EXPECT_EQ(r.refusal, "") << c.name;
        EXPECT_EQ(r.found->block[0].rate, c.rate) << c.name;
        EXPECT_EQ(r.found->block[0].gap2, c.gap2) << c.name;
        EXPECT_EQ(r.found->image_bytes, c.image) << c.name;
    }
}

// ---- Names in any case ------------------------------------------------------------

struct case_row {
    const char *given;
    const char *name;  // as the table spells it; "" none
};

// The two rows beside ibm.360 that are one character shorter or longer show that the whole name is
// compared, not a part of it. IBM_360 shows that just the case of letters is let go; the dot has
// to be a dot.
const case_row case_rows[] = {
    {"IBM.360", "ibm.360"},         {"Ibm.720", "ibm.720"},
    {"ATARIST.720", "atarist.720"}, {"Commodore.1581", "commodore.1581"},
    {"BK0010", "bk0010"},           {"Amiga.AmigaDOS", "amiga.amigados"},
    {"ibm.36", ""},                 {"ibm.3600", ""},
    {"IBM_360", ""},
};

TEST(DiskDefs, NamesMatchInAnyCase)
{
    for (const case_row &c : case_rows) {
        mfm_format_t f;
        int status = mfm_find_format(c.given, nullptr, &f);
        EXPECT_EQ(status, *c.name ? 0 : -1) << c.given;
        if (status == 0) {
            EXPECT_STREQ(f.name, c.name) << c.given;
        }
    }
    read_result r = read(std::string("disk My.Disk\n cyls = 1\n heads = 1\n tracks * ibm.mfm\n") +
                         nine_by_512 + "end\n", "mY.dIsK");
    ASSERT_EQ(r.status, 0) << r.error;
    // The name comes back as the definition spells it, not as it was asked for.
    EXPECT_STREQ(r.found->name, "My.Disk");
    // The reserved name is refused in any case too, and the message repeats the spelling it found.
    EXPECT_EQ(read("disk LIST\n").error, "defs.txt: line 1: disk name 'LIST' is kept for --format "
                                          "LIST");
}

// ---- Imports -------------------------------------------------------------------------

// A disk of that many cylinders, one head, one sector: the cylinders tell
// which definition was found.
std::string disk(const std::string &name, int cyls)
{
    return "disk " + name + "\n cyls = " + std::to_string(cyls) +
           "\n heads = 1\n tracks * ibm.mfm\n  secs = 1\n  bps = 128\n end\nend\n";
}

// Definition files in a scratch folder, and the reading of one of them.
class Imports : public ::testing::Test {
protected:
    // The scratch folder's path, without a slash at its end. SetUp makes a new one for each test,
    // so files of one test are not seen by another.
    std::string dir;

    void SetUp() override
    {
        // This has to be an array that can be written to, because mkdtemp puts the real name over
        // the X's in place.
        char tmpl[] = "/tmp/kadrix-defs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir;
    }
    // Writes one file, making the folders in its name first. For "sub/a.defs" the search for
    // slashes starts behind the scratch folder's own slash, finds the one after sub and makes that
    // folder. The result of mkdir is not looked at, since the folder is already there when a
    // second file goes into it.
    void write(const std::string &name, const std::string &text)
    {
        std::string p = dir + "/" + name;
        for (size_t at = p.find('/', dir.size() + 1); at != std::string::npos;
             at = p.find('/', at + 1))
            mkdir(p.substr(0, at).c_str(), 0755);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before anything reads it.
        std::ofstream(p, std::ios::binary) << text;
    }
    // f0.defs imports f1.defs, ... up to fN.defs, which holds disk deep.
    // (Built by append: g++ 12 warns wrongly of an overlap in "f" + text.)
    static std::string link(int i)
    {
        std::string name = "f";
        return name.append(std::to_string(i)).append(".defs");
    }
    // Writes n + 1 files: chain(2) makes f0.defs and f1.defs with one import each, and f2.defs
    // with the disk. The number is thus how many imports lie between the first file and the disk.
    void chain(int n)
    {
        for (int i = 0; i < n; i++) {
            std::string line = "import \"";
            write(link(i), line.append(link(i + 1)).append("\"\n"));
        }
        write(link(n), disk("deep", 9));
    }
    // Does the same as read() but through a file, so that imports have a folder to start from. The
    // path begins with dir, and so do the errors.
    read_result read_file(const std::string &name, const char *want)
    {
        read_result r;
        r.found.reset(new mfm_format_t{});
        mfm_diskdefs_request_t q = {};
        q.want = want;
        q.found = r.found.get();
        r.status = mfm_read_diskdefs_file((dir + "/" + name).c_str(), &q);
        r.error = q.error;
        r.refusal = q.refusal;
        return r;
    }
};

TEST_F(Imports, AChainWithAndWithoutPrefixes)
{
    // The paths are taken from the folder of the file that imports, not from the first file:
    // "c.defs" in sub/a.defs is sub/c.defs. A full path, as for abs.defs, is used as it is.
    write("top.defs", "import \"sub/a.defs\"\n"
                      "  import p \"sub/b.defs\"   # the b disks, as p.NAME\n" +
                          disk("top", 1) + "import \"" + dir + "/abs.defs\"\n");
    write("sub/a.defs", "import \"c.defs\"\n" + disk("a", 2));      // beside a.defs
    write("sub/b.defs", disk("b", 4) + "import q \"../sub/c.defs\"\n");
    write("sub/c.defs", disk("c", 3));
    write("abs.defs", disk("abs", 5));
    // Prefixes add up along the way: top gives p to sub/b.defs, which gives q to c.defs, so c is
    // found as p.q.c in any case. It is also found as plain c through a.defs, which has no prefix.
    // A count of 0 marks a name that must not be found: b without its p, or c with just one of its
    // two prefixes.
    const std::pair<const char *, int> names[] = {
        {"top", 1}, {"a", 2}, {"c", 3}, {"p.b", 4}, {"P.Q.C", 3}, {"abs", 5},
        {"b", 0},   {"q.c", 0}, {"p.c", 0}, {"p.a", 0},
    };
    for (auto [name, cyls] : names) {
        read_result r = read_file("top.defs", name);
        // A name that no file defines is not an error for the reader: status is 0 and the format
        // stays empty.
        ASSERT_EQ(r.status, 0) << r.error;
        EXPECT_EQ(r.found->cylinders, cyls) << name;
        EXPECT_EQ(r.found->name[0] != 0, cyls != 0) << name;
    }
    EXPECT_STREQ(read_file("top.defs", "P.Q.C").found->name, "p.q.c");
}

TEST_F(Imports, AFileImportedTwiceIsNoCycle)
{
    // An import is a cycle just when the file is still being read. Here x.defs is finished each
    // time before the next line starts, so it may come again, with or without a prefix.
    write("top.defs", "import \"x.defs\"\nimport x \"x.defs\"\nimport \"x.defs\"\n");
    write("x.defs", disk("x", 7));
    EXPECT_EQ(read_file("top.defs", "x").found->cylinders, 7);
    EXPECT_EQ(read_file("top.defs", "x.x").found->cylinders, 7);
}

TEST_F(Imports, SixteenDeepAreRead)
{
    // f16.defs is the sixteenth file below f0.defs and still within the limit;
    // SeventeenDeepAreRefused takes the next step.
    chain(16);
    read_result r = read_file("f0.defs", "deep");
    ASSERT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.found->cylinders, 9);
}

struct import_error {
    const char *name;
    std::vector<std::pair<std::string, std::string>> files;  // top.defs first
    const char *starts;  // the error begins: the file (after the folder) and line
    const char *says;
};

// DIR stands for the scratch folder, whose name is known only when the test runs. A file that
// cannot be opened is told on the line of its import, while a fault inside an imported file names
// that file and its own line. The cycles are found although the path is spelled in another way, as
// with s/../top.defs. An end in the importing file does not close a disk left open in the imported
// one. In name_too_long the parts fit alone, but 40 + 1 + 30 = 71 bytes are more than 63.
const import_error import_errors[] = {
    {"missing", {{"top.defs", "import \"none.defs\"\n"}}, "top.defs: line 1: ",
     "import \"none.defs\": DIR/none.defs: No such file or directory"},
    {"missing_in_sub", {{"top.defs", "\nimport \"s/a.defs\"\n"}, {"s/a.defs", "import \"b\"\n"}},
     "s/a.defs: line 1: ", "DIR/s/b: No such file or directory"},
    {"folder", {{"top.defs", "import \"s\"\n"}, {"s/a.defs", ""}}, "top.defs: line 1: ",
     "DIR/s: Is a directory"},
    {"itself", {{"top.defs", "import \"./top.defs\"\n"}}, "top.defs: line 1: ",
     "import \"./top.defs\": DIR/./top.defs is already being read: a cycle of imports"},
    {"cycle",
     {{"top.defs", "import \"s/a.defs\"\n"}, {"s/a.defs", "\n\nimport p \"../top.defs\"\n"}},
     "s/a.defs: line 3: ", "DIR/s/../top.defs is already being read: a cycle of imports"},
    {"error_in_import", {{"top.defs", "import \"a.defs\"\n"},
                         {"a.defs", "disk d\n cyls = 1\n heads = 1\n tracks * ibm.mfm\n"
                                    "  colour = red\n"}},
     "a.defs: line 5: ", "unknown key 'colour'"},
    {"import_ends_inside_disk", {{"top.defs", "import \"a.defs\"\n end\n"},
                                 {"a.defs", "disk d\n cyls = 1\n"}},
     "a.defs: line 2: ", "the file ends inside disk d"},
    {"inside_disk", {{"top.defs", "disk d\n import \"a.defs\"\n"}, {"a.defs", ""}},
     "top.defs: line 2: ", "import inside disk d"},
    {"no_quotes", {{"top.defs", "import a.defs\n"}}, "top.defs: line 1: ", "an import reads"},
    {"unterminated", {{"top.defs", "import \"a.defs\n"}}, "top.defs: line 1: ", "an import reads"},
    {"empty_name", {{"top.defs", "import \"\"\n"}}, "top.defs: line 1: ", "an import reads"},
    {"trailing_word", {{"top.defs", "import \"a.defs\" more\n"}, {"a.defs", ""}},
     "top.defs: line 1: ", "an import reads"},
    {"bare", {{"top.defs", "import\n"}}, "top.defs: line 1: ", "an import reads"},
    {"prefix_too_long", {{"top.defs", "import " + std::string(70, 'p') + " \"a.defs\"\n"},
                         {"a.defs", ""}},
     "top.defs: line 1: ", "prefix longer than 62 bytes"},
    {"name_too_long", {{"top.defs", "import " + std::string(40, 'p') + " \"a.defs\"\n"},
                       {"a.defs", "disk " + std::string(30, 'n') + "\n"}},
     "a.defs: line 1: ", "longer than 63 bytes"},
};

// Takes the folder and its helpers from Imports, which is a plain fixture, and adds the parameter
// by the second base.
class ImportErrors : public Imports, public ::testing::WithParamInterface<import_error> {};

TEST_P(ImportErrors, OneLineNamingTheFile)
{
    const import_error &c = GetParam();
    for (const auto &[name, text] : c.files)
        write(name, text);
    read_result r = read_file("top.defs", "d");
    EXPECT_EQ(r.status, -1);
    std::string starts = dir + "/" + c.starts;
    EXPECT_EQ(r.error.substr(0, starts.size()), starts) << r.error;
    std::string says = c.says;
    // Puts the real folder in place of the first DIR; no row has more than one.
    if (says.find("DIR") != std::string::npos)
        says.replace(says.find("DIR"), 3, dir);
    EXPECT_NE(r.error.find(says), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;
}

INSTANTIATE_TEST_SUITE_P(Rows, ImportErrors, ::testing::ValuesIn(import_errors),
                         [](const ::testing::TestParamInfo<import_error> &i) {
                             return i.param.name;
                         });

TEST_F(Imports, SeventeenDeepAreRefused)
{
    // One file more than the test above: f16.defs is still read, and its import of f17.defs is
    // what gets refused, so the error names f16.defs.
    chain(17);
    read_result r = read_file("f0.defs", "deep");
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.error, dir + "/f16.defs: line 1: import \"f17.defs\": more than 16 files deep");
}

// A file imported over and over stops at the bytes all files may hold
// together.
TEST_F(Imports, WorkIsBounded)
{
    std::string padding;
    // 16,384 lines of 63 marks and a newline are 1,048,576 bytes.
    for (int i = 0; i < 16384; i++)
        padding += std::string(63, '#') + "\n";  // 1 MiB of comments
    std::string twice = "import \"pad.defs\"\nimport \"pad.defs\"\n";
    write("pad.defs", padding);
    write("top.defs", "import \"l1.defs\"\n");
    // The number of readings doubles at each step: l2 is read 2 times, l3 4, l4 8 and l5 16, which
    // makes 32 for pad.defs. It lies just six files below top.defs, so the limit on depth cannot
    // stop this; the sum of bytes has to. Sixteen readings of pad.defs alone already come to
    // 16,777,216.
    for (int i = 1; i <= 5; i++)
        write("l" + std::to_string(i) + ".defs",
              i < 5 ? "import \"l" + std::to_string(i + 1) + ".defs\"\nimport \"l" +
                          std::to_string(i + 1) + ".defs\"\n"
                    : twice);
    // l1 to l4 import the next file twice, l5 pad.defs twice: 32 readings
    // of 1 MiB, more than the 16 MiB all files may hold.
    read_result r = read_file("top.defs", "d");
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(r.error.find("more than 16777216 bytes of definitions in all"), std::string::npos)
        << r.error;
}

TEST_F(Imports, TheFileItselfUnreadable)
{
    read_result r = read_file("none.defs", "d");
    // The first file has a status of its own, -2, and its error has no line, since no import line
    // asked for it. An imported file that is missing gives -1 with the line of the import.
    EXPECT_EQ(r.status, -2);
    EXPECT_EQ(r.error, dir + "/none.defs: No such file or directory");
}

}  // namespace
