// kadrix: the pool of workers that decode the tracks of a run several at a
// time, while everything the tracks report and write comes out in track
// order, the same bytes for any number of workers.
#pragma once

#include <cstdio>

constexpr int MFM_MAX_WORKERS = 64;

// Run setting: the workers of a run (--threads); 0: one per processor.
extern int mfm_threads;

// mfm_threads as a count, 1 to MFM_MAX_WORKERS.
int mfm_count_workers();

// The worker the calling thread decodes or emits a track as, 1 and up (up
// to twice the threads, at most MFM_MAX_WORKERS); 0 outside a run of the
// pool (the run's own thread between runs, and with one worker, where it
// decodes every track itself).
int mfm_worker_index();

// A worker that cannot read input NAME keeps the error (the first one) and
// its track goes on with the bytes read as 0, its text left out from there;
// when the track's turn comes the run ends with it, as it would have ended
// at that read with one worker. True when kept; false outside the pool,
// where the caller ends the run at once.
bool mfm_defer_failure(const char *name, int err);

// The same for a failure whose one line the worker has already written
// (to mfm_note_stream()): the run ends at the track's turn with no other
// line. False outside the pool.
bool mfm_defer_fatal();

// decode(ctx, t) for every track t below ntracks, each followed in track
// order by emit(ctx, t) when emit is given, on at most nworkers workers
// (mfm_count_workers() for work worth spreading, 1 for work too light to
// gain from it). With one worker, both on the calling thread, track by
// track. With several, each track is decoded as one worker: during decode,
// mfm_err and mfm_notes are the worker's own, and what the track wrote to
// them goes to the caller's streams when its turn comes, before its emit,
// which runs alone with the caller's streams, as the same worker (the same
// mfm_worker_index(), perhaps on another thread). decode may touch only the
// track's own results and the worker's own state (kept by
// mfm_worker_index()), which stays as decode left it until emit is done.
void mfm_for_each_track(int ntracks, int nworkers, void (*decode)(void *ctx, int t),
                        void (*emit)(void *ctx, int t), void *ctx);
