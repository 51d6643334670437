// HFE and SCP through the binary: every action reads them, create and
// convert write HFE, round trips give back cells and sectors, several
// revolutions and reads mend one another, and damaged containers are
// refused before any output exists. The files are made by the tests' own
// builders (the SCP from cells the tests hold, through clean flux).
#include "amiga_builder.h"
#include "cli.h"
#include "container_builder.h"
#include "ibm_builder.h"
#include "ibm_damage.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using cli::bytes;

constexpr double CELL_TICKS = 80;  // 2 us in ticks of 25 ns

// An SCP capture of the tracks given, each as one or more revolutions of
// its cells; track t of tracks_revs holds the revolutions one after another.
bytes scp_of(const std::vector<std::vector<cont::cells_t>> &tracks_revs,
             double cell_ticks = CELL_TICKS)
{
    cont::scp_file f;
    for (const auto &revs : tracks_revs) {
        // The revolutions are joined into one run of cells, and starts keeps the index at which
        // each begins. Two revolutions of 102,400 cells give starts 0 and 102,400, which is how
        // capture learns where to divide the flux.
        cont::cells_t stream;
        std::vector<size_t> starts;
        for (const cont::cells_t &r : revs) {
            starts.push_back(stream.size());
            stream.insert(stream.end(), r.begin(), r.end());
        }
        // A track without revolutions keeps its place in the list as an empty entry, so the tracks
        // after it keep their numbers.
        f.tracks.push_back(revs.empty() ? std::vector<cont::scp_revolution>{}
                                        : cont::capture(stream, starts, cell_ticks));
    }
    return f.build();
}

// Goes through the packed form of the track and back, so the flux is made from the same cells that
// a native track file would hold.
cont::cells_t cells_of(const ibm::track &tr)
{
    bytes packed = ibm::pack(tr);
    return cont::native_unpack(packed.data(), MFM_TRACK_HALFBITS);
}

// Track t starts t whole tracks into the file. The file must hold at least t + 1 tracks, since
// nothing here checks it; the index is widened before it is multiplied.
cont::cells_t track_cells(const bytes &file, int t)
{
    return cont::native_unpack(file.data() + (size_t)t * MFM_TRACK_BYTES, MFM_TRACK_HALFBITS);
}

class Containers : public cli::scratch {};

// Converts there and back, once with -t and once with --convert, so both spellings of the option
// are used. The image is a full disk: 160 tracks of 9 sectors of 512 bytes, 737,280 bytes.
TEST_F(Containers, NativeToHfeToNativeIsCellForCell)
{
    bytes img = cli::random_bytes(737280, 7);
    cli::write_file(path("in.img"), img);
    ASSERT_EQ(run({"-c", "disk.mfm", "in.img"}).status, 0);
    cli::result to_hfe = run({"-t", "disk.mfm", "disk.hfe"});
    EXPECT_EQ(to_hfe.status, 0) << to_hfe.command;
    EXPECT_EQ(to_hfe.out + to_hfe.err, "");
    cli::result back = run({"--convert", "disk.hfe", "back.mfm"});
    EXPECT_EQ(back.status, 0) << back.command;
    // The comparison covers the whole track file, gaps included, so a converter that decoded the
    // sectors and wrote them into fresh gaps could fail it even with all the data right.
    EXPECT_TRUE(cli::read_file(path("back.mfm")) == cli::read_file(path("disk.mfm")));
    bytes hfe = cli::read_file(path("disk.hfe"));
    ASSERT_GE(hfe.size(), 512u);
    EXPECT_EQ(std::string(hfe.begin(), hfe.begin() + 8), "HXCPICFE");
    // Byte 9 of the header counts cylinders, not tracks: 160 tracks on two sides make 80.
    EXPECT_EQ(hfe[9], 80) << "cylinders";
}

TEST_F(Containers, HfeToHfeKeepsEachTrackAsItWas)
{
    // One revolution of 100,000 cells a side, shorter than a native track.
    cont::hfe_file f;
    std::vector<bytes> cylinder;
    for (int side = 0; side < 2; side++) {
        cont::cells_t cells(100000);
        // The ones come every third cell: at 0, 3, 6 on side 0 and at 2, 5, 8 on side 1. The sides
        // differ, so swapping them would show in the comparison.
        for (size_t i = 0; i < cells.size(); i++)
            cells[i] = (unsigned char)((i * 7 + (size_t)side) % 3 == 0);
        cylinder.push_back(cont::hfe_pack(cells));
    }
    f.side_bytes = {cylinder};
    cli::write_file(path("in.hfe"), f.build());
    cli::result r = run({"-t", "in.hfe", "out.hfe"});
    EXPECT_EQ(r.status, 0) << r.command;
    bytes out = cli::read_file(path("out.hfe"));
    // Header and track list take 512 bytes each, then come 25,000 bytes of cells. The check also
    // keeps the reads of the list entry below inside the file.
    ASSERT_GE(out.size(), 1024u + 2 * 12500);
    EXPECT_EQ(out[512 + 2] | out[512 + 3] << 8, 25000) << "both sides of 12,500 bytes";
    // The first entry of the track list is at byte 512: two bytes for the block where the data
    // starts, then two for its length, both low byte first.
    unsigned block = out[512] | out[513] << 8;
    // Each block of 512 bytes holds 256 bytes of side 0 and then 256 of side 1. Byte 300 of side 1
    // is therefore in the second block of the track, at 256 + 44.
    for (int side = 0; side < 2; side++)
        for (size_t i = 0; i < 12500; i++)
            ASSERT_EQ(out[512 * (block + i / 256) + 256 * (size_t)side + i % 256],
                      cylinder[(size_t)side][i])
                << side << " " << i;
}

TEST_F(Containers, ImageToCreatedHfeToExtractedImage)
{
    struct row {
        const char *name;
        std::vector<std::string> option;
        size_t size;
        int encoding;
    };
    // The sizes are full disks of 160 tracks with 9, 10 and 11 sectors of 512 bytes. The last
    // column is what byte 11 of the HFE header must hold, and it also picks the layout name
    // expected from the info action.
    const row rows[] = {
        {"IBM PC", {}, 737280, 0},
        {"BK-0010", {"-b"}, 819200, 0},
        {"Amiga", {"-a"}, 901120, 1},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        bytes img = cli::random_bytes(c.size, (unsigned)c.size);
        cli::write_file(path("in.img"), img);
        std::vector<std::string> create = c.option;
        create.insert(create.end(), {"-c", "disk.hfe", "in.img"});
        ASSERT_EQ(run(create).status, 0);
        EXPECT_EQ(cli::read_file(path("disk.hfe"))[11], c.encoding);
        // No layout option is given here, even for disks created with -a or -b: extract has to
        // find the layout from the container.
        cli::result x = run({"-x", "disk.hfe", "out.img"});
        EXPECT_EQ(x.status, 0) << x.command;
        EXPECT_EQ(x.out + x.err, "");
        EXPECT_TRUE(cli::read_file(path("out.img")) == img);
        // The report and the dump read it too.
        cli::result info = run({"disk.hfe"});
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means that the report begins with this text.
        EXPECT_EQ(info.out.rfind(c.encoding ? "Format: Amiga\n" : "Format: IBM PC\n", 0), 0u);
    }
}

TEST_F(Containers, ScpFromTrackCellsExtractsAndConvertsBack)
{
    // Four tracks written by create, captured in two revolutions each.
    bytes img = cli::random_bytes(4 * 9 * 512, 11);
    cli::write_file(path("in.img"), img);
    ASSERT_EQ(run({"-c", "disk.mfm", "in.img"}).status, 0);
    bytes native = cli::read_file(path("disk.mfm"));
    std::vector<std::vector<cont::cells_t>> tracks;
    // Both revolutions hold the same cells, so either one alone would give every sector.
    for (int t = 0; t < 4; t++)
        tracks.push_back({track_cells(native, t), track_cells(native, t)});
    cli::write_file(path("disk.scp"), scp_of(tracks));

    cli::result x = run({"-x", "disk.scp", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    bytes out = cli::read_file(path("out.img"));
    // The image has the size of a full disk although only four tracks were captured. The random
    // data is its first 4 * 9 * 512 = 18,432 bytes, and only those are compared.
    ASSERT_EQ(out.size(), 737280u);
    EXPECT_TRUE(bytes(out.begin(), out.begin() + (long)img.size()) == img);

    cli::result t = run({"-t", "disk.scp", "back.mfm"});
    EXPECT_EQ(t.status, 0) << t.command;
    bytes back = cli::read_file(path("back.mfm"));
    ASSERT_EQ(back.size(), 4u * MFM_TRACK_BYTES) << "as many tracks as the capture holds";
    // The cells must come back from flux timing exactly as create wrote them, in the gaps as well
    // as in the sectors.
    EXPECT_TRUE(bytes(back.begin(), back.end()) ==
                bytes(native.begin(), native.begin() + 4 * MFM_TRACK_BYTES));
}

TEST_F(Containers, ACellTimeGivenByHandIsUsedAndCheckedOnTheCommandLine)
{
    bytes img = cli::random_bytes(2 * 9 * 512, 5);
    cli::write_file(path("in.img"), img);
    ASSERT_EQ(run({"-c", "disk.mfm", "in.img"}).status, 0);
    bytes native = cli::read_file(path("disk.mfm"));
    cli::write_file(path("disk.scp"), scp_of({{track_cells(native, 0)}, {track_cells(native, 1)}}));
    // 2000 ns is the true cell time of this capture, 80 ticks of 25 ns, so the extraction has to
    // succeed as it would without the option.
    cli::result x = run({"--cell-time", "2000", "-x", "disk.scp", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    bytes out = cli::read_file(path("out.img"));
    EXPECT_TRUE(bytes(out.begin(), out.begin() + (long)img.size()) == img);
    // 5 is below the accepted range and 99999 above it, while 2000ns starts with a good number and
    // goes on with text. The capture itself is sound, so the refusal can only be about the option.
    for (const char *bad : {"5", "2000ns", "", "99999"}) {
        cli::result r = run({"--cell-time", bad, "-x", "disk.scp", "bad.img"});
        EXPECT_EQ(r.status, 255) << bad;
        EXPECT_EQ(r.err, std::string("kadrix: invalid cell time '") + bad +
                             "': give nanoseconds, 250 to 20000\n");
        EXPECT_FALSE(cli::exists(path("bad.img")));
    }
}

TEST_F(Containers, CapturesFrom300And360RpmDrivesNeedNoOption)
{
    // A 360 rpm drive turns the same disk 6/5 as fast: every interval is
    // 5/6 as long, and a revolution still holds the track's cells.
    bytes img = cli::random_bytes(4 * 9 * 512, 17);
    cli::write_file(path("in.img"), img);
    ASSERT_EQ(run({"-c", "disk.mfm", "in.img"}).status, 0);
    bytes native = cli::read_file(path("disk.mfm"));
    // The second value is 80 * 5 / 6, about 66.7 ticks or 1667 ns a cell. The cells are the same
    // in both rounds and only their timing changes, so the reader has to work out the cell time
    // from the capture.
    for (double ticks : {CELL_TICKS, CELL_TICKS * 5 / 6}) {
        SCOPED_TRACE(ticks);
        std::vector<std::vector<cont::cells_t>> tracks;
        for (int t = 0; t < 4; t++)
            tracks.push_back({track_cells(native, t), track_cells(native, t)});
        cli::write_file(path("disk.scp"), scp_of(tracks, ticks));
        cli::result x = run({"-x", "disk.scp", "out.img"});
        EXPECT_EQ(x.status, 0) << x.command;
        bytes out = cli::read_file(path("out.img"));
        ASSERT_EQ(out.size(), 737280u);
        EXPECT_TRUE(bytes(out.begin(), out.begin() + (long)img.size()) == img);
    }
}

TEST_F(Containers, ThreeRevolutionsEachDamagingAnotherSectorGiveEverySectorSound)
{
    std::vector<std::vector<cont::cells_t>> tracks;
    for (int t = 0; t < 2; t++) {
        std::vector<cont::cells_t> revs;
        // Revolutions 0, 1 and 2 damage sectors 2, 5 and 8, so each of these sectors is still
        // sound in the other two revolutions and no revolution is sound as a whole.
        for (int r = 0; r < 3; r++)
            revs.push_back(cells_of(ibm::damaged_track(t, {{t, 2 + 3 * r, 100, 3}}, false, 9)));
        tracks.push_back(revs);
    }
    cli::write_file(path("disk.scp"), scp_of(tracks));
    cli::result x = run({"-x", "disk.scp", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_EQ(x.err, "");
    bytes out = cli::read_file(path("out.img"));
    ASSERT_EQ(out.size(), 737280u);
    // A result of 0 stands for no wrong sector; sectors are numbered from 1 here.
    for (int t = 0; t < 2; t++)
        EXPECT_EQ(ibm::first_wrong_sector(out, t), 0) << t;
    // Two tracks of 9 sectors make 18, and the other 1422 of 160 * 9 = 1440 were not captured.
    // Recovered stays at 0 because a sound copy of each sector was at hand and nothing had to be
    // pieced together.
    EXPECT_NE(x.out.find("18 of 1440 sectors sound, 0 recovered, 0 damaged, 1422 missing\n"),
              std::string::npos)
        << x.out;
}

TEST_F(Containers, ATrackOfStretchedIntervalsIsReadByTheRetry)
{
    // Track 0 captured with every interval stretched or shrunk by up to
    // 10 %, track 1 clean: the first decoding misreads track 0, whose
    // retry reads every sector; the report names the retry's copies, and
    // track 1 has none.
    cont::cells_t t0 = cells_of(ibm::damaged_track(0, {}, false, 9));
    cont::cells_t t1 = cells_of(ibm::damaged_track(1, {}, false, 9));
    cont::scp_file f;
    f.tracks.push_back(
        cont::revolutions_of(t0, {0}, cont::jittered_intervals(t0, CELL_TICKS, 0.10, 4)));
    f.tracks.push_back(cont::capture(t1, {0}, CELL_TICKS));
    // Sets the length of the revolution to 100,000 * 80 = 8,000,000 ticks, which is 200 ms or one
    // turn at 300 rpm, whatever the stretched intervals add up to.
    f.tracks[0][0].duration = (uint32_t)(100000 * CELL_TICKS);
    cli::write_file(path("worn.scp"), f.build());
    // The same extraction runs with the text report and with JSON: the image must be right in
    // both, but only the JSON shows which copy of a sector was used.
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"-x", "worn.scp", "out.img"};
        if (json)
            args.insert(args.begin(), "--json");
        cli::result x = run(args);
        EXPECT_EQ(x.status, 0) << x.command;
        bytes out = cli::read_file(path("out.img"));
        ASSERT_EQ(out.size(), 737280u);
        for (int t = 0; t < 2; t++)
            for (int n = 1; n <= 9; n++)
                EXPECT_TRUE(bytes(out.begin() + (t * 9 + n - 1) * 512,
                                  out.begin() + (t * 9 + n) * 512) == ibm::sector_data(t, n))
                    << t << " " << n << ", json " << json;
        if (!json) {
            EXPECT_NE(
                x.out.find("18 of 1440 sectors sound, 0 recovered, 0 damaged, 1422 missing\n"),
                std::string::npos)
                << x.out;
            // The rest of the loop takes the report apart as JSON and has no meaning for the text
            // form.
            continue;
        }
        // The JSON report has one line for each track. The first line ends at the first newline,
        // the second starts one character later and runs up to the next newline.
        std::string track0 = x.out.substr(0, x.out.find('\n'));
        size_t next = track0.size() + 1;
        std::string track1 = x.out.substr(next, x.out.find('\n', next) - next);
        // Pass 1 marks a copy that came from the retry. Track 0 must name one, must show no
        // damaged sector once the retry is done, and track 1 must not mention a pass at all.
        EXPECT_NE(track0.find("\"revolution\":0,\"pass\":1,"), std::string::npos) << track0;
        EXPECT_EQ(track0.find("\"status\":\"damaged\""), std::string::npos) << track0;
        EXPECT_EQ(track1.find("\"pass\""), std::string::npos) << track1;
        EXPECT_EQ(track1.rfind("{\"track\":1,", 0), 0u) << track1;
    }
}

TEST_F(Containers, FiveRevolutionsVoteASectorThatNoneHoldsSound)
{
    // Sector 6 of track 0: damaged differently in revolutions 0, 2 and 4,
    // missing from revolutions 1 and 3.
    std::vector<cont::cells_t> revs;
    // Indexed by revolution. Entries 1 and 3 only hold the places, since the loop below leaves
    // sector 6 out of the odd revolutions and never reads them.
    const ibm::flip damage[] = {{0, 6, 3, 0}, {0, 6, 0, 0}, {0, 6, 250, 5}, {0, 6, 0, 0},
                                {0, 6, 513, 7}};
    for (int r = 0; r < 5; r++)
        revs.push_back(cells_of(r % 2 ? ibm::damaged_track(0, {}, false, 9, {6})
                                      : ibm::damaged_track(0, {damage[r]}, false, 9)));
    cli::write_file(path("disk.scp"), scp_of({revs}));
    cli::result x = run({"-x", "disk.scp", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    // Three copies take part, from revolutions 0, 2 and 4. Their damage is at bytes 3, 250 and
    // 513, so at each damaged place the other two copies agree and outvote the wrong one.
    EXPECT_NE(x.out.find("Track 0/0 sector 6: recovered from 3 damaged copies\n"),
              std::string::npos)
        << x.out;
    bytes out = cli::read_file(path("out.img"));
    // Sector numbers start at 1, so sector 6 of track 0 lies at 5 * 512 = 2560 in the image.
    EXPECT_TRUE(bytes(out.begin() + 5 * 512, out.begin() + 6 * 512) == ibm::sector_data(0, 6));
}

TEST_F(Containers, MixedContainersOfOneDiskAreReadsLikeAnyOther)
{
    // The same sector damaged differently in a native read, an HFE made
    // from another, and a capture of a third.
    auto read = [](int byte) {
        std::vector<ibm::track> tracks;
        // The damage names track 1, so it is handed over for every track but only changes that
        // one. Each read puts it at another byte of the same sector: 10, 20 or 30.
        for (int t = 0; t < 160; t++)
            tracks.push_back(ibm::damaged_track(t, {{1, 4, byte, 1}}, false, 9));
        return ibm::pack_file(tracks);
    };
    cli::write_file(path("a.mfm"), read(10));
    cli::write_file(path("b.mfm"), read(20));
    // The damaged track goes into the HFE by conversion, so this step must carry the bad cells
    // over unchanged for the vote to have its second copy.
    ASSERT_EQ(run({"-t", "b.mfm", "b.hfe"}).status, 0);
    bytes c = read(30);
    std::vector<std::vector<cont::cells_t>> tracks;
    for (int t = 0; t < 160; t++)
        tracks.push_back({track_cells(c, t)});
    cli::write_file(path("c.scp"), scp_of(tracks));
    cli::result x = run({"-x", "a.mfm", "b.hfe", "c.scp", "out.img"});
    EXPECT_EQ(x.status, 0) << x.command;
    // Track 1 is cylinder 0, side 1, printed as 0/1. No input holds its sector 4 sound, so the
    // three have to be voted together, and the other 1439 sectors are sound in all of them.
    EXPECT_EQ(x.out, "Track 0/1 sector 4: recovered from 3 damaged copies\n"
                     "1439 of 1440 sectors sound, 1 recovered, 0 damaged, 0 missing\n");
    bytes img;
    // The expected image is made from the builder's own sector data, by track and then by sector
    // number, so it does not depend on what any of the three inputs decode to.
    for (int t = 0; t < 160; t++)
        for (int n = 1; n <= 9; n++) {
            bytes b = ibm::sector_data(t, n);
            img.insert(img.end(), b.begin(), b.end());
        }
    EXPECT_TRUE(cli::read_file(path("out.img")) == img);
}

TEST_F(Containers, ContainersComeThroughPipes)
{
    bytes img = cli::random_bytes(737280, 3);
    cli::write_file(path("in.img"), img);
    ASSERT_EQ(run({"-c", "disk.hfe", "in.img"}).status, 0);
    // The redirection 0<&0 leaves standard input as it is, which here is the pipe from cat; the
    // operand - then reads the container from it.
    cli::result x = run({"-x", "-", "out.img"}, "0<&0", "cat disk.hfe |");
    EXPECT_EQ(x.status, 0) << x.command;
    EXPECT_TRUE(cli::read_file(path("out.img")) == img);
    cli::result info = run({"-"}, "0<&0", "cat disk.hfe |");
    EXPECT_EQ(info.out.rfind("Format: IBM PC\nTrack 0/0: 9 sectors per track\n", 0), 0u);
}

// ---- Damaged containers ---------------------------------------------------------

bytes small_hfe()
{
    cont::hfe_file f;
    cont::cells_t cells(1024, 0);
    for (size_t i = 0; i < cells.size(); i += 2)
        cells[i] = 1;
    f.side_bytes = {{cont::hfe_pack(cells), cont::hfe_pack(cells)}};
    return f.build();
}

// One track with one revolution of 2000 cells and a one in every third cell, so all flux intervals
// after the first are three cells long.
bytes small_scp()
{
    cont::cells_t cells(2000, 0);
    for (size_t i = 1; i < cells.size(); i += 3)
        cells[i] = 1;
    return scp_of({{cells}});
}

// Containers through pipes are spooled to temporary files: a gigabyte each
// at most, and two for all the inputs of a run together. Three inputs of
// (nearly) a gigabyte: the third is refused as it comes, nothing written.
// Heavy on the disk, and under a tool that wraps the binary slower still.
TEST_F(Containers, SpoolsOfOneRunAreCappedTogether)
{
    if (getenv("KADRIX_TEST_WRAPPER"))
        GTEST_SKIP() << "three gigabytes through a pipe under " << getenv("KADRIX_TEST_WRAPPER");
    if (system("command -v bash >/dev/null") != 0)
        GTEST_SKIP() << "bash is not installed";
    // An SCP of one revolution a track and no track, zeros to a gigabyte
    // less 4 KB; its checksum, of zeros, holds.
    std::string input = "<(printf 'SCP\\0\\0\\1'; head -c $((1073741824 - 4096 - 6)) /dev/zero)";
    // Each input is 1,073,737,728 bytes. Two come to 2,147,475,456, which is 8192 bytes under the
    // limit of 2,147,483,648, so only the third can cross it. Bash is needed for the <( ) inputs,
    // and it gets the binary as $0 and any arguments of the run as $@.
    cli::result r = run({}, "", "bash -c '\"$0\" \"$@\" -x " + input + " " + input + " " + input +
                                    " out.img'");
    EXPECT_EQ(r.status, 255) << r.command;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(": more than 2147483648 bytes through pipes in one run\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(cli::exists(path("out.img")));
}

// Each row changes one thing in a fresh copy of a small container, so the refusal can be traced to
// that one thing. Every action must refuse it in the same way.
TEST_F(Containers, DamagedStructuresAreRefusedBeforeAnyOutput)
{
    struct row {
        const char *name;
        bytes file;
        std::string says;  // in the one line, after "kadrix: in: "
    };
    bytes cut_header = small_hfe();
    cut_header.resize(20);
    bytes list_past_end = small_hfe();
    // Block 64 starts at 64 * 512 = byte 32,768, far beyond the end of this small file.
    list_past_end[18] = 0x40;  // the track list at block 64
    bytes data_past_end = small_hfe();
    // Header and track list stay whole, and the cut comes 100 bytes into the track data.
    data_past_end.resize(1024 + 100);
    bytes zero_cylinders = small_hfe();
    zero_cylinders[9] = 0;
    bytes three_sides = small_hfe();
    three_sides[10] = 3;
    bytes more_cylinders = small_hfe();
    // The file has a single cylinder, so the list has no valid entries for the other four that the
    // header now claims.
    more_cylinders[9] = 5;
    bytes scp_cut = small_scp();
    scp_cut.resize(10);
    bytes scp_width = small_scp();
    scp_width[9] = 8;
    bytes scp_entry_past_end = small_scp();
    // The table of track offsets starts at byte 16 with four bytes for each track. This replaces
    // the entry of track 0 with an offset of almost 2 GB.
    cont::put32(scp_entry_past_end, 16, 0x7FFFFF00);
    bytes scp_no_trk = small_scp();
    // Reads the offset of track 0 back from the table, low byte first. Three bytes are enough for
    // a file this small, and the same offset serves the next case because both copies are built
    // alike.
    size_t track_at = scp_no_trk[16] | scp_no_trk[17] << 8 | scp_no_trk[18] << 16;
    scp_no_trk[track_at] = 'X';
    bytes scp_wrong_number = small_scp();
    // The byte after the three letters TRK is the track's own number, which has to agree with its
    // place in the table.
    scp_wrong_number[track_at + 3] = 9;
    bytes scp_flux_past_end = small_scp();
    // The headers still describe the full length, but the last 10 bytes of flux are gone.
    scp_flux_past_end.resize(scp_flux_past_end.size() - 10);
    const row rows[] = {
        {"HFE header cut short", cut_header, ""},
        {"HFE track list past the end", list_past_end, ""},
        {"HFE track data past the end", data_past_end, "track"},
        {"HFE with 0 cylinders", zero_cylinders, ""},
        {"HFE with 3 sides", three_sides, ""},
        {"HFE with more cylinders than it holds", more_cylinders, ""},
        {"SCP header cut short", scp_cut, ""},
        {"SCP with 8-bit flux", scp_width, ""},
        {"SCP table entry past the end", scp_entry_past_end, "track 0"},
        {"SCP track header without TRK", scp_no_trk, "track 0"},
        {"SCP track header of another track", scp_wrong_number, "track 0"},
        {"SCP flux past the end", scp_flux_past_end, "track 0"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        cli::write_file(path("in"), c.file);
        // Extract, convert, info and dump read the container in turn; the first two would also
        // write a file, and neither file may exist afterwards.
        for (auto args : {std::vector<std::string>{"-x", "in", "out.img"},
                          std::vector<std::string>{"-t", "in", "out.hfe"},
                          std::vector<std::string>{"in"}, std::vector<std::string>{"-d", "in"}}) {
            cli::result r = run(args);
            EXPECT_EQ(r.status, 255) << r.command;
            EXPECT_EQ(r.out, "") << r.command;
            EXPECT_EQ(r.err.rfind("kadrix: in: ", 0), 0u) << r.err;
            // One newline in all: the reader must stop at the first problem and not report others
            // after it.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_FALSE(cli::exists(path("out.img")));
            EXPECT_FALSE(cli::exists(path("out.hfe")));
        }
    }
}

}  // namespace
