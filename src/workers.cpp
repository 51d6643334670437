// The pool of workers: threads that take the tracks of a run in order and
// pass on, in track order, what each track wrote and its results. POSIX
// threads of the C library: the C++ library's would load its shared
// library into every run, a millisecond of a native extraction's seven.
// Started at the first run that spreads its work, they stay parked for the
// next; the thread that asks for a run works beside them.
//
// A thread decodes a track as one of the crew's workers: the worker's
// buffers hold the track's state, its captures the track's text. There are twice as many workers as threads: a thread that
// has decoded a track before its turn leaves it with its worker, done, and
// takes the next track as a free worker; whoever passes on the track
// before it passes that one on too, as that worker. A thread without a
// free worker waits for its own track's turn. A track with more text than
// a capture holds waits for its turn and then writes straight through, so
// the capture's size bounds nothing but how far ahead the workers run.
#include "workers.h"
#include "mfm.h"

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

constexpr size_t CAPTURE_BYTES = 1 << 18;  // a track's text a worker keeps before its turn

struct capture_t {
    mfm_pool_slot_t *slot;  // whose
    FILE *to;      // the run's stream the text goes to
    bool direct;   // the track's turn has come: written straight to it
    size_t n;
    char text[CAPTURE_BYTES];
};

// The pool's part of a worker of the crew.
struct mfm_pool_slot_t {
    mfm_worker_t *w;
    int track;           // in hand
    bool busy;           // its track taken and not yet passed on
    capture_t err;       // what the track writes to its report
    capture_t notes;     // and to its notes, unless both go to one stream
    FILE *err_stream;    // the streams over the captures, made once
    FILE *notes_stream;
    pthread_cond_t turn_come; // its track's turn has come, or the run ends
};

constexpr int RING = MFM_MAX_WORKERS * 2 + 1;  // more than the tracks in hand at once

// What the workers of one run share: the pool's own bookkeeping.
struct pool_t {
    pthread_mutex_t lock;
    pthread_cond_t freed;  // a worker is free, or no track is left to take
    mfm_crew_t *crew;
    int ntracks;
    int nslots;   // workers the threads decode as
    int next;     // the next track to take
    int turn;     // the track whose text and results go out next
    bool failed;  // a read failed: no track goes out after it
    mfm_failure_t failure;
    mfm_track_fn decode;
    mfm_track_fn emit;
    void *ctx;
    FILE *err_to, *notes_to;  // the run's streams
    mfm_pool_slot_t *done[RING];  // by track % RING: decoded before its turn
};

static pool_t pool = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, nullptr, 0, 0, 0, 0,
                      false, {nullptr, 0}, nullptr, nullptr, nullptr, nullptr, nullptr, {}};

int mfm_count_workers(int threads)
{
    long n = threads;
    if (n <= 0)
        n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > MFM_MAX_WORKERS ? MFM_MAX_WORKERS : (int)n;
}

static ssize_t write_nowhere(void *, const char *, size_t size)
{
    return (ssize_t)size;
}

// ---- The arena of the workers' buffers -----------------------------------------

constexpr size_t ARENA_CHUNK = 4u << 20;  // a few workers' buffers a mapping
constexpr size_t ARENA_ALIGN = 64;        // a cache line: no two workers share one

struct mfm_arena_chunk_t {
    mfm_arena_chunk_t *next;
    size_t size;  // of the mapping, this header included
    size_t used;
};

// bytes of zeros from the arena, or null when no memory can be mapped.
static void *arena_take(mfm_arena_t *a, size_t bytes)
{
    bytes = (bytes + ARENA_ALIGN - 1) / ARENA_ALIGN * ARENA_ALIGN;
    pthread_mutex_lock(&a->lock);
    mfm_arena_chunk_t *c = a->chunks;
    if (!c || c->size - c->used < bytes) {
        size_t size = bytes + ARENA_ALIGN > ARENA_CHUNK ? bytes + ARENA_ALIGN : ARENA_CHUNK;
        void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                            -1, 0);
        c = mapped == MAP_FAILED ? nullptr : static_cast<mfm_arena_chunk_t *>(mapped);
        if (c) {
            *c = {a->chunks, size, ARENA_ALIGN};
            a->chunks = c;
        }
    }
    void *taken = nullptr;
    if (c) {
        taken = reinterpret_cast<unsigned char *>(c) + c->used;
        c->used += bytes;
    }
    pthread_mutex_unlock(&a->lock);
    return taken;
}

static void arena_free(mfm_arena_t *a)
{
    while (a->chunks) {
        mfm_arena_chunk_t *c = a->chunks;
        a->chunks = c->next;
        munmap(c, c->size);
    }
}

static mfm_worker_t *make_worker(mfm_crew_t *crew, int index)
{
    mfm_worker_t *w = static_cast<mfm_worker_t *>(calloc(1, sizeof *w));
    if (!w)
        return nullptr;
    w->index = index;
    w->run = crew->run;
    w->crew = crew;
    w->report = crew->run->report;
    w->notes = crew->run->notes;
    w->verbose = crew->run->verbose;
    return w;
}

mfm_crew_t *mfm_make_crew(const mfm_run_t *run)
{
    mfm_crew_t *crew = static_cast<mfm_crew_t *>(calloc(1, sizeof *crew));
    if (!crew)
        return nullptr;
    crew->run = run;
    crew->arena.lock = PTHREAD_MUTEX_INITIALIZER;
    crew->nthreads = mfm_count_workers(run->threads);
    crew->nworkers = crew->nthreads > 1 ? 1 + 2 * crew->nthreads : 1;
    crew->worker = static_cast<mfm_worker_t **>(calloc((size_t)crew->nworkers, sizeof *crew->worker));
    cookie_io_functions_t io = {nullptr, write_nowhere, nullptr, nullptr};
    crew->sink = fopencookie(nullptr, "w", io);
    bool made = crew->worker && crew->sink;
    for (int k = 0; made && k < crew->nworkers; k++)
        made = (crew->worker[k] = make_worker(crew, k)) != nullptr;
    if (!made) {
        mfm_free_crew(crew);
        return nullptr;
    }
    return crew;
}

static void free_slots(mfm_crew_t *crew)
{
    if (!crew->slots)
        return;
    for (int k = 1; k < crew->nworkers; k++) {
        mfm_pool_slot_t *s = &crew->slots[k];
        if (s->err_stream)
            fclose(s->err_stream);
        if (s->notes_stream)
            fclose(s->notes_stream);
    }
    free(crew->slots);
    crew->slots = nullptr;
}

void mfm_free_crew(mfm_crew_t *crew)
{
    if (!crew)
        return;
    free_slots(crew);
    for (int k = 0; crew->worker && k < crew->nworkers; k++) {
        mfm_worker_t *w = crew->worker[k];
        if (!w)
            continue;
        if (w->reading_stream)
            fclose(w->reading_stream);
        free(w);
    }
    arena_free(&crew->arena);
    free(crew->worker);
    if (crew->sink)
        fclose(crew->sink);
    free(crew);
}

void *mfm_worker_buffer(mfm_worker_t *w, mfm_buffer_kind_t kind, size_t bytes)
{
    // A buffer outgrown is left in the arena: a kind grows by doubling, so
    // what is left is less than what is in use.
    if (w->buffer[kind] && w->buffer_bytes[kind] < bytes)
        w->buffer[kind] = nullptr;
    if (!w->buffer[kind]) {
        w->buffer[kind] = arena_take(&w->crew->arena, bytes);
        w->buffer_bytes[kind] = w->buffer[kind] ? bytes : 0;
    }
    if (!w->buffer[kind])
        mfm_worker_fail(w, "kadrix", ENOMEM);
    return w->buffer[kind];
}

mfm_reader_t *mfm_worker_reader(mfm_worker_t *w)
{
    mfm_reader_t *r = static_cast<mfm_reader_t *>(
        mfm_worker_buffer(w, MFM_BUFFER_READER, sizeof(mfm_reader_t)));
    if (r)
        r->worker = w;
    return r;
}

void mfm_worker_fail(mfm_worker_t *w, const char *name, int err)
{
    if (w->failure.name)
        return;
    w->failure.name = name ? name : "";
    w->failure.err = err ? err : EIO;
    // Past the read that ends the run nothing of the track is shown.
    w->report = w->notes = w->crew->sink;
}

mfm_quiet_t mfm_go_quiet(mfm_worker_t *w)
{
    mfm_quiet_t q = {w->report, w->notes, w->verbose};
    w->report = w->crew->sink;
    w->verbose = 0;
    return q;
}

void mfm_end_quiet(mfm_worker_t *w, mfm_quiet_t q)
{
    // A failure met while quiet stays quiet.
    if (mfm_worker_failed(w))
        return;
    w->report = q.report;
    w->notes = q.notes;
    w->verbose = q.verbose;
}

// The captured text out to the run's streams: at the track's turn, when
// no other worker writes to them.
static void pass_on(mfm_pool_slot_t *s)
{
    capture_t *captures[2] = {&s->err, &s->notes};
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
static bool wait_for_turn(mfm_pool_slot_t *s)
{
    pthread_mutex_lock(&pool.lock);
    while (pool.turn != s->track && !pool.failed)
        pthread_cond_wait(&s->turn_come, &pool.lock);
    bool going_on = !pool.failed;
    pthread_mutex_unlock(&pool.lock);
    return going_on;
}

static ssize_t write_capture(void *cookie, const char *buf, size_t size)
{
    capture_t *c = static_cast<capture_t *>(cookie);
    mfm_pool_slot_t *s = c->slot;
    if (!c->direct && c->n + size > CAPTURE_BYTES) {
        if (!wait_for_turn(s)) {
            // The run ends: nothing more of this track is shown.
            mfm_worker_fail(s->w, "", -1);
            return (ssize_t)size;
        }
        pass_on(s);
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
    if (f)
        setvbuf(f, nullptr, _IONBF, 0);  // the bytes in the capture as they are written
    return f;
}

// The pool's part of every worker but the own one, made at the crew's
// first run of the pool: false when memory is short.
static bool make_slots(mfm_crew_t *crew)
{
    if (crew->slots)
        return true;
    crew->slots = static_cast<mfm_pool_slot_t *>(
        calloc((size_t)crew->nworkers, sizeof *crew->slots));
    if (!crew->slots)
        return false;
    for (int k = 1; k < crew->nworkers; k++) {
        mfm_pool_slot_t *s = &crew->slots[k];
        s->w = crew->worker[k];
        s->err.slot = s->notes.slot = s;
        s->turn_come = PTHREAD_COND_INITIALIZER;
        s->err_stream = open_capture(&s->err);
        s->notes_stream = open_capture(&s->notes);
        if (!s->err_stream || !s->notes_stream) {
            free_slots(crew);
            return false;
        }
    }
    return true;
}

static mfm_pool_slot_t *slot_of(int k)
{
    return &pool.crew->slots[k];
}

// A free worker, with the lock held; null when every one is busy.
static mfm_pool_slot_t *free_worker()
{
    for (int k = 1; k <= pool.nslots; k++)
        if (!slot_of(k)->busy)
            return slot_of(k);
    return nullptr;
}

// Takes the next track as a free worker, with the lock held: null when the
// run is over or no worker is free.
static mfm_pool_slot_t *take_track()
{
    if (pool.failed || pool.next >= pool.ntracks)
        return nullptr;
    mfm_pool_slot_t *s = free_worker();
    if (!s)
        return nullptr;
    s->busy = true;
    s->track = pool.next++;
    if (pool.next == pool.ntracks)
        pthread_cond_broadcast(&pool.freed);  // those waiting for a worker have no track to take
    return s;
}

// Each waiting thread is woken alone, when what it waits for has come: a
// wake-up of all on every track costs more than short tracks themselves.
// With the lock held.
static void wake_turn()
{
    for (int k = 1; k <= pool.nslots; k++)
        if (slot_of(k)->busy && slot_of(k)->track == pool.turn)
            pthread_cond_signal(&slot_of(k)->turn_come);
}

static void wake_all()
{
    for (int k = 1; k <= pool.nslots; k++)
        pthread_cond_broadcast(&slot_of(k)->turn_come);
    pthread_cond_broadcast(&pool.freed);
}

// s's track, whose turn it is, and every track done after it: their text
// to the run's streams and their results emitted, each as the worker that
// decoded it.
static void pass_on_in_order(mfm_pool_slot_t *s)
{
    for (;;) {
        mfm_worker_t *w = s->w;
        pass_on(s);
        bool failed = mfm_worker_failed(w);
        if (!failed && pool.emit) {
            w->report = pool.err_to;
            w->notes = pool.notes_to;
            pool.emit(pool.ctx, w, s->track);
        }
        pthread_mutex_lock(&pool.lock);
        s->busy = false;
        mfm_pool_slot_t *after = nullptr;
        if (failed) {
            pool.failed = true;
            pool.failure = w->failure;
        } else {
            int t = ++pool.turn;
            mfm_pool_slot_t *d = pool.done[t % RING];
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
        s = after;
    }
}

// The worker's streams for decoding a track: its captures.
static void begin_track(mfm_pool_slot_t *s)
{
    mfm_worker_t *w = s->w;
    s->err.n = s->notes.n = 0;
    s->err.direct = s->notes.direct = false;
    w->failure = {nullptr, 0};
    w->verbose = pool.crew->run->verbose;
    w->report = s->err_stream;
    w->notes = pool.notes_to == pool.err_to ? s->err_stream : s->notes_stream;
}

// One thread's part of a run: tracks taken and passed on until none is left.
static void work()
{
    pthread_mutex_lock(&pool.lock);
    for (;;) {
        mfm_pool_slot_t *s;
        while (!(s = take_track()) && !pool.failed && pool.next < pool.ntracks)
            pthread_cond_wait(&pool.freed, &pool.lock);
        if (!s)
            break;
        pthread_mutex_unlock(&pool.lock);
        begin_track(s);
        pool.decode(pool.ctx, s->w, s->track);
        pthread_mutex_lock(&pool.lock);
        if (pool.failed)
            break;
        if (pool.turn != s->track && (pool.next >= pool.ntracks || free_worker())) {
            // Left done for whoever passes on the track before it: at the
            // end of the run too, where waiting for its turn would only
            // wake threads one by one down the line.
            pool.done[s->track % RING] = s;
            continue;
        }
        while (pool.turn != s->track && !pool.failed)
            pthread_cond_wait(&s->turn_come, &pool.lock);
        if (pool.failed)
            break;
        pthread_mutex_unlock(&pool.lock);
        pass_on_in_order(s);
        pthread_mutex_lock(&pool.lock);
    }
    pthread_mutex_unlock(&pool.lock);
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
    work();
    pthread_mutex_lock(&pool.lock);
    while (runs.running > 0)
        pthread_cond_wait(&runs.ended, &pool.lock);
    pthread_mutex_unlock(&pool.lock);
}

// The tracks one after another on the calling thread, as the own worker.
static int run_alone(mfm_crew_t *crew, int ntracks, mfm_track_fn decode, mfm_track_fn emit,
                     void *ctx)
{
    mfm_worker_t *own = mfm_own_worker(crew);
    for (int t = 0; t < ntracks && !mfm_worker_failed(own); t++) {
        decode(ctx, own, t);
        if (emit && !mfm_worker_failed(own))
            emit(ctx, own, t);
    }
    return mfm_worker_failed(own) ? -1 : 0;
}

int mfm_for_each_track(mfm_crew_t *crew, int ntracks, int nworkers, mfm_track_fn decode,
                       mfm_track_fn emit, void *ctx)
{
    if (nworkers > crew->nthreads)
        nworkers = crew->nthreads;
    if (nworkers > ntracks)
        nworkers = ntracks;
    mfm_worker_t *own = mfm_own_worker(crew);
    // Without the memory for the captures the tracks go one by one.
    if (nworkers <= 1 || !make_slots(crew))
        return run_alone(crew, ntracks, decode, emit, ctx);
    pool.crew = crew;
    pool.ntracks = ntracks;
    pool.nslots = 2 * nworkers < crew->nworkers - 1 ? 2 * nworkers : crew->nworkers - 1;
    pool.next = pool.turn = 0;
    memset(pool.done, 0, sizeof pool.done);
    pool.failed = false;
    pool.failure = {nullptr, 0};
    pool.decode = decode;
    pool.emit = emit;
    pool.ctx = ctx;
    pool.err_to = own->report;
    pool.notes_to = own->notes;
    for (int k = 1; k <= pool.nslots; k++) {
        mfm_pool_slot_t *s = slot_of(k);
        s->busy = false;
        s->err.to = pool.err_to;
        s->notes.to = pool.notes_to;
    }
    run_threads(nworkers);
    pool.crew = nullptr;
    if (!pool.failed)
        return 0;
    mfm_worker_fail(own, pool.failure.name, pool.failure.err);
    return -1;
}
