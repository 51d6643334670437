// The guards on a run's outputs, through the built binary: an existing
// recording (Teledisk and DMK among them) is kept when a run would write another kind into it (--force
// replaces it), a name whose suffix promises another kind is refused, the
// text of -h, -V and --format list fails on a failed write, and a run
// interrupted at any moment replaces its image and its map both or neither.
#include "cli.h"
#include "container_builder.h"
#include "dmk_builder.h"
#include "ibm_builder.h"
#include "teledisk_builder.h"
#include "workers.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using cli::bytes;

constexpr size_t TRACK_FILE_SIZE = 160 * 12800;  // a native track file: 2,048,000 bytes
// 737,280 bytes, the size of the 160 tracks of nine sectors that SetUp packs into disk.mfm.
constexpr size_t IMAGE_SIZE = 160 * 9 * 512;     // 720K

// A file that starts with signature, filled up to n bytes.
bytes signed_file(const std::string &signature, size_t n)
{
    // n must be at least the signature's length, since the copy below does not grow the buffer.
    // With "notes\n" and 6 the file is the signature alone; with "SCP" and 4096 it is three marks
    // and 4093 filler bytes.
    bytes b(n, 0x55);
    std::copy(signature.begin(), signature.end(), b.begin());
    return b;
}

// A real Teledisk file (its header checked in full) and a DMK file (its
// header fits its size): one track of one sector each.
bytes real_teledisk()
{
    teledisk::disk d;
    teledisk::track t;
    t.sectors = {teledisk::make_sector(1)};
    d.tracks = {t};
    return teledisk::file(d);
}

// One default track holding one default sector. dmk::file lays out the header from these, so the
// size and the header agree without a number kept here.
bytes real_dmk()
{
    dmk::disk d;
    d.tracks = {dmk::track{}};
    d.tracks[0].sectors = {dmk::sector{}};
    return dmk::file(d);
}

// The recordings an output may hold, each by the marks that tell it.
struct recording {
    // Also the key that action::same is matched against, so renaming a recording here means
    // renaming it there too.
    const char *name;
    const char *holds;  // as the refusal names it
    bytes file;
};

const std::vector<recording> &recordings()
{
    // Built on the first call and shared by reference afterwards. The KryoFlux entry passes its
    // length of 4 because its last mark is a zero byte, which a plain C string would drop.
    static const std::vector<recording> all = {
        {"track_file", "a track file", bytes(TRACK_FILE_SIZE, 0xAA)},
        {"hfe_v1", "an HFE cell image", signed_file("HXCPICFE", 1024)},
        {"hfe_v3", "an HFE cell image", signed_file("HXCHFEV3", 1024)},
        {"scp", "an SCP flux capture", signed_file("SCP", 4096)},
        {"imd", "an ImageDisk file", signed_file("IMD 1.18: 01/01/2000 00:00:00\r\n", 600)},
        // An OOB block of type 2 (an index) first.
        {"kryoflux", "a KryoFlux stream", signed_file(std::string("\x0D\x02\x0C\x00", 4), 700)},
        {"teledisk", "a Teledisk file", signed_file("TD", 512)},
        {"teledisk_compressed", "a Teledisk file", signed_file("td", 512)},
        {"teledisk_real", "a Teledisk file", real_teledisk()},
        {"dmk", "a DMK file", real_dmk()},
    };
    return all;
}

// What a run writes into the output OUT stands for in args.
struct action {
    const char *name;
    // "OUT" marks the argument under test; with_output puts the real name there. Other outputs,
    // such as new.img in extract_map, are named outright.
    std::vector<std::string> args;
    // The suffix matters: the same -x writes an ImageDisk file to out.imd and a sector image to
    // out, and the expected refusal changes with it.
    const char *output;
    const char *word;              // the action as the refusal names it
    const char *writes;
    // Holds recording::name values. A name missing here makes the test expect a refusal for that
    // pair, so an empty set means that no recording is replaced without --force.
    std::set<std::string> same;    // recordings it replaces as it always did
};

const std::vector<action> &actions()
{
    // extract_map and info_map guard the map, not the image. In both the refusal names --map as
    // the writer, even when the run also extracts.
    static const std::vector<action> all = {
        {"extract", {"-x", "disk.mfm", "OUT"}, "out", "extract", "a sector image", {}},
        {"extract_imd", {"-x", "disk.mfm", "OUT"}, "out.imd", "extract", "an ImageDisk file",
         {"imd"}},
        {"extract_map", {"-x", "--map", "OUT", "disk.mfm", "new.img"}, "out", "--map",
         "an SVG map", {}},
        {"info_map", {"--map", "OUT", "disk.mfm"}, "out", "--map", "an SVG map", {}},
        {"create", {"-c", "OUT", "disk.img"}, "out", "create", "a track file", {"track_file"}},
        {"create_hfe", {"-c", "OUT", "disk.img"}, "out.hfe", "create", "an HFE cell image",
         {"hfe_v1", "hfe_v3"}},
        {"convert", {"-t", "disk.mfm", "OUT"}, "out", "convert", "a track file", {"track_file"}},
        {"convert_hfe", {"-t", "disk.mfm", "OUT"}, "out.hfe", "convert", "an HFE cell image",
         {"hfe_v1", "hfe_v3"}},
    };
    return all;
}

std::vector<std::string> with_output(std::vector<std::string> args, const std::string &output,
                                     bool force)
{
    // args is a copy, so the shared table keeps its "OUT" for the next recording. Only an argument
    // that is exactly "OUT" is replaced.
    for (std::string &a : args)
        if (a == "OUT")
            a = output;
    // Placed ahead of the action's own option; rows in the later tests also put it after -x or -t,
    // so both positions are covered.
    if (force)
        args.insert(args.begin(), "--force");
    return args;
}

// The names in a folder, hidden ones (temporary files) included.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A folder that cannot be opened gives a null d, the loop ends at once and the set is empty,
    // the same answer as for an empty folder.
    while (struct dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.insert(e->d_name);
    if (d)
        closedir(d);
    return names;
}

// Gives each test a folder with two good inputs, disk.mfm and disk.img. The tests write an old
// output beside them, run the binary, compare names and bytes, and call clean() between rows so
// that no row sees the files of the one before.
class Guard : public cli::scratch {
protected:
    void SetUp() override
    {
        cli::scratch::SetUp();
        std::vector<ibm::track> tracks;
        for (int t = 0; t < 160; t++)
            tracks.push_back(ibm::make_track(t, ibm::standard_sectors(9)));
        cli::write_file(path("disk.mfm"), ibm::pack_file(tracks));
        cli::write_file(path("disk.img"), cli::random_bytes(IMAGE_SIZE, 31));
    }

    // Removes what a row made beside the inputs.
    void clean()
    {
        // names_in has read and closed the folder before the first unlink, so nothing is removed
        // while it is being listed. unlink takes a symbolic link itself, not the file it points
        // to.
        for (const std::string &n : names_in(dir))
            if (n != "disk.mfm" && n != "disk.img")
                unlink(path(n).c_str());
    }
};

// Crosses the 8 actions with the 10 recordings. Of the 80 pairs, 7 are an action's own kind and
// must succeed at once; the other 73 must be refused without a trace and then succeed with
// --force.
TEST_F(Guard, RecordingOfAnotherKindIsKeptUnlessForced)
{
    for (const action &a : actions()) {
        for (const recording &rec : recordings()) {
            SCOPED_TRACE(std::string(a.name) + " over " + rec.name);
            cli::write_file(path(a.output), rec.file);
            // Taken after the old file is written, so it includes the output. A temporary file or
            // a new.img left by a refused run shows up as a difference.
            const std::set<std::string> before = names_in(dir);
            cli::result r = run(with_output(a.args, a.output, false));
            if (a.same.count(rec.name)) {
                // Its own kind: replaced as it always was.
                EXPECT_EQ(r.status, 0) << r.command << r.err;
                // Success alone would not show a write, so the old bytes must be gone as well.
                // Comparing inside EXPECT_FALSE keeps the file's contents out of a failure
                // message.
                EXPECT_FALSE(cli::read_file(path(a.output)) == rec.file) << r.command;
                clean();
                continue;
            }
            EXPECT_EQ(r.status, 255) << r.command;
            // The whole line is pinned. For create_hfe over scp it reads "kadrix: out.hfe: holds
            // an SCP flux capture; create writes an HFE cell image: name the output, or give
            // --force".
            EXPECT_EQ(r.err, "kadrix: " + std::string(a.output) + ": holds " + rec.holds + "; " +
                                 a.word + " writes " + a.writes +
                                 ": name the output, or give --force\n")
                << r.command;
            EXPECT_EQ(r.out, "") << r.command;
            EXPECT_TRUE(cli::read_file(path(a.output)) == rec.file) << r.command;
            EXPECT_EQ(names_in(dir), before) << "nothing made: " << r.command;

            // Runs over the file the refused run left in place, so the pair differs in nothing but
            // --force.
            cli::result f = run(with_output(a.args, a.output, true));
            EXPECT_EQ(f.status, 0) << f.command << f.err;
            EXPECT_FALSE(cli::read_file(path(a.output)) == rec.file) << f.command;
            clean();
        }
    }
}

// The other side of the guard: old files that are not taken for a recording are replaced without
// --force.
TEST_F(Guard, WhatReplacesAnythingButARecording)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        const char *output;
        bytes old_file;
    };
    // Two rows fix the edge of what counts as a track file. The same 0xAA fill that is kept at
    // 2,048,000 bytes is replaced at 2,047,999, and so is a file of 41 tracks, 524,800 bytes.
    const row rows[] = {
        {"an image over an image", {"-x", "disk.mfm", "out"}, "out",
         cli::random_bytes(IMAGE_SIZE, 32)},
        {"an image over a track file's size less one", {"-x", "disk.mfm", "out"}, "out",
         bytes(TRACK_FILE_SIZE - 1, 0xAA)},
        {"a map over a map", {"--map", "out.svg", "disk.mfm"}, "out.svg",
         signed_file("<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n", 43)},
        {"a track file over a text", {"-c", "out", "disk.img"}, "out", signed_file("notes\n", 6)},
        {"a track file over a shorter track file", {"-t", "disk.mfm", "out"}, "out",
         bytes(41 * 12800, 0xAA)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        cli::write_file(path(r.output), r.old_file);
        cli::result res = run(r.args);
        EXPECT_EQ(res.status, 0) << res.command << res.err;
        EXPECT_FALSE(cli::read_file(path(r.output)) == r.old_file) << res.command;
        clean();
    }
}

// Covers recordings known by name instead of content, and command lines where an input stands in
// the output's place. Each row must be refused with its exact text and leave the folder as it was.
TEST_F(Guard, AStreamFileByItsNameAndTheForgottenOutput)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        // Not always the name in args: the link row writes capture.scp and gives the run "link",
        // which must be followed to find the capture.
        const char *kept;  // the recording under its name
        bytes file;
        std::string err;
    };
    const bytes capture = signed_file("SCP", 4096);
    // With no marks in its bytes, only the name dump00.1.raw can tell it for a KryoFlux stream.
    const bytes unsigned_stream = cli::random_bytes(3000, 33);  // no signature of any kind
    // The advice differs by row. Extract over a .scp, .mfm or .raw name is not offered --force,
    // because the suffix would still be refused. A map over dump00.1.raw and a convert through the
    // suffixless link are offered it.
    const row rows[] = {
        // Two reads given, the output forgotten: the second read is kept.
        {"two reads", {"-x", "read1.scp", "read2.scp"}, "read2.scp", capture,
         "kadrix: read2.scp: holds an SCP flux capture; extract writes a sector image: name the "
         "output\n"},
        {"two track files", {"-x", "disk.mfm", "read2.mfm"}, "read2.mfm",
         bytes(TRACK_FILE_SIZE, 0xAA),
         "kadrix: read2.mfm: holds a track file; extract writes a sector image: name the "
         "output\n"},
        {"a stream file by its name", {"-x", "disk.mfm", "dump00.1.raw"}, "dump00.1.raw",
         unsigned_stream,
         "kadrix: dump00.1.raw: holds a KryoFlux stream; extract writes a sector image: name "
         "the output\n"},
        {"a map over a stream file", {"--map", "dump00.1.raw", "disk.mfm"}, "dump00.1.raw",
         unsigned_stream,
         "kadrix: dump00.1.raw: holds a KryoFlux stream; --map writes an SVG map: name the "
         "output, or give --force\n"},
        // --force lifts the recording, never the name.
        {"forced over a stream file", {"-x", "--force", "disk.mfm", "dump00.1.raw"},
         "dump00.1.raw", unsigned_stream,
         "kadrix: dump00.1.raw: .raw names a KryoFlux stream; extract writes a sector image, or "
         "an ImageDisk file to .imd\n"},
        // A link is followed: the capture it names is kept, the link stays.
        {"a link to a capture", {"-t", "disk.mfm", "link"}, "capture.scp", capture,
         "kadrix: link: holds an SCP flux capture; convert writes a track file: name the "
         "output, or give --force\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        cli::write_file(path(r.kept), r.file);
        cli::write_file(path("read1.scp"), capture);
        // symlink fails when the name exists, so this relies on clean() having removed the link of
        // the previous row. The target is relative to the link's own folder and exists only in the
        // last row; elsewhere the link dangles.
        ASSERT_EQ(symlink("capture.scp", path("link").c_str()), 0);
        // Taken once the inputs, the kept file and the link are all in place, so any name the
        // refused run adds or removes is caught.
        const std::set<std::string> before = names_in(dir);
        cli::result res = run(r.args);
        EXPECT_EQ(res.status, 255) << res.command;
        EXPECT_EQ(res.err, r.err) << res.command;
        EXPECT_TRUE(cli::read_file(path(r.kept)) == r.file) << res.command;
        EXPECT_EQ(names_in(dir), before) << res.command;
        clean();
    }
    // The last clean() removed the stream, so it is written again. This run follows the advice of
    // the map row: with --force the map does replace a stream file, even under its .raw name.
    cli::write_file(path("dump00.1.raw"), unsigned_stream);
    cli::result forced = run({"--force", "--map", "dump00.1.raw", "disk.mfm"});
    EXPECT_EQ(forced.status, 0) << forced.command << forced.err;
    // rfind with position 0 can match only at the start, so the result is 0 just when the text
    // begins with "<?xml".
    EXPECT_EQ(cli::read_text(path("dump00.1.raw")).rfind("<?xml", 0), 0u) << forced.command;
}

// Here no old file exists, so the refusal comes from the suffix alone. That is why --force, which
// gives up an old recording, changes nothing in these rows.
TEST_F(Guard, NamesOfAnotherKindAreRefusedForceOrNot)
{
    const std::string image = "extract writes a sector image, or an ImageDisk file to .imd\n";
    // Starts with a space because each row puts its action word in front: "convert" + tracks gives
    // "convert writes a track file, or an HFE cell image to .hfe".
    const std::string tracks = " writes a track file, or an HFE cell image to .hfe\n";
    struct row {
        const char *name;
        std::vector<std::string> args;
        const char *output;
        std::string err;
    };
    // The upper and mixed case rows show that the suffix is matched without regard to case. The
    // message repeats the name as typed but the suffix in lower case, as in "O.HFE: .hfe names an
    // HFE cell image".
    const row rows[] = {
        {"extract to .hfe", {"-x", "disk.mfm", "o.hfe"}, "o.hfe",
         "kadrix: o.hfe: .hfe names an HFE cell image; " + image},
        {"extract to .HFE", {"-x", "disk.mfm", "O.HFE"}, "O.HFE",
         "kadrix: O.HFE: .hfe names an HFE cell image; " + image},
        {"extract to .scp", {"-x", "disk.mfm", "o.scp"}, "o.scp",
         "kadrix: o.scp: .scp names an SCP flux capture; " + image},
        {"extract to .mfm", {"-x", "disk.mfm", "o.mfm"}, "o.mfm",
         "kadrix: o.mfm: .mfm names a track file; " + image},
        {"extract to .raw", {"-x", "disk.mfm", "o.raw"}, "o.raw",
         "kadrix: o.raw: .raw names a KryoFlux stream; " + image},
        {"extract to .Td0", {"-x", "disk.mfm", "o.Td0"}, "o.Td0",
         "kadrix: o.Td0: .td0 names a Teledisk file; " + image},
        {"extract to .dmk", {"-x", "disk.mfm", "o.dmk"}, "o.dmk",
         "kadrix: o.dmk: .dmk names a DMK file; " + image},
        {"extract forced to .scp", {"-x", "--force", "disk.mfm", "o.scp"}, "o.scp",
         "kadrix: o.scp: .scp names an SCP flux capture; " + image},
        {"convert to .scp", {"-t", "disk.mfm", "o.scp"}, "o.scp",
         "kadrix: o.scp: .scp names an SCP flux capture; convert" + tracks},
        {"convert to .img", {"-t", "disk.mfm", "o.img"}, "o.img",
         "kadrix: o.img: .img names a sector image; convert" + tracks},
        {"convert to .IMG", {"-t", "disk.mfm", "O.IMG"}, "O.IMG",
         "kadrix: O.IMG: .img names a sector image; convert" + tracks},
        {"convert to .raw", {"-t", "disk.mfm", "o.raw"}, "o.raw",
         "kadrix: o.raw: .raw names a KryoFlux stream; convert" + tracks},
        {"convert to .td0", {"-t", "disk.mfm", "o.td0"}, "o.td0",
         "kadrix: o.td0: .td0 names a Teledisk file; convert" + tracks},
        {"convert to .DMK", {"-t", "disk.mfm", "o.DMK"}, "o.DMK",
         "kadrix: o.DMK: .dmk names a DMK file; convert" + tracks},
        {"convert forced to .img", {"-t", "--force", "disk.mfm", "o.img"}, "o.img",
         "kadrix: o.img: .img names a sector image; convert" + tracks},
        {"create to .scp", {"-c", "o.scp", "disk.img"}, "o.scp",
         "kadrix: o.scp: .scp names an SCP flux capture; create" + tracks},
        {"create to .img", {"-c", "o.img", "disk.img"}, "o.img",
         "kadrix: o.img: .img names a sector image; create" + tracks},
        {"create to .raw", {"-c", "o.raw", "disk.img"}, "o.raw",
         "kadrix: o.raw: .raw names a KryoFlux stream; create" + tracks},
        {"create to .td0", {"-c", "o.td0", "disk.img"}, "o.td0",
         "kadrix: o.td0: .td0 names a Teledisk file; create" + tracks},
        {"create to .dmk", {"-c", "o.dmk", "disk.img"}, "o.dmk",
         "kadrix: o.dmk: .dmk names a DMK file; create" + tracks},
        {"create with a format to .img", {"-c", "--format", "ibm.720", "o.img", "disk.img"},
         "o.img", "kadrix: o.img: .img names a sector image; create" + tracks},
        // ImageDisk under create and convert keeps the line it had.
        {"create to .imd", {"-c", "o.imd", "disk.img"}, "o.imd",
         "kadrix: o.imd: ImageDisk is written by extract (-x); create writes track files\n"},
        {"convert to .imd", {"-t", "disk.mfm", "o.imd"}, "o.imd",
         "kadrix: o.imd: ImageDisk is written by extract (-x); convert writes track files\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::set<std::string> before = names_in(dir);
        cli::result res = run(r.args);
        EXPECT_EQ(res.status, 255) << res.command;
        EXPECT_EQ(res.err, r.err) << res.command;
        EXPECT_EQ(res.out, "") << res.command;
        EXPECT_FALSE(cli::exists(path(r.output))) << res.command;
        // Wider than the check on the output alone: it also catches a temporary file made before
        // the refusal.
        EXPECT_EQ(names_in(dir), before) << res.command;
    }

    // The names each action writes under, and names of no known kind.
    const std::vector<std::vector<std::string>> written = {
        {"-x", "disk.mfm", "o.img"}, {"-x", "disk.mfm", "o.IMD"}, {"-x", "disk.mfm", "o.st"},
        {"-x", "disk.mfm", "o"},     {"-c", "o.mfm", "disk.img"}, {"-c", "o.HFE", "disk.img"},
        {"-c", "o.st", "disk.img"},  {"-t", "disk.mfm", "t.mfm"}, {"-t", "disk.mfm", "t.hfe"},
        {"-t", "disk.mfm", "t"},
    };
    // These runs share the folder without clean(). The create to o.st therefore meets the image
    // that extract left there, which is no recording and may be replaced.
    for (const std::vector<std::string> &args : written) {
        cli::result res = run(args);
        EXPECT_EQ(res.status, 0) << res.command << res.err;
        // Create takes its output first and its input second; extract and convert take them the
        // other way round.
        EXPECT_TRUE(cli::exists(path(args[0] == "-c" ? args[1] : args[2]))) << res.command;
    }
}

// --force is refused, not ignored, by an action that writes no output. The second row gives no
// action at all and is reported as --info, the default.
TEST_F(Guard, ForceWhereNothingIsWritten)
{
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const row rows[] = {
        {{"-d", "--force", "disk.mfm"}, "kadrix: --force: not used by --dump\n"},
        {{"--force", "disk.mfm"}, "kadrix: --force: not used by --info\n"},
    };
    for (const row &r : rows) {
        cli::result res = run(r.args);
        EXPECT_EQ(res.status, 255) << res.command;
        EXPECT_EQ(res.err, r.err) << res.command;
        EXPECT_EQ(res.out, "") << res.command;
    }
}

// ---- Failed writes of the text-only runs ---------------------------------------

// Runs kadrix with args, its standard output a pipe whose reader is gone.
cli::result run_into_closed_pipe(const std::vector<std::string> &args, const std::string &err_path)
{
    int fds[2];
    // The status stays -1 when the pipe cannot be made or the child is ended by a signal. The test
    // expects 255, so a run killed by SIGPIPE instead of reporting the error fails it.
    cli::result r{-1, "", "", ""};
    if (pipe(fds) != 0)
        return r;
    // Closed before the fork so that the child does not inherit it. While any process holds the
    // reading end, a write can succeed into the pipe's buffer and no EPIPE comes.
    close(fds[0]);
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        // 120 tells a failed setup from 121, a failed exec. _exit leaves without flushing the
        // stdio buffers copied from the test process, which would otherwise print twice.
        if (err < 0 || in < 0)
            _exit(120);
        dup2(in, 0);
        dup2(fds[1], 1);
        dup2(err, 2);
        // execv wants an array of char pointers ended by a null one. The strings belong to args,
        // which stays alive in the child until the exec.
        std::vector<char *> argv = {const_cast<char *>("kadrix")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(KADRIX_BIN, argv.data());
        _exit(121);
    }
    close(fds[1]);
    int raw;
    // Only a normal exit gives a status; WEXITSTATUS has no meaning for a child ended by a signal.
    if (waitpid(pid, &raw, 0) == pid && WIFEXITED(raw))
        r.status = WEXITSTATUS(raw);
    r.err = cli::read_text(err_path);
    return r;
}

// Sends the same four texts to a full device, a pipe without a reader and a closed descriptor,
// then to a good output. Each failure must give status 255 and the system's own reason on standard
// error.
TEST_F(Guard, TextOnlyRunsFailOnAFailedWrite)
{
    const std::vector<std::vector<std::string>> runs = {
        {"-V"}, {"--version"}, {"-h"}, {"--format", "list"}};
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args[0]);
        // On Linux every write to /dev/full fails with ENOSPC, which stands in for a full disk.
        cli::result full = run(args, "", "", ">/dev/full");
        EXPECT_EQ(full.status, 255) << full.command;
        EXPECT_EQ(full.err, "standard output: " + std::string(strerror(ENOSPC)) + "\n");

        cli::result gone = run_into_closed_pipe(args, path("err"));
        EXPECT_EQ(gone.status, 255);
        EXPECT_EQ(gone.err, "standard output: " + std::string(strerror(EPIPE)) + "\n");

        // Closed at start: /dev/null takes the descriptor, the text is lost.
        if (!getenv("KADRIX_TEST_WRAPPER")) {
            // The shell closes descriptor 1 before the program starts. The loss must still be
            // reported, with the text for EBADF.
            cli::result closed = run(args, "", "", ">&-");
            EXPECT_EQ(closed.status, 255) << closed.command;
            EXPECT_EQ(closed.err, "standard output: " + std::string(strerror(EBADF)) + "\n");
        }
        // Written, the status is what it was.
        cli::result fine = run(args);
        // -h gives 255 even when its text is written in full, so for that row the status cannot
        // show a failed write; only the message on standard error can.
        EXPECT_EQ(fine.status, args[0] == "-h" ? 255 : 0) << fine.command;
        EXPECT_EQ(fine.err, "");
        EXPECT_NE(fine.out, "");
    }
}

// ---- The ending signals ---------------------------------------------------------

// The pool's threads hold the ending signals, whatever the mask of the
// thread that started them: a signal then reaches the run's own thread.
struct mask_probe {
    // Set before the tracks are handed out and only read by the probes. Each probe writes the two
    // slots of its own track, so the arrays need no lock. Their 64 slots must cover the track
    // count given to mfm_for_each_track.
    pthread_t caller;
    int elsewhere[64];  // track t decoded on a thread of the pool
    int held[64];       // and SIGINT, SIGTERM and SIGHUP were blocked there
};

void probe_mask(void *ctx, mfm_worker_t *, int t)
{
    mask_probe *p = static_cast<mask_probe *>(ctx);
    sigset_t now;
    // With a null new set the call changes nothing and only reads the current thread's mask; the
    // first argument is then ignored.
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    p->elsewhere[t] = !pthread_equal(pthread_self(), p->caller);
    // sigismember can also return -1 for an error, so each answer is compared with 1 and not taken
    // as true when nonzero.
    p->held[t] = sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
                 sigismember(&now, SIGHUP) == 1;
    usleep(500);  // room for the parked threads to take tracks
}

TEST(GuardPool, ThreadsOfThePoolHoldTheEndingSignals)
{
    sigset_t none, saved;
    sigemptyset(&none);
    // A new thread inherits the mask of the one that creates it. With the caller's mask emptied
    // first, a signal found blocked on a pool thread was blocked by the pool and not passed down
    // from here.
    pthread_sigmask(SIG_SETMASK, &none, &saved);
    static mask_probe p;
    p.caller = pthread_self();
    mfm_run_t run = {stdout, stderr, 0, {0x4E, 0, 0, 0}, 4};
    mfm_crew_t *crew = mfm_make_crew(&run);
    ASSERT_NE(crew, nullptr);
    mfm_for_each_track(crew, 64, 4, probe_mask, nullptr, &p);
    mfm_free_crew(crew);
    // Puts back the mask the test process had, so later tests do not run with the emptied one.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    int on_pool = 0;
    for (int t = 0; t < 64; t++) {
        // The calling thread may decode tracks too. On those the signals must still be open: if
        // the pool blocked them there, an ending signal would reach no thread of the run.
        if (!p.elsewhere[t]) {
            EXPECT_FALSE(p.held[t]) << "the caller's mask is its own, track " << t;
            continue;
        }
        on_pool++;
        EXPECT_TRUE(p.held[t]) << "track " << t << " decoded with the ending signals open";
    }
    // With no track decoded on a pool thread the loop has checked nothing about the pool, so the
    // test is skipped rather than passed.
    if (on_pool == 0)
        GTEST_SKIP() << "the system gave the pool no thread";
}

// Packs the track to bytes and unpacks them to single cells: 12800 bytes of 8 cells each make the
// 102400.
cont::cells_t cells_of(const ibm::track &tr)
{
    bytes packed = ibm::pack(tr);
    return cont::native_unpack(packed.data(), 102400);
}

// Starts the real binary with fork and exec, without a shell between, so the pid returned is the
// run's own and a signal sent to it lands there. The caller must wait for each pid.
class Interrupted : public cli::scratch {
protected:
    // kadrix -x --threads 4 --map out/old.svg in.scp out/old.img, default
    // signal handling, its streams in files beside out/.
    pid_t start()
    {
        pid_t pid = fork();
        if (pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            // Blocked and ignored signals both survive an exec. Without this reset and the loop
            // below, a test started with SIGINT held or ignored would pass that on, and the run
            // would never see it.
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ})
                signal(s, SIG_DFL);
            int in = open("/dev/null", O_RDONLY);
            int out = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The names on the command line are relative, so the run must stand in the scratch
            // folder to find in.scp and out/.
            if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
                _exit(120);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // The closing null is cast because execl takes a variable argument list, where a bare
            // null constant may not be passed as a pointer.
            execl(KADRIX_BIN, "kadrix", "-x", "--threads", "4", "--map", "out/old.svg", "in.scp",
                  "out/old.img", (char *)nullptr);
            _exit(121);
        }
        return pid;
    }
};

// One undisturbed run gives the new outputs and its length in time. Then 100 runs are interrupted
// at spread moments, and after each the two files must be both old or both new, with nothing else
// in out/.
TEST_F(Interrupted, ImageAndMapAreReplacedBothOrNeither)
{
    // A capture of 16 tracks, three turns each: decoded on the pool.
    cont::scp_file f;
    for (int t = 0; t < 16; t++) {
        cont::cells_t one = cells_of(ibm::make_track(t, ibm::standard_sectors(9)));
        // Cut from 102400 cells to 100000 so that a turn at 2 us a cell lasts 200 ms, one
        // revolution at 300 rpm. The three turns then start at cells 0, 100000 and 200000.
        one.resize(100000);
        cont::cells_t stream;
        std::vector<size_t> starts;
        for (int r = 0; r < 3; r++) {
            starts.push_back(stream.size());
            stream.insert(stream.end(), one.begin(), one.end());
        }
        f.tracks.push_back(cont::capture(stream, starts, 80));  // 2 us in ticks of 25 ns
    }
    cli::write_file(path("in.scp"), f.build());
    // The outputs get a folder of their own because in.scp, stdout and stderr lie outside it. Its
    // listing can then be compared with exactly two names.
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    const bytes old_img = cli::random_bytes(5000, 34);
    const bytes old_svg = signed_file("<svg/>\n", 7);
    // Called before every run, since a run that finished leaves the new files behind and the next
    // one must start from the old ones.
    auto put_old = [&] {
        cli::write_file(path("out/old.img"), old_img);
        cli::write_file(path("out/old.svg"), old_svg);
    };

    put_old();
    auto begun = std::chrono::steady_clock::now();
    int raw;
    pid_t pid = start();
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    // Measured from before the fork, as the delays below are, so process start is counted in both.
    long whole_us = (long)std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - begun)
                        .count();
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << cli::read_text(path("stderr"));
    // The later runs are compared with these byte for byte, which needs the image and the map to
    // come out the same each time from the same capture.
    const bytes new_img = cli::read_file(path("out/old.img"));
    const bytes new_svg = cli::read_file(path("out/old.svg"));
    // The image has its full 737,280 bytes although the capture holds only 16 tracks.
    ASSERT_EQ(new_img.size(), IMAGE_SIZE);
    ASSERT_FALSE(new_svg == old_svg);
    const std::set<std::string> outputs = {"old.img", "old.svg"};
    ASSERT_EQ(names_in(path("out")), outputs);

    // The moments are spread over the whole run and a little past it, two
    // in three of them over its last third, where the outputs are renamed.
    std::mt19937 rng(35);
    int interrupted = 0, finished = 0;
    for (int i = 0; i < 100; i++) {
        put_old();
        // With whole_us at 30000, every third delay falls in 0 to 45000 us and the others in 20000
        // to 35000 us. The + 1 makes the upper end reachable and keeps the divisor from being
        // zero.
        long delay = i % 3 == 0 ? (long)(rng() % (unsigned long)(whole_us * 3 / 2 + 1))
                                : whole_us * 2 / 3 + (long)(rng() % (unsigned long)(whole_us / 2 + 1));
        pid = start();
        usleep((useconds_t)delay);
        // The run may have ended already. Until waitpid collects it its pid is not reused, so the
        // signal cannot reach another process.
        kill(pid, SIGINT);
        ASSERT_EQ(waitpid(pid, &raw, 0), pid);
        std::string where = "run " + std::to_string(i) + ", stopped after " +
                            std::to_string(delay) + " us";
        bytes img = cli::read_file(path("out/old.img"));
        bytes svg = cli::read_file(path("out/old.svg"));
        // Each flag needs both files to match in full. One new file beside an old one, or a file
        // cut short, leaves both flags false.
        bool both_old = img == old_img && svg == old_svg;
        bool both_new = img == new_img && svg == new_svg;
        ASSERT_TRUE(both_old || both_new) << where << ": one output replaced, not the other";
        ASSERT_EQ(names_in(path("out")), outputs) << where << ": a temporary file left";
        // The exit must agree with the files. 255 goes with the interrupted message and the old
        // pair; 0 goes with the new pair, even if the signal came while the run was finishing.
        if (WIFEXITED(raw) && WEXITSTATUS(raw) == 255) {
            EXPECT_EQ(cli::read_text(path("stderr")), "kadrix: interrupted\n") << where;
            EXPECT_TRUE(both_old) << where;
            interrupted++;
        } else if (WIFEXITED(raw)) {
            EXPECT_EQ(WEXITSTATUS(raw), 0) << where;
            EXPECT_TRUE(both_new) << where;
            finished++;
        } else {
            // Ended before it set its handlers: nothing touched.
            EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGINT) << where;
            EXPECT_TRUE(both_old) << where;
        }
    }
    // Recorded in the test report and not checked, because how many runs are caught in time
    // depends on the machine's speed and load.
    RecordProperty("interrupted", interrupted);
    RecordProperty("finished", finished);
}

}  // namespace
