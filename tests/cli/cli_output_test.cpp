// Outputs through the built binary: create writes HFE for a .hfe name, the
// same cells as the track file; and runs stopped by a signal at random
// moments never leave a partial file under the output's name.
#include "cli.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using cli::bytes;

// The native track file has no header: track t starts at byte t * 12800, so a whole disk of 160
// tracks is 2048000 bytes.
constexpr size_t TRACK_BYTES = 12800;


// The low byte comes first: FA 00 reads as 250. The indexing is unchecked, so a caller must first
// know that the file reaches at + 1.
int le16(const bytes &f, size_t at)
{
    return f[at] | f[at + 1] << 8;
}

// Takes bits from the lowest up and pushes each in at the bottom of r, so the first one taken ends
// on top: 0x92 becomes 0x49. HFE stores the first cell of a byte in its lowest bit, the native
// file in its highest.
unsigned char reverse_bits(unsigned char v)
{
    unsigned char r = 0;
    for (int i = 0; i < 8; i++)
        r = (unsigned char)(r << 1 | (v >> i & 1));
    return r;
}

// The native bytes of one side of cylinder c of an HFE: the side's halves
// of the blocks gathered, every byte's bits reversed.
bytes hfe_side(const bytes &f, int c, int side)
{
    // The track table starts at byte 512 with four bytes a cylinder: where its data starts, in
    // blocks of 512 bytes, then its length in bytes.
    size_t first = (size_t)le16(f, 512 + 4 * c) * 512;
    // The stored length covers both sides, so one side has half of it.
    size_t length = (size_t)le16(f, 512 + 4 * c + 2) / 2;
    bytes out;
    // Each block holds 256 bytes of side 0, then 256 of side 1. Byte 300 of side 1 is thus at
    // first + 512 + 256 + 44. A wrong table entry makes at() throw, which fails the test instead
    // of reading past the end.
    for (size_t i = 0; i < length; i++)
        out.push_back(reverse_bits(f.at(first + i / 256 * 512 + (size_t)side * 256 + i % 256)));
    return out;
}

// ---- HFE from create ------------------------------------------------------------

class CreateHfe : public cli::scratch {};

// The track file made with the same options is the reference, so this test checks the container
// and the order of the cells in it, not whether the encoding itself is right.
TEST_F(CreateHfe, CellsEqualTheTrackFileOfTheSameImage)
{
    struct row {
        const char *name;
        std::vector<std::string> options;
        size_t image_size;
        const char *hfe_name;
    };
    // The second and third rows show that the case of the suffix does not matter. The last has 41
    // tracks, an odd number, which leaves the last cylinder with one side only.
    const row rows[] = {
        {"ibm", {}, 160 * 9 * 512, "disk.hfe"},
        {"ibm_upper_case_name", {}, 160 * 9 * 512, "DISK.HFE"},
        {"bk", {"-b"}, 160 * 10 * 512, "bk.Hfe"},
        {"ibm_8_sectors_41_tracks", {"-s", "8"}, 41 * 8 * 512, "odd.hfe"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        cli::write_file(path("in.img"), cli::random_bytes(r.image_size, 11));
        std::vector<std::string> args = {"-c"};
        args.insert(args.end(), r.options.begin(), r.options.end());
        std::vector<std::string> native_args = args, hfe_args = args;
        native_args.insert(native_args.end(), {"disk.mfm", "in.img"});
        hfe_args.insert(hfe_args.end(), {r.hfe_name, "in.img"});
        cli::result n = run(native_args), h = run(hfe_args);
        ASSERT_EQ(n.status, 0) << n.command << n.err;
        ASSERT_EQ(h.status, 0) << h.command << h.err;
        EXPECT_EQ(h.out, n.out);
        EXPECT_EQ(h.err, n.err);

        bytes track_file = cli::read_file(path("disk.mfm"));
        bytes f = cli::read_file(path(r.hfe_name));
        size_t ntracks = track_file.size() / TRACK_BYTES;
        // Rounded up, so 41 tracks need 21 cylinders.
        size_t ncyl = (ntracks + 1) / 2;
        // An assertion that ends the test, because the header and table reads below index without
        // a check.
        ASSERT_GE(f.size(), 1024u);
        EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "HXCPICFE");
        EXPECT_EQ(f[9], ncyl);
        EXPECT_EQ(f[10], 2);
        EXPECT_EQ(f[11], 0);
        EXPECT_EQ(le16(f, 12), 250);
        EXPECT_EQ(le16(f, 14), 300);
        EXPECT_EQ(f[16], 0);
        // One block of header, one of track table, then 50 blocks a cylinder, as two sides of
        // 12800 bytes fill 25600. 80 cylinders give 4002 blocks.
        EXPECT_EQ(f.size(), (2 + 50 * ncyl) * 512);
        for (size_t t = 0; t < ntracks; t++) {
            bytes want(track_file.begin() + (long)(t * TRACK_BYTES),
                       track_file.begin() + (long)((t + 1) * TRACK_BYTES));
            // Track 5 is cylinder 2, side 1. Comparing inside ASSERT_TRUE keeps a mismatch from
            // printing thousands of bytes, and unequal lengths fail too.
            ASSERT_TRUE(hfe_side(f, (int)t / 2, (int)t % 2) == want) << "track " << t;
        }
        // Only the 41-track row gets here: its last track is side 0 of cylinder 20, and side 1
        // must still hold valid cells.
        if (ntracks % 2) {
            // The missing side: 4E gap fill, 9254 in native order.
            bytes blank = hfe_side(f, (int)ncyl - 1, 1);
            for (size_t i = 0; i < blank.size(); i++)
                ASSERT_EQ(blank[i], i % 2 ? 0x54 : 0x92) << "byte " << i;
        }
    }
}

TEST_F(CreateHfe, AmigaHeaderAndNoEmptyImage)
{
    cli::write_file(path("a.img"), cli::random_bytes(160 * 11 * 512, 12));
    cli::result a = run({"-c", "-a", "amiga.hfe", "a.img"});
    EXPECT_EQ(a.status, 0) << a.command;
    bytes f = cli::read_file(path("amiga.hfe"));
    ASSERT_GE(f.size(), 1024u);
    EXPECT_EQ(f[9], 80);
    EXPECT_EQ(f[11], 1);  // Amiga MFM
    EXPECT_EQ(f[16], 4);  // Amiga DD

    // An image of no whole track makes no HFE of no cylinder.
    cli::write_file(path("0.img"), bytes());
    cli::result e = run({"-c", "empty.hfe", "0.img"});
    EXPECT_EQ(e.status, 255) << e.command;
    EXPECT_FALSE(cli::exists(path("empty.hfe")));
}

// ---- Runs stopped at random moments -------------------------------------------

struct stop_case {
    const char *name;
    int signal;
    int runs;
};

// GoogleTest finds this by argument lookup and prints the case's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << c.name;
}

class Stopped : public cli::scratch, public ::testing::WithParamInterface<stop_case> {
protected:
    // Starts kadrix -c out/old.mfm good.img with default signal handling,
    // its streams in files beside out/.
    pid_t start()
    {
        // The child must leave through execl or _exit. Returning would run the rest of the tests a
        // second time in a copy of the process.
        pid_t pid = fork();
        if (pid == 0) {
            // Blocked and ignored signals both survive exec. If the tests were started with SIGHUP
            // ignored, for example, the program would inherit that and the run would test nothing.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ})
                signal(s, SIG_DFL);
            int in = open("/dev/null", O_RDONLY);
            // O_TRUNC drops the text of the run before. A child stopped before it gets here leaves
            // that old text, so stderr is only compared for runs that exited by themselves.
            int out = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // 120 means the setup failed and 121 below that exec did, neither of them a status the
            // test accepts. _exit skips the exit handlers and buffered output inherited from the
            // test process.
            if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
                _exit(120);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execl(KADRIX_BIN, "kadrix", "-c", "out/old.mfm", "good.img", (char *)nullptr);
            _exit(121);
        }
        return pid;
    }

    // The names in out/ other than old.mfm, removed.
    int take_strays()
    {
        int n = 0;
        DIR *d = opendir(path("out").c_str());
        // A directory that can't be opened counts as holding no strays. Removing what is found
        // lets the next run's count start from zero.
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            std::string name = e->d_name;
            if (name == "." || name == ".." || name == "old.mfm")
                continue;
            n++;
            unlink(path("out/" + name).c_str());
        }
        if (d)
            closedir(d);
        return n;
    }
};

TEST_P(Stopped, NameHoldsTheOldFileOrTheNewOneWhole)
{
    const stop_case &c = GetParam();
    cli::write_file(path("good.img"), cli::random_bytes(160 * 9 * 512, 21));
    // 5000 bytes against 2048000 for the new file, so the old content, the new and a part of the
    // new can't be mistaken for each other.
    const bytes old_file = cli::random_bytes(5000, 22);
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);

    // The complete output, and how long a whole run takes: the moments to
    // stop at are spread over it and a little past it.
    cli::write_file(path("out/old.mfm"), old_file);
    auto begun = std::chrono::steady_clock::now();
    pid_t pid = start();
    int raw;
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    long whole_us = (long)std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - begun)
                        .count();
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    const bytes new_file = cli::read_file(path("out/old.mfm"));
    ASSERT_EQ(new_file.size(), 160 * TRACK_BYTES);
    ASSERT_EQ(take_strays(), 0);

    // A fixed seed for each signal repeats the same random numbers, but the delays still vary with
    // the measured length of a run.
    std::mt19937 rng(23 + c.signal);
    int inside_write = 0, interrupted = 0;
    for (int i = 0; i < c.runs; i++) {
        cli::write_file(path("out/old.mfm"), old_file);
        // From 0 to one and a half times a whole run: 20000 us gives 0 to 30000, so about a third
        // of the signals are due after the usual end. The 1 added keeps the divisor above zero.
        long delay = (long)(rng() % (unsigned long)(whole_us * 3 / 2 + 1));
        pid = start();
        usleep((useconds_t)delay);
        // Until waitpid collects it, a child that has already ended keeps its pid, so the signal
        // can't reach another process.
        kill(pid, c.signal);
        ASSERT_EQ(waitpid(pid, &raw, 0), pid);
        bytes now = cli::read_file(path("out/old.mfm"));
        std::string err = cli::read_text(path("stderr"));
        int strays = take_strays();
        std::string where = "run " + std::to_string(i) + ", stopped after " +
                            std::to_string(delay) + " us";
        ASSERT_TRUE(now == old_file || now == new_file) << where << ": a partial file";
        // SIGKILL can't be caught, so the program has no chance to clean up and one temporary file
        // may stay. Each one found shows a run stopped while that file existed.
        if (c.signal == SIGKILL) {
            ASSERT_LE(strays, 1) << where;
            inside_write += strays;
            continue;
        }
        ASSERT_EQ(strays, 0) << where << ": a temporary file left";
        if (WIFEXITED(raw) && WEXITSTATUS(raw) == 255) {
            EXPECT_EQ(err, "kadrix: interrupted\n") << where;
            EXPECT_TRUE(now == old_file) << where;
            interrupted++;
        } else if (WIFEXITED(raw)) {
            // The signal came once the output was in place, or never found it.
            EXPECT_EQ(WEXITSTATUS(raw), 0) << where;
            EXPECT_EQ(err, "") << where;
            EXPECT_TRUE(now == new_file) << where;
        } else {
            // Ended before it set its handlers: nothing touched.
            EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == c.signal) << where;
            EXPECT_TRUE(now == old_file) << where;
        }
    }
    // Without one such run the case would pass without having tried the moment it is about.
    if (c.signal == SIGKILL) {
        EXPECT_GT(inside_write, 0) << "no run was stopped inside the write; whole run "
                                   << whole_us << " us";
    }
    // For the test report only. SIGKILL leaves interrupted at 0, and the other signals leave
    // inside_write at 0.
    RecordProperty("inside_write", inside_write);
    RecordProperty("interrupted", interrupted);
}

INSTANTIATE_TEST_SUITE_P(AtRandomMoments, Stopped,
                         ::testing::Values(stop_case{"kill", SIGKILL, 40},
                                           stop_case{"term", SIGTERM, 30},
                                           stop_case{"int", SIGINT, 30},
                                           stop_case{"hup", SIGHUP, 20}),
                         [](const ::testing::TestParamInfo<stop_case> &info) {
                             // Becomes the end of the test's name, so it must be unique and hold
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
