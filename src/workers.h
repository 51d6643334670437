// kadrix: the workers of a run, and the pool that decodes the tracks of a
// run several at a time while everything the tracks report and write comes
// out in track order, the same bytes for any number of workers.
#pragma once

#include "mfm.h"

#include <cstdio>
#include <pthread.h>

constexpr int MFM_MAX_WORKERS = 64;

struct mfm_pool_slot_t;
struct mfm_arena_chunk_t;

// Where the workers' buffers come from: blocks of mapped memory, zero when
// mapped, handed out in turn and returned together when the crew is freed.
// Not the C library's allocator: a thread of the pool that took memory
// from it would make the library an arena of its own and wait on its lock.
struct mfm_arena_t {
    pthread_mutex_t lock;
    mfm_arena_chunk_t *chunks;  // the newest first
};

// The workers of one run, made once at its start: the run's own thread
// (worker[0]) and, where the run may use several threads, twice as many
// workers as threads for the pool.
struct mfm_crew_t {
    const mfm_run_t *run;
    int nthreads;               // threads the tracks may be decoded on, 1 to MFM_MAX_WORKERS
    int nworkers;               // records in worker[]
    mfm_worker_t **worker;
    mfm_pool_slot_t *slots;     // the pool's part of each worker, made at its first run
    FILE *sink;                 // takes the text that is not to be shown
    mfm_arena_t arena;          // the workers' buffers
};

// The threads setting (--threads, 0: one per processor) as a count, 1 to
// MFM_MAX_WORKERS.
int mfm_count_workers(int threads);

// The crew of a run with the run's streams and its threads setting; null
// when memory is short. Freed with every buffer of its workers.
mfm_crew_t *mfm_make_crew(const mfm_run_t *run);
void mfm_free_crew(mfm_crew_t *crew);

// The run's own worker: the one that works outside the pool.
inline mfm_worker_t *mfm_own_worker(mfm_crew_t *crew)
{
    return crew->worker[0];
}

// A reader of the worker's own, made with the worker's first need of it.
mfm_reader_t *mfm_worker_reader(mfm_worker_t *w);

// The worker's streams set aside, for a quiet look at the tracks: what it
// writes goes nowhere and -v counts for nothing, until it is given back.
struct mfm_quiet_t {
    FILE *report, *notes;
    int verbose;
};
mfm_quiet_t mfm_go_quiet(mfm_worker_t *w);
void mfm_end_quiet(mfm_worker_t *w, mfm_quiet_t q);

// decode(ctx, w, t) for every track t below ntracks, each followed in track
// order by emit(ctx, w, t) when emit is given, on at most nworkers workers
// (crew->nthreads for work worth spreading, 1 for work too light to gain
// from it). With one worker, both on the calling thread as the crew's own
// worker, track by track. With several, each track is decoded as one
// worker of the pool: its report and notes are the worker's captures, and
// what the track wrote to them goes to the run's streams when its turn
// comes, before its emit, which runs alone with the run's streams, as the
// same worker (perhaps on another thread). decode may touch only the
// track's own results and w's own state, which stays as decode left it
// until emit is done.
//
// A worker whose read fails (mfm_worker_fail) shows nothing more of its
// track, and when the track's turn comes the run stops there: no track
// after it is emitted. The result is then -1 and the failure is the own
// worker's, for the caller to end the run with; else 0.
using mfm_track_fn = void (*)(void *ctx, mfm_worker_t *w, int t);
int mfm_for_each_track(mfm_crew_t *crew, int ntracks, int nworkers, mfm_track_fn decode,
                       mfm_track_fn emit, void *ctx);
