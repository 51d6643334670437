// KryoFlux stream sets through the binary: a set extracts to its image in
// every layout, every action reads a set as the track file it was made
// from, the same flux as SCP and as a stream set gives the same image and
// report, a missing side and a file cut short read as far as they go, and
// what is refused is refused before any output exists. The sets are made
// by the tests' own writer from cells the tests hold.
#include "cli.h"
#include "ibm_damage.h"
#include "kryoflux_builder.h"
#include "revolutions_builder.h"
#include "tool_support.h"

#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using cli::bytes;

cont::cells_t track_cells(const bytes &file, int t)
{
    return cont::native_unpack(file.data() + (size_t)t * MFM_TRACK_BYTES, MFM_TRACK_HALFBITS);
}

// Track t of a native track file as a stream file: the last 20,000 cells
// of the track before the first index, then the track's 102,400 cells
// revolutions times, an index at the start of each and after the last.
bytes stream_of_track(const bytes &native, int t, int revolutions = 2)
{
    cont::cells_t cells = track_cells(native, t);
    cont::cells_t stream(cells.end() - 20000, cells.end());
    std::vector<size_t> indexes;
    for (int r = 0; r < revolutions; r++) {
        indexes.push_back(stream.size());
        stream.insert(stream.end(), cells.begin(), cells.end());
    }
    indexes.push_back(stream.size());
    stream.insert(stream.end(), cells.begin(), cells.begin() + 5000);
    return kf::capture(stream, indexes).build();
}

std::vector<bytes> set_of(const bytes &native, int ntracks)
{
    std::vector<bytes> files;
    for (int t = 0; t < ntracks; t++)
        files.push_back(stream_of_track(native, t));
    return files;
}

class StreamSets : public cli::scratch {
protected:
    // A disk made by create from a random image; its track file as
    // disk.mfm and, unless folder is empty, as the set in folder.
    bytes make_disk(const std::vector<std::string> &option, size_t image_size, unsigned seed,
                    const std::string &folder, bytes *native = nullptr)
    {
        bytes img = cli::random_bytes(image_size, seed);
        cli::write_file(path("in.img"), img);
        std::vector<std::string> create = option;
        create.insert(create.end(), {"-c", "disk.mfm", "in.img"});
        EXPECT_EQ(run(create).status, 0);
        bytes track_file = cli::read_file(path("disk.mfm"));
        if (!folder.empty())
            kf::write_set(path(folder), set_of(track_file, MFM_NTRACKS));
        if (native)
            *native = track_file;
        return img;
    }
};

TEST_F(StreamSets, ASetExtractsToItsImageInEveryLayout)
{
    struct row {
        const char *name;
        std::vector<std::string> option;
        size_t size;
        const char *format;
    };
    const row rows[] = {
        {"IBM PC", {}, 737280, "Format: IBM PC\n"},
        {"BK-0010", {"-b"}, 819200, "Format: IBM PC\n"},
        {"Amiga", {"-a"}, 901120, "Format: Amiga\n"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        std::string folder = std::string("set-") + (c.option.empty() ? "ibm" : c.option[0].substr(1));
        bytes img = make_disk(c.option, c.size, (unsigned)c.size, folder);
        cli::result x = run({"-x", folder, "out.img"});
        EXPECT_EQ(x.status, 0) << x.command;
        EXPECT_EQ(x.err, "");
        EXPECT_TRUE(cli::read_file(path("out.img")) == img);
        cli::result info = run({folder + "/track00.0.raw"});
        EXPECT_EQ(info.status, 0) << info.command;
        EXPECT_EQ(info.out.rfind(c.format, 0), 0u) << info.out;
    }
}

TEST_F(StreamSets, EveryActionReadsASetAsTheTrackFileItWasMadeFrom)
{
    bytes native;
    bytes img = make_disk({}, 737280, 21, "set", &native);
    cli::result info = run({"disk.mfm"}), info_v = run({"-v", "disk.mfm"}),
                dump = run({"-d", "disk.mfm"});
    ASSERT_EQ(info.status, 0);
    // The folder, with or without its slash, or any file of the set; and
    // from inside the folder, a file by its name alone.
    struct naming {
        std::string operand;
        std::string prefix;  // of the shell command
    };
    const naming names[] = {
        {"set", ""}, {"set/", ""}, {"set/track41.1.raw", ""}, {"track00.0.raw", "cd set &&"},
        {".", "cd set &&"},
    };
    for (const naming &n : names) {
        SCOPED_TRACE(n.operand);
        std::string out = n.prefix.empty() ? "" : "../";
        cli::result r = run({n.operand}, "", n.prefix);
        EXPECT_EQ(r.status, 0) << r.command;
        EXPECT_EQ(r.out, info.out);
        EXPECT_EQ(r.err, "");
        r = run({"-x", n.operand, out + "out.img"}, "", n.prefix);
        EXPECT_EQ(r.status, 0) << r.command;
        EXPECT_TRUE(cli::read_file(path("out.img")) == img);
        if (&n != names)
            continue;  // the other actions open the set the same way
        r = run({"-v", n.operand}, "", n.prefix);
        EXPECT_EQ(r.out, info_v.out);
        r = run({"-d", n.operand}, "", n.prefix);
        EXPECT_TRUE(r.out == dump.out) << "the dump";
        r = run({"-t", n.operand, out + "back.mfm"}, "", n.prefix);
        EXPECT_EQ(r.status, 0) << r.command;
        EXPECT_TRUE(cli::read_file(path("back.mfm")) == native) << "convert, cell for cell";
    }
    cli::result json = run({"--json", "set/track41.1.raw"});
    EXPECT_NE(json.out.find("\"inputs\":[\"set/track41.1.raw\"]"), std::string::npos);
    // To HFE: each track's first revolution, which extracts again.
    cli::result t = run({"-t", "set", "back.hfe"});
    EXPECT_EQ(t.status, 0) << t.command;
    cli::result x = run({"-x", "back.hfe", "again.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_TRUE(cli::read_file(path("again.img")) == img);
    // Several reads: a set beside the track file it was made from.
    x = run({"-x", "set", "disk.mfm", "twice.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_TRUE(cli::read_file(path("twice.img")) == img);
}

// ---- The same flux in both containers -------------------------------------------

constexpr double CELL_NS = 2000;

// Transition times in ns of cells one after another, each moved at random
// by up to 5 % of a cell; time 0 lies one cell before the first.
std::vector<double> transitions_of(const cont::cells_t &cells, double from_ns, std::mt19937 &random)
{
    std::uniform_real_distribution<double> jitter(-0.05 * CELL_NS, 0.05 * CELL_NS);
    std::vector<double> out;
    for (size_t i = 0; i < cells.size(); i++)
        if (cells[i])
            out.push_back(from_ns + (double)(i + 1) * CELL_NS + jitter(random));
    return out;
}

cont::cells_t cells_of(const ibm::track &tr)
{
    bytes packed = ibm::pack(tr);
    return cont::native_unpack(packed.data(), MFM_TRACK_HALFBITS);
}

TEST_F(StreamSets, TheSameFluxAsScpAndAsAStreamSetGiveTheSameImage)
{
    // Track 0: sector 6 damaged differently in revolutions 0, 2 and 4 and
    // missing from 1 and 3 (only the vote mends it); track 1: each of its
    // five revolutions damages another sector (an SCP file has one count of
    // revolutions for every track). The stream files hold a part of a turn
    // before the first index and after the last as well.
    std::vector<std::vector<cont::cells_t>> tracks(2);
    const ibm::flip damage[] = {{0, 6, 3, 0}, {0, 6, 0, 0}, {0, 6, 250, 5}, {0, 6, 0, 0},
                                {0, 6, 513, 7}};
    for (int r = 0; r < 5; r++)
        tracks[0].push_back(cells_of(r % 2 ? ibm::damaged_track(0, {}, false, 9, {6})
                                           : ibm::damaged_track(0, {damage[r]}, false, 9)));
    for (int r = 0; r < 5; r++)
        tracks[1].push_back(cells_of(ibm::damaged_track(1, {{1, 1 + 2 * r, 100, 3}}, false, 9)));

    std::mt19937 random(77);
    cont::scp_file scp;
    std::vector<bytes> set;
    const double revolution_ns = MFM_TRACK_HALFBITS * CELL_NS;
    const double before_ns = 20000 * CELL_NS;
    for (const auto &revs : tracks) {
        // Every transition, in time from the first index.
        std::vector<double> times;
        std::vector<double> lead = transitions_of(
            cont::cells_t(revs.back().end() - 20000, revs.back().end()), -before_ns, random);
        for (size_t r = 0; r < revs.size(); r++) {
            std::vector<double> t = transitions_of(revs[r], (double)r * revolution_ns, random);
            times.insert(times.end(), t.begin(), t.end());
        }
        std::vector<double> tail = transitions_of(
            cont::cells_t(revs[0].begin(), revs[0].begin() + 5000),
            (double)revs.size() * revolution_ns, random);
        // SCP: ticks of 25 ns, index cued, revolution r the transitions of
        // its turn.
        std::vector<cont::scp_revolution> scp_revs(revs.size());
        uint64_t last = 0;
        size_t k = 0;
        for (size_t r = 0; r < revs.size(); r++) {
            scp_revs[r].duration = (uint32_t)std::llround(revolution_ns / 25);
            for (; k < times.size() && times[k] < (double)(r + 1) * revolution_ns; k++) {
                uint64_t at = (uint64_t)std::llround(times[k] / 25);
                cont::put_interval(scp_revs[r].flux, at - last);
                last = at;
            }
        }
        scp.tracks.push_back(scp_revs);
        // KryoFlux: ticks of the sample clock from the lead's start.
        kf::stream_file f;
        std::vector<double> all = lead;
        all.insert(all.end(), times.begin(), times.end());
        all.insert(all.end(), tail.begin(), tail.end());
        auto ticks = [](double ns) { return (uint64_t)std::llround(ns * kf::SAMPLE_HZ / 1e9); };
        uint64_t before = 0;
        for (double t : all) {
            uint64_t at = ticks(t + before_ns);
            f.intervals.push_back(at - before);
            before = at;
        }
        for (size_t r = 0; r <= revs.size(); r++)
            f.index_times.push_back(ticks(before_ns + (double)r * revolution_ns));
        set.push_back(f.build());
    }
    cli::write_file(path("disk.scp"), scp.build());
    kf::write_set(path("set"), set);

    cli::result from_scp = run({"-x", "disk.scp", "scp.img"});
    cli::result from_set = run({"-x", "set", "set.img"});
    EXPECT_EQ(from_scp.status, 0) << from_scp.command;
    EXPECT_EQ(from_set.status, 0) << from_set.command;
    EXPECT_EQ(from_set.out, from_scp.out);
    EXPECT_EQ(from_set.err, from_scp.err);
    EXPECT_TRUE(cli::read_file(path("set.img")) == cli::read_file(path("scp.img")));
    EXPECT_EQ(from_set.out.rfind("Track 0/0 sector 6: recovered from 3 damaged copies\n"
                                 "Track 1/0: no sector", 0),
              0u)
        << from_set.out;
    EXPECT_NE(from_set.out.find("\n17 of 1440 sectors sound, 1 recovered, 0 damaged, 1422 missing\n"),
              std::string::npos);
    bytes out = cli::read_file(path("set.img"));
    ASSERT_EQ(out.size(), 737280u);
    for (int t = 0; t < 2; t++)
        EXPECT_EQ(ibm::first_wrong_sector(out, t), 0) << t;
    // Info of the first revolutions from the index: the same report.
    EXPECT_EQ(run({"set"}).out, run({"disk.scp"}).out);
}

TEST_F(StreamSets, StretchedIntervalsAreReadByTheRetryAsInAnScp)
{
    // Every interval of tracks 0 and 1 stretched or shrunk by up to 10 %:
    // the first decoding misreads them, the retry that takes each interval
    // from the transition before it reads every sector, for a stream set
    // as for SCP, and the report names the retry's copies.
    bytes native;
    bytes img = make_disk({}, 737280, 31, "", &native);
    std::vector<bytes> files;
    for (int t = 0; t < 2; t++) {
        cont::cells_t cells = track_cells(native, t);
        cont::cells_t stream;
        std::vector<size_t> indexes;
        for (int r = 0; r < 2; r++) {
            indexes.push_back(stream.size());
            stream.insert(stream.end(), cells.begin(), cells.begin() + 100000);
        }
        indexes.push_back(stream.size());
        kf::stream_file f;
        f.intervals = cont::jittered_intervals(stream, kf::CELL_TICKS, 0.10, 70u + (unsigned)t);
        for (size_t c : indexes)
            f.index_times.push_back((uint64_t)((double)c * kf::CELL_TICKS));
        files.push_back(f.build());
    }
    kf::write_set(path("set"), files);
    cli::result x = run({"--json", "-x", "set", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command << "\n" << x.err;
    EXPECT_NE(x.out.find("\"pass\":1,"), std::string::npos);
    bytes out = cli::read_file(path("out.img"));
    ASSERT_EQ(out.size(), img.size());
    EXPECT_TRUE(bytes(out.begin(), out.begin() + 2 * 9 * 512) ==
                bytes(img.begin(), img.begin() + 2 * 9 * 512));
}

TEST_F(StreamSets, AMissingSideAndAFileCutShortReadAsFarAsTheyGo)
{
    bytes native;
    make_disk({}, 737280, 5, "", &native);
    // Cylinders 0 to 4, side 1 of cylinder 3 missing; the file of track 8
    // cut inside its second revolution, without StreamEnd and EOF.
    std::vector<bytes> files = set_of(native, 10);
    files[7].clear();
    bytes cut = stream_of_track(native, 8);
    cut.resize(cut.size() * 3 / 4);
    files[8] = cut;
    kf::write_set(path("set"), files);
    cli::result x = run({"-x", "set", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_EQ(x.err, "kadrix: set/track04.0.raw: cut short at byte " + std::to_string(cut.size()) +
                         ", read up to there\n");
    EXPECT_NE(x.out.find("81 of 1440 sectors sound, 0 recovered, 0 damaged, 1359 missing\n"),
              std::string::npos)
        << x.out;
    bytes img = cli::read_file(path("in.img")), out = cli::read_file(path("out.img"));
    ASSERT_EQ(out.size(), img.size());
    for (int t = 0; t < 10; t++)
        EXPECT_EQ(bytes(out.begin() + t * 9 * 512, out.begin() + (t + 1) * 9 * 512) ==
                      bytes(img.begin() + t * 9 * 512, img.begin() + (t + 1) * 9 * 512),
                  t != 7)
            << t;
    // Convert writes as many tracks as the set has, the missing one blank.
    cli::result t = run({"-t", "set", "back.mfm"});
    EXPECT_EQ(t.status, 0) << t.command;
    bytes back = cli::read_file(path("back.mfm"));
    ASSERT_EQ(back.size(), 10u * MFM_TRACK_BYTES);
    EXPECT_EQ(std::count(back.begin() + 7 * MFM_TRACK_BYTES, back.begin() + 8 * MFM_TRACK_BYTES,
                         0xFF),
              MFM_TRACK_BYTES);
}

// ---- Refused ----------------------------------------------------------------------

TEST_F(StreamSets, RefusedBeforeAnyOutputExists)
{
    bytes native;
    make_disk({}, 737280, 9, "", &native);
    bytes good = stream_of_track(native, 0, 1);
    bytes body(good.begin(), good.end() - 16);  // without StreamEnd and EOF
    auto with = [&](const bytes &tail) {
        bytes b = body;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    const bytes eof = {0x0D, 0x0D, 0x0D, 0x0D};
    struct damage {
        const char *name;
        bytes file;
        std::string says;
    };
    const damage damages[] = {
        {"an OOB block past the end", with({0x0D, 0x04, 0x40, 0x00, 's', 'c'}), "runs past the end"},
        {"an Index past the data", with({0x0D, 0x02, 12, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0x0D, 0x0D, 0x0D, 0x0D}),
         "past the data"},
        {"a StreamInfo of another position",
         with({0x0D, 0x01, 8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x0D, 0x0D, 0x0D}),
         "the block says 5"},
        {"a StreamEnd of another position",
         with({0x0D, 0x03, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x0D, 0x0D, 0x0D}),
         "the block says 1"},
    };
    mkdir(path("empty").c_str(), 0755);
    mkdir(path("mixed").c_str(), 0755);
    cli::write_file(path("mixed/a00.0.raw"), good);
    cli::write_file(path("mixed/b00.0.raw"), good);
    cli::write_file(path("capture.bin"), good);
    cli::write_file(path("old.img"), {1, 2, 3});

    struct row {
        std::string name;
        std::string operand;
        std::string stdin_redirect, prefix;
        std::string line;  // the one line, exactly; or, with says, its start
        std::string says;
    };
    std::vector<row> rows = {
        {"a folder without stream files", "empty", "", "",
         "kadrix: empty: a folder without stream files (PREFIXCC.H.raw): 0 other entries\n", ""},
        {"a folder of two sets", "mixed", "", "",
         "kadrix: mixed: stream files of several prefixes ('a', 'b'): name one file of the set\n", ""},
        {"a stream through a pipe", "-", "0<&0", "cat capture.bin |",
         "kadrix: -: a KryoFlux stream, read only from a file named PREFIXCC.H.raw (the name "
         "gives its track)\n", ""},
        {"a stream on standard input", "-", "< capture.bin", "",
         "kadrix: -: a KryoFlux stream, read only from a file named PREFIXCC.H.raw (the name "
         "gives its track)\n", ""},
        {"a stream under another name", "capture.bin", "", "",
         "kadrix: capture.bin: a KryoFlux stream, read only from a file named PREFIXCC.H.raw "
         "(the name gives its track)\n", ""},
    };
    for (size_t k = 0; k < sizeof damages / sizeof damages[0]; k++) {
        std::string folder = "bad" + std::to_string(k);
        kf::write_set(path(folder), {good, damages[k].file});
        rows.push_back({damages[k].name, folder, "", "", "kadrix: " + folder + "/track00.1.raw: ",
                        damages[k].says});
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        for (auto args : {std::vector<std::string>{"-x", r.operand, "old.img"},
                          std::vector<std::string>{"-t", r.operand, "out.hfe"},
                          std::vector<std::string>{"-t", r.operand, "out.mfm"},
                          std::vector<std::string>{r.operand},
                          std::vector<std::string>{"-d", r.operand}}) {
            cli::result res = run(args, r.stdin_redirect, r.prefix);
            EXPECT_EQ(res.status, 255) << res.command;
            EXPECT_EQ(res.out, "") << res.command;
            if (r.says.empty()) {
                EXPECT_EQ(res.err, r.line) << res.command;
            } else {
                EXPECT_EQ(res.err.rfind(r.line, 0), 0u) << res.err;
                EXPECT_NE(res.err.find(r.says), std::string::npos) << res.err;
                EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
            }
            EXPECT_TRUE(cli::read_file(path("old.img")) == bytes({1, 2, 3}));
            EXPECT_FALSE(cli::exists(path("out.hfe")));
            EXPECT_FALSE(cli::exists(path("out.mfm")));
        }
    }
}

// Two tracks of a set that are one file (a hard link, a symbolic link)
// would be read once for each: a set of one file could cost the work of
// 160. Refused as a damaged set, before any output exists.
TEST_F(StreamSets, TracksThatAreOneFileAreRefused)
{
    bytes native;
    make_disk({}, 737280, 17, "", &native);
    kf::write_set(path("hard"), {stream_of_track(native, 0, 1)});
    kf::write_set(path("soft"), {stream_of_track(native, 0, 1)});
    ASSERT_EQ(link(path("hard/track00.0.raw").c_str(), path("hard/track00.1.raw").c_str()), 0);
    ASSERT_EQ(symlink("track00.0.raw", path("soft/track01.0.raw").c_str()), 0);
    cli::write_file(path("old.img"), {1, 2, 3});
    const struct {
        const char *set;
        std::string line;
    } rows[] = {
        {"hard", "kadrix: hard/track00.1.raw: track 1: the same file as track 0's\n"},
        {"soft", "kadrix: soft/track01.0.raw: track 2: the same file as track 0's\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.set);
        cli::result res = run({"-x", r.set, "old.img"});
        EXPECT_EQ(res.status, 255) << res.command;
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, r.line);
        EXPECT_TRUE(cli::read_file(path("old.img")) == bytes({1, 2, 3}));
    }
}

// A stream of more index pulses than a reader keeps, cut short: the copies
// read are those of the revolutions whose start is known, each reported in
// its revolution, inside it; the flux past the last index kept is not
// read, so no copy is put in a revolution it does not lie in.
TEST_F(StreamSets, RevolutionsPastTheIndexesKeptAreNotRead)
{
    if (!tools::have("python3"))
        GTEST_SKIP() << "python3 is not installed";
    revs::short_revolutions shapes = revs::make_short_revolutions();
    constexpr int REVOLUTIONS = 300;
    auto holds_sector = [](int r) { return (r >= 250 && r < 255) || (r >= 260 && r < 265); };
    cont::cells_t stream;
    std::vector<size_t> indexes;
    std::vector<const ibm::track *> laid;
    for (int r = 0; r < REVOLUTIONS; r++) {
        laid.push_back(holds_sector(r) ? &shapes.with_sector : &shapes.gap);
        indexes.push_back(stream.size());
        stream.insert(stream.end(), laid.back()->cells.begin(), laid.back()->cells.end());
    }
    kf::stream_file f = kf::capture(stream, indexes);
    f.stream_end = false;
    f.eof = false;  // cut: the reading would go on past the last index
    kf::write_set(path("set"), {f.build()});
    cli::result r = run({"--json", "-x", "set", "out.img"}, "", "", "> " + path("o.json"));
    EXPECT_EQ(r.status, 0) << r.command << r.err;
    size_t k = revs::expect_copies_in_place(
        revs::copies_of_track0(path("o.json"), path("copies.py")), laid, shapes, 250);
    EXPECT_EQ(k, 255u) << "the copies of revolutions 250 to 254, none past index 255";
}

TEST_F(StreamSets, NoOutputReplacesAFileOfTheSet)
{
    bytes native;
    make_disk({}, 737280, 13, "set", &native);
    bytes member = cli::read_file(path("set/track10.1.raw"));
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string named;
        std::string why = ": input and output are the same file\n";
    };
    // A stream file is kept as a recording before any input is opened;
    // --force never lets an output replace an input.
    const std::string kept = ": holds a KryoFlux stream; ";
    const row rows[] = {
        {"convert onto a file of the set", {"-t", "set", "set/track10.1.raw"}, "set/track10.1.raw",
         kept + "convert writes a track file: name the output\n"},
        {"extract onto one", {"-x", "set/track00.0.raw", "set/track10.1.raw"}, "set/track10.1.raw",
         kept + "extract writes a sector image: name the output\n"},
        {"a map onto one", {"-x", "set", "--map", "set/track10.1.raw", "out.img"},
         "set/track10.1.raw", kept + "--map writes an SVG map: name the output, or give --force\n"},
        {"a map forced onto one", {"-x", "set", "--force", "--map", "set/track10.1.raw", "out.img"},
         "set/track10.1.raw"},
        {"info's map forced onto one", {"--force", "--map", "set/./track10.1.raw", "set"},
         "set/./track10.1.raw"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        cli::result res = run(r.args);
        EXPECT_EQ(res.status, 255) << res.command;
        EXPECT_EQ(res.err, "kadrix: " + r.named + r.why);
        EXPECT_TRUE(cli::read_file(path("set/track10.1.raw")) == member);
        EXPECT_FALSE(cli::exists(path("out.img")));
    }
    // A new file in the folder is no file of the set.
    cli::result x = run({"-x", "set", "set/disk.img"});
    EXPECT_EQ(x.status, 0) << x.command;
}

}  // namespace
