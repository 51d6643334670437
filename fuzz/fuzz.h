// Helpers shared by the fuzz targets: streams over the fuzzer's bytes, a
// counting null sink for reports and outputs, and whether a call ended in a
// failure of the run.
#pragma once

#include "mfm.h"
#include "cli/cli.h"
#include "cli/output.h"
#include "run_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

inline ssize_t count_written(void *cookie, const char *, size_t size)
{
    *static_cast<long long *>(cookie) += (long long)size;
    return (ssize_t)size;
}

// A write-only stream that keeps nothing and counts in *count the bytes it
// is given.
inline FILE *null_sink(long long *count)
{
    cookie_io_functions_t io = {nullptr, count_written, nullptr, nullptr};
    FILE *sink = fopencookie(count, "wb", io);
    if (!sink)
        abort();
    return sink;
}

// The report stream of every run: opened once, never looked at.
inline FILE *report_sink()
{
    static long long reported;
    static FILE *sink = null_sink(&reported);
    return sink;
}

// A regular file held in memory with the given bytes, opened for reading:
// fstat gives its size and every position can be sought, as on disk.
inline FILE *memory_file(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("kadrix-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0)
        abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, data + done, size - done, (off_t)done);
        if (n <= 0)
            abort();
        done += (size_t)n;
    }
    // The duplicate shares the descriptor's position: a fresh one starts at 0.
    if (lseek(fd, 0, SEEK_SET) != 0)
        abort();
    FILE *f = fdopen(dup(fd), "rb");
    if (!f)
        abort();
    return f;
}

// The bytes through a pipe, all written before the reader starts, or null
// when the pipe cannot hold them.
inline FILE *pipe_file(const uint8_t *data, size_t size)
{
    int ends[2];
    if (pipe(ends) != 0)
        abort();
    long capacity = fcntl(ends[1], F_SETPIPE_SZ, size < 4096 ? 4096 : (int)size);
    if (capacity < (long)size) {
        close(ends[0]);
        close(ends[1]);
        return nullptr;
    }
    for (size_t done = 0; done < size;) {
        ssize_t n = write(ends[1], data + done, size - done);
        if (n <= 0)
            abort();
        done += (size_t)n;
    }
    close(ends[1]);
    FILE *f = fdopen(ends[0], "rb");
    if (!f)
        abort();
    return f;
}

// What a flux container's read of a track promises, or the end: a cell
// count within max_cells (with exact 102,400 cells from the index, twice or
// four times that at a high or extra density's cell time, 0 or those),
// revolution starts in order inside the cells, at most one with
// first_only, none exactly when there are no cells.
inline void check_flux_track(int n, int max_cells, const int *starts, int nstarts,
                             int max_revolutions, int exact, int first_only)
{
    if (n < 0 || n > max_cells || nstarts < 0 || nstarts > max_revolutions)
        abort();
    if (exact && n != 0 && n != MFM_TRACK_HALFBITS && n != 2 * MFM_TRACK_HALFBITS &&
        n != 4 * MFM_TRACK_HALFBITS && n != max_cells)
        abort();
    if (first_only && nstarts > 1)
        abort();
    if ((n == 0) != (nstarts == 0))
        abort();
    for (int r = 0; r < nstarts; r++)
        if (starts[r] < 0 || starts[r] > n || (r > 0 && starts[r] < starts[r - 1]))
            abort();
}

// Runs call; true when the call ended in a failure of the run (kept by the
// worker, as the front end would end the run with it), which is forgotten.
template <class F> bool ends_fatal(F call)
{
    mfm_worker_t *w = test_worker();
    FILE *report = w->report, *notes = w->notes;
    call();
    bool failed = mfm_worker_failed(w);
    // A failure sets the worker's streams aside: the caller's again.
    w->failure = {nullptr, 0};
    w->report = report;
    w->notes = notes;
    return failed;
}
