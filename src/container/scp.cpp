// SCP flux captures: the header, track table and track headers checked at
// open, and one track's flux run through the loop into cells.
//
// Multi-byte fields little-endian, flux values big-endian.
//   header:        0  3  "SCP"          3  1  version      4  1  disk type
//                  5  1  revolutions    6  1  first track  7  1  last track
//                  8  1  flags (bit 0: every revolution starts at the index)
//                  9  1  flux width (0: 16 bits)          10  1  heads
//                 11  1  resolution: a tick is 25 ns x (value + 1)
//                 12  4  sum of every byte from offset 16 on
//   track table:  16  4 x up to 168: track header offsets, 0 = no track; it
//                        ends where the first track header begins
//   track header:  0  3  "TRK"          3  1  track number
//                  4 12 x revolutions: duration in ticks, flux values,
//                        offset of the values from the track header
//   flux:          2 per value, big-endian ticks; 0 adds 65,536 to the next
#include "container/container.h"
#include "flux/flux.h"
#include "mfm.h"
#include "workers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

constexpr int SCP_HEADER = 16;
constexpr int SCP_TRACKS_READ = MFM_MAX_TRACKS;  // entries past track 161 are not read
constexpr int SCP_TRACK_HEADER = 4;
constexpr int SCP_REVOLUTION_ENTRY = 12;
constexpr int SCP_MAX_REVOLUTIONS = 255;
constexpr int FLUX_CHUNK = 1 << 16;  // values read at a time: more than a revolution holds
constexpr int NOMINAL_SAMPLE = 8192; // values whose intervals check the revolution's time

// The buffers of a worker: the pool's workers read tracks at the same time.
struct scp_buffers_t {
    unsigned char track_header[SCP_TRACK_HEADER + SCP_REVOLUTION_ENTRY * SCP_MAX_REVOLUTIONS];
    unsigned char flux[2 * FLUX_CHUNK];
};

static scp_buffers_t *buffers_of(mfm_worker_t *w)
{
    return static_cast<scp_buffers_t *>(mfm_worker_buffer(w, MFM_BUFFER_SCP, sizeof(scp_buffers_t)));
}

// The sum of n bytes, 8 at a time: the bytes of each word add up in four
// 16-bit lanes, two bytes to a lane, which 128 words cannot overflow
// (128 x 2 x 255 = 65,280).
static uint32_t byte_sum(const unsigned char *p, size_t n)
{
    uint32_t sum = 0;
    size_t i = 0;
    while (n - i >= 8) {
        uint64_t lanes = 0;
        for (int k = 0; k < 128 && n - i >= 8; k++, i += 8) {
            uint64_t w;
            memcpy(&w, p + i, sizeof w);
            lanes += (w & 0x00FF00FF00FF00FFull) + (w >> 8 & 0x00FF00FF00FF00FFull);
        }
        for (int lane = 0; lane < 4; lane++)
            sum += (uint32_t)(lanes >> (16 * lane) & 0xFFFF);
    }
    for (; i < n; i++)
        sum += p[i];
    return sum;
}

struct revolution_t {
    uint32_t duration;
    uint32_t nflux;
    long long start;  // of its flux values in the file
};

// Of the track header last read into b.
static revolution_t revolution_of(const scp_buffers_t *b, const mfm_input_t *in, int t, int r)
{
    const unsigned char *e = b->track_header + SCP_TRACK_HEADER + SCP_REVOLUTION_ENTRY * r;
    return {mfm_le32(e), mfm_le32(e + 4), (long long)in->scp_offset[t] + mfm_le32(e + 8)};
}

static bool read_track_header(mfm_worker_t *w, scp_buffers_t *b, const mfm_input_t *in, int t)
{
    return mfm_read_at(w, in, in->scp_offset[t], b->track_header,
                       (size_t)(SCP_TRACK_HEADER + SCP_REVOLUTION_ENTRY * in->scp_revolutions));
}

// Where the flux of every revolution lies in the file. A capture's
// revolutions follow one another, and each track has its own: flux that
// two revolutions share would be read once for each, and a file of a few
// blocks could then cost the work of thousands.
struct flux_range_t {
    long long start, end;
    int t, r;
};

struct flux_ranges_t {
    int n;
    flux_range_t range[SCP_TRACKS_READ * SCP_MAX_REVOLUTIONS];
};

static int check_shared_flux(const mfm_input_t *in, flux_ranges_t *ranges)
{
    flux_range_t *flux_ranges = ranges->range;
    int nflux_ranges = ranges->n;
    std::sort(flux_ranges, flux_ranges + nflux_ranges,
              [](const flux_range_t &a, const flux_range_t &b) {
                  if (a.start != b.start)
                      return a.start < b.start;
                  return a.t != b.t ? a.t < b.t : a.r < b.r;
              });
    for (int i = 1; i < nflux_ranges; i++) {
        const flux_range_t &a = flux_ranges[i - 1], &b = flux_ranges[i];
        if (b.start < a.end) {
            const flux_range_t &later = a.t > b.t || (a.t == b.t && a.r > b.r) ? a : b;
            const flux_range_t &earlier = &later == &a ? b : a;
            fprintf(stderr,
                    "kadrix: %s: track %d: revolution %d: flux data shared with track %d "
                    "revolution %d\n",
                    in->name, later.t, later.r, earlier.t, earlier.r);
            return -1;
        }
    }
    return 0;
}

static int check_track(mfm_worker_t *w, const mfm_input_t *in, int t, flux_ranges_t *ranges)
{
    scp_buffers_t *b = buffers_of(w);
    if (!b || !read_track_header(w, b, in, t))
        return -1;
    if (memcmp(b->track_header, "TRK", 3) != 0) {
        fprintf(stderr, "kadrix: %s: track %d: track header without \"TRK\"\n", in->name, t);
        return -1;
    }
    if (b->track_header[3] != t) {
        fprintf(stderr, "kadrix: %s: track %d: track header of track %d\n", in->name, t,
                b->track_header[3]);
        return -1;
    }
    long long header_end = (long long)in->scp_offset[t] + SCP_TRACK_HEADER +
                           SCP_REVOLUTION_ENTRY * in->scp_revolutions;
    for (int r = 0; r < in->scp_revolutions; r++) {
        revolution_t rev = revolution_of(b, in, t, r);
        if (rev.nflux == 0)
            continue;
        if (rev.start < header_end) {
            fprintf(stderr, "kadrix: %s: track %d: revolution %d: flux data inside the header\n",
                    in->name, t, r);
            return -1;
        }
        if (rev.start + 2LL * rev.nflux > in->size) {
            fprintf(stderr,
                    "kadrix: %s: track %d: revolution %d: flux data past the end of the file\n",
                    in->name, t, r);
            return -1;
        }
        ranges->range[ranges->n++] = {rev.start, rev.start + 2LL * rev.nflux, t, r};
    }
    return 0;
}

// The checksum of a whole file: the bytes from offset 16 on, in pieces
// summed on the pool's workers (a capture is read whole for it, and is
// tens of megabytes), the sums of the pieces added in order.
constexpr int SUM_PIECES = 4096;
constexpr long long SUM_PIECE_MIN = 1 << 20;
// Read 32 KiB at a time: the run touches only that much of each worker's
// buffer, whose first use faults its pages in (all workers at once, here),
// and the sum reads it back from the nearest cache.
constexpr size_t SUM_CHUNK = 1 << 15;

struct file_sum_t {
    const mfm_input_t *in;
    long long piece;  // bytes of every piece but the last
    uint32_t of_piece[SUM_PIECES];
};

static void sum_piece(void *ctx, mfm_worker_t *w, int k)
{
    file_sum_t *f = static_cast<file_sum_t *>(ctx);
    long long from = SCP_HEADER + (long long)k * f->piece;
    long long to = from + f->piece < f->in->size ? from + f->piece : f->in->size;
    scp_buffers_t *b = buffers_of(w);
    if (!b)
        return;
    uint32_t sum = 0;
    for (long long at = from; at < to;) {
        static_assert(SUM_CHUNK <= sizeof b->flux, "a chunk fits the buffer");
        size_t n = to - at < (long long)SUM_CHUNK ? (size_t)(to - at) : SUM_CHUNK;
        if (!mfm_read_at(w, f->in, at, b->flux, n))
            return;
        sum += byte_sum(b->flux, n);
        at += (long long)n;
    }
    f->of_piece[k] = sum;
}

// The sum into *sum: 0, or -1 when a read failed (the own worker's failure).
static int file_sum(mfm_crew_t *crew, const mfm_input_t *in, uint32_t *sum)
{
    *sum = 0;
    long long bytes = in->size - SCP_HEADER;
    if (bytes <= 0)
        return 0;
    file_sum_t *summing = static_cast<file_sum_t *>(calloc(1, sizeof(file_sum_t)));
    if (!summing) {
        mfm_worker_fail(mfm_own_worker(crew), "kadrix", ENOMEM);
        return -1;
    }
    summing->in = in;
    summing->piece = (bytes + SUM_PIECES - 1) / SUM_PIECES;
    if (summing->piece < SUM_PIECE_MIN)
        summing->piece = SUM_PIECE_MIN;
    int npieces = (int)((bytes + summing->piece - 1) / summing->piece);
    int status = mfm_for_each_track(crew, npieces, crew->nthreads, sum_piece, nullptr, summing);
    for (int k = 0; k < npieces; k++)
        *sum += summing->of_piece[k];
    free(summing);
    return status;
}

static int check_tracks(mfm_worker_t *w, const mfm_input_t *in)
{
    flux_ranges_t *ranges = static_cast<flux_ranges_t *>(malloc(sizeof(flux_ranges_t)));
    if (!ranges) {
        mfm_worker_fail(w, "kadrix", ENOMEM);
        return -1;
    }
    ranges->n = 0;
    int status = 0;
    for (int t = 0; t < SCP_TRACKS_READ && status == 0; t++)
        if (in->scp_offset[t] && check_track(w, in, t, ranges) != 0)
            status = -1;
    if (status == 0)
        status = check_shared_flux(in, ranges);
    free(ranges);
    return status;
}

int mfm_open_scp(mfm_crew_t *crew, mfm_input_t *in)
{
    mfm_worker_t *w = mfm_own_worker(crew);
    unsigned char header[SCP_HEADER];
    if (in->size < SCP_HEADER) {
        fprintf(stderr, "kadrix: %s: header cut short\n", in->name);
        return -1;
    }
    if (!mfm_read_at(w, in, 0, header, sizeof header))
        return -1;
    if (header[9] != 0) {
        fprintf(stderr, "kadrix: %s: flux values of %d bits, only 16-bit ones are read\n",
                in->name, header[9]);
        return -1;
    }
    if (header[5] == 0) {
        fprintf(stderr, "kadrix: %s: no revolutions\n", in->name);
        return -1;
    }
    in->scp_revolutions = header[5];
    in->scp_index_cued = header[8] & 1;
    in->scp_tick_ps = 25000 * (header[11] + 1);

    // The table has at most 168 entries, and ends sooner where the file or
    // the first track header does.
    unsigned char table[4 * MFM_SCP_MAX_TRACKS];
    long long table_end = SCP_HEADER + 4LL * MFM_SCP_MAX_TRACKS;
    if (table_end > in->size)
        table_end = in->size;
    if (!mfm_read_at(w, in, SCP_HEADER, table, (size_t)(table_end - SCP_HEADER) / 4 * 4))
        return -1;
    memset(in->scp_offset, 0, sizeof in->scp_offset);
    long long track_bytes = SCP_TRACK_HEADER + SCP_REVOLUTION_ENTRY * (long long)header[5];
    for (int t = 0; t < SCP_TRACKS_READ && SCP_HEADER + 4LL * (t + 1) <= table_end; t++) {
        uint32_t offset = mfm_le32(table + 4 * t);
        if (offset == 0)
            continue;
        if (offset < SCP_HEADER + 4LL * (t + 1)) {
            fprintf(stderr, "kadrix: %s: track %d: track header at %u inside the header\n",
                    in->name, t, offset);
            return -1;
        }
        if (offset + track_bytes > in->size) {
            fprintf(stderr, "kadrix: %s: track %d: track header at %u past the end of the file\n",
                    in->name, t, offset);
            return -1;
        }
        in->scp_offset[t] = offset;
        if (offset < table_end)
            table_end = offset;
    }
    if (check_tracks(w, in) != 0)
        return -1;
    uint32_t sum;
    if (file_sum(crew, in, &sum) != 0)
        return -1;
    if (sum != mfm_le32(header + 12))
        fprintf(stderr, "kadrix: %s: checksum %08X, the header says %08X\n", in->name, sum,
                mfm_le32(header + 12));
    return 0;
}

// Revolution r's flux through the loop; 0, or -1 when the cells reached
// max_cells.
// One track being read: whose buffers, of which input.
struct scp_read_t {
    mfm_worker_t *w;
    scp_buffers_t *b;
    const mfm_input_t *in;
    int t;
};

// A read that fails ends the track as a cut.
static int run_revolution(const scp_read_t *rd, int r, mfm_pll_t *pll, unsigned char *cells,
                          int *ncells, int max_cells)
{
    mfm_worker_t *w = rd->w;
    scp_buffers_t *b = rd->b;
    const mfm_input_t *in = rd->in;
    revolution_t rev = revolution_of(b, in, rd->t, r);
    for (uint32_t done = 0; done < rev.nflux;) {
        uint32_t n = rev.nflux - done < (uint32_t)FLUX_CHUNK ? rev.nflux - done : FLUX_CHUNK;
        unsigned char *flux = b->flux;
        if (!mfm_read_at(w, in, rev.start + 2LL * done, flux, 2 * (size_t)n))
            return -1;
        if (mfm_pll_flux(pll, flux, (int)n, cells, ncells, max_cells) != 0)
            return -1;
        done += n;
    }
    return 0;
}

// Where revolution r begins, the flux of r - 1 ended at its last transition,
// some ticks before the index: the ticks to add to the first value of r so
// that it counts from the index (negative), with any overflow values that
// closed r - 1. 0 where the duration does not fit the flux.
static int64_t from_index(mfm_worker_t *w, scp_buffers_t *b, const mfm_input_t *in, int t, int r,
                          double nominal)
{
    revolution_t rev = revolution_of(b, in, t, r - 1);
    int64_t last_transition = 0, trailing = 0;
    for (uint32_t done = 0; done < rev.nflux;) {
        uint32_t n = rev.nflux - done < (uint32_t)FLUX_CHUNK ? rev.nflux - done : FLUX_CHUNK;
        unsigned char *flux = b->flux;
        if (!mfm_read_at(w, in, rev.start + 2LL * done, flux, 2 * (size_t)n))
            return 0;
        for (uint32_t i = 0; i < n; i++) {
            int v = flux[2 * i] << 8 | flux[2 * i + 1];
            if (v == 0) {
                trailing += 65536;
            } else {
                last_transition += trailing + v;
                trailing = 0;
            }
        }
        done += n;
    }
    int64_t to_index = (int64_t)rev.duration - last_transition;
    if (to_index < 0 || to_index > trailing + 16 * nominal)
        return trailing;
    return trailing - to_index;
}

// The cell time a track is read with, in ticks: set by hand, or found from
// a revolution that starts at the index.
static double nominal_ticks(mfm_worker_t *w, scp_buffers_t *b, const mfm_input_t *in, int t,
                            int at_index)
{
    if (in->scp_cell_ns > 0)
        return in->scp_cell_ns * 1000.0 / in->scp_tick_ps;
    revolution_t cued = revolution_of(b, in, t, at_index);
    int sample = cued.nflux < (uint32_t)NOMINAL_SAMPLE ? (int)cued.nflux : NOMINAL_SAMPLE;
    if (!mfm_read_at(w, in, cued.start, b->flux, 2 * (size_t)sample))
        sample = 0;
    return mfm_nominal_cell_ticks(cued.duration, in->scp_tick_ps, b->flux, sample);
}

int mfm_read_track_scp(const mfm_input_t *in, mfm_track_request_t *rq)
{
    mfm_worker_t *w = rq->worker;
    int t = rq->track;
    rq->nrevolutions = 0;
    if (t < 0 || t >= SCP_TRACKS_READ || in->scp_offset[t] == 0 || rq->max_cells <= 0)
        return 0;
    scp_buffers_t *b = buffers_of(w);
    if (!b || !read_track_header(w, b, in, t))
        return 0;
    int revolutions = in->scp_revolutions;
    // Without index cues only the revolutions after the first start at the
    // index; the cell time comes from one of those.
    int at_index = in->scp_index_cued || revolutions == 1 ? 0 : 1;
    double nominal = nominal_ticks(w, b, in, t, at_index);
    rq->cell_ns = (int)(nominal * in->scp_tick_ps / 1000.0 + 0.5);
    mfm_pll_t pll;
    mfm_pll_start(&pll, nominal, rq->pass);

    int whole = in->whole && !rq->first_only;
    int first = whole ? 0 : at_index;
    if (first > 0)
        pll.overflow = from_index(w, b, in, t, first, nominal);
    int last = rq->first_only ? first : revolutions - 1;
    int limit = mfm_flux_track_limit(rq->max_cells, whole, rq->first_only, rq->cell_ns);
    // A revolution whose start cannot be kept is not read: every copy met
    // must lie in a revolution that is known.
    if (last - first + 1 > MFM_MAX_REVOLUTIONS)
        last = first + MFM_MAX_REVOLUTIONS - 1;
    int ncells = 0, cut = 0;
    for (int r = first; r <= last && ncells < limit && !cut; r++) {
        rq->revolution_start[rq->nrevolutions++] = ncells;
        scp_read_t rd = {w, b, in, t};
        cut = run_revolution(&rd, r, &pll, rq->cells, &ncells, limit) != 0;
    }
    return mfm_finish_flux_track(in, in->name, rq, ncells, cut, whole);
}

int mfm_flux_track_limit(int max_cells, int whole, int first_only, int cell_ns)
{
    if (whole || first_only)
        return max_cells;
    // Between the densities' cells of 2,000, 1,000 and 500 ns.
    int track = cell_ns > 0 && cell_ns < 750    ? 4 * MFM_TRACK_HALFBITS
                : cell_ns > 0 && cell_ns < 1500 ? 2 * MFM_TRACK_HALFBITS
                                                : MFM_TRACK_HALFBITS;
    return max_cells < track ? max_cells : track;
}

int mfm_finish_flux_track(const mfm_input_t *in, const char *name, mfm_track_request_t *rq,
                          int ncells, int cut, int whole)
{
    int first_only = rq->first_only;
    int limit = mfm_flux_track_limit(rq->max_cells, whole, first_only, rq->cell_ns);
    // A read that failed has said so; the track is no more than that.
    if (mfm_worker_failed(rq->worker))
        cut = 0;
    // Cut where the track is meant to end is no cut: 102,400 cells from the
    // index is the track of info and dump.
    if (cut && (whole || first_only || limit < MFM_TRACK_HALFBITS))
        mfm_note_cut(rq->worker, in, name, rq->track, rq->max_cells);
    if (ncells == 0) {
        rq->nrevolutions = 0;
        return 0;
    }
    if (!whole && !first_only && ncells < limit) {
        mfm_repeat_cells(rq->cells, ncells, limit);
        rq->repeat_at = ncells;
        ncells = limit;
    }
    return ncells;
}
