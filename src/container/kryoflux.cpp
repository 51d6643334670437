// KryoFlux stream sets: the files of a set found by their names, every
// file's blocks checked when the set is opened, and a track's file read,
// checked again and its flux run through the loop when the track is read.
//
// A set: PREFIXCC.H.raw in one folder, CC the cylinder in two digits, H the
// side; track CC x 2 + H. A file is a sequence of blocks, each told by its
// first byte (OOB fields little-endian):
//   00-07  Flux2   2      interval (byte 0 x 256) + byte 1
//   08     Nop1    1
//   09     Nop2    2
//   0A     Nop3    3
//   0B     Ovl16   1      65,536 added to the next interval
//   0C     Flux3   3      interval (byte 1 x 256) + byte 2
//   0D     OOB     4 + n  type 1, n 2, payload n
//   0E-FF  Flux1   1      interval = the byte
// The stream position of a block counts the bytes of the blocks before it
// that are not OOB. OOB types:
//   01  StreamInfo  stream position 4, transfer time 4: the position is the count so far
//   02  Index       stream position 4, sample counter 4, index counter 4
//   03  StreamEnd   stream position 4, result 4: 0 ok, 1 buffer ran over, 2 no index
//   04  KFInfo      ASCII "name=value, name=value", NUL-ended; sck= the sample clock
//   0D  EOF         its size bytes 0D 0D; nothing after it is read
// An Index names the flux block during which the pulse came, its Ovl16
// blocks included; the pulse lies sample counter ticks after that
// interval's start. Intervals count ticks of the sample clock.
#include "container/container.h"
#include "flux/flux.h"
#include "mfm.h"
#include "workers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The master clock is 18,432,000 x 73 / 14 / 2 = 48,054,857.14 Hz; the
// sample clock is half of it (a tick of 41.619 ns).
constexpr double NOMINAL_SAMPLE_HZ = 18432000.0 * 73 / 14 / 2 / 2;
constexpr double MIN_SAMPLE_HZ = 1e6;  // what a KFInfo may name: anything else is a slip
constexpr double MAX_SAMPLE_HZ = 1e9;
// A double-density track of 20 revolutions, all a reader holds, is about
// 1 MB of stream: a file 16 times as large is no capture of one track.
constexpr size_t MAX_FILE_BYTES = 16u << 20;
constexpr int MAX_INDEXES = 256;     // indexes a file is read by: 255 revolutions, as SCP keeps
constexpr int FLUX_CHUNK = 1 << 16;  // intervals handed to the loop at a time
constexpr int NOMINAL_SAMPLE = 8192; // intervals whose lengths check the revolution's time
constexpr int NAME_TAIL = 8;         // "CC.H.raw"
constexpr int SHOWN_PREFIXES = 4;    // named in the refusal of a folder of several sets
constexpr int LAST_CYLINDER = MFM_MAX_TRACKS / 2 - 1;

enum {
    BLOCK_OOB = 0x0D,
    OOB_STREAM_INFO = 0x01,
    OOB_INDEX = 0x02,
    OOB_STREAM_END = 0x03,
    OOB_KFINFO = 0x04,
    OOB_EOF = 0x0D,
};

struct index_t {
    uint32_t position;  // the stream position it names
    uint32_t sample;    // ticks into that interval, as stored
};

// What the check of a file finds: its sample clock and its indexes, in
// the order of the stream.
struct stream_t {
    double sample_hz;
    bool cut;  // ends without EOF: the capture was cut, inside a revolution
    bool more_indexes;  // than are kept: the flux past the last one kept is not placed
    int nindexes;
    index_t index[MAX_INDEXES];
};

// The buffers of a worker: the pool's workers read tracks at the same
// time. A worker of the pool reads a track's file into a buffer of at most
// MFM_KRYOFLUX_WORKER_BYTES of its own (a set with a larger file stays on
// the run's own worker, whose buffer grows to MAX_FILE_BYTES): read, not
// mapped, so that a file cut short under the run is read short, never a
// fault.
struct kf_buffers_t {
    unsigned char flux_chunk[2 * FLUX_CHUNK];  // as SCP stores flux: 16-bit big-endian
    unsigned char flux_sample[2 * NOMINAL_SAMPLE];
    char info_text[1 << 16];                   // one KFInfo payload, NUL-ended
    stream_t stream;
};

static kf_buffers_t *buffers_of(mfm_worker_t *w)
{
    return static_cast<kf_buffers_t *>(
        mfm_worker_buffer(w, MFM_BUFFER_KRYOFLUX, sizeof(kf_buffers_t)));
}

// Bytes of a block that is not OOB, by its first byte.
static size_t plain_length(unsigned char first)
{
    if (first <= 0x07)
        return 2;  // Flux2
    switch (first) {
    case 0x09: return 2;  // Nop2
    case 0x0A:            // Nop3
    case 0x0C: return 3;  // Flux3
    default: return 1;    // Nop1, Ovl16, Flux1
    }
}

// Bytes from p on, at most max, that are Flux1 blocks: each one a whole
// interval, and nearly every block of a capture.
static size_t flux1_run(const unsigned char *p, size_t max)
{
    // Eight bytes at a time: (w - 0E in every byte) & ~w & 80 in every
    // byte is 0 exactly when no byte of w is below 0E.
    constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
    size_t i = 0;
    for (; max - i >= 8; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, sizeof w);
        if ((w - 0x0E * ONES) & ~w & HIGHS)
            break;
    }
    while (i < max && p[i] >= 0x0E)
        i++;
    return i;
}

// ---- Checking a file --------------------------------------------------------

// Where the check of a file stands, and what it has met so far.
struct scan_t {
    kf_buffers_t *kf;
    FILE *out;      // where its lines go
    int notes;      // the notes on a sound file too
    const char *name;
    uint64_t count = 0;  // stream bytes so far
    bool clean_end = true;
    uint32_t end_result = 0;
    uint32_t furthest = 0;  // of every index, kept or not
    size_t furthest_at = 0;
    bool any_index = false;
};

// The sample clock a KFInfo text names, into s; a value that is no clock
// gives one note and leaves the nominal one.
static void take_info(const scan_t *c, const unsigned char *payload, size_t size)
{
    stream_t *s = &c->kf->stream;
    FILE *out = c->out;
    int notes = c->notes;
    const char *name = c->name;
    char *info_text = c->kf->info_text;
    memcpy(info_text, payload, size);
    info_text[size] = '\0';
    for (const char *at = info_text; (at = strstr(at, "sck=")) != nullptr; at += 4) {
        if (at != info_text && at[-1] != ' ' && at[-1] != ',')
            continue;  // the end of another name
        char *end;
        double hz = strtod(at + 4, &end);
        if (end != at + 4 && hz >= MIN_SAMPLE_HZ && hz <= MAX_SAMPLE_HZ) {
            s->sample_hz = hz;
        } else if (notes) {
            int shown = (int)strcspn(at + 4, ", ");
            fprintf(out, "kadrix: %s: sample clock '%.*s' is no clock, %.2f Hz taken\n", name,
                    shown < 40 ? shown : 40, at + 4, NOMINAL_SAMPLE_HZ);
        }
        return;
    }
}

// The payload bytes an OOB block of a type needs.
static size_t payload_needed(int type)
{
    switch (type) {
    case OOB_STREAM_INFO: return 8;
    case OOB_INDEX: return 12;
    case OOB_STREAM_END: return 8;
    default: return 0;
    }
}

static const char *oob_name(int type)
{
    switch (type) {
    case OOB_STREAM_INFO: return "StreamInfo";
    case OOB_INDEX: return "Index";
    default: return "StreamEnd";
    }
}

static const char *end_result_text(uint32_t result)
{
    switch (result) {
    case 1: return "the host buffer ran over";
    case 2: return "no index found";
    default: return "not a known result";
    }
}

// An index block at byte at: kept while there is room, its furthest
// position noted either way.
static void take_index(scan_t *c, const unsigned char *payload, size_t at)
{
    stream_t *s = &c->kf->stream;
    if (!c->any_index || mfm_le32(payload) > c->furthest) {
        c->furthest = mfm_le32(payload);
        c->furthest_at = at;
    }
    c->any_index = true;
    if (s->nindexes < MAX_INDEXES) {
        index_t *x = &s->index[s->nindexes++];
        x->position = mfm_le32(payload);
        x->sample = mfm_le32(payload + 4);
    } else {
        s->more_indexes = true;
    }
}

// The OOB block at byte at (not EOF), whose size lies within the file: 0,
// or -1 after its line.
static int take_oob(scan_t *c, const unsigned char *b, size_t at)
{
    int type = b[at + 1];
    size_t size = mfm_le16(b + at + 2);
    const unsigned char *payload = b + at + 4;
    if (size < payload_needed(type)) {
        fprintf(c->out, "kadrix: %s: %s block at byte %zu holds %zu bytes, %zu expected\n",
                c->name, oob_name(type), at, size, payload_needed(type));
        return -1;
    }
    switch (type) {
    case OOB_STREAM_INFO:
    case OOB_STREAM_END:
        // A position that is not the count so far: bytes were lost
        // between the drive and the file.
        if (mfm_le32(payload) != c->count) {
            fprintf(c->out,
                    "kadrix: %s: %s at byte %zu: %llu bytes of stream before it, the block "
                    "says %u\n",
                    c->name, oob_name(type), at, (unsigned long long)c->count, mfm_le32(payload));
            return -1;
        }
        if (type == OOB_STREAM_END && mfm_le32(payload + 4) != 0 && c->clean_end) {
            c->clean_end = false;
            c->end_result = mfm_le32(payload + 4);
        }
        return 0;
    case OOB_INDEX: take_index(c, payload, at); return 0;
    case OOB_KFINFO: take_info(c, payload, size); return 0;
    default: return 0;  // a type of no concern here: skipped by its size
    }
}

// The indexes in stream order; a bounded few, so a plain insertion sort.
static void sort_indexes(stream_t *s)
{
    for (int i = 1; i < s->nindexes; i++) {
        index_t x = s->index[i];
        int j = i;
        for (; j > 0 && (s->index[j - 1].position > x.position ||
                         (s->index[j - 1].position == x.position && s->index[j - 1].sample > x.sample));
             j--)
            s->index[j] = s->index[j - 1];
        s->index[j] = x;
    }
}

// Every block of the file, once: the structure checked, the clock and the
// indexes into the stream record. 0, or -1 after the one line of a damaged
// structure. Its lines go to out; with notes, the notes on a sound file too.
static int scan(kf_buffers_t *kf, FILE *out, int notes, const char *name, const unsigned char *b,
                size_t n)
{
    stream_t *s = &kf->stream;
    s->sample_hz = NOMINAL_SAMPLE_HZ;
    s->nindexes = 0;
    s->more_indexes = false;
    scan_t c = {kf, out, notes, name};
    size_t at = 0;
    bool eof = false;
    while (at < n) {
        size_t run = flux1_run(b + at, n - at);
        at += run;
        c.count += run;
        if (at == n)
            break;
        if (b[at] != BLOCK_OOB) {
            size_t length = plain_length(b[at]);
            if (n - at < length)
                break;  // cut inside the block
            c.count += length;
            at += length;
            continue;
        }
        if (n - at >= 2 && b[at + 1] == OOB_EOF) {
            eof = true;
            break;
        }
        if (n - at < 4 || n - at - 4 < mfm_le16(b + at + 2)) {
            fprintf(out, "kadrix: %s: OOB block at byte %zu runs past the end of the file\n",
                    name, at);
            return -1;
        }
        if (take_oob(&c, b, at) != 0)
            return -1;
        at += 4 + mfm_le16(b + at + 2);
    }
    // An index at the very end of the data came after the last transition.
    if (c.any_index && c.furthest > c.count) {
        fprintf(out,
                "kadrix: %s: Index at byte %zu names stream position %u, past the data (%llu "
                "bytes)\n",
                name, c.furthest_at, c.furthest, (unsigned long long)c.count);
        return -1;
    }
    sort_indexes(s);
    if (notes && !c.clean_end)
        fprintf(out, "kadrix: %s: stream end with result %u: %s\n", name, c.end_result,
                end_result_text(c.end_result));
    s->cut = !eof;
    if (notes && !eof)
        fprintf(out, "kadrix: %s: cut short at byte %zu, read up to there\n", name, at);
    return 0;
}

int mfm_check_kryoflux(mfm_worker_t *w, const char *name, const unsigned char *bytes, size_t n,
                       int notes)
{
    kf_buffers_t *kf = buffers_of(w);
    return kf ? scan(kf, w->notes, notes, name, bytes, n) : -1;
}

// ---- From blocks to intervals --------------------------------------------------

// Where a walk over the blocks stands: the byte, and the stream position
// of the block there.
struct cursor_t {
    const unsigned char *b;
    size_t n;
    size_t at;
    uint64_t position;
};

// The next interval in ticks, Ovl16 blocks added, and the cursor past its
// flux block; false at EOF, at the end of the bytes, or at a block cut
// short. OOB and Nop blocks are passed over.
static bool next_interval(cursor_t *c, uint64_t *ticks)
{
    uint64_t overflow = 0;
    while (c->at < c->n) {
        const unsigned char *p = c->b + c->at;
        size_t left = c->n - c->at;
        if (p[0] == BLOCK_OOB) {
            if (left < 4 || p[1] == OOB_EOF || left - 4 < mfm_le16(p + 2))
                return false;
            c->at += 4 + mfm_le16(p + 2);
            continue;
        }
        size_t length = plain_length(p[0]);
        if (left < length)
            return false;
        c->at += length;
        c->position += length;
        if (p[0] <= 0x07) {
            *ticks = overflow + ((uint32_t)p[0] << 8 | p[1]);
            return true;
        }
        switch (p[0]) {
        case 0x08:
        case 0x09:
        case 0x0A: break;  // Nop
        case 0x0B: overflow += 65536; break;
        case 0x0C: *ticks = overflow + ((uint32_t)p[1] << 8 | p[2]); return true;
        default: *ticks = overflow + p[0]; return true;
        }
    }
    return false;
}

// Walks from c up to the interval that the index at position falls in and
// reads it, its ticks to *ticks; the ticks of the intervals passed on the
// way are added to *time when given. An interval spans the stream from the
// end of the flux block before it to the end of its own, so the one an
// index falls in is the first to end past the position it names. False
// when there is none: the index lies after the last transition.
static bool walk_to(cursor_t *c, uint64_t position, uint64_t *ticks, uint64_t *time)
{
    for (;;) {
        uint64_t room = position > c->position ? position - c->position : 0;
        size_t run = flux1_run(c->b + c->at, room < c->n - c->at ? (size_t)room : c->n - c->at);
        if (time)
            for (size_t i = 0; i < run; i++)
                *time += c->b[c->at + i];
        c->at += run;
        c->position += run;
        if (!next_interval(c, ticks))
            return false;
        if (c->position > position)
            return true;
        if (time)
            *time += *ticks;
    }
}

static void put_be16(unsigned char *p, uint64_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

// The pulse's place in the interval it falls in: its sample counter, at
// most the interval's end.
static uint64_t into(const index_t *x, uint64_t ticks)
{
    return x->sample < ticks ? x->sample : ticks;
}

// The loop's nominal cell time in ticks: set by hand, or found as for SCP
// from the first revolution's time and the lengths of the intervals from
// the first index on. c stands after the first interval, of first_ticks.
static double nominal_cell(kf_buffers_t *kf, const mfm_input_t *in, cursor_t c,
                           uint64_t first_ticks)
{
    const stream_t *s = &kf->stream;
    if (in->scp_cell_ns > 0)
        return in->scp_cell_ns * 1e-9 * s->sample_hz;
    uint64_t duration = 0;
    if (s->nindexes >= 2) {
        uint64_t from = into(&s->index[0], first_ticks), ticks;
        cursor_t d = c;
        if (d.position > s->index[1].position) {  // both in the first interval
            uint64_t to = into(&s->index[1], first_ticks);
            duration = to > from ? to - from : 0;
        }
        else if (uint64_t t = first_ticks - from; walk_to(&d, s->index[1].position, &ticks, &t))
            duration = t + into(&s->index[1], ticks);
    }
    // Only intervals SCP stores in one value: a long silence says nothing
    // about the cell time.
    unsigned char *flux_sample = kf->flux_sample;
    int nsample = 0;
    uint64_t ticks = first_ticks;
    do {
        if (ticks >= 1 && ticks <= 0xFFFF)
            put_be16(flux_sample + 2 * nsample++, ticks);
    } while (nsample < NOMINAL_SAMPLE && next_interval(&c, &ticks));
    return mfm_nominal_cell_ticks(duration < UINT32_MAX ? (uint32_t)duration : UINT32_MAX,
                                  (int)(1e12 / s->sample_hz + 0.5), flux_sample, nsample);
}

// The loop takes the intervals that fit a 16-bit SCP value in runs, its
// fast path; any other (none, or 65,536 ticks and more) alone.
struct feed_t {
    mfm_pll_t pll;
    unsigned char *chunk;  // the thread's flux_chunk
    unsigned char *cells;
    int ncells;
    int limit;
    int nchunk;
    bool cut;
};

static void flush(feed_t *f)
{
    if (f->nchunk && !f->cut)
        f->cut = mfm_pll_flux(&f->pll, f->chunk, f->nchunk, f->cells, &f->ncells, f->limit) != 0;
    f->nchunk = 0;
}

static void feed(feed_t *f, uint64_t ticks)
{
    if (ticks >= 1 && ticks <= 0xFFFF) {
        put_be16(f->chunk + 2 * f->nchunk, ticks);
        if (++f->nchunk == FLUX_CHUNK)
            flush(f);
        return;
    }
    flush(f);
    if (!f->cut)
        f->cut = mfm_pll_interval(&f->pll, ticks < UINT32_MAX ? (uint32_t)ticks : UINT32_MAX,
                                  f->cells, &f->ncells, f->limit) != 0;
}

// A run of Flux1 intervals, at most room of them, straight into the
// loop's values.
static void feed_run(feed_t *f, cursor_t *c, uint64_t room)
{
    if (room > (uint64_t)(FLUX_CHUNK - f->nchunk))
        room = (uint64_t)(FLUX_CHUNK - f->nchunk);
    size_t run = flux1_run(c->b + c->at, room < c->n - c->at ? (size_t)room : c->n - c->at);
    unsigned char *to = f->chunk + 2 * f->nchunk;
    for (size_t i = 0; i < run; i++) {
        to[2 * i] = 0;
        to[2 * i + 1] = c->b[c->at + i];
    }
    f->nchunk += (int)run;
    c->at += run;
    c->position += run;
    if (f->nchunk == FLUX_CHUNK)
        flush(f);
}

// The revolutions a file is read as: revolution r runs from index r to
// index r + 1; the flux before the first index is left out, and so is the
// flux after the last unless the capture was cut there, inside its
// revolution. With one index, one revolution from it to the end of the
// flux; with none, the flux from its start.
static int revolutions_of(const stream_t *s, int first_only)
{
    int revolutions = s->nindexes >= 2 ? s->nindexes - 1 : 1;
    if (s->cut && s->nindexes >= 2 && !s->more_indexes)
        revolutions = s->nindexes;
    return first_only ? 1 : revolutions;
}

int mfm_decode_kryoflux(const mfm_input_t *in, const char *name, const unsigned char *bytes,
                        size_t n, mfm_track_request_t *rq)
{
    rq->nrevolutions = 0;
    kf_buffers_t *kf = buffers_of(rq->worker);
    if (!kf || scan(kf, rq->worker->notes, 0, name, bytes, n) != 0)
        return -1;
    if (rq->max_cells <= 0)
        return 0;
    const stream_t *s = &kf->stream;
    // Past the last index kept, where revolutions start is not known: the
    // reading ends there, so that every copy lies in a known revolution.
    int revolutions = revolutions_of(s, rq->first_only);
    int last = s->nindexes > revolutions ? revolutions : -1;  // the index that ends the reading

    cursor_t c = {bytes, n, 0, 0};
    uint64_t ticks;
    if (!(s->nindexes ? walk_to(&c, s->index[0].position, &ticks, nullptr)
                      : next_interval(&c, &ticks)))
        return 0;  // no transition after the first index
    uint64_t first_ticks = ticks;
    // The first interval counts from the index.
    ticks -= s->nindexes ? into(&s->index[0], first_ticks) : 0;
    feed_t f{};
    f.chunk = kf->flux_chunk;
    double nominal = nominal_cell(kf, in, c, first_ticks);
    rq->cell_ns = (int)(nominal * 1e9 / s->sample_hz + 0.5);
    mfm_pll_start(&f.pll, nominal, rq->pass);
    int whole = in->whole && !rq->first_only;
    f.cells = rq->cells;
    f.limit = mfm_flux_track_limit(rq->max_cells, whole, rq->first_only, rq->cell_ns);
    rq->revolution_start[rq->nrevolutions++] = 0;
    for (int r = 1;;) {
        // The indexes in the interval just read. A revolution's cells start
        // after the last transition before its index, as the loop has
        // placed them.
        bool done = false;
        for (; r < s->nindexes && c.position > s->index[r].position && !done; r++) {
            flush(&f);
            done = r == last || f.cut || f.ncells >= f.limit ||
                   rq->nrevolutions >= MFM_MAX_REVOLUTIONS;
            if (!done)
                rq->revolution_start[rq->nrevolutions++] = f.ncells;
        }
        if (done)
            break;
        feed(&f, ticks);
        if (f.cut)
            break;
        uint64_t before_index = r < s->nindexes ? s->index[r].position - c.position : UINT64_MAX;
        feed_run(&f, &c, before_index);
        if (f.cut || !next_interval(&c, &ticks))
            break;
    }
    flush(&f);
    return mfm_finish_flux_track(in, name, rq, f.ncells, f.cut, whole);
}

// ---- The set ----------------------------------------------------------------

static const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The length of the prefix of PREFIXCC.H.raw, its cylinder and side; -1
// for any other name.
static int parse_name(const char *base, int *cylinder, int *side)
{
    size_t len = strlen(base);
    if (len < NAME_TAIL)
        return -1;
    const char *tail = base + len - NAME_TAIL;
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    if (!digit(tail[0]) || !digit(tail[1]) || tail[2] != '.' || (tail[3] != '0' && tail[3] != '1') ||
        strcmp(tail + 4, ".raw") != 0)
        return -1;
    *cylinder = (tail[0] - '0') * 10 + (tail[1] - '0');
    *side = tail[3] - '0';
    return (int)(len - NAME_TAIL);
}

int mfm_is_stream_file_name(const char *name)
{
    int cylinder, side;
    return parse_name(base_name(name), &cylinder, &side) >= 0;
}

int mfm_names_stream_set(const char *operand)
{
    struct stat st;
    if (strcmp(operand, "-") == 0 || stat(operand, &st) != 0)
        return 0;
    if (S_ISDIR(st.st_mode))
        return 1;
    if (!mfm_is_stream_file_name(operand))
        return 0;
    if (!S_ISREG(st.st_mode))
        return 1;  // refused as a file of the set, without waiting on it
    // A file of another container keeps it, whatever its name.
    unsigned char head[8];
    ssize_t got = 0;
    int fd = open(operand, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        got = read(fd, head, sizeof head);
        close(fd);
    }
    mfm_container_t container = mfm_detect_container(head, got > 0 ? (size_t)got : 0);
    return container == mfm_container_t::native || container == mfm_container_t::kryoflux;
}

void mfm_stream_file_path(const mfm_input_t *in, int t, char *path)
{
    // The set was refused at open when its names would not fit.
    if (snprintf(path, MFM_PATH_MAX, "%s%s%02d.%d.raw", in->set.folder, in->set.prefix,
                 (t >> 1) % 100, t & 1) >= MFM_PATH_MAX)
        path[0] = '\0';
}

// A failed read of a set's file: the worker's failure, which ends the run.
static int fail_read(mfm_worker_t *w, const char *path, int err)
{
    mfm_worker_fail(w, path, err);
    return -1;
}

// When a file's contents last changed, in ns.
static long long changed_ns(const struct stat *st)
{
    return (long long)st->st_mtim.tv_sec * 1000000000LL + st->st_mtim.tv_nsec;
}

// A file of the set whole into the worker's buffer, *bytes, its size to
// *n: 0, or -1 after one line when it is no regular file or too large for
// one track (or, on a worker of the pool, for its buffer: larger than when
// the set was opened). A file that cannot be read ends the run, as any
// input does. *seen: the file's status as it was read.
static int read_stream_file(mfm_worker_t *w, const char *path, const unsigned char **bytes,
                            size_t *n, struct stat *seen)
{
    size_t room = w->index != 0 ? MFM_KRYOFLUX_WORKER_BYTES : MAX_FILE_BYTES;
    FILE *out = w->notes;
    // Not blocking: a FIFO in the folder must not hold the run.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail_read(w, path, errno);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return fail_read(w, path, err);
    }
    if (!S_ISREG(st.st_mode) || st.st_size > (off_t)room) {
        close(fd);
        if (!S_ISREG(st.st_mode))
            fprintf(out, "kadrix: %s: not a regular file\n", path);
        else if (st.st_size <= (off_t)MAX_FILE_BYTES)
            fprintf(out, "kadrix: %s: %lld bytes, more than when the set was opened\n",
                    path, (long long)st.st_size);
        else
            fprintf(out, "kadrix: %s: %lld bytes, more than the %zu of a stream file of one "
                    "track\n", path, (long long)st.st_size, MAX_FILE_BYTES);
        return -1;
    }
    *seen = st;
    // The size it has now, or less where it is cut meanwhile.
    size_t want = (size_t)st.st_size, got = 0;
    // Made once at the most a worker of the pool takes; the run's own grows
    // by doubling, so that a set's files of a few sizes make it a few times.
    size_t buffer = MFM_KRYOFLUX_WORKER_BYTES;
    while (buffer < want)
        buffer *= 2;
    unsigned char *buf =
        static_cast<unsigned char *>(mfm_worker_buffer(w, MFM_BUFFER_STREAM_FILE, buffer));
    if (!buf) {
        close(fd);
        return -1;
    }
    while (got < want) {
        ssize_t r = read(fd, buf + got, want - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            int err = errno;
            close(fd);
            return fail_read(w, path, err);
        }
        if (r == 0)
            break;
        got += (size_t)r;
    }
    close(fd);
    *bytes = buf;
    *n = got;
    return 0;
}

// The few smallest prefixes of the folder's stream files, and whether it
// holds more than one: a refusal names them in the same order on every
// file system.
struct prefixes_t {
    char shown[SHOWN_PREFIXES][MFM_PREFIX_MAX];
    int nshown;
    bool several;
    bool more;
};

static void note_prefix(prefixes_t *p, const char *name, int len)
{
    char prefix[MFM_PREFIX_MAX];
    snprintf(prefix, sizeof prefix, "%.*s", len, name);
    int at = 0;
    for (; at < p->nshown; at++) {
        int order = strcmp(prefix, p->shown[at]);
        if (order == 0)
            return;
        if (order < 0)
            break;
    }
    if (p->nshown > 0)
        p->several = true;
    if (at == SHOWN_PREFIXES) {
        p->more = true;
        return;
    }
    if (p->nshown == SHOWN_PREFIXES) {
        p->more = true;
        p->nshown--;
    }
    memmove(p->shown[at + 1], p->shown[at], (size_t)(p->nshown - at) * MFM_PREFIX_MAX);
    memcpy(p->shown[at], prefix, sizeof prefix);
    p->nshown++;
}

// Every file of the set's prefix (or, when none is given yet, of the
// folder's stream files) into set->present; a folder of several prefixes
// is refused. 0, or -1 after one line.
// A system error's line, as a failed open gives it: -1.
static int system_failure(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, strerror(err ? err : EIO));
    return -1;
}

static int list_folder(FILE *out, mfm_input_t *in, const char *operand, bool prefix_given)
{
    mfm_stream_set_t *set = &in->set;
    DIR *dir = opendir(set->folder[0] ? set->folder : ".");
    if (!dir)
        return system_failure(operand, errno);
    prefixes_t prefixes;
    prefixes.nshown = 0;
    prefixes.several = prefixes.more = false;
    long others = 0, found = 0;
    int highest = -1;
    size_t prefix_len = strlen(set->prefix);
    errno = 0;
    for (struct dirent *e; (e = readdir(dir)) != nullptr; errno = 0) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        int cylinder, side;
        int len = parse_name(e->d_name, &cylinder, &side);
        if (len < 0) {
            others++;
            continue;
        }
        if (!prefix_given) {
            note_prefix(&prefixes, e->d_name, len);
            if (prefixes.several)
                continue;
            memcpy(set->prefix, e->d_name, (size_t)len);
            set->prefix[len] = '\0';
            prefix_len = (size_t)len;
        } else if ((size_t)len != prefix_len || memcmp(e->d_name, set->prefix, prefix_len) != 0) {
            continue;
        }
        found++;
        if (cylinder > highest)
            highest = cylinder;
        if (cylinder <= LAST_CYLINDER)
            set->present[2 * cylinder + side] = 1;
    }
    int err = errno;
    closedir(dir);
    if (err)
        return system_failure(operand, err);
    if (prefixes.several) {
        char list[SHOWN_PREFIXES * (MFM_PREFIX_MAX + 4) + 8] = "";
        for (int i = 0; i < prefixes.nshown; i++)
            snprintf(list + strlen(list), sizeof list - strlen(list), "%s'%s'", i ? ", " : "",
                     prefixes.shown[i]);
        fprintf(out, "kadrix: %s: stream files of several prefixes (%s%s): name one file of "
                "the set\n", operand, list, prefixes.more ? ", ..." : "");
        return -1;
    }
    if (found == 0) {
        fprintf(out, "kadrix: %s: a folder without stream files (PREFIXCC.H.raw): %ld other "
                "entries\n", operand, others);
        return -1;
    }
    if (highest > LAST_CYLINDER)
        fprintf(out, "kadrix: %s: files of cylinders up to %d, those past %d are not read\n",
                operand, highest, LAST_CYLINDER);
    return 0;
}

int mfm_open_kryoflux(mfm_worker_t *w, mfm_input_t *in, const char *operand)
{
    FILE *out = w->notes;
    mfm_stream_set_t *set = &in->set;
    memset(set, 0, sizeof *set);
    struct stat st;
    bool folder = stat(operand, &st) == 0 && S_ISDIR(st.st_mode);
    const char *base = folder ? operand + strlen(operand) : base_name(operand);
    size_t folder_len = (size_t)(base - operand);
    bool slash = folder && folder_len > 0 && operand[folder_len - 1] != '/';
    // Room for the longest prefix a folder can hold and the name's tail.
    if (folder_len + 1 >= (size_t)(MFM_PATH_MAX - MFM_PREFIX_MAX - NAME_TAIL)) {
        fprintf(out, "kadrix: %s: a folder name of %zu bytes, at most %d are read\n", operand,
                folder_len, MFM_PATH_MAX - MFM_PREFIX_MAX - NAME_TAIL - 2);
        return -1;
    }
    memcpy(set->folder, operand, folder_len);
    if (slash)
        set->folder[folder_len++] = '/';
    set->folder[folder_len] = '\0';
    if (!folder) {
        int cylinder, side;
        int len = parse_name(base, &cylinder, &side);
        if (len < 0 || len >= MFM_PREFIX_MAX) {
            fprintf(out, "kadrix: %s: not a stream file name (PREFIXCC.H.raw)\n", operand);
            return -1;
        }
        memcpy(set->prefix, base, (size_t)len);
        set->prefix[len] = '\0';
    }
    if (list_folder(out, in, operand, !folder) != 0)
        return -1;
    // Every track has a file of its own: one file under two tracks' names
    // (a link) would be read once for each, and a set of one file could
    // cost the work of 160.
    dev_t devices[MFM_MAX_TRACKS];
    ino_t inodes[MFM_MAX_TRACKS];
    char path[MFM_PATH_MAX];
    for (int t = 0; t < MFM_MAX_TRACKS; t++) {
        if (!set->present[t])
            continue;
        mfm_stream_file_path(in, t, path);
        if (stat(path, &st) != 0)
            return system_failure(path, errno);
        devices[t] = st.st_dev;
        inodes[t] = st.st_ino;
        for (int u = 0; u < t; u++)
            if (set->present[u] && devices[u] == st.st_dev && inodes[u] == st.st_ino) {
                fprintf(out, "kadrix: %s: track %d: the same file as track %d's\n", path, t,
                        u);
                return -1;
            }
        size_t n;
        const unsigned char *bytes;
        if (read_stream_file(w, path, &bytes, &n, &st) != 0 ||
            mfm_check_kryoflux(w, path, bytes, n, 1) != 0)
            return -1;
        if ((long long)n > set->largest)
            set->largest = (long long)n;
        set->size[t] = (long long)st.st_size;
        set->changed_ns[t] = changed_ns(&st);
    }
    return 0;
}

int mfm_read_track_kryoflux(const mfm_input_t *in, mfm_track_request_t *rq)
{
    rq->nrevolutions = 0;
    int t = rq->track;
    if (t < 0 || t >= MFM_MAX_TRACKS || !in->set.present[t])
        return 0;
    char path[MFM_PATH_MAX];
    mfm_stream_file_path(in, t, path);
    size_t n;
    const unsigned char *bytes;
    // Checked when the set was opened: a file that fails now was changed
    // under the run, and its failure ends the run.
    mfm_worker_t *w = rq->worker;
    struct stat st;
    int ncells = read_stream_file(w, path, &bytes, &n, &st);
    if (ncells == 0 && ((long long)st.st_size != in->set.size[t] ||
                        changed_ns(&st) != in->set.changed_ns[t] || (long long)n != in->set.size[t])) {
        fprintf(w->notes, "kadrix: %s: changed since the set was opened\n", path);
        ncells = -1;
    }
    if (ncells == 0)
        ncells = mfm_decode_kryoflux(in, path, bytes, n, rq);
    if (ncells < 0)
        mfm_worker_fail(w, "", -1);
    return ncells < 0 ? 0 : ncells;
}
