// The front end through the built binary: option order and parsing, operand
// counts, usage and version, the standard streams, errors on inputs and
// outputs, and the layout of the dump.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using cli::bytes;

// Compared whole with standard output by UsageTextAndStatus255 and DoubleDashEndsTheOptions, so a
// change to the program's help, down to a space or a line break, has to be made here too.
const char usage_text[] =
    "kadrix utility, version 0.1\n"
    "\n"
    "Usage:\n"
    "    kadrix [-i] input.mfm\n"
    "    kadrix -x input.mfm... output.img\n"
    "    kadrix -c output.mfm [input.img]\n"
    "    kadrix -t input output\n"
    "\n"
    "Options:\n"
    "    -i, --info         show information about MFM file\n"
    "    -x, --extract      extract data from MFM file\n"
    "    -c, --create       create MFM file\n"
    "    -d, --dump         dump raw bit contents of MFM file\n"
    "    -t, --convert      convert track file to MFM or HFE\n"
    "    -v, --verbose      verbose mode\n"
    "    -a, --amiga        use Amiga format (default IBM PC)\n"
    "    -b, --bk           use BK-0010 format\n"
    "    -s N, --sectors-per-track=N\n"
    "                       use N sectors per track\n"
    "        --json         report as JSON Lines\n"
    "        --map FILE     draw a map of the sectors as SVG\n"
    "        --cell-time NS nominal cell time of a flux capture\n"
    "        --threads N    decode on N threads (default: one per processor)\n"
    "    -f, --format NAME  use disk format NAME; list: print them; auto: detect it\n"
    "        --diskdefs FILE  read more formats for --format from FILE\n"
    "        --force        replace a recording with a file of another kind\n"
    "    -V, --version      print the version\n"
    "    -h, --help         print this help\n"
    "        --             end the options\n"
    "\n"
    "Inputs (told apart by their first bytes):\n"
    "    track file .mfm, HFE .hfe, SCP flux capture .scp, ImageDisk .imd,\n"
    "    Teledisk .td0, DMK .dmk (by its header's fit to the file's size),\n"
    "    KryoFlux stream set (its folder, or one file PREFIXCC.H.raw);\n"
    "    create reads a sector image .img, an ImageDisk or a Teledisk file\n"
    "Outputs (by the name given; - is standard output):\n"
    "    extract: a sector image, or ImageDisk for a name ending in .imd\n"
    "    create, convert: a track file, or HFE for a name ending in .hfe\n"
    "    --map: an SVG map of the sectors\n"
    "An output that holds a recording of another kind is kept without --force;\n"
    "a name ending in another kind's suffix (.scp, .hfe, .img...) is refused.\n";

// The dump of a track file, built from its bytes: cell k of track t is bit
// 7 - k % 8 of byte t * 12,800 + k / 8, or 1 past the end of the file; the
// data bits are the odd cells.
std::string expected_dump(const bytes &file, bool cells)
{
    std::string text;
    // All 160 tracks are written whatever the file's size: a short file is filled up with ones and
    // bytes behind track 159 are left out. Track t is headed cylinder t >> 1 and head t & 1, so
    // track 3 is "1/1".
    for (int t = 0; t < 160; t++) {
        text += "Track " + std::to_string(t >> 1) + "/" + std::to_string(t & 1) + ":\n";
        int step = cells ? 1 : 2;
        int digits = 0;
        // A track has 12,800 * 8 = 102,400 cells. With every cell that makes 1,600 lines of 64
        // digits; starting at 1 in steps of 2 it makes 51,200 digits, or 800 lines.
        for (long k = cells ? 0 : 1; k < 102400; k += step) {
            size_t at = (size_t)t * 12800 + (size_t)k / 8;
            // The first cell is the top bit of its byte: cell 9 of track 0 is bit 6 of byte 1. The
            // size is tested before the byte is read, so a file ending inside a track reads as
            // ones from there on.
            int cell = at < file.size() ? file[at] >> (7 - k % 8) & 1 : 1;
            text += (char)('0' + cell);
            if (++digits % 64 == 0)
                text += '\n';
        }
        // Both digit counts are multiples of 64, so the last line already has its line break and
        // this one makes the blank line between tracks.
        text += '\n';
    }
    return text;
}


// Data bytes of the start of track 0 of a track file, paired from its
// first cell.
std::vector<int> leading_data_bytes(const bytes &file, int n)
{
    std::vector<int> data;
    // Each data byte takes two bytes of cells. The loop stops before a pair the file does not hold
    // whole, so the result can be shorter than n, and is empty for an empty file.
    for (int j = 0; j < n && (size_t)(2 * j + 1) < file.size(); j++) {
        // The first byte of the pair goes on top, which puts the clock cells on bits 15, 13 ... 1
        // and the data cells on bits 14, 12 ... 0. The cells 92 54, for example, give the data
        // byte 4E.
        unsigned cells = file[2 * j] << 8 | file[2 * j + 1];
        int value = 0;
        for (int i = 0; i < 8; i++)
            value = value << 1 | (cells >> (14 - 2 * i) & 1);
        data.push_back(value);
    }
    return data;
}

// Counts the 4E bytes at the start of track 0 and stops at the first other byte. The 200 bytes
// decoded leave room beyond the longest gap expected, 80; a longer run would be reported as 200.
int leading_gap_bytes(const bytes &file)
{
    std::vector<int> data = leading_data_bytes(file, 200);
    int n = 0;
    while (n < (int)data.size() && data[n] == 0x4E)
        n++;
    return n;
}

std::string dir_listing(const std::string &dir)
{
    // The listing goes to a file beside the directory, not into it: the shell creates the target
    // before ls starts, so inside it would list itself. With -A hidden files are shown too, but
    // not "." and "..".
    std::string cmd = "ls -A " + cli::quote(dir) + " > " + cli::quote(dir + ".ls");
    // A failed listing gives "?", which cannot pass for the empty string the tests expect of an
    // empty directory.
    if (system(cmd.c_str()) != 0)
        return "?";
    std::string listing = cli::read_text(dir + ".ls");
    unlink((dir + ".ls").c_str());
    return listing;
}

// The expected error texts come from strerror instead of being written out here, so they follow
// the C library's own wording.
std::string system_text(int err)
{
    return strerror(err);
}

class Cli : public cli::scratch {
protected:
    // A sparse file of the given size.
    void make_sparse(const std::string &name, long long size)
    {
        // truncate needs a file that exists, so an empty one is made first and then extended
        // without writing its contents. ASSERT_EQ returns from this helper only; the calling test
        // goes on after a failure.
        cli::write_file(path(name), {});
        ASSERT_EQ(truncate(path(name).c_str(), (off_t)size), 0);
    }
};

// ---- Usage, version, operand counts --------------------------------------

struct usage_case {
    // Shown through SCOPED_TRACE when a check in the case fails. Other tests use this type as
    // well, for cases that do not end in the usage text.
    const char *name;
    std::vector<std::string> args;
};

// Two kinds of cases: operand counts that do not fit the action, and a help option met before
// anything else ends the run. None of the files named exists, so a program that opened its
// operands before counting them would report an error instead of the usage.
const usage_case usage_cases[] = {
    {"no operand", {}},
    {"no operand with options", {"-v", "-a"}},
    {"info with two", {"a.mfm", "b.mfm"}},
    {"explicit info with two", {"-i", "a.mfm", "b.mfm"}},
    {"dump with none", {"-d"}},
    {"dump with two", {"-d", "a.mfm", "b.mfm"}},
    {"extract with one", {"-x", "a.mfm"}},
    {"convert with one", {"-t", "a.mfm"}},
    {"convert with three", {"-t", "a.mfm", "b.mfm", "c.hfe"}},
    {"create with none", {"-c"}},
    {"create with three", {"-c", "a.mfm", "b.img", "c.img"}},
    {"help", {"-h"}},
    {"long help", {"--help"}},
    {"help before version", {"-h", "-V"}},
    {"grouped help first", {"-hV"}},
    {"help after an action", {"-x", "-h", "a.mfm", "b.img"}},
};

// Help that was asked for and a wrong operand count end alike: the text on standard output,
// nothing on standard error, status 255.
TEST_F(Cli, UsageTextAndStatus255)
{
    for (const usage_case &c : usage_cases) {
        SCOPED_TRACE(c.name);
        cli::result r = run(c.args);
        EXPECT_EQ(r.out, usage_text) << r.command;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 255);
        // The test puts no file into the directory, so an entry could only come from the run, such
        // as an output opened before the operands were counted.
        EXPECT_EQ(dir_listing(dir), "") << "nothing is created";
    }
}

// The counterpart of the help cases: of -V and -h the first one met decides. The last two cases
// hold a missing input and too many operands, either of which would show as an error or the usage
// text if it were looked at.
TEST_F(Cli, VersionEndsTheRunAtOnce)
{
    const usage_case cases[] = {
        {"version", {"-V"}},
        {"long version", {"--version"}},
        {"version before help", {"-V", "-h"}},
        {"grouped version first", {"-Vh"}},
        {"operands not looked at", {"-x", "-V", "missing.mfm"}},
        {"wrong operand count not looked at", {"-V", "a", "b", "c"}},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.name);
        cli::result r = run(c.args);
        EXPECT_EQ(r.out, "Version: 0.1\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(dir_listing(dir), "");
    }
}

// ---- The dump's layout ---------------------------------------------------

TEST_F(Cli, DumpOfAnEmptyFile)
{
    cli::write_file(path("empty.mfm"), {});
    const std::string ones(64, '1');
    struct row {
        const char *name;
        std::vector<std::string> args;
        // Lines of 64 digits a track: 51,200 data bits make 800, all 102,400 cells make 1,600. The
        // value also tells the last check which of the two dumps to expect.
        int lines;
    } rows[] = {
        {"data bits", {"-d", "empty.mfm"}, 800},
        {"cells", {"-d", "-v", "empty.mfm"}, 1600},
        {"cells, -vv as -v", {"-d", "-vv", "empty.mfm"}, 1600},
        {"cells, --verbose", {"--verbose", "-d", "empty.mfm"}, 1600},
        {"long dump", {"--dump", "empty.mfm"}, 800},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        // Put together here without expected_dump, so that the last check of the loop also tests
        // that function, on which the other dump tests rely.
        std::string expected;
        for (int t = 0; t < 160; t++) {
            expected += "Track " + std::to_string(t / 2) + "/" + std::to_string(t % 2) + ":\n";
            for (int i = 0; i < c.lines; i++)
                expected += ones + "\n";
            expected += "\n";
        }
        cli::result r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), expected.size());
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts on a failure and
        // each is more than eight million characters long. The size is compared first, since its
        // numbers are short enough to read.
        EXPECT_TRUE(r.out == expected);
        EXPECT_TRUE(r.out == expected_dump({}, c.lines == 1600));
    }
}

TEST_F(Cli, DumpOfOneTrackOfAA)
{
    // AA is 10101010: the even cells are ones and the odd ones, the data bits, are zeros. The file
    // fills exactly track 0, so zeros turn into ones at the header of track 0/1, and a dump of the
    // wrong half of the cells would show ones in track 0.
    bytes file(12800, 0xAA);
    cli::write_file(path("aa.mfm"), file);

    cli::result bits = run({"-d", "aa.mfm"});
    EXPECT_EQ(bits.status, 0);
    std::string track0 = "Track 0/0:\n";
    for (int i = 0; i < 800; i++)
        track0 += std::string(64, '0') + "\n";
    track0 += "\nTrack 0/1:\n" + std::string(64, '1') + "\n";
    // Only the first track and the start of the next are compared with EXPECT_EQ, which keeps a
    // failure's output short; the line below covers the whole dump.
    EXPECT_EQ(bits.out.substr(0, track0.size()), track0);
    EXPECT_TRUE(bits.out == expected_dump(file, false));

    cli::result cells = run({"-d", "-v", "aa.mfm"});
    EXPECT_EQ(cells.status, 0);
    std::string alternating;
    // 32 pairs make one line of 64 cells, and track 0 has 1,600 such lines with -v.
    for (int i = 0; i < 32; i++)
        alternating += "10";
    track0 = "Track 0/0:\n";
    for (int i = 0; i < 1600; i++)
        track0 += alternating + "\n";
    track0 += "\nTrack 0/1:\n" + std::string(64, '1') + "\n";
    EXPECT_EQ(cells.out.substr(0, track0.size()), track0);
    EXPECT_TRUE(cells.out == expected_dump(file, true));
}

TEST_F(Cli, DumpHeadersNameCylinderAndHead)
{
    cli::write_file(path("empty.mfm"), {});
    cli::result r = run({"-d", "empty.mfm"});
    std::string line = std::string(64, '1') + "\n";
    // rfind with position 0 can match only at the start of the text, so this asks whether the dump
    // begins with the header.
    EXPECT_EQ(r.out.rfind("Track 0/0:\n" + line, 0), 0u);
    // The first line break ends the last line of digits and the second is the blank line, so a
    // header is found only where a track has ended.
    EXPECT_NE(r.out.find("\n\nTrack 0/1:\n" + line), std::string::npos);
    EXPECT_NE(r.out.find("\n\nTrack 1/0:\n" + line), std::string::npos);
    std::string last = "\n\nTrack 79/1:\n";
    size_t at = r.out.find(last);
    ASSERT_NE(at, std::string::npos);
    // What follows the last header is 800 lines of 64 digits and a line break, and one blank line:
    // 800 * 65 + 1 = 52,001 characters. Another track or a closing message would make it more.
    EXPECT_EQ(r.out.size() - at - last.size(), 800 * 65 + 1u) << "track 159 is the last";
}

// Random content, a file that ends inside a track, and one longer than 160
// tracks: the dump is the cells of the bytes, and the same from a file, a
// redirection, "-" on a pipe and a plain pipe.
TEST_F(Cli, DumpIsTheSameFromAFileAndAPipe)
{
    struct row {
        const char *name;
        // 2 * 12,800 + 777 bytes end inside the third track, whose other cells have to come out as
        // ones; 160 * 12,800 + 5,000 bytes leave 5,000 that must not appear in the dump.
        size_t size;
        bool verbose;
    } rows[] = {
        {"two tracks and a part", 2 * 12800 + 777, false},
        {"cells of two tracks and a part", 2 * 12800 + 777, true},
        {"beyond 160 tracks", 160 * 12800 + 5000, false},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        bytes file = cli::random_bytes(c.size, 77);
        cli::write_file(path("in.mfm"), file);
        std::string expected = expected_dump(file, c.verbose);
        std::vector<std::string> opts = c.verbose ? std::vector<std::string>{"-d", "-v"}
                                                  : std::vector<std::string>{"-d"};
        // Puts the operand behind the options, so that the three runs differ only in the way the
        // input reaches the program.
        auto with = [&](const std::string &operand) {
            std::vector<std::string> args = opts;
            args.push_back(operand);
            return args;
        };
        cli::result named = run(with("in.mfm"));
        cli::result redirected = run(with("-"), "< in.mfm");
        // 0<&0 copies standard input onto itself: a redirection that leaves the pipe from cat in
        // place.
        cli::result piped = run(with("-"), "0<&0", "cat in.mfm |");
        for (const cli::result *r : {&named, &redirected, &piped}) {
            SCOPED_TRACE(r->command);
            EXPECT_EQ(r->status, 0);
            EXPECT_EQ(r->err, "");
            EXPECT_TRUE(r->out == expected) << "seed 77";
        }
    }
}

// ---- Option order --------------------------------------------------------

TEST_F(Cli, LastActionOptionWins)
{
    // One track of AA gives a dump with zeros in it, which can be told from the dump of an empty
    // file.
    cli::write_file(path("aa.mfm"), bytes(12800, 0xAA));
    std::string dump = expected_dump(bytes(12800, 0xAA), false);
    // Each case has a single operand, which suits dump. Were the earlier action to win, extract
    // would print the usage for want of an output, and create would take aa.mfm as its output.
    const usage_case cases[] = {
        {"extract then dump", {"-x", "-d", "aa.mfm"}},
        {"create then dump", {"-c", "-d", "aa.mfm"}},
        {"info then dump, grouped", {"-id", "aa.mfm"}},
        {"long extract then dump", {"--extract", "--dump", "aa.mfm"}},
        {"options after the operand", {"aa.mfm", "-x", "-d"}},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.name);
        cli::result r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == dump);
    }
}

// The sectors per track as create takes them. A sparse image of 2^24
// bytes (32,768 sectors) holds more than 160 tracks for every count, so
// the message shows the count: 32,768 / N tracks. Nothing is written.
TEST_F(Cli, SectorsPerTrackAsCreateReadsThem)
{
    make_sparse("big.img", 1 << 24);
    struct row {
        const char *name;
        std::vector<std::string> options;
        // The count create should end up with. -a and -b set one of their own, 11 and 10, and -s
        // sets the one given, so the last of the three on the command line decides. A number may
        // be hexadecimal or octal, 010 being 8, and is read up to the first character that does
        // not belong to it.
        int nsectors;
    } rows[] = {
        {"default 9", {}, 9},
        {"bk 10", {"-b"}, 10},
        {"amiga 11", {"-a"}, 11},
        {"-s after -b", {"-b", "-s", "9"}, 9},
        {"-b after -s", {"-s", "9", "-b"}, 10},
        {"-b after -a", {"-a", "-b"}, 10},
        {"-a after -b", {"-b", "-a"}, 11},
        {"-a after -s", {"-s", "8", "-a"}, 11},
        {"-s after -a", {"-a", "-s", "11"}, 11},
        {"hexadecimal", {"-a", "-s", "0x0B"}, 11},
        {"hexadecimal 10", {"-s", "0x0A"}, 10},
        {"octal", {"-s", "010"}, 8},
        {"trailing text", {"-s", "9x"}, 9},
        {"attached", {"-s10"}, 10},
        {"grouped and attached", {"-bs9"}, 9},
        {"long with =", {"--sectors-per-track=9"}, 9},
        {"long, separate", {"--sectors-per-track", "7"}, 7},
        {"long bk", {"--bk"}, 10},
        {"long amiga", {"--amiga"}, 11},
        {"last -s wins", {"-s", "5", "-s", "6"}, 6},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-c"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("out.mfm");
        args.push_back("big.img");
        cli::result r = run(args);
        // The division drops a part of a track: 32,768 / 9 gives 3,640 and 32,768 / 10 gives
        // 3,276. Every count used here has a quotient of its own, so the message shows which count
        // was in force.
        EXPECT_EQ(r.out, "Too many tracks = " + std::to_string(32768 / c.nsectors) + ", aborted.\n")
            << r.command << "\n" << r.err;
        EXPECT_EQ(r.status, 255);
        EXPECT_FALSE(cli::exists(path("out.mfm"))) << "the image is read first";
    }
}

// The layout and the sector count a create writes, from its -v line, the
// output's size (12,800 bytes a track) and the run of gap bytes at the
// start of track 0: 80 in front of the index mark, or only the index gap
// of 42 in the BK-0010 layout.
TEST_F(Cli, LayoutOptionsInOrder)
{
    // 737,280 bytes are 1,440 sectors of 512, which divide evenly into 160 tracks of 9 or 144
    // tracks of 10.
    cli::write_file(path("in.img"), bytes(737280, 0xE5));
    struct row {
        const char *name;
        std::vector<std::string> options;
        // The three values separate count from layout: -b sets both, while a later -s changes the
        // count and keeps the BK-0010 gap of 42. -s 10 alone gives the count of BK-0010 with the
        // IBM PC gap of 80.
        int ntracks, nsectors, leading_gap;
    } rows[] = {
        {"ibm pc", {}, 160, 9, 80},
        {"-s 9 -b: bk with 10", {"-s", "9", "-b"}, 144, 10, 42},
        {"-b -s 9: bk with 9", {"-b", "-s", "9"}, 160, 9, 42},
        {"-a -b: bk", {"-a", "-b"}, 144, 10, 42},
        {"-s 10 without -b: ibm pc", {"-s", "10"}, 144, 10, 80},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-c", "-v"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("out.mfm");
        args.push_back("in.img");
        cli::result r = run(args);
        EXPECT_EQ(r.status, 0) << r.command << "\n" << r.err;
        std::string line = "Creating " + std::to_string(c.ntracks) + " tracks, " +
                           std::to_string(c.nsectors) + " sectors per track\n";
        // Only the first line of the report is compared; whatever -v prints after it is left open.
        EXPECT_EQ(r.out.substr(0, line.size()), line);
        bytes out = cli::read_file(path("out.mfm"));
        EXPECT_EQ(out.size(), (size_t)c.ntracks * 12800);
        EXPECT_EQ(leading_gap_bytes(out), c.leading_gap);
    }
}

TEST_F(Cli, AmigaAfterBkTakesTheAmigaWriter)
{
    cli::write_file(path("in.img"), bytes(737280, 0xE5));
    cli::result r = run({"-c", "-b", "-a", "out.mfm", "in.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(cli::exists(path("out.mfm")));
    // 737,280 bytes are 130 whole tracks of 11 sectors; the Amiga sync
    // (44 89 44 89) stands behind 128 zero bytes, not the IBM PC gap.
    bytes out = cli::read_file(path("out.mfm"));
    // 130 * 11 = 1,430 of the 1,440 sectors are used, and the 10 left over make no track. This is
    // an ASSERT because the checks below index into the file.
    ASSERT_EQ(out.size(), 130u * 12800);
    EXPECT_EQ(out[0], 0xAA);
    // Every data byte takes two bytes of cells, so the 128 zero bytes fill the first 256 bytes and
    // the sync begins at byte 256.
    EXPECT_TRUE(bytes(out.begin() + 256, out.begin() + 260) == bytes({0x44, 0x89, 0x44, 0x89}));
}

// Values the disk image cannot hold are refused under create only.
TEST_F(Cli, SectorsPerTrackIgnoredOutsideCreate)
{
    cli::write_file(path("empty.mfm"), {});
    // 0 and 12 lie just outside the range of 1 to 11, and abc has no digits at all. 4294967305 is
    // 2^32 + 9, which would pass as a valid 9 if it were cut to 32 bits.
    for (const char *value : {"0", "12", "-1", "abc", "4294967305"}) {
        SCOPED_TRACE(value);
        cli::result r = run({"-d", "-s", value, "empty.mfm"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out == expected_dump({}, false));

        // With no image named, create reads standard input, here an empty file. That input would
        // be refused as well, so the message has to contain the value to show that the count was
        // the reason.
        cli::result refused = run({"-c", "-s", value, "out.mfm"}, "< empty.mfm");
        EXPECT_EQ(refused.status, 255);
        EXPECT_EQ(refused.out, "");
        EXPECT_NE(refused.err.find(value), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("11"), std::string::npos) << "names the range";
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1);
        EXPECT_FALSE(cli::exists(path("out.mfm")));
    }
}

// ---- Option parser reports -----------------------------------------------

// A mistake on the command line ends the run with the parser's own report,
// before anything is read or printed.
TEST_F(Cli, ParserReportsEndTheRun)
{
    cli::write_file(path("empty.mfm"), {});
    struct row {
        const char *name;
        std::vector<std::string> args;
        // The part of the report that names the option at fault. The rest of the line is the
        // parser's wording and is not compared.
        const char *reported;
    } rows[] = {
        {"unknown short option", {"-q", "-d", "empty.mfm"}, "-- 'q'"},
        {"unknown in a group", {"-dq", "empty.mfm"}, "-- 'q'"},
        {"unknown long option", {"--bogus", "-d", "empty.mfm"}, "'--bogus'"},
        {"-s without its argument", {"-d", "empty.mfm", "-s"}, "-- 's'"},
        {"long option given an argument", {"--dump=yes", "-d", "empty.mfm"}, "'--dump'"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        cli::result r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(c.reported), std::string::npos) << r.err;
        // Exactly one line: the report comes without the usage text behind it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Four of the five cases also hold a complete dump command, so empty output shows that the
        // mistake stopped the run before the action, even where it stands last on the command
        // line.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(Cli, DoubleDashEndsTheOptions)
{
    cli::write_file(path("-v"), {});
    cli::result r = run({"-d", "--", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == expected_dump({}, false)) << "the file -v, dumped as data bits";

    // Without "--" the same word is the verbose option. That leaves dump with no operand, which
    // ends in the usage although a file of that name exists.
    cli::result without = run({"-d", "-v"});
    EXPECT_EQ(without.out, usage_text);
    EXPECT_EQ(without.status, 255);
}

// ---- Inputs and outputs --------------------------------------------------

TEST_F(Cli, MissingInputReportedWithItsName)
{
    cli::write_file(path("in.img"), bytes(4608, 0));
    const usage_case cases[] = {
        {"info", {"missing.mfm"}},
        {"dump", {"-d", "missing.mfm"}},
        {"extract", {"-x", "missing.mfm", "out"}},
        {"create", {"-c", "out", "missing.mfm"}},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.name);
        cli::result r = run(c.args);
        // The whole of standard error is compared: the name as given, a colon, the system's text
        // and one line break, with no program name in front.
        EXPECT_EQ(r.err, "missing.mfm: " + system_text(ENOENT) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 255);
        // For extract and create "out" is the output, which must not be left behind when the input
        // cannot be opened.
        EXPECT_FALSE(cli::exists(path("out")));
    }
}

TEST_F(Cli, OutputThatCannotBeOpened)
{
    // 4,608 bytes are one whole track of 9 sectors, so create has nothing to object to in its
    // image, and the error can only come from the output, whose parent directory does not exist.
    cli::write_file(path("in.img"), bytes(4608, 0));
    cli::write_file(path("in.mfm"), {});
    const usage_case cases[] = {
        {"extract", {"-x", "in.mfm", "no/such/dir"}},
        {"create", {"-c", "no/such/dir", "in.img"}},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.name);
        cli::result r = run(c.args);
        EXPECT_EQ(r.err, "no/such/dir: " + system_text(ENOENT) + "\n");
        EXPECT_EQ(r.status, 255);
    }
}

TEST_F(Cli, DirectoryAsInputRefused)
{
    ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
    const usage_case cases[] = {
        {"info", {"d"}},
        {"dump", {"-d", "d"}},
        {"extract", {"-x", "d", "out.img"}},
        {"create", {"-c", "out.mfm", "d"}},
        {"dump from a directory on standard input", {"-d", "-"}},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The last case names no directory: its operand is "-", and the shell opens d as standard
        // input. The message then names "-", as the program does not know what stands behind the
        // stream.
        bool on_stdin = c.args.back() == "-";
        cli::result r = run(c.args, on_stdin ? "< d" : "");
        EXPECT_EQ(r.status, 255);
        std::string name = on_stdin ? "-" : "d";
        // Named as a track file, a folder is a set of stream files.
        if (!on_stdin && c.args[0] != "-c")
            EXPECT_EQ(r.err, "kadrix: d: a folder without stream files (PREFIXCC.H.raw): 0 "
                             "other entries\n");
        else
            EXPECT_EQ(r.err, name + ": " + system_text(EISDIR) + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(cli::exists(path("out.img")));
        EXPECT_FALSE(cli::exists(path("out.mfm")));
    }
}

// A full output device: the write fails, and the run says so.
TEST_F(Cli, FailedWriteEndsWith255)
{
    // Every write to /dev/full fails with ENOSPC, while opening it succeeds. The cases therefore
    // reach the writing itself, which a missing directory would not, and a failure seen only when
    // buffered output is flushed has to count too.
    cli::write_file(path("empty.mfm"), {});
    cli::write_file(path("in.img"), bytes(737280, 0));
    cli::result made = run({"-c", "disk.mfm", "in.img"});
    // The extract cases below read this file, so without it they would fail for another reason
    // than the full device.
    ASSERT_EQ(made.status, 0);
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string stdout_redirect;
    } rows[] = {
        {"dump to a full standard output", {"-d", "empty.mfm"}, "> /dev/full"},
        {"create to /dev/full", {"-c", "/dev/full", "in.img"}, ""},
        {"create on standard output to /dev/full", {"-c", "-", "in.img"}, "> /dev/full"},
        {"extract to /dev/full", {"-x", "disk.mfm", "/dev/full"}, ""},
        {"extract on standard output to /dev/full", {"-x", "disk.mfm", "-"}, "> /dev/full"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        cli::result r = run(c.args, "", "", c.stdout_redirect);
        EXPECT_EQ(r.status, 255) << r.command;
        // Only the system's text is looked for, since the name in front of it differs between a
        // named output and standard output.
        EXPECT_NE(r.err.find(system_text(ENOSPC)), std::string::npos) << r.err;
    }
}

TEST_F(Cli, InputAndOutputTheSameFileRefused)
{
    cli::write_file(path("in.img"), bytes(737280, 0x11));
    ASSERT_EQ(run({"-c", "disk.mfm", "in.img"}).status, 0);
    bytes before = cli::read_file(path("disk.mfm"));
    // A hard link is a second name of the same file, so comparing the names, even as full paths,
    // would not show that input and output are one.
    ASSERT_EQ(link(path("disk.mfm").c_str(), path("hard.mfm").c_str()), 0);
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string stdin_redirect;
    } rows[] = {
        {"same name", {"-x", "disk.mfm", "disk.mfm"}, ""},
        {"another path", {"-x", "disk.mfm", "./disk.mfm"}, ""},
        {"a hard link", {"-x", "disk.mfm", "hard.mfm"}, ""},
        {"standard input redirected from the output", {"-x", "-", "disk.mfm"}, "< disk.mfm"},
        {"create over its image", {"-c", "disk.mfm", "hard.mfm"}, ""},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        cli::result r = run(c.args, c.stdin_redirect);
        EXPECT_EQ(r.status, 255) << r.command;
        EXPECT_NE(r.err, "");
        // The exit status alone would not show an output that was emptied on opening before the
        // refusal, so the contents are compared with the copy taken before the loop.
        EXPECT_TRUE(cli::read_file(path("disk.mfm")) == before) << "input untouched";
    }
}

// ---- The standard streams ------------------------------------------------

TEST_F(Cli, ExtractToStandardOutputReportsOnStandardError)
{
    // Random contents make nearly every sector different, so one that is lost or put in another's
    // place shows up; an image of a single value would hide it.
    bytes image = cli::random_bytes(737280, 5);
    cli::write_file(path("in.img"), image);
    ASSERT_EQ(run({"-c", "disk.mfm", "in.img"}).status, 0);

    cli::result to_file = run({"-x", "-v", "disk.mfm", "out.img"});
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(to_file.err, "");
    EXPECT_TRUE(cli::read_file(path("out.img")) == image) << "seed 5";

    cli::result r = run({"-x", "-v", "disk.mfm", "-"}, "", "", "> stdout.img");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(cli::read_file(path("stdout.img")) == image) << "only the image on stdout";
    // The reports of the run that wrote a named file serve as the model: the same text, moved as a
    // whole to standard error so that it does not mix with the image.
    EXPECT_EQ(r.err, to_file.out) << "the reports moved to standard error";

    cli::result piped = run({"-x", "-v", "-", "-"}, "0<&0", "cat disk.mfm |", "> piped.img");
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(cli::read_file(path("piped.img")) == image);
    // The reports are also the same when the input comes from a pipe, so the text may not depend
    // on the name of the input.
    EXPECT_EQ(piped.err, to_file.out);
}

TEST_F(Cli, CreateOnStandardOutputReportsOnStandardError)
{
    cli::write_file(path("in.img"), bytes(368640, 0x6D));
    cli::result to_file = run({"-c", "-v", "disk.mfm", "in.img"});
    ASSERT_EQ(to_file.status, 0);
    // 368,640 bytes / 4,608 a track are 80 tracks; the line is 40 characters long with its line
    // break.
    EXPECT_EQ(to_file.out.substr(0, 40), "Creating 80 tracks, 9 sectors per track\n");

    cli::result r = run({"-c", "-v", "-", "in.img"}, "", "", "> stdout.mfm");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, to_file.out);
    EXPECT_TRUE(cli::read_file(path("stdout.mfm")) == cli::read_file(path("disk.mfm")));
    EXPECT_EQ(cli::read_file(path("stdout.mfm")).size(), 80 * 12800u);
}

// A track file on a pipe gives what the file gives, for every action.
TEST_F(Cli, TrackFileOnAPipeAsTheFile)
{
    // Random sectors, so that a part lost or read twice on the pipe would change the dump.
    cli::write_file(path("in.img"), cli::random_bytes(737280, 9));
    ASSERT_EQ(run({"-c", "disk.mfm", "in.img"}).status, 0);
    const usage_case cases[] = {
        {"info", {"-v"}},
        {"default action", {}},
        {"dump", {"-d"}},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists start from the same options and differ only in the operand, the file's name
        // or "-".
        std::vector<std::string> named = c.args, dashed = c.args;
        named.push_back("disk.mfm");
        dashed.push_back("-");
        cli::result file = run(named);
        cli::result piped = run(dashed, "0<&0", "cat disk.mfm |");
        cli::result redirected = run(dashed, "< disk.mfm");
        EXPECT_EQ(file.status, 0);
        EXPECT_EQ(piped.status, 0);
        EXPECT_TRUE(piped.out == file.out);
        EXPECT_TRUE(redirected.out == file.out);
        EXPECT_EQ(piped.err, file.err);
    }
}

TEST_F(Cli, InfoIsTheDefaultAction)
{
    cli::write_file(path("in.img"), bytes(737280, 0));
    ASSERT_EQ(run({"-c", "disk.mfm", "in.img"}).status, 0);
    cli::result by_default = run({"disk.mfm"});
    cli::result explicit_info = run({"-i", "disk.mfm"});
    cli::result long_info = run({"--info", "disk.mfm"});
    cli::result info_with_amiga = run({"-i", "-a", "disk.mfm"});  // ignored: detected
    EXPECT_EQ(by_default.status, 0);
    // Keeps the comparisons below from passing on empty outputs.
    EXPECT_NE(by_default.out, "");
    EXPECT_EQ(by_default.out, explicit_info.out);
    EXPECT_EQ(by_default.out, long_info.out);
    EXPECT_EQ(by_default.out, info_with_amiga.out);
}

// A sector image on a pipe is measured by reading it: the same track count
// as the file of that size, and "Too many tracks" as soon as a track past
// 160 has come, since a pipe may never end. Less than a track is refused
// either way.
TEST_F(Cli, SectorImageOnAPipeAsTheFile)
{
    struct row {
        const char *name;
        // A track is 9 * 512 = 4,608 bytes: 741,888 is exactly 161 tracks, 741,375 is one byte
        // short of that, and 4,607 is one byte short of a single track.
        size_t size;
        const char *message;        // of the file
        const char *piped_message;  // of the pipe
        int status;
        const char *err;            // in standard error
    } rows[] = {
        {"161 tracks", 741888, "Too many tracks = 161, aborted.\n",
         "Too many tracks: more than 160, aborted.\n", 255, ""},
        {"320 tracks", 1474560, "Too many tracks = 320, aborted.\n",
         "Too many tracks: more than 160, aborted.\n", 255, ""},
        {"160 tracks and 4,095 bytes", 741375, "", "", 0, ""},
        {"less than a track", 4607, "", "", 255, ": less than one track of 9 sectors"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        cli::write_file(path("in.img"), cli::random_bytes(c.size, 3));
        // The names are used again for every row, so what an earlier row wrote has to go before
        // the checks for a file that must not exist.
        for (const char *made : {"file.mfm", "piped.mfm", "single.mfm"})
            unlink(path(made).c_str());
        cli::result file = run({"-c", "file.mfm", "in.img"});
        cli::result piped = run({"-c", "piped.mfm", "-"}, "0<&0", "cat in.img |");
        // Create with the output alone reads its image from standard input, just as it does with
        // "-".
        cli::result single = run({"-c", "single.mfm"}, "0<&0", "cat in.img |");
        for (const cli::result *r : {&file, &piped, &single}) {
            SCOPED_TRACE(r->command);
            // Only the run on the file knows the size beforehand and can print the full count; the
            // two pipes stop at the limit and say no more than that.
            EXPECT_EQ(r->out, r == &file ? c.message : c.piped_message);
            EXPECT_EQ(r->status, c.status);
            // An empty text is found in any string, so the rows without an expected error do not
            // check standard error here.
            EXPECT_NE(r->err.find(c.err), std::string::npos) << r->err;
        }
        if (c.status) {
            EXPECT_FALSE(cli::exists(path("file.mfm")));
            EXPECT_FALSE(cli::exists(path("piped.mfm")));
            EXPECT_FALSE(cli::exists(path("single.mfm")));
        } else {
            bytes made = cli::read_file(path("file.mfm"));
            // The division drops the part of a track at the end: 741,375 / 4,608 is 160, which
            // makes 2,048,000 bytes.
            EXPECT_EQ(made.size(), c.size / 4608 * 12800);
            EXPECT_TRUE(cli::read_file(path("piped.mfm")) == made);
            EXPECT_TRUE(cli::read_file(path("single.mfm")) == made);
        }
    }
}

// The count is taken in 64 bits and printed whole.
TEST_F(Cli, HugeSparseImage)
{
    struct row {
        const char *name;
        // With one sector a track, 2^42 / 512 is 2^33 tracks. (2^41 + 160 * 512) / 512 is 2^32 +
        // 160, which cut to 32 bits would be 160, a number of tracks create accepts.
        long long size;
        std::vector<std::string> options;
        const char *count;
    } rows[] = {
        {"2^40 bytes, 9 sectors", 1LL << 40, {}, "238609294"},
        {"2^42 bytes, 1 sector", 1LL << 42, {"-s", "1"}, "8589934592"},
        {"2^41 + 160 tracks, 1 sector: not 160 as 32 bits", (1LL << 41) + 160 * 512,
         {"-s", "1"}, "4294967456"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        cli::write_file(path("huge.img"), {});
        // A file system that does not take a file of this size leaves nothing to test. The skip
        // ends the whole test, with the rows still to come.
        if (truncate(path("huge.img").c_str(), (off_t)c.size) != 0)
            GTEST_SKIP() << "no sparse file of " << c.size << " bytes here";
        std::vector<std::string> args = {"-c"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("out.mfm");
        args.push_back("huge.img");
        cli::result r = run(args);
        EXPECT_EQ(r.out, std::string("Too many tracks = ") + c.count + ", aborted.\n");
        EXPECT_EQ(r.status, 255);
        EXPECT_FALSE(cli::exists(path("out.mfm")));
    }
}

}  // namespace
