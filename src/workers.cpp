// The pool of workers: threads that take the tracks of a run in order and
// pass on, in track order, what each track wrote and its results. POSIX
// threads of the C library: the C++ library's would load its shared
// library into every run, a millisecond of a native extraction's seven.
// Started at the first run that spreads its work, they stay parked for the
// next; the thread that asks for a run works beside them.
//
// A thread decodes a track as one of the workers (mfm_worker_index()): the
// worker's buffers in every unit hold the track's state, its captures the
// track's text. There are twice as many workers as threads: a thread that
// has decoded a track before its turn leaves it with its worker, done, and
// takes the next track as a free worker; whoever passes on the track
// before it passes that one on too, as that worker. A thread without a
// free worker waits for its own track's turn. A track with more text than
// a capture holds waits for its turn and then writes straight through, so
// the capture's size bounds nothing but how far ahead the workers run.
#include "workers.h"
#include "mfm.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <pthread.h>
#include <sys/types.h>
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
    bool busy;           // its track taken and not yet passed on
    capture_t err;       // what the track writes to mfm_err
    capture_t notes;     // and to mfm_notes, unless both go to one stream
    FILE *err_stream;    // the streams over the captures, made once
    FILE *notes_stream;
    const char *failed_name;  // the first read that failed, if any
    int failed_err;           // -1: its line written, none to add
    pthread_cond_t turn_come; // its track's turn has come, or the run ends
};

static worker_t workers[MFM_MAX_WORKERS + 1];  // from 1
static thread_local worker_t *self;

constexpr int RING = MFM_MAX_WORKERS + 1;  // more than the tracks in hand at once

// What the workers of one run share.
struct pool_t {
    pthread_mutex_t lock;
    pthread_cond_t freed;  // a worker is free, or no track is left to take
    int ntracks;
    int nworkers;  // workers the threads decode as
    int next;     // the next track to take
    int turn;     // the track whose text and results go out next
    bool failed;  // a read failed: no track goes out after it
    const char *failed_name;
    int failed_err;
    void (*decode)(void *ctx, int t);
    void (*emit)(void *ctx, int t);
    void *ctx;
    FILE *err_to, *notes_to;  // the caller's streams
    worker_t *done[RING];     // by track % RING: decoded before its turn
};

static pool_t pool = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0, false,
                      nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, {}};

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

bool mfm_defer_fatal()
{
    if (!self)
        return false;
    if (!self->failed_name) {
        self->failed_name = "";
        self->failed_err = -1;  // its line is written: none to add
    }
    return true;
}

// The captured text out to the caller's streams: at the track's turn, when
// no other worker writes to them.
static void pass_on(worker_t *w)
{
    capture_t *captures[2] = {&w->err, &w->notes};
    for (capture_t *c : captures) {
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
    pthread_mutex_lock(&pool.lock);
    while (pool.turn != w->track && !pool.failed)
        pthread_cond_wait(&w->turn_come, &pool.lock);
    bool going_on = !pool.failed;
    pthread_mutex_unlock(&pool.lock);
    return going_on;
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

// A free worker, with the lock held; null when every one is busy.
static worker_t *free_worker()
{
    for (int k = 1; k <= pool.nworkers; k++)
        if (!workers[k].busy)
            return &workers[k];
    return nullptr;
}

// Takes the next track as a free worker, with the lock held: null when the
// run is over or no worker is free.
static worker_t *take_track()
{
    if (pool.failed || pool.next >= pool.ntracks)
        return nullptr;
    worker_t *w = free_worker();
    if (!w)
        return nullptr;
    w->busy = true;
    w->track = pool.next++;
    if (pool.next == pool.ntracks)
        pthread_cond_broadcast(&pool.freed);  // those waiting for a worker have no track to take
    return w;
}

// Each waiting thread is woken alone, when what it waits for has come: a
// wake-up of all on every track costs more than short tracks themselves.
// With the lock held.
static void wake_turn()
{
    for (int k = 1; k <= pool.nworkers; k++)
        if (workers[k].busy && workers[k].track == pool.turn)
            pthread_cond_signal(&workers[k].turn_come);
}

static void wake_all()
{
    for (int k = 1; k <= pool.nworkers; k++)
        pthread_cond_broadcast(&workers[k].turn_come);
    pthread_cond_broadcast(&pool.freed);
}

// w's track, whose turn it is, and every track done after it: their text
// to the caller's streams and their results emitted, each as the worker
// that decoded it.
static void pass_on_in_order(worker_t *w)
{
    for (;;) {
        self = w;
        pass_on(w);
        bool failed = w->failed_name != nullptr;
        if (!failed && pool.emit) {
            mfm_err = pool.err_to;
            mfm_notes = pool.notes_to;
            pool.emit(pool.ctx, w->track);
        }
        pthread_mutex_lock(&pool.lock);
        w->busy = false;
        worker_t *after = nullptr;
        if (failed) {
            pool.failed = true;
            pool.failed_name = w->failed_name;
            pool.failed_err = w->failed_err;
        } else {
            int t = ++pool.turn;
            worker_t *d = pool.done[t % RING];
            if (d && d->track == t) {
                after = d;
                pool.done[t % RING] = nullptr;
            }
        }
        if (failed) {
            wake_all();
        } else {
            if (!after)
                wake_turn();
            pthread_cond_signal(&pool.freed);
        }
        pthread_mutex_unlock(&pool.lock);
        if (!after)
            return;
        w = after;
    }
}

// One thread's part of a run: tracks taken and passed on until none is left.
static void work()
{
    pthread_mutex_lock(&pool.lock);
    for (;;) {
        worker_t *w;
        while (!(w = take_track()) && !pool.failed && pool.next < pool.ntracks)
            pthread_cond_wait(&pool.freed, &pool.lock);
        if (!w)
            break;
        pthread_mutex_unlock(&pool.lock);
        self = w;
        w->err.n = w->notes.n = 0;
        w->err.direct = w->notes.direct = false;
        w->failed_name = nullptr;
        w->failed_err = 0;
        mfm_err = w->err_stream;
        mfm_notes = pool.notes_to == pool.err_to ? w->err_stream : w->notes_stream;
        pool.decode(pool.ctx, w->track);
        pthread_mutex_lock(&pool.lock);
        if (pool.failed)
            break;
        if (pool.turn != w->track && (pool.next >= pool.ntracks || free_worker())) {
            // Left done for whoever passes on the track before it: at the
            // end of the run too, where waiting for its turn would only
            // wake threads one by one down the line.
            pool.done[w->track % RING] = w;
            continue;
        }
        while (pool.turn != w->track && !pool.failed)
            pthread_cond_wait(&w->turn_come, &pool.lock);
        if (pool.failed)
            break;
        pthread_mutex_unlock(&pool.lock);
        pass_on_in_order(w);
        pthread_mutex_lock(&pool.lock);
    }
    pthread_mutex_unlock(&pool.lock);
    self = nullptr;
}

// The threads stay parked between runs once started: a run spreads its
// work more than once (an SCP's checksum, then its tracks), and starting
// fifteen threads costs a millisecond, more while others fault in pages,
// so they are all started before a run begins. Thread k takes part in
// every run that asks for more than k of them.
static pthread_t threads[MFM_MAX_WORKERS];
static int nthreads;  // started so far

struct runs_t {
    pthread_cond_t begun, ended;
    int run;      // counts the runs
    int nthreads; // threads taking part in this one
    int running;  // of those, still at work
};

static runs_t runs = {PTHREAD_COND_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0};

static void *park(void *arg)
{
    int k = (int)(intptr_t)arg;
    int seen = 0;
    pthread_mutex_lock(&pool.lock);
    for (;;) {
        while (runs.run == seen)
            pthread_cond_wait(&runs.begun, &pool.lock);
        seen = runs.run;
        if (k >= runs.nthreads)
            continue;
        pthread_mutex_unlock(&pool.lock);
        work();
        pthread_mutex_lock(&pool.lock);
        if (--runs.running == 0)
            pthread_cond_signal(&runs.ended);
    }
    return nullptr;
}

// A forked child has none of the parent's threads.
static void forget_threads()
{
    nthreads = 0;
    pool.lock = PTHREAD_MUTEX_INITIALIZER;
    pool.freed = PTHREAD_COND_INITIALIZER;
    for (worker_t &w : workers)
        w.turn_come = PTHREAD_COND_INITIALIZER;
    runs.begun = runs.ended = PTHREAD_COND_INITIALIZER;
}

// Runs the pool on n threads: the caller and n - 1 parked ones, started
// where fewer are. The caller works beside them as one of the threads: it
// goes at once, where a parked thread takes a fifth of a millisecond and
// more to wake on this kind of machine. Where the system gives fewer
// threads, those it gives do the work; with none, the caller does it all.
static void run_threads(int n)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { pthread_atfork(nullptr, nullptr, forget_threads); });
    int helpers = n - 1;
    if (nthreads < helpers) {
        // A thread starts with its creator's signal mask: the ending
        // signals held, so that they always reach the run's own thread,
        // the one that knows the outputs' temporary files.
        sigset_t ending, saved;
        sigemptyset(&ending);
        sigaddset(&ending, SIGINT);
        sigaddset(&ending, SIGTERM);
        sigaddset(&ending, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &ending, &saved);
        while (nthreads < helpers &&
               pthread_create(&threads[nthreads], nullptr, park, (void *)(intptr_t)nthreads) == 0)
            nthreads++;
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    if (helpers > nthreads)
        helpers = nthreads;
    pthread_mutex_lock(&pool.lock);
    runs.nthreads = helpers;
    runs.running = helpers;
    runs.run++;
    pthread_cond_broadcast(&runs.begun);
    pthread_mutex_unlock(&pool.lock);
    FILE *err = mfm_err, *notes = mfm_notes;
    work();
    mfm_err = err;
    mfm_notes = notes;
    pthread_mutex_lock(&pool.lock);
    while (runs.running > 0)
        pthread_cond_wait(&runs.ended, &pool.lock);
    pthread_mutex_unlock(&pool.lock);
}

void mfm_for_each_track(int ntracks, int nworkers, void (*decode)(void *ctx, int t),
                        void (*emit)(void *ctx, int t), void *ctx)
{
    if (nworkers > MFM_MAX_WORKERS)
        nworkers = MFM_MAX_WORKERS;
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
    pool.nworkers = 2 * nworkers < MFM_MAX_WORKERS ? 2 * nworkers : MFM_MAX_WORKERS;
    pool.next = pool.turn = 0;
    memset(pool.done, 0, sizeof pool.done);
    pool.failed = false;
    pool.failed_name = nullptr;
    pool.failed_err = 0;
    pool.decode = decode;
    pool.emit = emit;
    pool.ctx = ctx;
    pool.err_to = mfm_err;
    pool.notes_to = mfm_notes ? mfm_notes : stderr;
    for (int k = 1; k <= pool.nworkers; k++) {
        worker_t *w = &workers[k];
        w->index = k;
        w->busy = false;
        if (!w->err_stream) {
            w->turn_come = PTHREAD_COND_INITIALIZER;
            w->err_stream = open_capture(&w->err);
            w->notes_stream = open_capture(&w->notes);
        }
        w->err.to = pool.err_to;
        w->notes.to = pool.notes_to;
    }
    run_threads(nworkers);
    if (pool.failed && pool.failed_err < 0)
        mfm_fatal();
    if (pool.failed)
        mfm_fail(pool.failed_name, pool.failed_err);
}
