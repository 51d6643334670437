// The pool of workers: whatever each track writes, its text and its
// results come out in track order, the same bytes as one thread writes
// them, with tracks whose text is larger than a worker keeps, notes on a
// stream of their own or on the same one, and a read that fails.
#include <gtest/gtest.h>

#include "mfm.h"
#include "test_support.h"
#include "workers.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Track t's text: its size varies from nothing to more than a worker's
// capture (256 KB), so that some tracks must wait for their turn to write
// straight through; notes on every fifth track.
struct chatty_t {
    int fail_at = -1;  // the track whose read fails, if any
};

std::string line_of(int t, int k)
{
    return "track " + std::to_string(t) + " line " + std::to_string(k) + "\n";
}

int lines_of(int t)
{
    return t % 7 == 3 ? 40000 : (t * 37) % 200;
}

void decode_chatty(void *ctx, mfm_worker_t *w, int t)
{
    const chatty_t *c = static_cast<const chatty_t *>(ctx);
    for (int k = 0; k < lines_of(t); k++) {
        // As a reader does: the failure is the worker's.
        if (t == c->fail_at && k == 5)
            mfm_worker_fail(w, "gone.scp", EIO);
        fputs(line_of(t, k).c_str(), w->report);
    }
    if (t % 5 == 0)
        fprintf(w->notes, "note %d\n", t);
}

void emit_chatty(void *, mfm_worker_t *w, int t)
{
    fprintf(w->report, "emit %d\n", t);
}

// A crew of its own for one run of the pool.
struct crew_of {
    mfm_run_t run;
    mfm_crew_t *crew;
    crew_of(int threads, FILE *report = stdout, FILE *notes = stderr)
    {
        run = {report, notes, 0, {0x4E, 0, 0, 0}, threads};
        crew = mfm_make_crew(&run);
        if (!crew)
            abort();
    }
    ~crew_of() { mfm_free_crew(crew); }
    crew_of(const crew_of &) = delete;
    crew_of &operator=(const crew_of &) = delete;
};

// What one thread writes: the same calls, in order, on the streams given.
std::string expected_text(int ntracks, bool notes_too, int stop_at = -1)
{
    std::string s;
    for (int t = 0; t < ntracks; t++) {
        int n = lines_of(t);
        for (int k = 0; k < n && !(t == stop_at && k == 5); k++)
            s += line_of(t, k);
        if (t == stop_at)
            break;
        if (notes_too && t % 5 == 0)
            s += "note " + std::to_string(t) + "\n";
        s += "emit " + std::to_string(t) + "\n";
    }
    return s;
}

std::string read_back(FILE *f)
{
    fflush(f);
    rewind(f);
    std::string s;
    int ch;
    while ((ch = getc(f)) != EOF)
        s.push_back((char)ch);
    return s;
}

TEST(Workers, TextAndResultsComeOutInTrackOrderForAnyNumber)
{
    chatty_t ctx;
    for (int threads : {1, 2, 8, 64}) {
        for (bool shared : {false, true}) {
            FILE *out = tmpfile(), *notes = shared ? out : tmpfile();
            crew_of c(threads, out, notes);
            mfm_for_each_track(c.crew, 30, c.crew->nthreads, decode_chatty, emit_chatty, &ctx);
            std::string got = read_back(out);
            EXPECT_TRUE(got == expected_text(30, shared))
                << threads << " threads, notes " << (shared ? "shared" : "apart") << ": "
                << got.size() << " bytes";
            if (!shared) {
                std::string want_notes;
                for (int t = 0; t < 30; t += 5)
                    want_notes += "note " + std::to_string(t) + "\n";
                EXPECT_EQ(read_back(notes), want_notes) << threads;
                fclose(notes);
            }
            fclose(out);
        }
    }
}

TEST(Workers, CountsAndIndexes)
{
    EXPECT_EQ(mfm_count_workers(3), 3);
    EXPECT_EQ(mfm_count_workers(1000), MFM_MAX_WORKERS);
    EXPECT_GE(mfm_count_workers(0), 1);
    {
        crew_of c(3);
        EXPECT_EQ(mfm_own_worker(c.crew)->index, 0);  // outside the pool
    }
    // Inside, every worker has an index of its own, 1 to twice the count:
    // a thread that has decoded a track before its turn takes the next one
    // as another worker, the first keeping its track's state till then.
    static int index_of[40];
    auto note_index = [](void *, mfm_worker_t *w, int t) { index_of[t] = w->index; };
    {
        crew_of c(4);
        mfm_for_each_track(c.crew, 40, c.crew->nthreads, note_index, nullptr, nullptr);
    }
    for (int t = 0; t < 40; t++) {
        EXPECT_GE(index_of[t], 1) << t;
        EXPECT_LE(index_of[t], 8) << t;
    }
    {
        crew_of c(40);
        mfm_for_each_track(c.crew, 40, c.crew->nthreads, note_index, nullptr, nullptr);
    }
    for (int t = 0; t < 40; t++)
        EXPECT_LE(index_of[t], 2 * 40) << t;
}

// Each worker's state, as a unit keeps it by the worker's index: the track
// it was last given, and whether emit found it still so.
struct handed_t {
    int held[2 * MFM_MAX_WORKERS + 1];
    int decoded_as[200];
    int emitted_as[200];
    int order[200];
    int nemitted;
};

handed_t handed;

TEST(Workers, EachTrackIsEmittedAsTheWorkerThatDecodedIt)
{
    // Tracks that take long here and there: the threads run ahead of the
    // turn and leave their decoded tracks to others, which emit them with
    // the decoding worker's state as it left it, in track order.
    for (int threads : {2, 8, 40}) {
        SCOPED_TRACE(threads);
        crew_of c(threads);
        handed = {};
        mfm_for_each_track(
            c.crew, 200, c.crew->nthreads,
            [](void *, mfm_worker_t *w, int t) {
                if (t % 17 == 3)
                    usleep(2000);
                handed.held[w->index] = t;
                handed.decoded_as[t] = w->index;
            },
            [](void *, mfm_worker_t *w, int t) {
                handed.emitted_as[t] = handed.held[w->index] == t ? w->index : -1;
                handed.order[handed.nemitted++] = t;
            },
            nullptr);
        ASSERT_EQ(handed.nemitted, 200);
        for (int t = 0; t < 200; t++) {
            EXPECT_EQ(handed.order[t], t);
            EXPECT_GE(handed.decoded_as[t], 1) << t;
            EXPECT_EQ(handed.emitted_as[t], handed.decoded_as[t]) << t;
        }
    }
}

// The threads stay parked between runs; a forked child, which has none of
// them, starts its own (else its first run would wait for ever).
TEST(WorkersDeathTest, AForkedChildRunsOnThreadsOfItsOwn)
{
    static int decoded_by[20];
    crew_of c(4);
    auto decode = [](void *, mfm_worker_t *w, int t) { decoded_by[t] = w->index; };
    mfm_for_each_track(c.crew, 20, c.crew->nthreads, decode, nullptr, nullptr);
    EXPECT_GE(decoded_by[19], 1);
    EXPECT_EXIT(
        {
            memset(decoded_by, 0, sizeof decoded_by);
            mfm_for_each_track(c.crew, 20, c.crew->nthreads, decode, nullptr, nullptr);
            for (int t = 0; t < 20; t++)
                if (decoded_by[t] < 1)
                    exit(1);
            exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(WorkersDeathTest, AFailedReadEndsTheRunAtItsTrackAsOneThreadWould)
{
    // The text of the tracks before it and of its own up to the read comes
    // out; then the run is over, its failure the own worker's.
    std::string path = testing::TempDir() + "kadrix_workers_fail.txt";
    for (int threads : {1, 8}) {
        remove(path.c_str());
        {
            FILE *out = fopen(path.c_str(), "w");
            crew_of c(threads, out, out);
            chatty_t ctx;
            ctx.fail_at = 17;
            EXPECT_EQ(mfm_for_each_track(c.crew, 30, c.crew->nthreads, decode_chatty, emit_chatty,
                                         &ctx),
                      -1);
            const mfm_failure_t &failure = mfm_own_worker(c.crew)->failure;
            EXPECT_STREQ(failure.name, "gone.scp");
            EXPECT_EQ(failure.err, EIO);
            fclose(out);
        }
        FILE *f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        std::string got = read_back(f);
        fclose(f);
        EXPECT_TRUE(got == expected_text(30, true, 17)) << threads << " threads: " << got.size();
    }
    remove(path.c_str());
}

}  // namespace
