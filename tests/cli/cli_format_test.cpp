// Disk formats through the built binary: for a dozen formats chosen to
// take in every size, interleave, skew, head byte and first number, one
// side, 35, 40 and 77 cylinders and mixed sizes on a track, the tests' own
// builder lays out a random image; extract gives the image back and create
// gives the builder's cells. Then a 40-track disk recorded twice over, the
// list, and the refusals.
#include "cli.h"
#include "format_builder.h"

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using cli::bytes;
using fmtb::rule;
using fmtb::span;

// Builds a rule from its sector count and sizes alone and leaves the other members at the
// builder's defaults, so what a row sets by hand is where it departs from them. A single size
// serves the whole track, as in star(9, {512}); a mixed track lists one size per sector, as in
// star(6, ...) with six entries.
rule star(int secs, std::vector<int> bps)
{
    rule r;
    r.secs = secs;
    r.bps = std::move(bps);
    return r;
}

// Takes the rule by value, so the changes land on a copy and the result can go straight into an
// initializer list. The parameter is a plain function pointer: a lambda converts to it as long as
// it captures nothing.
rule with(rule r, void (*set)(rule &))
{
    set(r);
    return r;
}

// The rows as the format table gives them.
const std::vector<fmtb::disk> &formats()
{
    // Built once on the first call and then shared, so pointers and references into the rows stay
    // good for the whole run. The order matters: tests below take ibm.360 as [0], coco.decb as [6]
    // and ensoniq.mirage as [8], so new rows belong at the end.
    static const std::vector<fmtb::disk> rows = [] {
        std::vector<fmtb::disk> v;
        v.push_back({"ibm.360", 40, 2, {with(star(9, {512}), [](rule &r) { r.gap3 = 84; })}});
        v.push_back({"acorn.adfs.160", 40, 1,
                     {with(star(16, {256}), [](rule &r) { r.id = 0, r.gap3 = 57; })}});
        v.push_back({"acorn.adfs.800", 80, 2,
                     {with(star(5, {1024}), [](rule &r) { r.id = 0, r.gap3 = 116; })}});
        v.push_back({"akai.800", 80, 2,
                     {with(star(5, {1024}), [](rule &r) { r.cskew = 2, r.gap3 = 116; })}});
        v.push_back({"atarist.360", 80, 1,
                     {with(star(9, {512}), [](rule &r) { r.cskew = 2, r.gap3 = 84, r.iam = false; })}});
        v.push_back({"atarist.720", 80, 2, {with(star(9, {512}), [](rule &r) {
                         r.cskew = 4, r.hskew = 2, r.gap3 = 84, r.iam = false;
                     })}});
        // With 35 cylinders and one side this is the smallest regular geometry here: 35 x 18 x 256
        // = 161280 bytes, the size that the map test writes out as a number.
        v.push_back({"coco.decb", 35, 1, {with(star(18, {256}), [](rule &r) {
                         r.interleave = 5, r.gap3 = 24, r.gap4a = 32, r.iam = false;
                     })}});
        // The head byte in the sector headers is the opposite of the side the track lies on: side
        // 0 carries h = 1 and side 1 carries h = 0. That takes one rule per side, each with its
        // cylinders and its head set.
        rule c0 = with(star(10, {512}), [](rule &r) { r.h = 1, r.gap3 = 30, r.iam = false; });
        c0.cylinders = span(0, 79), c0.head = 0;
        rule c1 = with(star(10, {512}), [](rule &r) { r.h = 0, r.gap3 = 30, r.iam = false; });
        c1.cylinders = span(0, 79), c1.head = 1;
        v.push_back({"commodore.1581", 80, 2, {c0, c1}});
        // Five sectors of 1024 bytes are followed by one of 512, 5632 bytes a track. Numbering
        // starts at 0, so the short sector is number 5, which the JSON test looks for.
        v.push_back({"ensoniq.mirage", 80, 1, {with(star(6, {1024, 1024, 1024, 1024, 1024, 512}),
                                                    [](rule &r) { r.id = 0, r.gap1 = 20, r.gap4a = 20; })}});
        // Three rules share the cylinders out between them: 0, 1 and 4 have 16 sectors of 256
        // bytes, 5 and 6 have ten of 512 numbered from 2, and the last group has ten of 512
        // numbered from the default. Cylinders 3 and 7 are in no rule.
        rule e0 = star(16, {256});
        e0.cylinders = {0, 1, 4};
        rule e1 = with(star(10, {512}), [](rule &r) { r.id = 2; });
        e1.cylinders = {5, 6};
        rule e2 = star(10, {512});
        e2.cylinders = span(8, 39);
        // Puts cylinder 2 in front of the range, so the list reads 2, 8, 9 and so on up to 39 and
        // stays in ascending order.
        e2.cylinders.insert(e2.cylinders.begin(), 2);
        v.push_back({"epson.qx10.logo", 40, 2, {e0, e1, e2}});
        v.push_back({"pc98.2dd", 77, 2, {with(star(8, {512}), [](rule &r) { r.gap3 = 57, r.rpm = 360; })}});
        v.push_back({"sci.prophet", 80, 2, {with(star(6, {1024, 1024, 1024, 1024, 1024, 256}),
                                                 [](rule &r) { r.id = 0, r.gap1 = 20; })}});
        v.push_back({"thomson.2s320", 80, 2, {with(star(16, {256}), [](rule &r) { r.interleave = 7; })}});
        v.push_back({"zx.trdos.640", 80, 2, {with(star(16, {256}), [](rule &r) { r.h = 0; })}});
        // The rules come from a lambda called on the spot, because b0 needs a statement to set its
        // cylinder. The rule for cylinder 0 stands before the general one, which serves the other
        // 14 cylinders: 16 x 256 + 14 x 17 x 256 = 65024 bytes.
        v.push_back({"epson.qx10.booter", 15, 1, [] {
                         rule b0 = star(16, {256});
                         b0.cylinders = {0};
                         return std::vector<rule>{b0, star(17, {256})};
                     }()});
        return v;
    }();
    return rows;
}

class FormatCli : public cli::scratch, public ::testing::WithParamInterface<fmtb::disk> {};

// GoogleTest accepts only letters, digits and underscores in a parameter name, so the dots are
// replaced: ibm.360 runs as ibm_360. Two formats that differ only in a dot against an underscore
// would clash.
std::string row_name(const ::testing::TestParamInfo<fmtb::disk> &info)
{
    std::string n = info.param.name;
    for (char &c : n)
        if (c == '.')
            c = '_';
    return n;
}

// The image sizes the table names.
TEST(FormatBuilder, ImageSizesOfTheTable)
{
    // Checks the builder itself against known sizes, since the other tests take their image
    // lengths from it. Rows that match neither condition are passed over.
    for (const fmtb::disk &d : formats()) {
        std::string n = d.name;
        // Two geometries with the same total: 40 x 2 x 9 x 512 and 80 x 1 x 9 x 512 are both
        // 368640.
        if (n == "ibm.360" || n == "atarist.360") {
            EXPECT_EQ(fmtb::image_size(d), 368640) << n;
        }
        // Again two ways to one total: 80 x 2 x 5 x 1024 and 80 x 2 x 10 x 512 are both 819200.
        if (n == "acorn.adfs.800" || n == "commodore.1581") {
            EXPECT_EQ(fmtb::image_size(d), 819200) << n;
        }
    }
}

// Extract and create are each compared with the builder and not with one another. A mistake that
// both directions of the program shared would cancel out in a round trip, but shows up here.
TEST_P(FormatCli, ExtractGivesTheImageBackAndCreateTheBuildersCells)
{
    const fmtb::disk &d = GetParam();
    // The seed is a hash of the name, so a format gets the same image on every run, whatever its
    // place in the table. The unsigned arithmetic may wrap; "ib" gives 105 x 31 + 98 = 3353.
    unsigned seed = 0;
    for (const char *p = d.name; *p; p++)
        seed = seed * 31 + (unsigned char)*p;
    bytes image = cli::random_bytes((size_t)fmtb::image_size(d), seed);
    bytes built = fmtb::build_disk(d, image);
    // A track file has two slots of 12800 bytes per cylinder even when the format has one side:
    // coco.decb makes 35 x 2 x 12800 = 896000 bytes.
    ASSERT_EQ(built.size(), (size_t)d.cyls * 2 * 12800);
    cli::write_file(path("built.mfm"), built);
    cli::write_file(path("disk.img"), image);

    // Standard output has to stay empty as well: an extract that had something to report about the
    // sectors would fail here even if it exited with 0.
    cli::result x = run({"-x", "--format", d.name, "built.mfm", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command << "\n" << x.err;
    EXPECT_EQ(x.out, "") << x.command;
    EXPECT_TRUE(cli::read_file(path("out.img")) == image) << x.command;

    cli::result c = run({"-c", "-f", d.name, "made.mfm", "disk.img"});
    EXPECT_EQ(c.status, 0) << c.command << "\n" << c.err;
    bytes made = cli::read_file(path("made.mfm"));
    // The sizes must agree before the bytes are compared, because the loop below indexes built
    // with a bound taken from made.
    ASSERT_EQ(made.size(), built.size()) << c.command;
    // Finds the first differing byte so that a failure can say where it is instead of only that
    // the files differ. Offset 25700, for instance, is reported as track 2 byte 100. If nothing
    // differs, first ends up equal to the size.
    size_t first = 0;
    while (first < made.size() && made[first] == built[first])
        first++;
    EXPECT_EQ(first, made.size()) << c.command << ": first difference in track "
                                  << first / 12800 << " byte " << first % 12800;

    // With neither -x nor -c the command prints a report. Its first line must name the format, and
    // no sector that the format expects may be missing from the rest.
    cli::result i = run({"--format", d.name, "built.mfm"});
    EXPECT_EQ(i.status, 0) << i.command;
    EXPECT_EQ(i.out.substr(0, i.out.find('\n')), std::string("Format: ") + d.name) << i.command;
    EXPECT_EQ(i.out.find("No sector"), std::string::npos) << i.command << "\n" << i.out;
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatCli, ::testing::ValuesIn(formats()), row_name);

// ---- A 40-track disk read in an 80-track drive -------------------------------

class FortyTracks : public cli::scratch {};

TEST_F(FortyTracks, RecordedTwiceOverIsReadFromEverySecondCylinder)
{
    const fmtb::disk &d = formats()[0];  // ibm.360
    bytes image = cli::random_bytes((size_t)fmtb::image_size(d), 360);
    // The third argument has the builder record each cylinder twice, so the 40 cylinders fill 160
    // track slots where the plain build fills 80.
    bytes doubled = fmtb::build_disk(d, image, true);
    ASSERT_EQ(doubled.size(), 160u * 12800);
    cli::write_file(path("doubled.mfm"), doubled);
    // The image has to come out at its normal 368640 bytes, so the duplicate cylinders must be
    // dropped and not appended.
    cli::result x = run({"-x", "--format", "ibm.360", "doubled.mfm", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command << "\n" << x.err;
    EXPECT_EQ(x.out, "") << x.command;
    EXPECT_TRUE(cli::read_file(path("out.img")) == image) << x.command;
    // One note, naming the input.
    EXPECT_EQ(std::count(x.err.begin(), x.err.end(), '\n'), 1) << x.err;
    EXPECT_NE(x.err.find("doubled.mfm"), std::string::npos) << x.err;
    EXPECT_NE(x.err.find("twice"), std::string::npos) << x.err;

    cli::result i = run({"-v", "--format", "ibm.360", "doubled.mfm"});
    EXPECT_EQ(i.status, 0) << i.command;
    // On such a disk the headers carry the 40-track number, about half of the cylinder's position
    // in the file. Without allowance for that, the verbose report would call nearly all of the
    // sectors misplaced.
    EXPECT_EQ(i.out.find("incorrect c/h"), std::string::npos) << i.out.substr(0, 2000);
    EXPECT_EQ(i.out.find("No sector"), std::string::npos) << i.command;
}

TEST_F(FortyTracks, RecordedOnceHasNoNote)
{
    const fmtb::disk &d = formats()[0];
    bytes image = cli::random_bytes((size_t)fmtb::image_size(d), 361);
    bytes once = fmtb::build_disk(d, image);
    // The file gets exactly the length of the doubled one, from 1024000 to 2048000 bytes, but the
    // added half holds no sectors. The length of the file alone must therefore not bring up the
    // note about a disk recorded twice.
    once.resize(160u * 12800, 0xFF);  // the rest of an 80-track file, unformatted
    cli::write_file(path("once.mfm"), once);
    cli::result x = run({"-x", "--format", "ibm.360", "once.mfm", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_EQ(x.err, "") << x.command;
    EXPECT_TRUE(cli::read_file(path("out.img")) == image) << x.command;
}

// ---- Without the format: a 360K disk in the IBM PC layout ------------------

TEST_F(FortyTracks, WithoutTheFormatTheImageIsTheIbmPcLayouts)
{
    // The same disk read with no --format comes out as 80 x 2 x 9 x 512 = 737280 bytes, twice its
    // own size. The first half must be the image; what fills the second half is not checked.
    const fmtb::disk &d = formats()[0];
    bytes image = cli::random_bytes((size_t)fmtb::image_size(d), 362);
    cli::write_file(path("disk.mfm"), fmtb::build_disk(d, image));
    cli::result x = run({"-x", "disk.mfm", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    bytes out = cli::read_file(path("out.img"));
    ASSERT_EQ(out.size(), 737280u) << x.command;
    EXPECT_TRUE(bytes(out.begin(), out.begin() + 368640) == image) << x.command;
}

// ---- The list and kadrix's own layouts ----------------------------------------

class FormatList : public cli::scratch {};

TEST_F(FormatList, EveryNameOnceWithItsFigures)
{
    cli::result r = run({"--format", "list"});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.err, "");
    // One line per built-in format. The same 84 is counted on in the tests of shipped definitions
    // (85, 84 + 600 + 1, and 84 for LIST), so a format added to the table changes those figures
    // too.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 84) << r.out;
    EXPECT_NE(r.out.find("ibm.360: 40 cylinders, 2 heads, 9 sectors of 512 bytes, image 368640 "
                         "bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("bk0010: 80 cylinders, 2 heads, 10 sectors of 512 bytes, image 819200"),
              std::string::npos);
    EXPECT_NE(r.out.find("amiga.amigados: 80 cylinders, 2 heads, 11 sectors of 512 bytes"),
              std::string::npos);
    // Compares the list with the builder's rows, so that the cylinder count and image size are
    // confirmed from two independent descriptions of a format.
    for (const fmtb::disk &d : formats()) {
        char line[160];
        snprintf(line, sizeof line, "%s: %d cylinders", d.name, d.cyls);
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
        char size[80];
        snprintf(size, sizeof size, "image %ld bytes\n", fmtb::image_size(d));
        // The colon after the name keeps a longer name with the same beginning from matching.
        size_t at = r.out.find(std::string(d.name) + ":");
        // Cuts out the line of this one format, with its newline, because the size text being
        // looked for ends in one. A search of the whole output could find the same size on another
        // format's line.
        EXPECT_EQ(r.out.substr(at, r.out.find('\n', at) + 1 - at).find(size) != std::string::npos,
                  true)
            << d.name;
    }
}

// Two layouts can be asked for by option or by name, -b or bk0010 and -a or amiga.amigados, and
// both ways must write the same bytes. The sizes are 80 x 2 x 10 x 512 = 819200 and 80 x 2 x 11 x
// 512 = 901120.
TEST_F(FormatList, OwnLayoutsAreTheirOptions)
{
    bytes image = cli::random_bytes(819200, 10);
    cli::write_file(path("bk.img"), image);
    cli::result a = run({"-c", "-b", "a.mfm", "bk.img"});
    cli::result b = run({"-c", "--format", "bk0010", "b.mfm", "bk.img"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(cli::read_file(path("a.mfm")) == cli::read_file(path("b.mfm")));

    bytes amiga = cli::random_bytes(901120, 11);
    cli::write_file(path("amiga.img"), amiga);
    a = run({"-c", "-a", "a.mfm", "amiga.img"});
    b = run({"-c", "-f", "amiga.amigados", "b.mfm", "amiga.img"});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(cli::read_file(path("a.mfm")) == cli::read_file(path("b.mfm")));
    cli::result x = run({"-x", "-f", "amiga.amigados", "b.mfm", "back.img"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(cli::read_file(path("back.img")) == amiga);
}

// ---- Refusals -------------------------------------------------------------------

class FormatRefused : public cli::scratch {};

// Counts newline characters, so a result of 1 also shows that the message ends its line; text
// without a final newline would count as 0.
size_t lines(const std::string &s)
{
    return (size_t)std::count(s.begin(), s.end(), '\n');
}

TEST_F(FormatRefused, ImageOfAnotherSizeWritesNothing)
{
    cli::write_file(path("big.img"), cli::random_bytes(737280, 1));
    // The output name already exists with known contents. It must hold the same three bytes
    // afterwards, which means the size is checked before the output is opened for writing.
    cli::write_file(path("kept.mfm"), {1, 2, 3});
    cli::result r = run({"-c", "--format", "ibm.360", "kept.mfm", "big.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("737280"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("368640"), std::string::npos) << r.err;
    EXPECT_TRUE(cli::read_file(path("kept.mfm")) == bytes({1, 2, 3}));
    // Through a pipe too.
    r = run({"-c", "--format", "ibm.360", "new.mfm"}, " ", "cat big.img |");
    // Here the only operand is the output and the image arrives on standard input. The message
    // must still give the full 737280 bytes, and new.mfm must not be left behind.
    EXPECT_EQ(r.status, 255) << r.command;
    EXPECT_NE(r.err.find("737280"), std::string::npos) << r.err;
    EXPECT_FALSE(cli::exists(path("new.mfm")));
}

TEST_F(FormatRefused, TrackTooLongForATrackFileButNotForHfe)
{
    // The image has 80 x 2 x 11 x 512 = 901120 bytes. A slot of a track file holds 12800 x 8 =
    // 102,400 cells, which is 2000 fewer than this format's track needs.
    bytes image = cli::random_bytes(901120, 2);
    cli::write_file(path("st.img"), image);
    cli::result r = run({"-c", "--format", "atarist.880", "st.mfm", "st.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("atarist.880"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("104,400"), std::string::npos) << r.err;  // 261 x 400
    EXPECT_FALSE(cli::exists(path("st.mfm")));

    r = run({"-c", "--format", "atarist.880", "st.hfe", "st.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    bytes hfe = cli::read_file(path("st.hfe"));
    ASSERT_GT(hfe.size(), 1024u);
    // HFE stores its numbers low byte first, so 261 is the byte 5 followed by 1. Byte 9 is the
    // number of cylinders, and the track table starts at 512 with a two-byte offset and then a
    // two-byte length for each cylinder.
    EXPECT_EQ(hfe[12] | hfe[13] << 8, 261);  // the header's bit rate
    EXPECT_EQ(hfe[9], 80);
    // Both sides of a cylinder: 104,400 cells, 13,050 bytes each.
    EXPECT_EQ(hfe[512 + 2] | hfe[512 + 3] << 8, 2 * 13050);
    cli::result x = run({"-x", "--format", "atarist.880", "st.hfe", "back.img"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(cli::read_file(path("back.img")) == image);
}

// One refused command line: name becomes the test's suffix, args is what is run, and says is a
// piece of text that the error line must contain.
struct refusal {
    const char *name;
    std::vector<std::string> args;
    const char *says;
};

// The input files named here are not created. A row that expects an option in the message thus
// also shows that the options are checked before the input is opened, since a complaint about a
// missing i.img would not contain "-a". The names go to GoogleTest unchanged, so they must be
// unique and use letters, digits and underscores.
const refusal refusals[] = {
    {"unknown_name", {"-c", "--format", "ibm.999", "o.mfm", "i.img"}, "ibm.999"},
    {"with_amiga", {"-c", "-a", "--format", "ibm.360", "o.mfm", "i.img"}, "-a"},
    {"with_bk", {"-x", "-b", "--format", "ibm.720", "i.mfm", "o.img"}, "-b"},
    {"with_sectors", {"-c", "-s", "9", "--format", "ibm.720", "o.mfm", "i.img"}, "-s"},
    {"dump", {"-d", "--format", "ibm.720", "i.mfm"}, "--format"},
    {"convert", {"-t", "--format", "ibm.720", "i.mfm", "o.hfe"}, "--format"},
    {"diskdefs_alone", {"-x", "--diskdefs", "d.txt", "i.mfm", "o.img"}, "--diskdefs"},
    {"diskdefs_missing", {"-x", "--diskdefs", "none.txt", "-f", "ibm.360", "i.mfm", "o.img"},
     "none.txt"},
    {"own_layout_twice", {"-c", "-b", "--format", "amiga.amigados", "o.mfm", "i.img"}, "-b"},
};

class FormatRefusedRow : public cli::scratch, public ::testing::WithParamInterface<refusal> {};

TEST_P(FormatRefusedRow, OneLineAnd255BeforeAnyFile)
{
    const refusal &c = GetParam();
    cli::result r = run(c.args);
    EXPECT_EQ(r.status, 255) << r.command;
    EXPECT_EQ(lines(r.err), 1u) << r.command << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.command << "\n" << r.err;
    // These three names are the outputs used in the rows above. A new row that writes to some
    // other name would need its own check here.
    EXPECT_FALSE(cli::exists(path("o.mfm")));
    EXPECT_FALSE(cli::exists(path("o.img")));
    EXPECT_FALSE(cli::exists(path("o.hfe")));
}

INSTANTIATE_TEST_SUITE_P(Rows, FormatRefusedRow, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<refusal> &i) { return i.param.name; });

// ---- Definitions from a file ------------------------------------------------------

TEST_F(FormatRefused, DefinitionErrorNamesFileAndLine)
{
    cli::write_file(path("defs.txt"), bytes{});
    std::string text =
        "disk mine\n    cyls = 40\n    heads = 1\n    tracks * ibm.mfm\n        colour = red\n";
    cli::write_file(path("defs.txt"), bytes(text.begin(), text.end()));
    cli::result r = run({"--diskdefs", "defs.txt", "--format", "mine", "-c", "o.mfm", "i.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "kadrix: defs.txt: line 5: unknown key 'colour' in a tracks block\n");
    EXPECT_FALSE(cli::exists(path("o.mfm")));
}

TEST_F(FormatRefused, DefinedFormatWinsOverTheTable)
{
    // ibm.360 made one-sided with 128-byte sectors numbered from 0.
    std::string text =
        "disk ibm.360\n cyls = 40\n heads = 1\n tracks * ibm.mfm\n  secs = 16\n  bps = 128\n"
        "  id = 0\n end\nend\n";
    // The redefined format holds 40 x 1 x 16 x 128 = 81920 bytes against 368640 for the built-in
    // one, so the figures in the list tell which of the two is in force.
    cli::write_file(path("defs.txt"), bytes(text.begin(), text.end()));
    cli::result l = run({"--diskdefs", "defs.txt", "--format", "list"});
    EXPECT_NE(l.out.find("ibm.360: 40 cylinders, 1 head, 16 sectors of 128 bytes, image 81920 "
                         "bytes\n"),
              std::string::npos)
        << l.out;
    // The definition must replace the built-in entry. Two lines for one name would pass the check
    // above and fail here.
    EXPECT_EQ(l.out.find("ibm.360: 40 cylinders, 2 heads"), std::string::npos);

    // Describes the redefined format to the builder a second time, so that create is compared with
    // cells laid out independently of the definition file's parser.
    fmtb::disk d{"ibm.360", 40, 1, {with(star(16, {128}), [](rule &r) { r.id = 0; })}};
    bytes image = cli::random_bytes(81920, 7);
    cli::write_file(path("disk.img"), image);
    cli::result c = run({"--diskdefs", "defs.txt", "-c", "-f", "ibm.360", "made.mfm", "disk.img"});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(cli::read_file(path("made.mfm")) == fmtb::build_disk(d, image));
    cli::result x = run({"--diskdefs", "defs.txt", "-x", "-f", "ibm.360", "made.mfm", "o2.img"});
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(cli::read_file(path("o2.img")) == image);
}

// ---- Reports -----------------------------------------------------------------------

TEST_F(FormatRefused, JsonSummaryNamesTheFormatAndSizes)
{
    const fmtb::disk &d = formats()[8];  // ensoniq.mirage
    // Guards the index: if the rows are reordered, the test stops here and does not go on to
    // compare the wrong disk with the figures below.
    ASSERT_STREQ(d.name, "ensoniq.mirage");
    bytes image = cli::random_bytes((size_t)fmtb::image_size(d), 8);
    cli::write_file(path("m.mfm"), fmtb::build_disk(d, image));
    cli::result r = run({"--json", "-f", "ensoniq.mirage", "m.mfm"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines(r.out), 81u);  // 80 tracks of one side, the summary
    EXPECT_NE(r.out.find("{\"summary\":{\"layout\":\"ibmpc\",\"format\":\"ensoniq.mirage\","),
              std::string::npos);
    // The sizes are listed in ascending order and once each, although the 1024-byte sectors come
    // first on the track.
    EXPECT_NE(r.out.find("\"tracks\":80,\"sectors_per_track\":6,\"sizes\":[512,1024],"),
              std::string::npos)
        << r.out.substr(r.out.rfind('{'));
    // Slots count from 0, and so do this format's sector numbers; slot 5 is the sixth and last
    // sector, the short one.
    EXPECT_NE(r.out.find("{\"slot\":5,\"status\":\"sound\",\"copies\":1,\"sector\":5,\"size\":512}"),
              std::string::npos);
    // 80 tracks of 6 sectors make 480, with none in the other three states.
    EXPECT_NE(r.out.find("\"sound\":480,\"recovered\":0,\"damaged\":0,\"missing\":0}}"),
              std::string::npos);
}

TEST_F(FormatRefused, MapDrawsTheFormatsCylinders)
{
    const fmtb::disk &d = formats()[6];  // coco.decb: 35 cylinders, one side
    ASSERT_STREQ(d.name, "coco.decb");
    cli::write_file(path("c.mfm"), fmtb::build_disk(d, cli::random_bytes(161280, 9)));
    cli::result r = run({"-f", "coco.decb", "--map", "c.svg", "c.mfm"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string svg = cli::read_text(path("c.svg"));
    size_t arcs = 0, rings = 0;
    // Steps one character past each match so that the next search cannot find the same one again;
    // the loop ends when find returns npos.
    for (size_t at = 0; (at = svg.find("<path", at)) != std::string::npos; at++)
        arcs++;
    for (size_t at = 0; (at = svg.find("<circle", at)) != std::string::npos; at++)
        rings++;
    // One path per sector and one circle per cylinder, 630 and 35. A map that kept to 80 cylinders
    // or two sides would give larger counts, and a one-sided disk must have no label for head 1.
    EXPECT_EQ(arcs, 35u * 18);
    EXPECT_EQ(rings, 35u);
    EXPECT_NE(svg.find("coco.decb, 35 tracks, 18 sectors per track"), std::string::npos);
    EXPECT_EQ(svg.find("head 1"), std::string::npos);
}

}  // namespace

namespace {

// Every name of the list through create and extract: a random image of the
// size the list gives comes back; a track longer than a track file's goes
// through HFE.
TEST_F(FormatList, EveryBuiltInFormatCreatesAndExtracts)
{
    cli::result l = run({"--format", "list"});
    ASSERT_EQ(l.status, 0);
    size_t at = 0;
    unsigned seed = 100;
    while (at < l.out.size()) {
        // Each line must end in a newline, as the list prints it: at moves to just past the one
        // found here, and the loop stops when that reaches the end of the output.
        size_t end = l.out.find('\n', at);
        std::string line = l.out.substr(at, end - at);
        at = end + 1;
        std::string name = line.substr(0, line.find(':'));
        // Skips the six characters of "image " and reads the digits up to the following space, so
        // "image 368640 bytes" gives 368640. A line without a usable size is stopped by the check
        // that follows.
        long size = atol(line.c_str() + line.find("image ") + 6);
        ASSERT_GT(size, 0) << line;
        bytes image = cli::random_bytes((size_t)size, seed++);
        // olivetti.m20's FM track keeps 128-byte sectors in 256-byte slots:
        // the rest of a slot is not on the disk, and comes back as zeros.
        if (name == "olivetti.m20")
            for (int k = 0; k < 16; k++)
                std::fill(image.begin() + 256 * k + 128, image.begin() + 256 * k + 256, 0);
        cli::write_file(path("disk.img"), image);
        std::string out = "made.mfm";
        cli::result c = run({"-c", "-f", name, out, "disk.img"});
        // Extra density fits no track that kadrix writes: read from flux
        // captures alone (the density tests).
        if (c.status != 0 && c.err.find("read from flux captures") != std::string::npos)
            continue;
        // The wording of the refusal decides the second attempt: when the message points to HFE,
        // as for atarist.880, the same image is written to made.hfe. Any other failure keeps its
        // status and is reported below.
        if (c.status != 0 && c.err.find("HFE") != std::string::npos) {
            out = "made.hfe";
            c = run({"-c", "-f", name, out, "disk.img"});
        }
        EXPECT_EQ(c.status, 0) << c.command << "\n" << c.err;
        cli::result x = run({"-x", "-f", name, out, "back.img"});
        EXPECT_EQ(x.status, 0) << x.command << "\n" << x.err;
        EXPECT_EQ(x.out, "") << x.command;
        EXPECT_TRUE(cli::read_file(path("back.img")) == cli::read_file(path("disk.img")))
            << x.command;
    }
}

}  // namespace

namespace {

class FormatAuto : public cli::scratch {};

// Rows whose geometry no earlier format of the table has: auto names them.
TEST_F(FormatAuto, NamesTheFirstFormatThatFits)
{
    for (const char *name : {"ibm.360", "acorn.adfs.160", "coco.decb", "commodore.1581",
                             "ensoniq.mirage", "epson.qx10.logo", "pc98.2dd", "zx.trdos.640"}) {
        // Looks the row up by name, so this test does not depend on the order of the rows. The
        // pointer stays good after the loop because the rows live in a static vector, and a name
        // that has no row ends the test at the check.
        const fmtb::disk *d = nullptr;
        for (const fmtb::disk &row : formats())
            if (std::string(row.name) == name)
                d = &row;
        ASSERT_NE(d, nullptr) << name;
        bytes image = cli::random_bytes((size_t)fmtb::image_size(*d), 50);
        cli::write_file(path("disk.mfm"), fmtb::build_disk(*d, image));
        cli::result x = run({"-x", "--format", "auto", "disk.mfm", "out.img"});
        EXPECT_EQ(x.status, 0) << x.command << "\n" << x.err;
        // The whole of standard error is compared, so the choice must be announced in exactly one
        // line, with no remark about other formats that were tried.
        EXPECT_EQ(x.err, std::string("kadrix: disk.mfm: format auto: ") + name + "\n");
        EXPECT_TRUE(cli::read_file(path("out.img")) == image) << name;
    }
}

TEST_F(FormatAuto, DoubledAndRefused)
{
    bytes image = cli::random_bytes(368640, 51);
    cli::write_file(path("doubled.mfm"), fmtb::build_disk(formats()[0], image, true));
    cli::result x = run({"-x", "-f", "auto", "doubled.mfm", "out.img"});
    EXPECT_EQ(x.status, 0) << x.err;
    // A doubled disk read by its format's name gives one note; auto adds the line that says which
    // format it chose.
    EXPECT_EQ(lines(x.err), 2u) << x.err;
    EXPECT_NE(x.err.find("format auto: ibm.360\n"), std::string::npos) << x.err;
    EXPECT_TRUE(cli::read_file(path("out.img")) == image);

    // One cylinder of 11 sectors: no format has it.
    ibm::layout no_index;
    // Eleven sectors leave little room: a track of 12800 bytes decodes to 6400, of which 11 x 512
    // = 5632 are data, leaving 768 for headers, marks and gaps.
    no_index.index_mark = false;
    ibm::track tr = ibm::make_track(0, ibm::standard_sectors(11, 1), no_index);
    cli::write_file(path("odd.mfm"), ibm::pack(tr));
    cli::result r = run({"-f", "auto", "odd.mfm"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    // When nothing fits, the message describes what was found on the disk. The file is a single
    // packed track, hence one cylinder and one head.
    EXPECT_NE(r.err.find("1 cylinder, 1 head, 11 sectors of 512 bytes from 1"), std::string::npos)
        << r.err;
    // auto chooses by looking at a recorded disk, and create has none to look at, so the
    // combination is refused and no output appears.
    r = run({"-c", "-f", "auto", "o.mfm", "i.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(cli::exists(path("o.mfm")));
}

}  // namespace

namespace {

TEST_F(FormatRefused, DefinitionsOutOfReach)
{
    std::string fast =
        "disk fast\n cyls = 2\n heads = 1\n tracks * ibm.mfm\n  secs = 9\n  bps = 512\n"
        "  rate = 300\n  rpm = 100\n end\nend\n";
    cli::write_file(path("fast.txt"), bytes(fast.begin(), fast.end()));
    // The image has the right size, 2 x 1 x 9 x 512 = 9216, so the refusal can only be about the
    // length of the track and not about the image.
    cli::write_file(path("f.img"), cli::random_bytes(9216, 3));
    // 300 x 400 x 300 / 100 = 360,000 cells a revolution: more than HFE holds.
    cli::result r = run({"--diskdefs", "fast.txt", "-f", "fast", "-c", "o.hfe", "f.img"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("360000"), std::string::npos) << r.err;
    EXPECT_FALSE(cli::exists(path("o.hfe")));
    // Sectors that do not fit a revolution (the rate given: by the rule a
    // track this long would be high density).
    std::string tight = "disk tight\n cyls = 1\n heads = 1\n tracks * ibm.mfm\n  secs = 64\n"
                        "  bps = 128\n  rate = 250\n end\nend\n";
    // The data alone is 64 x 128 = 8192 bytes a track. At 250 kbit/s and 300 turns a minute a
    // revolution has 100,000 cells, or 6250 decoded bytes, so the track cannot fit even without
    // gaps.
    cli::write_file(path("tight.txt"), bytes(tight.begin(), tight.end()));
    cli::write_file(path("t.img"), cli::random_bytes(8192, 4));
    r = run({"--diskdefs", "tight.txt", "-f", "tight", "-c", "o.mfm", "t.img"});
    EXPECT_EQ(r.status, 255);
    // Tracks are named as cylinder.head, so 0.0 is the first side of the first cylinder.
    EXPECT_NE(r.err.find("track 0.0 takes"), std::string::npos) << r.err;
    EXPECT_FALSE(cli::exists(path("o.mfm")));
    // A folder for a definition file.
    r = run({"--diskdefs", ".", "-f", "tight", "-c", "o.mfm", "t.img"});
    // This message begins with the path and the system's own error text, without the "kadrix:" in
    // front that the other refusals have.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, ".: Is a directory\n");
}

}  // namespace

// ---- Definition files as other tools ship them --------------------------------

namespace {

class ShippedDefs : public cli::scratch {
protected:
    // Writes the string as it stands under the scratch folder. A name with a folder in it, such as
    // defs/ibm.defs, needs that folder to be made first.
    void text(const std::string &name, const std::string &t)
    {
        cli::write_file(path(name), bytes(t.begin(), t.end()));
    }
};

// The same figures as the ibm.360 row, gap included; that is what allows a byte-for-byte
// comparison of the two track files.
const char *const usable_disk = "disk good\n cyls = 40\n heads = 2\n tracks * ibm.mfm\n"
                                "  secs = 9\n  bps = 512\n  gap3 = 84\n end\nend\n";

TEST_F(ShippedDefs, AnUnusableDefinitionBesideAUsableOne)
{
    // The top file imports the disks of each make, as other tools ship them.
    ASSERT_EQ(mkdir(path("defs").c_str(), 0755), 0);
    // The import paths are given relative to the scratch folder's all.defs. The word c64 before
    // the second path becomes a prefix, so its disk 1541 is asked for as c64.1541, while good
    // keeps its bare name.
    text("all.defs", "import \"defs/ibm.defs\"\nimport c64 \"defs/commodore.defs\"\n");
    text("defs/ibm.defs", usable_disk);
    text("defs/commodore.defs",
         "disk 1541\n cyls = 35\n heads = 1\n tracks 1-17 c64.gcr\n  secs = 21\n end\n"
         " tracks 18-24 c64.gcr\n  secs = 19\n end\nend\n");
    cli::write_file(path("disk.img"), cli::random_bytes(368640, 20));

    // The file loads although one definition in it cannot be used. The error comes when that
    // definition is asked for, and it names the format and not a line of the file.
    cli::result r = run({"--diskdefs", "all.defs", "--format", "c64.1541", "-c", "o.mfm",
                         "disk.img"});
    EXPECT_EQ(r.status, 255) << r.command;
    EXPECT_EQ(r.err, "kadrix: c64.1541: GCR is not read\n");
    EXPECT_FALSE(cli::exists(path("o.mfm")));

    // good is ibm.360 under another name: the same track file.
    cli::result c = run({"--diskdefs", "all.defs", "--format", "good", "-c", "good.mfm",
                         "disk.img"});
    EXPECT_EQ(c.status, 0) << c.command << "\n" << c.err;
    cli::result i = run({"--format", "ibm.360", "-c", "ibm.mfm", "disk.img"});
    EXPECT_EQ(i.status, 0) << i.err;
    EXPECT_TRUE(cli::read_file(path("good.mfm")) == cli::read_file(path("ibm.mfm")));

    cli::result l = run({"--diskdefs", "all.defs", "--format", "list"});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("\ngood: 40 cylinders, 2 heads, 9 sectors of 512 bytes, image 368640 "
                         "bytes\n"),
              std::string::npos)
        << l.out;
    // The unusable disk is left out of the list, so the total is the 84 built-in formats and good.
    EXPECT_EQ(l.out.find("1541"), std::string::npos) << l.out;
    EXPECT_EQ(lines(l.out), 85u);
}

TEST_F(ShippedDefs, ADefinitionWithoutTracksKeepsTheFile)
{
    text("d.defs", "disk empty\n cyls = 40\n heads = 2\nend\n");
    cli::write_file(path("kept.mfm"), {1, 2, 3});
    // The image is /dev/null, which is empty, so a size check made first would give another
    // message. The exact text shows that the definition is examined before that, and kept.mfm must
    // still hold its bytes.
    cli::result r = run({"--diskdefs", "d.defs", "-f", "empty", "-c", "kept.mfm", "/dev/null"});
    EXPECT_EQ(r.status, 255) << r.command;
    EXPECT_EQ(r.err, "kadrix: empty: the definition has no tracks\n");
    EXPECT_TRUE(cli::read_file(path("kept.mfm")) == bytes({1, 2, 3}));
}

// Cylinder 1 lays out no sectors: create and extract skip it, and a disk
// on which it is unformatted reads as the format.
TEST_F(ShippedDefs, SecsZeroIsAnUnformattedTrack)
{
    // The block for track 1 comes after the one for all tracks and overrides it there. That leaves
    // two cylinders with data, so the image is 2 x 9 x 512 = 9216 bytes and not 13824.
    text("d.defs", "disk gap\n cyls = 3\n heads = 1\n tracks * ibm.mfm\n  secs = 9\n"
                   "  bps = 512\n  gap3 = 84\n end\n tracks 1 ibm.mfm\n  secs = 0\n end\nend\n");
    bytes image = cli::random_bytes(2 * 9 * 512, 21);
    cli::write_file(path("disk.img"), image);
    cli::result c = run({"--diskdefs", "d.defs", "-f", "gap", "-c", "made.mfm", "disk.img"});
    EXPECT_EQ(c.status, 0) << c.command << "\n" << c.err;
    cli::result x = run({"--diskdefs", "d.defs", "-f", "gap", "-x", "made.mfm", "back.img"});
    EXPECT_EQ(x.status, 0) << x.command << "\n" << x.err;
    EXPECT_TRUE(cli::read_file(path("back.img")) == image) << x.command;

    rule r = with(star(9, {512}), [](rule &k) { k.gap3 = 84; });
    // Leaves cylinder 1 out of the rule, so the builder lays no sectors there. Extract must then
    // give the image without a word on standard error, not even about the empty cylinder.
    r.cylinders = {0, 2};
    fmtb::disk d{"gap", 3, 1, {r}};
    cli::write_file(path("built.mfm"), fmtb::build_disk(d, image));
    x = run({"--diskdefs", "d.defs", "-f", "gap", "-x", "built.mfm", "back2.img"});
    EXPECT_EQ(x.status, 0) << x.command << "\n" << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_TRUE(cli::read_file(path("back2.img")) == image) << x.command;
}

// 600 definitions, and one whose last track has sectors of its own size:
// every name listed, every size counted.
TEST_F(ShippedDefs, TheListHasEveryDefinitionAndEverySize)
{
    // mixed first, so that a list cut short still shows it.
    std::string defs =
        "disk mixed\n cyls = 80\n heads = 2\n tracks * ibm.mfm\n  secs = 9\n  bps = 512\n"
        " end\n tracks 79.1 ibm.mfm\n  secs = 16\n  bps = 128\n end\nend\n";
    for (int k = 0; k < 600; k++) {
        // The three remainders run at different lengths, so the geometries vary from one
        // definition to the next. The same expressions appear again in the checking loop below and
        // have to be changed together with these.
        int cyls = 1 + k % 80, heads = 1 + k % 2, secs = 1 + k % 18;
        defs += "disk gen." + std::to_string(k) + "\n cyls = " + std::to_string(cyls) +
                "\n heads = " + std::to_string(heads) + "\n tracks * ibm.mfm\n  secs = " +
                std::to_string(secs) + "\n  bps = 256\n end\nend\n";
    }
    text("many.defs", defs);
    cli::result l = run({"--diskdefs", "many.defs", "--format", "list"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(lines(l.out), 84u + 600 + 1);
    for (int k = 0; k < 600; k++) {
        int cyls = 1 + k % 80, heads = 1 + k % 2, secs = 1 + k % 18;
        char line[200];
        // The leading newline ties the match to the start of a line, which works because built-in
        // formats are listed first. For k = 599 the figures are 40 cylinders, 2 heads, 6 sectors
        // and 40 x 2 x 6 x 256 = 122880 bytes. Only "head" has a singular form: gen.0 is listed
        // with "1 cylinders" and "1 sectors".
        snprintf(line, sizeof line,
                 "\ngen.%d: %d cylinders, %d head%s, %d sectors of 256 bytes, image %d bytes\n",
                 k, cyls, heads, heads == 1 ? "" : "s", secs, cyls * heads * secs * 256);
        EXPECT_NE(l.out.find(line), std::string::npos) << line;
    }
    // 159 tracks of 9 x 512 and one of 16 x 128.
    EXPECT_NE(l.out.find("\nmixed: 80 cylinders, 2 heads, 9 or 16 sectors of 512 or 128 bytes, "
                         "image 734720 bytes\n"),
              std::string::npos);
}

// Names as the table, a definition file, or the user spell them.
struct case_row {
    // given is the spelling on the command line, name the one in the table or in the definition
    // file, which reports must use.
    const char *given, *name;
};

const case_row case_rows[] = {
    {"IBM.360", "ibm.360"},       {"Ibm.360", "ibm.360"},
    {"BK0010", "bk0010"},         {"AMIGA.amigados", "amiga.amigados"},
    {"mine.DD", "Mine.dd"},       {"MINE.DD", "Mine.dd"},
};

TEST_F(ShippedDefs, NamesMatchInAnyCase)
{
    text("d.defs", "disk Mine.dd\n cyls = 1\n heads = 1\n tracks * ibm.mfm\n  secs = 2\n"
                   "  bps = 256\n end\nend\n");
    for (const case_row &c : case_rows) {
        // The image size follows from the format's name, and a name not tested for falls through
        // to 901120, the Amiga size. A new format among the rows needs a branch of its own.
        // Mine.dd is 1 x 1 x 2 x 256 = 512 bytes.
        bytes image = cli::random_bytes(std::string(c.name) == "Mine.dd" ? 512
                                        : std::string(c.name) == "ibm.360" ? 368640
                                        : std::string(c.name) == "bk0010"  ? 819200
                                                                           : 901120,
                                        22);
        cli::write_file(path("disk.img"), image);
        cli::result c1 = run({"--diskdefs", "d.defs", "-f", c.given, "-c", "a.mfm", "disk.img"});
        cli::result c2 = run({"--diskdefs", "d.defs", "-f", c.name, "-c", "b.mfm", "disk.img"});
        EXPECT_EQ(c1.status, 0) << c1.command << "\n" << c1.err;
        EXPECT_EQ(c2.status, 0) << c2.command << "\n" << c2.err;
        EXPECT_TRUE(cli::read_file(path("a.mfm")) == cli::read_file(path("b.mfm"))) << c.given;
        // The report must show the name as it was defined and not as the user typed it: mine.DD
        // comes back as Mine.dd. The bk0010 and Amiga rows are compared through their track files
        // alone.
        if (std::string(c.name) == "ibm.360" || std::string(c.name) == "Mine.dd") {
            cli::result i = run({"--diskdefs", "d.defs", "-f", c.given, "a.mfm"});
            EXPECT_EQ(i.out.substr(0, i.out.find('\n')), std::string("Format: ") + c.name)
                << i.command;
        }
    }
    // The word list is matched in any case too, and gives the same number of lines.
    cli::result l = run({"--format", "LIST"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(lines(l.out), 84u);
}

const std::vector<std::string> list_with_operands[] = {
    {"-x", "--format", "list", "in.mfm", "o.img"},
    {"--format", "list", "in.mfm"},
    {"-c", "--format", "List", "o.mfm", "in.img"},
};

TEST_F(ShippedDefs, ListWithOperandsIsRefused)
{
    // Both input files exist, so a refusal cannot come from a missing file. It has to come from
    // the operands themselves, whether list is combined with extract, create or a plain report.
    cli::write_file(path("in.mfm"), bytes(12800, 0x4E));
    cli::write_file(path("in.img"), bytes(512, 0));
    for (const std::vector<std::string> &args : list_with_operands) {
        cli::result r = run(args);
        EXPECT_EQ(r.status, 255) << r.command;
        EXPECT_EQ(r.out, "") << r.command;
        EXPECT_EQ(r.err, "kadrix: --format list takes no operands: kadrix --format list "
                         "[--diskdefs FILE]\n")
            << r.command;
        EXPECT_FALSE(cli::exists(path("o.img")));
        EXPECT_FALSE(cli::exists(path("o.mfm")));
    }
}

}  // namespace
