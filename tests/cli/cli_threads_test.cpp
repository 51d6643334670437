// Every action that decodes, on every container, run with one thread and
// with eight: status, standard output, standard error and every file
// written must be the same bytes. The inputs carry what makes text: damaged
// sectors, several reads, a capture whose tracks need the retries, one cut
// at the reader's size, a track the capture does not hold; the same as a
// KryoFlux stream set, and an ImageDisk file of every kind of record.
#include "amiga_builder.h"
#include "cli.h"
#include "container_builder.h"
#include "ibm_builder.h"
#include "ibm_damage.h"
#include "imd_builder.h"
#include "kryoflux_builder.h"

#include <string>
#include <vector>

namespace {

using cli::bytes;

constexpr double CELL_TICKS = 80;  // 2 us in ticks of 25 ns

cont::cells_t cells_of(const ibm::track &tr)
{
    bytes packed = ibm::pack(tr);
    return cont::native_unpack(packed.data(), MFM_TRACK_HALFBITS);
}

// A track's cells turns times over, three revolutions of it from the
// indexes at *starts.
cont::cells_t turns_of(const cont::cells_t &one, int turns, std::vector<size_t> *starts)
{
    cont::cells_t stream;
    for (int r = 0; r < turns; r++) {
        if (r % (turns / 3) == 0)
            starts->push_back(stream.size());
        stream.insert(stream.end(), one.begin(), one.end());
    }
    return stream;
}

// A file as the comparison takes it: an ImageDisk file from the end of its
// first line on, which holds the time it was written.
bytes compared(const std::string &name, const bytes &file)
{
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".imd") != 0)
        return file;
    for (size_t i = 0; i + 1 < file.size(); i++)
        if (file[i] == '\r' && file[i + 1] == '\n')
            return bytes(file.begin() + (long)i, file.end());
    return file;
}

class Threads : public cli::scratch {
protected:
    void SetUp() override
    {
        cli::scratch::SetUp();
        // An IBM PC track file with sectors damaged here and there.
        std::vector<ibm::track> tracks;
        for (int t = 0; t < 160; t++)
            tracks.push_back(ibm::damaged_track(
                t, {{t, 1 + t % 9, 10 + t, 3}, {t, 1 + (t * 5) % 9, 513, 1}}, false, 9,
                t % 11 == 4 ? std::vector<int>{7} : std::vector<int>{}));
        cli::write_file(path("damaged.mfm"), ibm::pack_file(tracks));
        // Another read of the same disk, damaged elsewhere, as HFE.
        std::vector<ibm::track> other;
        for (int t = 0; t < 160; t++)
            other.push_back(ibm::damaged_track(t, {{t, 1 + (t + 4) % 9, 100, 2}}, false, 9));
        cli::write_file(path("other.mfm"), ibm::pack_file(other));
        ASSERT_EQ(run({"--threads", "1", "-t", "other.mfm", "other.hfe"}).status, 0);

        // A capture of three revolutions a track, sector 2 damaged on
        // every one: clean tracks, tracks of stretched intervals (retried),
        // one the capture lacks, and one whose revolutions are seven turns
        // long each, cut at the reader's size.
        cont::scp_file f;
        for (int t = 0; t < 12; t++) {
            cont::cells_t one = cells_of(ibm::damaged_track(t, {{t, 2, 7, 0}}, false, 9));
            one.resize(100000);
            int turns = t == 9 ? 21 : 3;
            std::vector<size_t> starts;
            cont::cells_t stream = turns_of(one, turns, &starts);
            if (t == 7) {
                f.tracks.push_back({});
            } else if (t % 3 == 1) {
                f.tracks.push_back(cont::revolutions_of(
                    stream, starts,
                    cont::jittered_intervals(stream, CELL_TICKS, 0.10, 50u + (unsigned)t)));
            } else {
                f.tracks.push_back(cont::capture(stream, starts, CELL_TICKS));
            }
        }
        cli::write_file(path("noisy.scp"), f.build());
        // Without the long track, which no HFE track can hold.
        f.tracks.resize(9);
        cli::write_file(path("short.scp"), f.build());

        // The same disk as a KryoFlux stream set of eleven files, two
        // sectors damaged on every track: every third track's intervals
        // stretched (retried), track 7 without a file, track 5's
        // revolutions three turns long each (cut at an HFE side's size,
        // noted at every read), track 10's file cut short (noted at open).
        std::vector<kf::bytes> files;
        for (int t = 0; t < 12; t++) {
            cont::cells_t one = cells_of(ibm::damaged_track(
                t, {{t, 2, 7, 0}, {t, 1 + (t * 4) % 9, 300, 1}}, false, 9));
            one.resize(100000);
            int turns = t == 5 ? 9 : 3;
            std::vector<size_t> starts;
            cont::cells_t stream = turns_of(one, turns, &starts);
            starts.push_back(stream.size());
            kf::stream_file f = kf::capture(stream, starts);
            if (t % 3 == 1)
                f.intervals = cont::jittered_intervals(stream, kf::CELL_TICKS, 0.10, 90u + (unsigned)t);
            kf::bytes file = t == 7 ? kf::bytes{} : f.build();
            if (t == 10)
                file.resize(file.size() * 3 / 4);
            files.push_back(file);
        }
        kf::write_set(path("set"), files);

        // An ImageDisk file of 24 tracks: sectors of every kind of data
        // record, some without data or not found at all, and an FM track.
        std::vector<imd::track> records;
        for (int t = 0; t < 24; t++) {
            imd::track r = imd::at(t / 2, t % 2, t == 13 ? 2 : 5);
            static const int types[] = {imd::NORMAL, imd::NORMAL_SAME, imd::ERROR,
                                        imd::DELETED, imd::NO_DATA, imd::DELETED_ERROR,
                                        imd::ERROR_SAME, imd::DELETED_SAME,
                                        imd::DELETED_ERROR_SAME};
            for (int n = 1; n <= 9; n++)
                if (n != 1 + t % 9 || t % 4 == 0)
                    r.sectors.push_back(imd::make_sector(n, n == 1 + (t * 7) % 9 ? types[t % 9]
                                                                                 : imd::NORMAL));
            records.push_back(r);
        }
        cli::write_file(path("disk.imd"), imd::file(records));

        // An Amiga track file, one sector of every seventh track damaged.
        bytes amiga_file;
        for (int t = 0; t < 160; t++) {
            std::vector<amiga::sector> sectors = amiga::standard_sectors();
            if (t % 7 == 2)
                sectors[(size_t)(t % 11)].data_sum_flip = 0x00010000;
            bytes track = amiga::pack(amiga::make_track(t, sectors, 128));
            amiga_file.insert(amiga_file.end(), track.begin(), track.end());
        }
        cli::write_file(path("amiga.mfm"), amiga_file);
    }

    // The run with --threads 1 and with --threads 8, and the files it
    // writes, compared byte for byte.
    void expect_same(const std::vector<std::string> &args, const std::vector<std::string> &files)
    {
        cli::result one, eight;
        std::vector<bytes> written_one;
        for (int threads : {1, 8}) {
            for (const std::string &name : files)
                unlink(path(name).c_str());
            std::vector<std::string> with = {"--threads", std::to_string(threads)};
            with.insert(with.end(), args.begin(), args.end());
            cli::result r = run(with);
            if (threads == 1) {
                one = r;
                for (const std::string &name : files)
                    written_one.push_back(compared(name, cli::read_file(path(name))));
                continue;
            }
            eight = r;
            for (size_t k = 0; k < files.size(); k++)
                EXPECT_TRUE(compared(files[k], cli::read_file(path(files[k]))) ==
                            written_one[k])
                    << files[k] << " differs: " << r.command;
        }
        EXPECT_EQ(one.status, eight.status) << eight.command;
        EXPECT_EQ(one.out, eight.out) << eight.command;
        EXPECT_EQ(one.err, eight.err) << eight.command;
        EXPECT_EQ(one.status, 0) << one.command << "\n" << one.err;
        for (size_t k = 0; k < files.size(); k++)
            EXPECT_FALSE(written_one[k].empty()) << files[k] << ": " << one.command;
    }
};

TEST_F(Threads, ExtractIsTheSameForAnyNumber)
{
    expect_same({"-x", "damaged.mfm", "out.img"}, {"out.img"});
    expect_same({"-x", "-v", "damaged.mfm", "out.img"}, {"out.img"});
    expect_same({"-x", "-a", "amiga.mfm", "out.img"}, {"out.img"});
    expect_same({"-x", "-v", "-a", "amiga.mfm", "out.img"}, {"out.img"});
    expect_same({"-x", "other.hfe", "out.img"}, {"out.img"});
}

TEST_F(Threads, SeveralReadsAreTheSameForAnyNumber)
{
    expect_same({"-x", "damaged.mfm", "other.hfe", "noisy.scp", "out.img"}, {"out.img"});
    expect_same({"-x", "-v", "damaged.mfm", "other.hfe", "noisy.scp", "out.img"}, {"out.img"});
    expect_same({"--json", "--map", "map.svg", "-x", "damaged.mfm", "other.hfe", "out.img"},
                {"out.img", "map.svg"});
}

TEST_F(Threads, FluxCapturesAreTheSameForAnyNumber)
{
    expect_same({"-x", "noisy.scp", "out.img"}, {"out.img"});
    expect_same({"-x", "-v", "noisy.scp", "out.img"}, {"out.img"});
    expect_same({"--json", "-x", "noisy.scp", "out.img"}, {"out.img"});
    expect_same({"--map", "map.svg", "-x", "noisy.scp", "out.img"}, {"out.img", "map.svg"});
    // ImageDisk out: every track's record written in track order.
    expect_same({"-x", "short.scp", "out.imd"}, {"out.imd"});
    expect_same({"-x", "damaged.mfm", "short.scp", "out.imd"}, {"out.imd"});
    // The capture is really retried, and really cut.
    cli::result x = run({"--threads", "8", "--json", "-x", "noisy.scp", "out.img"});
    EXPECT_NE(x.out.find("\"pass\":1,"), std::string::npos);
    EXPECT_EQ(x.err, "kadrix: noisy.scp: track 9: cut at 2097152 cells\n");
}

TEST_F(Threads, StreamSetsAreTheSameForAnyNumber)
{
    expect_same({"-x", "set", "out.img"}, {"out.img"});
    expect_same({"-x", "-v", "set", "out.img"}, {"out.img"});
    expect_same({"--json", "-x", "set", "out.img"}, {"out.img"});
    expect_same({"--map", "map.svg", "-x", "set", "out.img"}, {"out.img", "map.svg"});
    expect_same({"-x", "set", "out.imd"}, {"out.imd"});
    expect_same({"-x", "-v", "damaged.mfm", "set", "noisy.scp", "out.imd"}, {"out.imd"});
    expect_same({"--json", "set"}, {});
    expect_same({"-v", "set"}, {});
    expect_same({"-t", "set", "back.mfm"}, {"back.mfm"});
    expect_same({"-t", "set", "back.hfe"}, {"back.hfe"});
    // The set is really retried and damaged, and its notes said.
    cli::result x = run({"--threads", "8", "--json", "-x", "set", "out.img"});
    EXPECT_NE(x.out.find("\"pass\":1,"), std::string::npos);
    EXPECT_NE(x.out.find("\"copies\""), std::string::npos);
    EXPECT_NE(x.err.find("set/track05.0.raw: cut short at byte"), std::string::npos) << x.err;
    cli::result h = run({"--threads", "8", "-t", "set", "back.hfe"});
    EXPECT_NE(h.err.find("set/track02.1.raw: cut at"), std::string::npos) << h.err;
}

TEST_F(Threads, AStreamSetOfAFileLargerThanAWorkerReadsIsTheSame)
{
    // Track 1's file of 21 turns, more than a worker's buffer holds: the
    // set is read on one thread, whatever the count, and cut as noted.
    std::vector<kf::bytes> files;
    for (int t = 0; t < 3; t++) {
        cont::cells_t one = cells_of(ibm::damaged_track(t, {{t, 3, 40, 2}}, false, 9));
        one.resize(100000);
        std::vector<size_t> starts;
        cont::cells_t stream = turns_of(one, t == 1 ? 21 : 3, &starts);
        starts.push_back(stream.size());
        files.push_back(kf::capture(stream, starts).build());
    }
    ASSERT_GT(files[1].size(), MFM_KRYOFLUX_WORKER_BYTES);
    kf::write_set(path("big"), files);
    expect_same({"-x", "-v", "big", "out.img"}, {"out.img"});
    expect_same({"--json", "-x", "big", "noisy.scp", "out.img"}, {"out.img"});
    EXPECT_NE(run({"--threads", "8", "-x", "big", "out.img"}).err.find("cut at"),
              std::string::npos);
    // A run reads a track several times (the layout, the first sector, the
    // extraction): its cut is noted once.
    std::string err = run({"--threads", "1", "-x", "big", "out.img"}).err;
    size_t first = err.find("big/track00.1.raw: cut at");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("cut at", err.find("cut at", first) + 1), std::string::npos) << err;
}

TEST_F(Threads, ImageDiskIsTheSameForAnyNumber)
{
    expect_same({"-x", "disk.imd", "out.img"}, {"out.img"});
    expect_same({"-x", "-v", "disk.imd", "out.img"}, {"out.img"});
    expect_same({"--json", "--map", "map.svg", "-x", "disk.imd", "out.img"},
                {"out.img", "map.svg"});
    expect_same({"-x", "disk.imd", "out.imd"}, {"out.imd"});
    // Beside flux, on the pool.
    expect_same({"-x", "-v", "noisy.scp", "disk.imd", "out.img"}, {"out.img"});
    expect_same({"--json", "--map", "map.svg", "-x", "set", "disk.imd", "out.img"},
                {"out.img", "map.svg"});
    expect_same({"-x", "-v", "disk.imd", "set", "out.imd"}, {"out.imd"});
    expect_same({"-t", "disk.imd", "back.mfm"}, {"back.mfm"});
    expect_same({"-t", "disk.imd", "back.hfe"}, {"back.hfe"});
    // Its notes are said: its FM track holds more than an FM revolution.
    EXPECT_NE(run({"--threads", "8", "-x", "disk.imd", "out.img"})
                  .err.find("track 13: its sectors take"),
              std::string::npos);
}

TEST_F(Threads, InfoIsTheSameForAnyNumber)
{
    expect_same({"--json", "damaged.mfm"}, {});
    expect_same({"--json", "noisy.scp"}, {});
    expect_same({"--json", "-a", "amiga.mfm"}, {});
    expect_same({"--map", "map.svg", "noisy.scp"}, {"map.svg"});
    expect_same({"--map", "-", "other.hfe"}, {});
    expect_same({"-v", "noisy.scp"}, {});
}

TEST_F(Threads, ConvertIsTheSameForAnyNumber)
{
    expect_same({"-t", "noisy.scp", "back.mfm"}, {"back.mfm"});
    expect_same({"-t", "short.scp", "back.hfe"}, {"back.hfe"});
    expect_same({"-t", "other.hfe", "back.mfm"}, {"back.mfm"});
    expect_same({"-t", "damaged.mfm", "back.hfe"}, {"back.hfe"});
}

// An image bound for a file goes out track by track as the tracks are
// decided; one bound for standard output only once every track is read.
// Both are the same bytes, on any number of threads.
TEST_F(Threads, AnImageWrittenTrackByTrackIsTheOneWrittenWhole)
{
    const std::vector<std::vector<std::string>> inputs = {
        {"noisy.scp"}, {"damaged.mfm", "other.hfe", "noisy.scp"}, {"set"}, {"-a", "amiga.mfm"},
        {"-v", "noisy.scp"}};
    for (const std::vector<std::string> &in : inputs) {
        for (int threads : {1, 8}) {
            std::vector<std::string> args = {"--threads", std::to_string(threads), "-x"};
            args.insert(args.end(), in.begin(), in.end());
            std::vector<std::string> to_file = args, to_stdout = args;
            to_file.push_back("out.img");
            to_stdout.push_back("-");
            cli::result f = run(to_file), o = run(to_stdout);
            ASSERT_EQ(f.status, 0) << f.command << "\n" << f.err;
            ASSERT_EQ(o.status, 0) << o.command << "\n" << o.err;
            bytes file = cli::read_file(path("out.img"));
            EXPECT_FALSE(file.empty()) << f.command;
            EXPECT_TRUE(bytes(o.out.begin(), o.out.end()) == file) << o.command;
        }
    }
}

TEST_F(Threads, ACountOutOfRangeIsRefused)
{
    for (const char *bad : {"0", "65", "-1", "two", "", "8x"}) {
        cli::result r = run({"--threads", bad, "-x", "damaged.mfm", "out.img"});
        EXPECT_EQ(r.status, 255) << bad;
        EXPECT_EQ(r.err, std::string("kadrix: invalid number of threads '") + bad +
                             "': give 1 to 64\n")
            << bad;
        EXPECT_FALSE(cli::exists(path("out.img"))) << bad;
    }
    EXPECT_EQ(run({"--threads", "64", "-x", "damaged.mfm", "out.img"}).status, 0);
}

}  // namespace
