// The pool of workers: std::threads that take the tracks of a run in
// order, one at a time each, and take turns, in track order, to pass on
// what each track wrote and to emit its results. A track's text waits in
// its worker's capture (static, one per worker) until its turn; a track
// with more text than that waits for its turn and then writes straight
// through, so the capture's size bounds nothing but how far ahead the
// workers run.
#include "workers.h"
#include "mfm.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

int mfm_threads;

constexpr size_t CAPTURE_BYTES = 1 << 18;  // a track's text a worker keeps before its turn

struct capture_t {
    FILE *to;      // the caller's stream the text goes to
    bool direct;   // the track's turn has come: written straight to it
    size_t n;
    char text[CAPTURE_BYTES];
};

struct worker_t {
    int index;
    int track;           // in hand
    capture_t err;       // what the track writes to mfm_err
    capture_t notes;     // and to mfm_notes, unless both go to one stream
    FILE *err_stream;    // the streams over the captures, made once
    FILE *notes_stream;
    const char *failed_name;  // the first read that failed, if any
    int failed_err;
};

static worker_t workers[MFM_MAX_WORKERS + 1];  // from 1
static thread_local worker_t *self;

// What the workers of one run share.
struct pool_t {
    std::mutex lock;
    std::condition_variable changed;
    int ntracks;
    int next;     // the next track to take
    int turn;     // the track whose text and results go out next
    bool failed;  // a read failed: no track goes out after it
    const char *failed_name;
    int failed_err;
    void (*decode)(void *ctx, int t);
    void (*emit)(void *ctx, int t);
    void *ctx;
    FILE *err_to, *notes_to;  // the caller's streams
};

static pool_t pool;

int mfm_count_workers()
{
    long n = mfm_threads;
    if (n <= 0)
        n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > MFM_MAX_WORKERS ? MFM_MAX_WORKERS : (int)n;
}

int mfm_worker_index()
{
    return self ? self->index : 0;
}

bool mfm_defer_failure(const char *name, int err)
{
    if (!self)
        return false;
    if (!self->failed_name) {
        self->failed_name = name;
        self->failed_err = err ? err : EIO;
    }
    return true;
}

// The captured text out to the caller's streams: at the track's turn, when
// no other worker writes to them.
static void pass_on(worker_t *w)
{
    for (capture_t *c : {&w->err, &w->notes}) {
        if (c->direct)
            continue;
        if (c->n)
            fwrite(c->text, 1, c->n, c->to);
        c->n = 0;
        c->direct = true;
    }
}

// Waits for the track's turn; false when the run ends first, a read of an
// earlier track having failed.
static bool wait_for_turn(worker_t *w)
{
    std::unique_lock<std::mutex> hold(pool.lock);
    pool.changed.wait(hold, [&] { return pool.turn == w->track || pool.failed; });
    return !pool.failed;
}

static ssize_t write_capture(void *cookie, const char *buf, size_t size)
{
    capture_t *c = static_cast<capture_t *>(cookie);
    worker_t *w = self;
    if (w->failed_name)
        return (ssize_t)size;  // past the read that ends the run: never shown
    if (!c->direct && c->n + size > CAPTURE_BYTES) {
        if (!wait_for_turn(w)) {
            w->failed_name = "";  // the run ends: nothing more of this track is shown
            return (ssize_t)size;
        }
        pass_on(w);
    }
    if (c->direct) {
        fwrite(buf, 1, size, c->to);
        return (ssize_t)size;
    }
    memcpy(c->text + c->n, buf, size);
    c->n += size;
    return (ssize_t)size;
}

static FILE *open_capture(capture_t *c)
{
    cookie_io_functions_t io = {nullptr, write_capture, nullptr, nullptr};
    FILE *f = fopencookie(c, "w", io);
    if (!f) {
        perror("kadrix");
        mfm_fatal();
    }
    setvbuf(f, nullptr, _IONBF, 0);  // the bytes in the capture as they are written
    return f;
}

static void work(worker_t *w)
{
    self = w;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(pool.lock);
            if (pool.failed || pool.next >= pool.ntracks)
                break;
            w->track = pool.next++;
        }
        w->err.n = w->notes.n = 0;
        w->err.direct = w->notes.direct = false;
        w->failed_name = nullptr;
        w->failed_err = 0;
        mfm_err = w->err_stream;
        mfm_notes = pool.notes_to == pool.err_to ? w->err_stream : w->notes_stream;
        pool.decode(pool.ctx, w->track);
        if (!wait_for_turn(w))
            break;
        pass_on(w);
        if (w->failed_name) {
            std::lock_guard<std::mutex> hold(pool.lock);
            pool.failed = true;
            pool.failed_name = w->failed_name;
            pool.failed_err = w->failed_err;
            pool.changed.notify_all();
            break;
        }
        if (pool.emit) {
            mfm_err = pool.err_to;
            mfm_notes = pool.notes_to;
            pool.emit(pool.ctx, w->track);
        }
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.turn++;
        pool.changed.notify_all();
    }
    self = nullptr;
}

void mfm_for_each_track(int ntracks, void (*decode)(void *ctx, int t),
                        void (*emit)(void *ctx, int t), void *ctx)
{
    int nworkers = mfm_count_workers();
    if (nworkers > ntracks)
        nworkers = ntracks;
    if (nworkers <= 1 || self) {
        for (int t = 0; t < ntracks; t++) {
            decode(ctx, t);
            if (emit)
                emit(ctx, t);
        }
        return;
    }
    pool.ntracks = ntracks;
    pool.next = pool.turn = 0;
    pool.failed = false;
    pool.failed_name = nullptr;
    pool.failed_err = 0;
    pool.decode = decode;
    pool.emit = emit;
    pool.ctx = ctx;
    pool.err_to = mfm_err;
    pool.notes_to = mfm_notes ? mfm_notes : stderr;
    for (int k = 1; k <= nworkers; k++) {
        worker_t *w = &workers[k];
        w->index = k;
        if (!w->err_stream) {
            w->err_stream = open_capture(&w->err);
            w->notes_stream = open_capture(&w->notes);
        }
        w->err.to = pool.err_to;
        w->notes.to = pool.notes_to;
    }
    std::thread threads[MFM_MAX_WORKERS];
    for (int k = 0; k < nworkers; k++)
        threads[k] = std::thread(work, &workers[k + 1]);
    for (int k = 0; k < nworkers; k++)
        threads[k].join();
    if (pool.failed)
        mfm_fail(pool.failed_name, pool.failed_err);
}
