// The create action through the built binary: what it refuses before it
// touches a file, where it reads and writes, and round trips through
// extract and info.
#include "cli.h"

#include <random>
#include <string>
#include <vector>

namespace {

using cli::bytes;


// Counts newline characters, so a last line without one is not counted: "a\nb" gives 1.
// expect_refused therefore also looks at the last character.
size_t count_lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// Takes args by value and extends that copy, so calls can be nested: with(with({"-c"}, c.options),
// {"out.mfm", "in.img"}) puts a row's options between the action and the operands and leaves the
// shared table unchanged.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Adds nothing to the scratch fixture. It gives the plain tests here and the parameterized
// fixtures below a common base with run() and path().
class CreateCli : public cli::scratch {};

// ---- Refused sectors-per-track values --------------------------------------

struct refusal_case {
    // Becomes the last part of the gtest name through the lambda of the instantiation, so it must
    // be unique in the table and hold just letters, digits and underscores.
    const char *name;
    // Passed in this order between -c and the operands. The order matters where a later option
    // changes what an earlier one set, as in amiga_then_bk.
    std::vector<std::string> options;
    bool does_not_fit;  // in range, but the layout is longer than a track
};

// 4294967305 is 2^32 + 9, so a parser that cut the value to 32 bits would see a valid 9. 12 is out
// of range even with -a, while 11 is in range because Amiga tracks take it (hex_11_amiga below).
// For the other layouts 11 is refused for its length instead, and also when -b follows -a.
const refusal_case refusal_cases[] = {
    {"zero", {"-s", "0"}, false},
    {"negative", {"-s", "-1"}, false},
    {"twelve", {"-s", "12"}, false},
    {"no_number", {"-s", "abc"}, false},
    {"wraps_to_9_as_int", {"-s", "4294967305"}, false},
    {"twelve_long_option", {"--sectors-per-track=12"}, false},
    {"twelve_amiga", {"-a", "-s", "12"}, false},
    {"eleven_ibmpc", {"-s", "11"}, true},
    {"eleven_hex_ibmpc", {"-s", "0x0B"}, true},
    {"eleven_bk", {"-b", "-s", "11"}, true},
    {"amiga_then_bk", {"-a", "-b", "-s", "11"}, true},
};

// Each TEST_P below runs once for every row of refusal_cases, in a scratch fixture of its own.
class CreateRefused : public CreateCli, public ::testing::WithParamInterface<refusal_case> {};

// What all refusals have in common: exit status 255, nothing on standard output and one complete
// line on standard error. A single newline that is also the last character means one line and no
// unfinished text after it. Whether files were left alone is for the caller to check.
void expect_refused(const cli::result &r, const refusal_case &c)
{
    EXPECT_EQ(r.status, 255) << r.command;
    EXPECT_EQ(r.out, "") << r.command;
    EXPECT_EQ(count_lines(r.err), 1u) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err.back(), '\n') << r.command;
    // The row with 0x0B does not have the digits 11 in its option, so this also asks for the
    // parsed value in decimal.
    if (c.does_not_fit) {
        // How many fit (10, with their own default sector gap) and the value.
        EXPECT_NE(r.err.find("11"), std::string::npos) << r.command << "\n" << r.err;
        EXPECT_NE(r.err.find("10"), std::string::npos) << r.command << "\n" << r.err;
    }
}

// The input named does not exist: a refusal that came after opening it
// would name it instead.
TEST_P(CreateRefused, BeforeTheInputIsOpened)
{
    const refusal_case &c = GetParam();
    cli::result r = run(with(with({"-c"}, c.options), {"out.mfm", "missing.img"}));
    expect_refused(r, c);
    EXPECT_EQ(r.err.find("missing.img"), std::string::npos) << r.command << "\n" << r.err;
    // The refusal must also come before the output is created, or an empty out.mfm would be left
    // behind.
    EXPECT_FALSE(cli::exists(path("out.mfm"))) << r.command;
}

TEST_P(CreateRefused, ExistingOutputUntouched)
{
    const refusal_case &c = GetParam();
    const bytes old = {'o', 'l', 'd'};
    cli::write_file(path("out.mfm"), old);
    // Two tracks' worth at 11 sectors (11,264 bytes), so the input is there and long enough, and
    // the sector count is the one thing left to refuse.
    cli::write_file(path("in.img"), bytes(11 * 512 * 2));
    cli::result r = run(with(with({"-c"}, c.options), {"out.mfm", "in.img"}));
    expect_refused(r, c);
    EXPECT_EQ(cli::read_file(path("out.mfm")), old) << r.command;
}

// With a single operand the image comes from standard input. The value must be refused on this
// path too, before out.mfm is created.
TEST_P(CreateRefused, FromStandardInput)
{
    const refusal_case &c = GetParam();
    cli::write_file(path("in.img"), bytes(11 * 512 * 2));
    cli::result r = run(with(with({"-c"}, c.options), {"out.mfm"}), "< in.img");
    expect_refused(r, c);
    EXPECT_FALSE(cli::exists(path("out.mfm"))) << r.command;
}

INSTANTIATE_TEST_SUITE_P(Values, CreateRefused, ::testing::ValuesIn(refusal_cases),
                         [](const ::testing::TestParamInfo<refusal_case> &i) {
                             return std::string(i.param.name);
                         });

// ---- Accepted values --------------------------------------------------------

struct accepted_case {
    const char *name;
    std::vector<std::string> options;
    // Chosen with the options so that the number of whole tracks is known. The 100 bytes over in
    // trailing_text make no track and must not raise a message.
    size_t image_size;
    size_t track_file_size;
    int first_sync_at;  // file byte of the first ID sync bytes, -1 for Amiga
};

// Some sizes would give another result if the option were misread. 010 is octal 8: 4096 bytes are
// one track of 8 sectors, but less than one track of 10. For bk_then_9, 13,824 bytes are three
// tracks of 9 sectors and just two of the 10 that -b alone sets, while the first sync stays at
// byte 108, so -s changes the count and not the layout.
const accepted_case accepted_cases[] = {
    {"hex_11_amiga", {"-a", "-s", "0x0B"}, 11 * 512, 12800, -1},
    {"hex_10", {"-s", "0x0A"}, 2 * 10 * 512, 2 * 12800, 300},
    {"octal_8", {"-s", "010"}, 8 * 512, 12800, 300},
    {"trailing_text", {"-s", "9x"}, 9 * 512 + 100, 12800, 300},
    {"long_option_10", {"--sectors-per-track=10"}, 10 * 512, 12800, 300},
    {"bk_then_9", {"-b", "-s", "9"}, 3 * 9 * 512, 3 * 12800, 108},
    {"bk", {"-b"}, 10 * 512, 12800, 108},
    {"one_sector", {"-s", "1"}, 4 * 512, 4 * 12800, 300},
};

class CreateAccepted : public CreateCli, public ::testing::WithParamInterface<accepted_case> {};

TEST_P(CreateAccepted, WritesTheTracks)
{
    const accepted_case &c = GetParam();
    cli::write_file(path("in.img"), cli::random_bytes(c.image_size, 5));
    cli::result r = run(with(with({"-c"}, c.options), {"out.mfm", "in.img"}));
    EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
    EXPECT_EQ(r.err, "") << r.command;
    ASSERT_TRUE(cli::exists(path("out.mfm"))) << r.command;
    bytes out = cli::read_file(path("out.mfm"));
    // Must be an ASSERT: the loops below index fixed offsets and would read past the end of a
    // shorter file.
    ASSERT_EQ(out.size(), c.track_file_size) << r.command;
    if (c.first_sync_at < 0) {
        // Amiga: the first of its two sync words behind 128 zero bytes.
        EXPECT_EQ(r.out, "") << r.command;
        // A data byte takes two bytes of MFM cells, so the 128 zero bytes fill file bytes 0 to 255
        // and the sync words, 44 89 44 89, begin at 256.
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(out[256 + k], k % 2 ? 0x89 : 0x44) << r.command << " byte " << 256 + k;
    } else {
        EXPECT_EQ(r.out, "") << r.command;
        // Looks at each track and not just the first, at the same offset within each. For
        // bk_then_9 the syncs are expected at file bytes 108, 12,908 and 25,708. Six bytes are
        // three sync words of 44 89.
        for (size_t t = 0; t < out.size(); t += 12800) {
            EXPECT_EQ(out[t], 0x92) << r.command << " track " << t / 12800;
            for (int k = 0; k < 6; k++)
                EXPECT_EQ(out[t + c.first_sync_at + k], k % 2 ? 0x89 : 0x44)
                    << r.command << " track " << t / 12800 << " byte " << c.first_sync_at + k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Values, CreateAccepted, ::testing::ValuesIn(accepted_cases),
                         [](const ::testing::TestParamInfo<accepted_case> &i) {
                             return std::string(i.param.name);
                         });

// ---- Streams and files ------------------------------------------------------

TEST_F(CreateCli, OneOperandReadsStandardInput)
{
    cli::write_file(path("in.img"), cli::random_bytes(3 * 9 * 512, 11));
    // The track file made from a named input is the reference; the three ways of reading standard
    // input below must each give the same bytes.
    cli::result ref = run({"-c", "ref.mfm", "in.img"});
    ASSERT_EQ(ref.status, 0) << ref.command;
    bytes expected = cli::read_file(path("ref.mfm"));
    ASSERT_EQ(expected.size(), 3u * 12800) << ref.command;

    cli::result redirected = run({"-c", "a.mfm"}, "< in.img");
    EXPECT_EQ(redirected.status, 0) << redirected.command;
    EXPECT_EQ(redirected.out + redirected.err, "") << redirected.command;
    EXPECT_EQ(cli::read_file(path("a.mfm")), expected) << redirected.command;

    // Unlike the redirected file, a pipe cannot be seeked or asked for its size, so create has to
    // read until the end of the input.
    cli::result piped = run({"-c", "b.mfm"}, " ", "cat in.img |");  // " ": the pipe, not /dev/null
    EXPECT_EQ(piped.status, 0) << piped.command;
    EXPECT_EQ(piped.out + piped.err, "") << piped.command;
    EXPECT_EQ(cli::read_file(path("b.mfm")), expected) << piped.command;

    // "-" as the second operand means the same as leaving it out.
    cli::result dash = run({"-c", "c.mfm", "-"}, "< in.img");
    EXPECT_EQ(dash.status, 0) << dash.command;
    EXPECT_EQ(cli::read_file(path("c.mfm")), expected) << dash.command;
}

TEST_F(CreateCli, TrackFileToStandardOutputReportsOnStandardError)
{
    cli::write_file(path("in.img"), cli::random_bytes(2 * 9 * 512, 12));
    cli::result ref = run({"-c", "ref.mfm", "in.img"});
    ASSERT_EQ(ref.status, 0) << ref.command;
    // Standard output is sent to out.mfm here, so it must carry the track bytes alone. The -v line
    // has to move to standard error; if it were printed among the tracks, the comparison with
    // ref.mfm would fail.
    cli::result r = run({"-c", "-v", "-", "in.img"}, "", "", "> out.mfm");
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.err, "Creating 2 tracks, 9 sectors per track\n") << r.command;
    EXPECT_EQ(cli::read_file(path("out.mfm")), cli::read_file(path("ref.mfm"))) << r.command;
}

TEST_F(CreateCli, VerboseLineOnStandardOutput)
{
    cli::write_file(path("in.img"), bytes(4 * 10 * 512));
    cli::result r = run({"-c", "-v", "-b", "out.mfm", "in.img"});
    EXPECT_EQ(r.status, 0) << r.command;
    EXPECT_EQ(r.out, "Creating 4 tracks, 10 sectors per track\n") << r.command;
    EXPECT_EQ(r.err, "") << r.command;
}

// A track file of no track would replace the output with nothing.
TEST_F(CreateCli, ImageOfNoWholeTrackIsRefused)
{
    // One byte short of 9 x 512 = 4608.
    cli::write_file(path("in.img"), bytes(4607));
    cli::result r = run({"-c", "-v", "out.mfm", "in.img"});
    EXPECT_EQ(r.status, 255) << r.command;
    EXPECT_EQ(r.out, "") << r.command;
    EXPECT_EQ(r.err, "kadrix: in.img: less than one track of 9 sectors (4608 bytes)\n")
        << r.command;
    EXPECT_FALSE(cli::exists(path("out.mfm"))) << r.command;
}

TEST_F(CreateCli, SwappedOperandsLeaveTheImageIntact)
{
    const bytes image = cli::random_bytes(737280, 13);
    cli::write_file(path("disk.img"), image);
    // new.mfm does not exist either, yet the message is about the .img name, so the output's name
    // is judged before the input is opened.
    cli::result r = run({"-c", "disk.img", "new.mfm"});
    EXPECT_EQ(r.status, 255) << r.command;
    EXPECT_EQ(r.err, "kadrix: disk.img: .img names a sector image; create writes a track file, "
                     "or an HFE cell image to .hfe\n")
        << r.command;
    EXPECT_EQ(cli::read_file(path("disk.img")), image) << r.command;
    EXPECT_FALSE(cli::exists(path("new.mfm"))) << r.command;

    // Under a name that says nothing, the missing input is found first.
    cli::write_file(path("disk"), image);
    r = run({"-c", "disk", "new.mfm"});
    EXPECT_EQ(r.status, 255) << r.command;
    EXPECT_NE(r.err.find("new.mfm"), std::string::npos) << r.command << "\n" << r.err;
    // Holds as long as the input is opened before the output is truncated; in the other order the
    // image would be lost by the time the missing file was noticed.
    EXPECT_EQ(cli::read_file(path("disk")), image) << r.command;
    EXPECT_FALSE(cli::exists(path("new.mfm"))) << r.command;
}

TEST_F(CreateCli, UnusableImageLeavesTheTrackFileUntouched)
{
    const bytes old = cli::random_bytes(2 * 12800, 14);
    cli::write_file(path("out.mfm"), old);
    // 161 x 9 x 512 bytes: one track more than the 160 that are allowed.
    cli::write_file(path("in.img"), bytes(741888));
    cli::result r = run({"-c", "out.mfm", "in.img"});
    EXPECT_EQ(r.status, 255) << r.command;
    // This message goes to standard output, unlike the one for an image of less than a track, and
    // standard error stays empty.
    EXPECT_EQ(r.out, "Too many tracks = 161, aborted.\n") << r.command;
    EXPECT_EQ(r.err, "") << r.command;
    EXPECT_EQ(cli::read_file(path("out.mfm")), old) << r.command;
}

TEST_F(CreateCli, SameInputAndOutputRefused)
{
    const bytes image = cli::random_bytes(9 * 512 * 2, 15);
    cli::write_file(path("same"), image);
    cli::result named = run({"-c", "same", "same"});
    EXPECT_EQ(named.status, 255) << named.command;
    EXPECT_NE(named.err, "") << named.command;
    EXPECT_EQ(cli::read_file(path("same")), image) << named.command;

    // The same file under two other spellings: for a dir ending in /abc the input is ../abc/same.
    // Comparing the operands as text would not find them equal; the files themselves have to be
    // compared.
    cli::result via_dir = run({"-c", "./same", "../" + dir.substr(dir.rfind('/') + 1) + "/same"});
    EXPECT_EQ(via_dir.status, 255) << via_dir.command;
    EXPECT_EQ(cli::read_file(path("same")), image) << via_dir.command;

    // Here the input has no name at all, so the output has to be compared with the open standard
    // input, and before it is truncated.
    cli::result redirected = run({"-c", "same"}, "< same");
    EXPECT_EQ(redirected.status, 255) << redirected.command;
    EXPECT_EQ(cli::read_file(path("same")), image) << redirected.command;
}

// ---- Round trips through extract and info ---------------------------------

struct round_trip_case {
    const char *name;
    std::vector<std::string> options;
    size_t image_size;
    size_t track_file_size;
    // Fixes the random image and is printed with each failure, so that the same bytes can be made
    // again.
    unsigned seed;
};

// Full disks of 160 tracks: 737,280 bytes at 9 sectors of 512 bytes, 819,200 at 10. The last two
// rows have the same size and sector count and differ in layout, -b against the default one with
// -s 10.
const round_trip_case round_trip_cases[] = {
    {"ibmpc_full", {}, 737280, 160 * 12800, 1001},
    {"bk_full", {"-b"}, 819200, 160 * 12800, 1002},
    {"ibmpc_10_sectors", {"-s", "10"}, 819200, 160 * 12800, 1003},
};

class RoundTrip : public CreateCli, public ::testing::WithParamInterface<round_trip_case> {};

TEST_P(RoundTrip, ExtractGivesTheSameBytes)
{
    const round_trip_case &c = GetParam();
    const bytes image = cli::random_bytes(c.image_size, c.seed);
    cli::write_file(path("in.img"), image);
    cli::result create = run(with(with({"-c"}, c.options), {"disk.mfm", "in.img"}));
    ASSERT_EQ(create.status, 0) << create.command << " (seed " << c.seed << ")";
    EXPECT_EQ(create.out + create.err, "") << create.command << " (seed " << c.seed << ")";
    ASSERT_EQ(cli::read_file(path("disk.mfm")).size(), c.track_file_size) << create.command;

    // The options given to create are not repeated, so extract has to find the layout and the
    // sector count from the track file itself.
    cli::result extract = run({"-x", "disk.mfm", "out.img"});
    EXPECT_EQ(extract.status, 0) << create.command << "; " << extract.command << " (seed "
                                 << c.seed << ")";
    EXPECT_EQ(extract.out + extract.err, "")
        << create.command << "; " << extract.command << " (seed " << c.seed << ")";
    EXPECT_TRUE(cli::read_file(path("out.img")) == image)
        << create.command << "; " << extract.command << " (seed " << c.seed << ")";
}

INSTANTIATE_TEST_SUITE_P(Images, RoundTrip, ::testing::ValuesIn(round_trip_cases),
                         [](const ::testing::TestParamInfo<round_trip_case> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(CreateCli, HalfADiskExtractsAsAWholeOne)
{
    const unsigned seed = 1004;
    const bytes image = cli::random_bytes(368640, seed);
    cli::write_file(path("in.img"), image);
    cli::result create = run({"-c", "disk.mfm", "in.img"});
    ASSERT_EQ(create.status, 0) << create.command << " (seed " << seed << ")";
    // 80 tracks of 12,800 bytes: create writes the tracks the image fills and does not pad the
    // file to a whole disk.
    ASSERT_EQ(cli::read_file(path("disk.mfm")).size(), 1024000u) << create.command;

    cli::result extract = run({"-x", "disk.mfm", "out.img"});
    const std::string repeat = create.command + "; " + extract.command + " (seed " +
                               std::to_string(seed) + ")";
    EXPECT_EQ(extract.status, 0) << repeat;
    std::string expected_report;
    // The tracks past the end of the file are reported as cylinder/head, from 40/0 (t = 80) to
    // 79/1 (t = 159), with sectors counted from 0. Missing sectors do not change the exit status,
    // which stays 0.
    for (int t = 80; t < 160; t++)
        expected_report += "Track " + std::to_string(t >> 1) + "/" + std::to_string(t & 1) +
                           ": no sector 0 1 2 3 4 5 6 7 8\n";
    EXPECT_EQ(extract.out, expected_report) << repeat;
    EXPECT_EQ(extract.err, "") << repeat;
    bytes out = cli::read_file(path("out.img"));
    ASSERT_EQ(out.size(), 737280u) << repeat;
    EXPECT_TRUE(bytes(out.begin(), out.begin() + 368640) == image) << repeat;
    // The half that was not there is written as zeros, so the image has its full size and the
    // sectors that were read keep their place.
    EXPECT_TRUE(bytes(out.begin() + 368640, out.end()) == bytes(368640)) << repeat;
}

// For the plain report alone. The verbose one lists the FC tag and its 640-bit gap on a line of
// their own, and its first sector gap is 336 instead of 1096.
const char sector_gaps[] = "1096 640 640 640 640 640 640 640 640";
// Shared by both reports, one gap for each of the 9 sectors; 176 bits are 22 bytes.
const char data_gaps[] = "176 176 176 176 176 176 176 176 176";

TEST_F(CreateCli, InfoOfADefaultCreate)
{
    const unsigned seed = 1005;
    cli::write_file(path("in.img"), cli::random_bytes(737280, seed));
    cli::result create = run({"-c", "disk.mfm", "in.img"});
    ASSERT_EQ(create.status, 0) << create.command << " (seed " << seed << ")";
    cli::result info = run({"disk.mfm"});
    const std::string repeat = create.command + "; " + info.command + " (seed " +
                               std::to_string(seed) + ")";
    EXPECT_EQ(info.status, 0) << repeat;
    // Without -v just track 0/0 is described, though the file holds 160 tracks.
    EXPECT_EQ(info.out, std::string("Format: IBM PC\n"
                                    "Track 0/0: 9 sectors per track\n"
                                    "Order of sectors: 0 1 2 3 4 5 6 7 8\n"
                                    "Sector gap: ") +
                            sector_gaps + " bits (std 640)\nData gap: " + data_gaps +
                            " bits (std 176)\n")
        << repeat;
    EXPECT_EQ(info.err, "") << repeat;
}

TEST_F(CreateCli, VerboseInfoOfADefaultCreate)
{
    const unsigned seed = 1006;
    cli::write_file(path("in.img"), cli::random_bytes(737280, seed));
    cli::result create = run({"-c", "disk.mfm", "in.img"});
    ASSERT_EQ(create.status, 0) << create.command << " (seed " << seed << ")";
    cli::result info = run({"-v", "disk.mfm"});
    const std::string repeat = create.command + "; " + info.command + " (seed " +
                               std::to_string(seed) + ")";
    EXPECT_EQ(info.status, 0) << repeat;
    std::string expected = "Format: IBM PC\n";
    for (int t = 0; t < 160; t++) {
        std::string where = std::to_string(t >> 1) + "/" + std::to_string(t & 1);
        // The whole output is compared as one string, so the order counts: the tag and the final
        // gap of a track come before its sector summary, and the tracks run 0/0, 0/1, 1/0 and so
        // on.
        expected += "Track " + where + ": tag FC, gap 640 bits\n" +
                    "Track final gap: 3648 bits\n" + "Track " + where +
                    ": 9 sectors per track\n" + "Order of sectors: 0 1 2 3 4 5 6 7 8\n" +
                    "Sector gap: 336 640 640 640 640 640 640 640 640 bits (std 640)\n" +
                    "Data gap: " + data_gaps + " bits (std 176)\n";
    }
    EXPECT_EQ(info.out, expected) << repeat;
    EXPECT_EQ(info.err, "") << repeat;
}

}  // namespace
