// The run and its workers as records: runs made in one process (one after
// another, and two at once on threads of their own) give the bytes the
// program gives for the same runs; every kind of input is told apart,
// opened and read through the seam; kadrix runs under tight memory and
// stack limits, and a limit that leaves too little ends with a message.
#include <gtest/gtest.h>

#include "cli.h"
#include "container_builder.h"
#include "dmk_builder.h"
#include "kryoflux_builder.h"
#include "teledisk_builder.h"
#include "run_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using cli::bytes;

// What an extraction made in this process gives: the image and the text.
struct made_t {
    bytes image;
    std::string report;
    std::string notes;
    int status;
};

std::string text_of(char *buf, size_t len)
{
    std::string s(buf ? buf : "", len);
    free(buf);
    return s;
}

// kadrix -x input... output as the library runs it, with a run and a crew
// of its own: the layout found as the front end finds it, with a format
// and its step when one is named.
made_t extract_here(const std::vector<std::string> &inputs, int threads,
                    const char *format_name = nullptr)
{
    char *report_buf = nullptr, *notes_buf = nullptr, *image_buf = nullptr;
    size_t report_len = 0, notes_len = 0, image_len = 0;
    mfm_run_t run = {open_memstream(&report_buf, &report_len),
                     open_memstream(&notes_buf, &notes_len), 0, {0x4E, 0, 0, 0}, threads};
    FILE *image = open_memstream(&image_buf, &image_len);
    mfm_crew_t *crew = mfm_make_crew(&run);
    made_t made{};
    mfm_format_t *format = nullptr;
    if (format_name) {
        format = static_cast<mfm_format_t *>(calloc(1, sizeof *format));
        EXPECT_EQ(mfm_find_format(format_name, nullptr, format), 0);
    }
    std::vector<mfm_input_t *> ins;
    std::vector<FILE *> files;
    std::vector<const char *> names;
    int steps[MFM_MAX_INPUTS];
    int amiga = -1;
    for (const std::string &name : inputs) {
        FILE *f = fopen(name.c_str(), "rb");
        mfm_input_t *in = static_cast<mfm_input_t *>(calloc(1, sizeof *in));
        EXPECT_EQ(mfm_open_container(crew, in, f, name.c_str()), 0) << name;
        in->whole = 1;
        ins.push_back(in);
        files.push_back(f);
        names.push_back(name.c_str());
        steps[ins.size() - 1] =
            format ? mfm_find_step_format(mfm_own_worker(crew), in, name.c_str(), format) : 1;
        if (amiga < 0)
            amiga = mfm_detect_amiga(mfm_own_worker(crew), in);
    }
    mfm_disk_t *disk = static_cast<mfm_disk_t *>(calloc(1, sizeof *disk));
    int layout = !format && amiga == 1 ? MFM_LAYOUT_AMIGA : MFM_LAYOUT_IBMPC;
    mfm_extract_request_t rq = {disk,    ins.data(), names.data(), (int)ins.size(),
                                layout,  MFM_NTRACKS, nullptr,     1,
                                format,  steps,      nullptr,      nullptr};
    made.status = mfm_extract(crew, &rq);
    if (format)
        mfm_write_image_format(disk, image, format);
    else
        mfm_write_raw(disk, image);
    fclose(image);
    fclose(run.report);
    fclose(run.notes);
    made.image = bytes(image_buf, image_buf + image_len);
    free(image_buf);
    made.report = text_of(report_buf, report_len);
    made.notes = text_of(notes_buf, notes_len);
    for (size_t i = 0; i < ins.size(); i++) {
        mfm_close_container(ins[i]);
        free(ins[i]);
        fclose(files[i]);
    }
    mfm_free_crew(crew);
    free(disk);
    free(format);
    return made;
}

class Records : public cli::scratch {
protected:
    // Disks of each layout and a format, written by kadrix from random images.
    void make_disks()
    {
        cli::write_file(path("pc.img"), cli::random_bytes(737280, 1));
        cli::write_file(path("bk.img"), cli::random_bytes(819200, 2));
        cli::write_file(path("amiga.img"), cli::random_bytes(901120, 3));
        cli::write_file(path("st.img"), cli::random_bytes(737280, 4));
        ASSERT_EQ(run({"-c", "pc.mfm", "pc.img"}).status, 0);
        ASSERT_EQ(run({"-c", "-b", "bk.mfm", "bk.img"}).status, 0);
        ASSERT_EQ(run({"-c", "-a", "amiga.mfm", "amiga.img"}).status, 0);
        ASSERT_EQ(run({"-c", "--format", "atarist.720", "st.hfe", "st.img"}).status, 0);
        // A second read of the PC disk with a track cut short.
        bytes damaged = cli::read_file(path("pc.mfm"));
        for (size_t i = 5 * 12800 + 3000; i < 5 * 12800 + 9000; i++)
            damaged[i] = 0;
        cli::write_file(path("pc2.mfm"), damaged);
    }

    struct case_t {
        std::vector<std::string> inputs;
        const char *format;
        int threads;
    };

    std::vector<case_t> cases()
    {
        return {
            {{"pc.mfm"}, nullptr, 1},
            {{"bk.mfm"}, nullptr, 4},
            {{"amiga.mfm"}, nullptr, 1},
            {{"st.hfe"}, "atarist.720", 8},
            {{"pc2.mfm", "pc.mfm"}, nullptr, 2},
        };
    }

    // The program's run of the same extraction: its image and report.
    made_t extract_by_program(const case_t &c)
    {
        std::vector<std::string> args = {"-x"};
        if (c.format) {
            args.push_back("--format");
            args.push_back(c.format);
        }
        args.push_back("--threads");
        args.push_back(std::to_string(c.threads));
        for (const std::string &in : c.inputs)
            args.push_back(in);
        args.push_back("out.img");
        cli::result r = run(args);
        made_t made{};
        made.status = r.status;
        made.report = r.out;
        made.image = cli::read_file(path("out.img"));
        return made;
    }

    made_t extract_in_process(const case_t &c)
    {
        std::vector<std::string> full;
        for (const std::string &in : c.inputs)
            full.push_back(path(in));
        return extract_here(full, c.threads, c.format);
    }
};

TEST_F(Records, RunsInOneProcessOneAfterAnotherGiveTheProgramsBytes)
{
    make_disks();
    // Twice over: nothing a run leaves behind changes the next one.
    for (int round = 0; round < 2; round++)
        for (const case_t &c : cases()) {
            SCOPED_TRACE(c.inputs[0] + " round " + std::to_string(round));
            made_t want = extract_by_program(c);
            ASSERT_EQ(want.status, 0);
            made_t got = extract_in_process(c);
            EXPECT_EQ(got.status, 0);
            EXPECT_TRUE(got.image == want.image);
            // The program names the inputs by their operands, the run here
            // by their paths: the same text with the folder taken out.
            std::string report = got.report;
            for (size_t at; (at = report.find(dir + "/")) != std::string::npos;)
                report.erase(at, dir.size() + 1);
            EXPECT_EQ(report, want.report);
        }
}

TEST_F(Records, TwoRunsAtOnceOnThreadsOfTheirOwn)
{
    make_disks();
    std::vector<case_t> all = cases();
    std::vector<made_t> want;
    for (case_t &c : all) {
        c.threads = 1;  // each with one worker
        want.push_back(extract_by_program(c));
    }
    for (size_t i = 0; i + 1 < all.size(); i++) {
        made_t a, b;
        std::thread first([&] { a = extract_in_process(all[i]); });
        std::thread second([&] { b = extract_in_process(all[i + 1]); });
        first.join();
        second.join();
        EXPECT_TRUE(a.image == want[i].image) << all[i].inputs[0];
        EXPECT_TRUE(b.image == want[i + 1].image) << all[i + 1].inputs[0];
    }
}

// Every kind of input: told apart by its first bytes (a stream set by its
// name), opened, and its track 0 read through the seam as the sectors it holds.
TEST_F(Records, EveryKindIsDetectedOpenedAndReadThroughTheSeam)
{
    make_disks();
    ASSERT_EQ(run({"-t", "pc.mfm", "pc.hfe"}).status, 0);
    ASSERT_EQ(run({"-x", "pc.mfm", "pc.imd"}).status, 0);
    cont::cells_t track = cont::native_unpack(cli::read_file(path("pc.mfm")).data(), 102400);
    cont::cells_t stream = track;
    stream.insert(stream.end(), track.begin(), track.end());
    cont::scp_file scp;
    scp.tracks.push_back(cont::capture(stream, {0, 102400}, 80.0));
    cli::write_file(path("pc.scp"), scp.build());
    std::vector<bytes> files(1, kf::capture(stream, {0, 102400, 204800}).build());
    kf::write_set(path("set"), files);
    // Teledisk of track 0's sectors as the image holds them, compressed;
    // DMK of a track 0 of 9 sectors of the DMK writer's own.
    bytes image = cli::read_file(path("pc.img"));
    teledisk::disk td;
    td.compression = teledisk::NEW;
    td.tracks.resize(1);
    dmk::disk dd;
    dd.tracks.resize(1);
    for (int r = 1; r <= 9; r++) {
        teledisk::sector s = teledisk::make_sector(r);
        s.data.assign(image.begin() + (r - 1) * 512, image.begin() + r * 512);
        td.tracks[0].sectors.push_back(s);
        dmk::sector d;
        d.number = r;
        d.size_code = 2;
        dd.tracks[0].sectors.push_back(d);
    }
    cli::write_file(path("pc.td0"), teledisk::file(td));
    cli::write_file(path("pc.dsk"), dmk::file(dd));

    struct row {
        const char *name;
        mfm_container_t kind;
    } rows[] = {
        {"pc.mfm", mfm_container_t::native}, {"pc.hfe", mfm_container_t::hfe},
        {"pc.scp", mfm_container_t::scp},    {"pc.imd", mfm_container_t::imd},
        {"set", mfm_container_t::kryoflux}, {"pc.td0", mfm_container_t::teledisk},
        {"pc.dsk", mfm_container_t::dmk},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string p = path(r.name);
        mfm_input_t *in = static_cast<mfm_input_t *>(calloc(1, sizeof *in));
        FILE *f = nullptr;
        if (mfm_names_stream_set(p.c_str())) {
            ASSERT_EQ(mfm_open_stream_set(test_crew(), in, p.c_str()), 0);
        } else {
            f = fopen(p.c_str(), "rb");
            ASSERT_EQ(mfm_open_container(test_crew(), in, f, p.c_str()), 0);
        }
        EXPECT_EQ(in->container, r.kind);
        EXPECT_GE(mfm_count_tracks(in), 1);
        mfm_reader_t *reader = new mfm_reader_t{};
        test_reader(reader);
        mfm_read_seek(reader, in, 0);
        EXPECT_FALSE(mfm_worker_failed(test_worker())) << test_worker()->failure.name;
        EXPECT_EQ(reader->held, 1);
        // Its sectors, each sound once: what the disk's track 0 holds.
        unsigned char data[MFM_SECTOR_SIZE];
        bool seen[MFM_MAX_SECTORS] = {};
        int nsound = 0, s, sound;
        while ((s = mfm_read_sector_ibmpc(reader, data, nullptr, nullptr, &sound)) >= 0)
            if (sound && s < MFM_MAX_SECTORS && !seen[s]) {
                seen[s] = true;
                nsound++;
            }
        EXPECT_EQ(nsound, 9);
        delete reader;
        if (in->container == mfm_container_t::kryoflux)
            fclose(in->fd);
        mfm_close_container(in);
        free(in);
        if (f)
            fclose(f);
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define KADRIX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KADRIX_UNDER_ASAN 1
#endif
#endif

// Every action in 64 MB of address space and 256 kB of stack, on one
// thread; and many threads in the same room either do the work on the
// threads the system gives, or end with a line and 255: never a signal.
TEST_F(Records, EveryActionRunsUnderTightLimits)
{
#ifdef KADRIX_UNDER_ASAN
    GTEST_SKIP() << "the sanitizers' shadow memory needs more address space";
#endif
    if (getenv("KADRIX_TEST_WRAPPER"))
        GTEST_SKIP() << "a tool around the program needs more address space";
    make_disks();
    const std::string limits = "ulimit -v 65536 && ulimit -s 256 &&";
    const std::vector<std::vector<std::string>> actions = {
        {"-V"},
        {"pc.mfm"},
        {"-x", "--threads", "1", "pc.mfm", "o.img"},
        {"-x", "--threads", "1", "--json", "--map", "o.svg", "pc2.mfm", "pc.mfm", "o2.img"},
        {"-c", "c.mfm", "pc.img"},
        {"-c", "--format", "atarist.720", "c.hfe", "st.img"},
        {"-d", "pc.mfm"},
        {"-t", "--threads", "1", "pc.mfm", "t.hfe"},
        {"--threads", "1", "-x", "--format", "atarist.720", "st.hfe", "st2.img"},
    };
    for (const auto &a : actions) {
        std::string shown;
        for (const std::string &w : a)
            shown += w + " ";
        SCOPED_TRACE(shown);
        cli::result r = run(a, "", limits);
        EXPECT_EQ(r.status, 0) << r.err;
    }
    EXPECT_TRUE(cli::read_file(path("o.img")) == cli::read_file(path("pc.img")));
    cli::result many = run({"-x", "--threads", "64", "pc.mfm", "m.img"}, "",
                           "ulimit -v 20000 &&");
    EXPECT_TRUE(many.status == 0 || (many.status == 255 && !many.err.empty())) << many.err;
    if (many.status == 0) {
        EXPECT_TRUE(cli::read_file(path("m.img")) == cli::read_file(path("pc.img")));
    }
}

}  // namespace

namespace {

// A format's image written track by track as the tracks are decided (to a
// file) is the image written whole once every track is read (to a pipe).
class FormatImageByTrack : public cli::scratch {};

TEST_F(FormatImageByTrack, SameBytesAsTheWholeImage)
{
    struct row {
        const char *format;
        size_t bytes;
    } rows[] = {{"ibm.720", 737280}, {"ibm.360", 368640}, {"acorn.adfs.160", 163840}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        cli::write_file(path("in.img"), cli::random_bytes(r.bytes, 7));
        ASSERT_EQ(run({"-c", "--format", r.format, "disk.hfe", "in.img"}).status, 0);
        cli::result by_track = run({"-x", "--format", r.format, "disk.hfe", "out.img"});
        ASSERT_EQ(by_track.status, 0) << by_track.err;
        cli::result whole = run({"-x", "--format", r.format, "disk.hfe", "-"}, "", "",
                                "| cat > " + cli::quote(path("piped.img")));
        ASSERT_EQ(whole.status, 0) << whole.err;
        EXPECT_TRUE(cli::read_file(path("out.img")) == cli::read_file(path("in.img")));
        EXPECT_TRUE(cli::read_file(path("piped.img")) == cli::read_file(path("in.img")));
    }
}

}  // namespace
