// Create with -a through the built binary: random images written as Amiga
// tracks and extracted again, with detection and with -a; the info line;
// and the refusal of any sector count but 11 before a file is touched.
#include "cli.h"

#include <random>
#include <string>
#include <vector>

namespace {

using cli::bytes;

class AmigaCreateCli : public cli::scratch {};

constexpr size_t TRACK_IMAGE_BYTES = 11 * 512;  // one Amiga track of sectors


// Extraction always gives 160 tracks: those the file does not hold (cells
// past its end read as 1) are reported slot by slot and left zero.
std::string missing_from(int ntracks)
{
    std::string lines;
    for (int t = ntracks; t < 160; t++)
        for (int s = 0; s < 11; s++)
            lines += "track " + std::to_string(t) + ": no sector " + std::to_string(s) + "\n";
    return lines;
}

struct round_trip_case {
    const char *name;
    size_t image_size;
    int ntracks;  // whole tracks of 11 sectors in the image
};

const round_trip_case round_trip_cases[] = {
    {"adf_901120", 901120, 160},
    {"half_450560", 450560, 80},
    {"one_track", TRACK_IMAGE_BYTES, 1},
    {"partial_track_dropped", 3 * TRACK_IMAGE_BYTES + 700, 3},
};

class AmigaRoundTrip : public AmigaCreateCli,
                       public ::testing::WithParamInterface<round_trip_case> {};

TEST_P(AmigaRoundTrip, CreateThenExtract)
{
    const round_trip_case &c = GetParam();
    bytes img = cli::random_bytes(c.image_size, 1000 + (unsigned)c.ntracks);
    cli::write_file(path("in.img"), img);

    cli::result created = run({"-c", "-a", "-v", "out.mfm", "in.img"});
    SCOPED_TRACE(created.command);
    EXPECT_EQ(created.status, 0);
    EXPECT_EQ(created.out, "Creating " + std::to_string(c.ntracks) +
                               " tracks, 11 sectors per track\n");
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(cli::read_file(path("out.mfm")).size(), (size_t)c.ntracks * 12800);

    cli::result info = run({"out.mfm"});
    SCOPED_TRACE(info.command);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out, "Format: Amiga\n");
    EXPECT_EQ(info.err, "");

    bytes want(img.begin(), img.begin() + (long)(c.ntracks * TRACK_IMAGE_BYTES));
    want.resize(901120, 0);
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-x"}, std::vector<std::string>{"-x", "-a"}}) {
        std::vector<std::string> args = options;
        args.push_back("out.mfm");
        args.push_back("back.img");
        cli::result x = run(args);
        SCOPED_TRACE(x.command);
        EXPECT_EQ(x.status, 0);
        EXPECT_TRUE(x.out == missing_from(c.ntracks)) << x.out.substr(0, 300);
        EXPECT_EQ(x.err, "");
        EXPECT_TRUE(cli::read_file(path("back.img")) == want);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AmigaRoundTrip, ::testing::ValuesIn(round_trip_cases),
                         [](const ::testing::TestParamInfo<round_trip_case> &i) {
                             return std::string(i.param.name);
                         });

// The image is read as for the IBM PC layout: more than 160 whole tracks
// is refused before the track file is created.
TEST_F(AmigaCreateCli, TooManyTracks)
{
    cli::write_file(path("in.img"), bytes(161 * TRACK_IMAGE_BYTES, 0x5A));
    cli::result r = run({"-c", "-a", "out.mfm", "in.img"});
    SCOPED_TRACE(r.command);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Too many tracks = 161, aborted.\n");
    EXPECT_FALSE(cli::exists(path("out.mfm")));
}

// ---- The sector count -------------------------------------------------------

struct refused_case {
    const char *name;
    std::vector<std::string> options;
    const char *value;  // as the message quotes it
};

const refused_case refused_cases[] = {
    {"nine", {"-a", "-s", "9"}, "9"},
    {"ten", {"-a", "-s", "10"}, "10"},
    {"one_long_option", {"-a", "--sectors-per-track=1"}, "1"},
    {"zero", {"-a", "-s", "0"}, "0"},
    {"twelve", {"-a", "-s", "12"}, "12"},
    {"no_number", {"-a", "-s", "abc"}, "abc"},
    {"grouped_and_attached", {"-as10"}, "10"},
    {"wraps_to_11_as_int", {"-a", "-s", "4294967307"}, "4294967307"},
};

std::vector<std::string> create_args(const std::vector<std::string> &options, const char *input)
{
    std::vector<std::string> args = {"-c"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("out.mfm");
    args.push_back(input);
    return args;
}

class AmigaSectorCount : public AmigaCreateCli,
                         public ::testing::WithParamInterface<refused_case> {};

// The input named does not exist: a refusal after opening it would name it.
TEST_P(AmigaSectorCount, RefusedBeforeAnyFileIsOpened)
{
    const refused_case &c = GetParam();
    cli::result r = run(create_args(c.options, "missing.img"));
    SCOPED_TRACE(r.command);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("kadrix: invalid sectors per track '") + c.value +
                         "': the Amiga layout has 11 sectors per track\n");
    EXPECT_FALSE(cli::exists(path("out.mfm")));
}

TEST_P(AmigaSectorCount, ExistingOutputUntouched)
{
    const refused_case &c = GetParam();
    const bytes old = {'o', 'l', 'd'};
    cli::write_file(path("out.mfm"), old);
    cli::write_file(path("in.img"), cli::random_bytes(2 * TRACK_IMAGE_BYTES, 3));
    cli::result r = run(create_args(c.options, "in.img"));
    SCOPED_TRACE(r.command);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Amiga layout has 11 sectors per track"), std::string::npos) << r.err;
    EXPECT_EQ(cli::read_file(path("out.mfm")), old);
}

INSTANTIATE_TEST_SUITE_P(Values, AmigaSectorCount, ::testing::ValuesIn(refused_cases),
                         [](const ::testing::TestParamInfo<refused_case> &i) {
                             return std::string(i.param.name);
                         });

// 11 however it is written, and a -s that -a comes after and overrides.
TEST_F(AmigaCreateCli, ElevenAccepted)
{
    cli::write_file(path("in.img"), cli::random_bytes(2 * TRACK_IMAGE_BYTES, 4));
    const std::vector<std::string> accepted[] = {
        {"-a", "-s", "11"}, {"-a", "-s", "0x0B"}, {"-s", "9", "-a"}};
    for (const std::vector<std::string> &options : accepted) {
        cli::result r = run(create_args(options, "in.img"));
        SCOPED_TRACE(r.command);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        bytes out = cli::read_file(path("out.mfm"));
        ASSERT_EQ(out.size(), 2u * 12800);
        EXPECT_TRUE(bytes(out.begin() + 256, out.begin() + 260) ==
                    bytes({0x44, 0x89, 0x44, 0x89}));
    }
}

}  // namespace
