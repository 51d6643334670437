// What the IDs of a recording say of its geometry: a format made from the
// IDs of every track, and from an ImageDisk file's records the format they
// hold, so that a run without --format keeps each sector at its own size
// and number; the format of the table a recording fits best (--format
// auto), and the hint of a run without a format on a disk of another.
//
// A derived track: its sectors from the lowest number met to the highest
// (of the longest chain of numbers close to one another), each at the size
// its ID gives (a number never met at the size of the one met in front of
// it), the head byte most met; tracks alike share a block.
#include "container/imd.h"
#include "disk/report.h"
#include "layout/fm.h"
#include "layout/format.h"
#include "layout/layout.h"
#include "mfm.h"
#include "workers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The numbers of a track's sectors: the longest chain of numbers met,
// each within two of the one in front, so that an ID far from the others
// (copy protection, a stray number) stays out of the slots and is kept as
// an ID that fits none. false when no number was met.
static bool numbers_of(const mfm_track_ids_t *ids, int *lowest, int *highest)
{
    constexpr int LARGEST_STEP = 2;  // one number missing between two met
    int best = 0, from = -1, last = -1, count = 0;
    for (int n = 0; n < 256; n++) {
        if (ids->size_code[n] < 0)
            continue;
        if (last < 0 || n - last > LARGEST_STEP) {
            from = n;
            count = 0;
        }
        last = n;
        if (++count > best) {
            best = count;
            *lowest = from;
            *highest = n;
        }
    }
    return best > 0;
}

// The block of a track as its IDs give it; false when no format can hold
// the track (too many sectors, or bytes).
static bool block_of(const mfm_track_ids_t *ids, int head, mfm_tracks_t *b)
{
    mfm_default_tracks(b);
    int lowest = -1, highest = -1;
    if (!numbers_of(ids, &lowest, &highest))
        return false;
    b->secs = highest - lowest + 1;
    if (b->secs > MFM_FORMAT_MAX_SECTORS)
        return false;
    b->id = lowest;
    b->h = ids->head_byte == head ? -1 : ids->head_byte;
    int code = ids->size_code[lowest], bytes = 0;
    bool one_size = true;
    for (int i = 0; i < b->secs; i++) {
        if (ids->size_code[lowest + i] >= 0)
            code = ids->size_code[lowest + i];
        b->bps[i] = mfm_size_of_code(code);
        one_size = one_size && b->bps[i] == b->bps[0];
        bytes += b->bps[i];
    }
    b->nbps = one_size ? 1 : b->secs;
    return bytes <= MFM_FORMAT_MAX_TRACK_BYTES;
}

static bool same_block(const mfm_tracks_t *a, const mfm_tracks_t *b)
{
    if (a->secs != b->secs || a->id != b->id || a->h != b->h || a->nbps != b->nbps)
        return false;
    return memcmp(a->bps, b->bps, sizeof a->bps[0] * (size_t)a->nbps) == 0;
}

int mfm_derive_format(const mfm_track_ids_t *tracks, const char *name, mfm_format_t *f)
{
    memset(f, 0, sizeof *f);
    snprintf(f->name, sizeof f->name, "%s", name);
    f->kind = MFM_FORMAT_IBM;
    f->heads = 1;
    for (int t = 0; t < MFM_NTRACKS; t++) {
        f->track_block[t] = -1;
        mfm_tracks_t b;
        if (tracks[t].head_byte < 0)
            continue;
        if (!block_of(&tracks[t], t & 1, &b))
            return -1;
        int k = 0;
        while (k < f->nblocks && !same_block(&f->block[k], &b))
            k++;
        if (k == f->nblocks) {
            if (f->nblocks == MFM_FORMAT_MAX_BLOCKS)
                return -1;
            f->block[f->nblocks++] = b;
        }
        f->track_block[t] = (signed char)k;
        f->cylinders = (t >> 1) + 1;
        if (t & 1)
            f->heads = 2;
    }
    if (f->nblocks == 0)
        return -1;
    mfm_finish_format(f);
    return f->image_bytes <= MFM_DISK_BYTES ? 0 : -1;
}

// ---- The records of an ImageDisk file ---------------------------------------------

// What a record's IDs show; *plain goes false on a sector of another size
// than 512 bytes.
static void ids_of_record(const mfm_imd_track_t *record, mfm_track_ids_t *ids, bool *plain)
{
    int heads[256] = {}, cylinders[256] = {};
    for (int n = 0; n < 256; n++)
        ids->size_code[n] = -1;
    ids->head_byte = ids->cylinder = -1;
    for (int i = 0; i < record->nsectors; i++) {
        const mfm_imd_sector_t *s = &record->sector[i];
        *plain = *plain && s->size_code == 2;
        if (ids->size_code[s->number & 0xFF] < 0)
            ids->size_code[s->number & 0xFF] = (signed char)s->size_code;
        heads[s->head & 0xFF]++;
        cylinders[s->cylinder & 0xFF]++;
    }
    for (int h = 0; h < 256; h++) {
        if (heads[h] && (ids->head_byte < 0 || heads[h] > heads[ids->head_byte]))
            ids->head_byte = h;
        if (cylinders[h] && (ids->cylinder < 0 || cylinders[h] > cylinders[ids->cylinder]))
            ids->cylinder = h;
    }
}

// Whether every track with IDs names half its recorded cylinder, some past
// cylinder 1: each cylinder recorded twice over, or once on every second
// one. If so the tracks become the disk's, each from its even recorded
// cylinder (or the odd one where the even holds none).
static bool undouble(mfm_track_ids_t *tracks)
{
    bool past_first = false;
    for (int t = 0; t < MFM_NTRACKS; t++) {
        if (tracks[t].head_byte < 0)
            continue;
        if (tracks[t].cylinder != (t >> 1) / 2)
            return false;
        past_first = past_first || (t >> 1) >= 2;
    }
    if (!past_first)
        return false;
    for (int t = 0; t < MFM_NTRACKS; t++) {
        int even = (t >> 1) * 4 + (t & 1), odd = even + 2;
        if (even < MFM_NTRACKS && tracks[even].head_byte >= 0)
            tracks[t] = tracks[even];
        else if (odd < MFM_NTRACKS && tracks[odd].head_byte >= 0)
            tracks[t] = tracks[odd];
        else
            tracks[t].head_byte = -1;
    }
    return true;
}

int mfm_records_format(mfm_worker_t *w, const mfm_input_t *in, mfm_format_t *f)
{
    if (in->container != mfm_container_t::imd)
        return 0;
    mfm_imd_track_t *record = static_cast<mfm_imd_track_t *>(malloc(sizeof *record));
    mfm_track_ids_t *tracks =
        static_cast<mfm_track_ids_t *>(malloc(sizeof *tracks * MFM_NTRACKS));
    if (!record || !tracks) {
        free(record);
        free(tracks);
        mfm_worker_fail(w, "kadrix", ENOMEM);
        return -1;
    }
    bool plain = true;
    for (int t = 0; t < MFM_NTRACKS && !mfm_worker_failed(w); t++) {
        tracks[t].head_byte = -1;
        // Only what the seam gives as cells: FM and 500 kbit/s records
        // are left unformatted.
        if (!mfm_read_track_imd(w, in, t, record) ||
            (record->mode != MFM_IMD_MFM_250 && record->mode != MFM_IMD_MFM_300))
            continue;
        ids_of_record(record, &tracks[t], &plain);
    }
    int status = 0;
    if (mfm_worker_failed(w))
        status = -1;
    else if ((undouble(tracks) || !plain) && mfm_derive_format(tracks, "recorded", f) == 0)
        status = 1;
    free(record);
    free(tracks);
    return status;
}

// ---- A survey of the recording ---------------------------------------------------
// The sound copies of tracks across the disk, for --format auto and for
// the hint of a run without a format. A flux track costs a decoding of its
// flux, so of a flux capture only some cylinders are looked at: 0 to 3,
// then every stride-th. Each track is read both ways, as MFM and as FM, and
// the IDs of each kept apart: a format's FM tracks are matched against the
// FM IDs, its MFM tracks against the MFM ones.

constexpr int SURVEY_IDS = 64;  // distinct sound IDs kept of one track

struct seen_id_t {
    unsigned char cylinder, head, number, code;
};

struct surveyed_track_t {
    bool looked;
    bool index_mark;   // of the MFM reading
    int nids;
    seen_id_t id[SURVEY_IDS];
    int nfm_ids;       // of the FM reading
    seen_id_t fm_id[SURVEY_IDS];
};

struct survey_t {
    surveyed_track_t track[MFM_NTRACKS];
    unsigned char data[MFM_MAX_SECTOR_BYTES];
};

static void keep_id(seen_id_t *ids, int *nids, const mfm_sector_info_t *info)
{
    seen_id_t id = {(unsigned char)info->id[0], (unsigned char)info->id[1],
                    (unsigned char)info->id[2], (unsigned char)info->id[3]};
    for (int i = 0; i < *nids; i++)
        if (memcmp(&ids[i], &id, sizeof id) == 0)
            return;
    if (*nids < SURVEY_IDS)
        ids[(*nids)++] = id;
}

static void look_at(mfm_reader_t *reader, survey_t *s, const mfm_input_t *in, int t)
{
    surveyed_track_t *st = &s->track[t];
    st->looked = true;
    mfm_read_seek(reader, in, t);
    int tag;
    while ((tag = mfm_scan_ibmpc(reader, nullptr)) >= 0)
        st->index_mark = st->index_mark || tag == 0xFC;
    mfm_read_seek(reader, in, t);
    mfm_sector_info_t info;
    int sound;
    while (mfm_read_sector_ibmpc(reader, s->data, nullptr, nullptr, &sound, &info, 1) >= 0)
        if (sound)
            keep_id(st->id, &st->nids, &info);
    // The same track as FM, as extraction reads a format's FM track.
    mfm_read_seek(reader, in, t);
    mfm_halve_cells_fm(reader);
    info.nbare = 0;
    while (mfm_read_sector_fm(reader, s->data, MFM_MAX_SECTOR_BYTES, &info) >= 0) {
        if (info.id_ok && info.data_ok)
            keep_id(st->fm_id, &st->nfm_ids, &info);
        info.nbare = 0;
    }
}

// The survey of in, quietly; null when memory is short (the worker's
// failure) or a read failed.
// Cylinders 0 to 3 and every stride-th one after them: flux_stride of a
// flux capture, whose tracks cost more, cells_stride of any other input.
static survey_t *survey(mfm_worker_t *w, const mfm_input_t *in, int flux_stride,
                        int cells_stride = 1, bool quick = false)
{
    mfm_reader_t *reader = mfm_worker_reader(w);
    survey_t *s = static_cast<survey_t *>(calloc(1, sizeof(survey_t)));
    if (!reader || !s) {
        free(s);
        if (!mfm_worker_failed(w))
            mfm_worker_fail(w, "kadrix", ENOMEM);
        return nullptr;
    }
    int stride = mfm_count_passes(in) > 1 ? flux_stride : cells_stride;
    mfm_quiet_t quiet = mfm_go_quiet(w);
    // The quick look: both sides of cylinder 0 and cylinder 2, where a
    // doubled recording shows.
    for (int t = 0; t < MFM_NTRACKS && !mfm_worker_failed(w); t++)
        if (quick ? t == 0 || t == 1 || t == 4 : (t >> 1) < 4 || (t >> 1) % stride == 0)
            look_at(reader, s, in, t);
    mfm_end_quiet(w, quiet);
    if (mfm_worker_failed(w)) {
        free(s);
        return nullptr;
    }
    return s;
}

static bool has_id_of(const seen_id_t *ids, int nids, int cylinder, int head, int number,
                      int code)
{
    for (int i = 0; i < nids; i++)
        if (ids[i].cylinder == cylinder && ids[i].head == head && ids[i].number == number &&
            ids[i].code == code)
            return true;
    return false;
}

// Whether the MFM reading of a track met the ID (with fm, its FM reading).
static bool has_id(const surveyed_track_t *st, int cylinder, int head, int number, int code,
                   bool fm = false)
{
    return fm ? has_id_of(st->fm_id, st->nfm_ids, cylinder, head, number, code)
              : has_id_of(st->id, st->nids, cylinder, head, number, code);
}

// How a format reads the surveyed tracks, the disk's cylinder c from the
// recorded cylinder c x step.
struct fit_t {
    int sound;  // slots with a sound copy
    int slots;  // slots on the tracks looked at
    int step;
};

static fit_t fit_of(const survey_t *s, const mfm_format_t *f, int step)
{
    fit_t fit = {0, 0, step};
    for (int t = 0; t < 2 * f->cylinders; t++) {
        int r = (t >> 1) * step * 2 + (t & 1);
        if ((t & 1) >= f->heads || r >= MFM_NTRACKS || !s->track[r].looked)
            continue;
        mfm_track_plan_t plan;
        mfm_plan_track(f, t, &plan);
        fit.slots += plan.nsectors;
        bool fm = mfm_format_track_fm(f, t);
        for (int i = 0; i < plan.nsectors; i++)
            fit.sound += has_id(&s->track[r], t >> 1, plan.head_byte, plan.first_id + i,
                                plan.size_code[i], fm);
    }
    return fit;
}

// Whether two formats read every track alike: the same slots.
static bool same_reading(const mfm_format_t *a, const mfm_format_t *b)
{
    for (int t = 0; t < MFM_NTRACKS; t++) {
        mfm_track_plan_t pa, pb;
        mfm_plan_track(a, t, &pa);
        mfm_plan_track(b, t, &pb);
        if (!mfm_format_has_track(a, t))
            pa.nsectors = 0;
        if (!mfm_format_has_track(b, t))
            pb.nsectors = 0;
        if (pa.nsectors != pb.nsectors)
            return false;
        if (pa.nsectors && mfm_format_track_fm(a, t) != mfm_format_track_fm(b, t))
            return false;
        if (pa.nsectors && (pa.first_id != pb.first_id || pa.head_byte != pb.head_byte ||
                            memcmp(pa.size_code, pb.size_code,
                                   sizeof pa.size_code[0] * (size_t)pa.nsectors) != 0))
            return false;
    }
    return true;
}

// What the survey saw, in words: the recorded cylinders and heads that
// hold sound IDs, track 0's sectors, the index mark, the FM tracks.
struct seen_t {
    int cylinders, heads;
    int nsectors, size, first;  // of the first track with IDs
    int tracks, marked;         // tracks with MFM IDs, and of them with an index mark
    int distinct;               // distinct sound IDs over the tracks looked at
    int fm_tracks;              // tracks with FM IDs
};

// The distinct IDs of one reading of track t: an ID met on the recorded
// cylinder in front as well is a cylinder recorded twice over, counted
// once.
static int distinct_of(const survey_t *s, int t, bool fm)
{
    const surveyed_track_t *st = &s->track[t];
    const seen_id_t *ids = fm ? st->fm_id : st->id;
    int n = fm ? st->nfm_ids : st->nids, distinct = 0;
    for (int i = 0; i < n; i++)
        distinct += t < 2 || !has_id(&s->track[t - 2], ids[i].cylinder, ids[i].head,
                                     ids[i].number, ids[i].code, fm);
    return distinct;
}

static seen_t seen_of(const survey_t *s)
{
    seen_t seen = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool first_seen = false;
    for (int t = 0; t < MFM_NTRACKS; t++) {
        const surveyed_track_t *st = &s->track[t];
        if (!st->nids && !st->nfm_ids)
            continue;
        seen.cylinders = (t >> 1) + 1;
        seen.heads = (t & 1) + 1 > seen.heads ? (t & 1) + 1 : seen.heads;
        seen.tracks += st->nids > 0;
        seen.marked += st->nids > 0 && st->index_mark;
        seen.fm_tracks += st->nfm_ids > 0;
        seen.distinct += distinct_of(s, t, false) + distinct_of(s, t, true);
        if (!first_seen) {
            // The MFM reading's sectors where it has any.
            first_seen = true;
            const seen_id_t *ids = st->nids ? st->id : st->fm_id;
            seen.nsectors = st->nids ? st->nids : st->nfm_ids;
            seen.first = 256;
            for (int i = 0; i < seen.nsectors; i++)
                if (ids[i].number < seen.first) {
                    seen.first = ids[i].number;
                    seen.size = mfm_size_of_code(ids[i].code);
                }
        }
    }
    return seen;
}

static void describe_seen(const seen_t *seen, char *buf, size_t size)
{
    int n = snprintf(buf, size, "%d cylinder%s, %d head%s, %d sectors of %d bytes from %d on "
                                "track 0",
                     seen->cylinders, seen->cylinders == 1 ? "" : "s", seen->heads,
                     seen->heads == 1 ? "" : "s", seen->nsectors, seen->size, seen->first);
    if (n < 0 || (size_t)n >= size)
        return;
    if (seen->tracks)
        n += snprintf(buf + n, size - (size_t)n, ", %s index mark",
                      2 * seen->marked > seen->tracks ? "an" : "no");
    if (n >= 0 && (size_t)n < size && seen->fm_tracks)
        snprintf(buf + n, size - (size_t)n, ", %d track%s of FM", seen->fm_tracks,
                 seen->fm_tracks == 1 ? "" : "s");
}

// A candidate of the table, with its best fit.
struct candidate_t {
    mfm_format_t format;
    fit_t fit;
};

// Better: more sound slots, then fewer slots without a sound copy.
static bool better(const fit_t *a, const fit_t *b)
{
    if (a->sound != b->sound)
        return a->sound > b->sound;
    return a->slots - a->sound < b->slots - b->sound;
}

static bool equal_fit(const fit_t *a, const fit_t *b)
{
    return a->sound == b->sound && a->slots == b->slots;
}

// The best two of the table on the survey, the tie between formats that
// read alike broken by the index mark seen; *runner_up is a format that
// fits as well and reads otherwise (its fit.slots 0 when none).
static void best_of_table(const survey_t *s, const seen_t *seen, candidate_t *best,
                          candidate_t *runner_up)
{
    bool marked = 2 * seen->marked > seen->tracks;  // FM tracks have no say
    best->fit = {0, 0, 1};
    runner_up->fit = {0, 0, 1};
    candidate_t *c = static_cast<candidate_t *>(malloc(sizeof(candidate_t)));
    mfm_format_t *table = nullptr;
    int ntable = c ? mfm_builtin_formats(&table) : -1;
    for (int k = 0; k < ntable; k++) {
        c->format = table[k];
        c->fit = fit_of(s, &c->format, 1);
        if (c->format.cylinders <= MFM_FORMAT_MAX_CYLINDERS / 2) {
            fit_t doubled = fit_of(s, &c->format, 2);
            if (better(&doubled, &c->fit))
                c->fit = doubled;
        }
        if (c->fit.sound == 0)
            continue;
        if (best->fit.sound == 0 || better(&c->fit, &best->fit)) {
            if (best->fit.sound && !same_reading(&best->format, &c->format))
                *runner_up = *best;
            *best = *c;
            continue;
        }
        if (!equal_fit(&c->fit, &best->fit))
            continue;
        if (same_reading(&c->format, &best->format)) {
            // Alike: the index mark decides, then the table's order.
            mfm_track_plan_t pb, pc;
            mfm_plan_track(&best->format, 0, &pb);
            mfm_plan_track(&c->format, 0, &pc);
            if ((pb.gaps.iam != 0) != marked && (pc.gaps.iam != 0) == marked)
                *best = *c;
        } else if (runner_up->fit.sound == 0 || better(&c->fit, &runner_up->fit)) {
            *runner_up = *c;
        }
    }
    if (runner_up->fit.sound && !equal_fit(&runner_up->fit, &best->fit))
        runner_up->fit.slots = 0;
    free(table);
    free(c);
}

// The note of the choice, or the one line of the refusal: 0 or -1. A
// format whose every slot was found sound, and that holds every sound ID
// seen, is named alone, unless -v asks for what was seen.
static int auto_outcome(const char *name, const seen_t *seen, const candidate_t *best,
                        const candidate_t *runner_up, const char *what, int verbose)
{
    const fit_t *b = &best->fit;
    if (seen->tracks == 0 && seen->fm_tracks == 0) {
        fprintf(stderr, "kadrix: %s: format auto: no sound sector on any track looked at\n",
                name);
        return -1;
    }
    if (b->sound == 0 || 2 * b->sound <= b->slots || 2 * b->sound <= seen->distinct) {
        fprintf(stderr, "kadrix: %s: format auto: no built-in format has %s", name, what);
        if (b->sound)
            fprintf(stderr, "; nearest %s, %d of %d sectors sound", best->format.name,
                    b->sound, b->slots);
        fprintf(stderr, "\n");
        return -1;
    }
    if (runner_up->fit.slots) {
        fprintf(stderr,
                "kadrix: %s: format auto: %s and %s fit alike, %d of %d sectors sound (%s): "
                "give --format\n",
                name, best->format.name, runner_up->format.name, b->sound, b->slots, what);
        return -1;
    }
    if (b->sound == b->slots && b->sound == seen->distinct && !verbose) {
        fprintf(stderr, "kadrix: %s: format auto: %s\n", name, best->format.name);
        return 0;
    }
    fprintf(stderr, "kadrix: %s: format auto: %s, %d of %d sectors sound%s (%s)\n", name,
            best->format.name, b->sound, b->slots,
            b->step == 2 ? " from every second cylinder" : "", what);
    return 0;
}

// Whether the first track the input holds is a high-density one: a
// revolution of about 200,000 cells (500 kbit/s), where double density
// has about 100,000; the line between them halfway.
constexpr int HIGH_DENSITY_CELLS = 150000;

static bool high_density(mfm_worker_t *w, const mfm_input_t *in)
{
    mfm_reader_t *reader = mfm_worker_reader(w);
    for (int t = 0; reader && t < MFM_NTRACKS && !mfm_worker_failed(w); t++) {
        mfm_read_seek(reader, in, t);
        if (!reader->held)
            continue;
        int cells = reader->nrevolutions > 1
                        ? reader->revolution_start[1] - reader->revolution_start[0]
                        : reader->ncells;
        return cells > HIGH_DENSITY_CELLS;
    }
    return false;
}

int mfm_guess_format(mfm_worker_t *w, const mfm_input_t *in, const char *name,
                     mfm_format_t *found)
{
    found->name[0] = 0;
    if (mfm_detect_amiga(w, in) == 1) {
        const char *amiga = high_density(w, in) ? "amiga.amigados_hd" : "amiga.amigados";
        if (mfm_worker_failed(w) || mfm_find_format(amiga, nullptr, found) != 0)
            return -1;
        fprintf(stderr, "kadrix: %s: format auto: %s\n", name, found->name);
        return 0;
    }
    if (mfm_worker_failed(w))
        return -1;
    survey_t *s = survey(w, in, 2);
    if (!s)
        return -1;
    seen_t seen = seen_of(s);
    candidate_t *best = static_cast<candidate_t *>(malloc(2 * sizeof(candidate_t)));
    if (!best) {
        free(s);
        mfm_worker_fail(w, "kadrix", ENOMEM);
        return -1;
    }
    candidate_t *runner_up = best + 1;
    best_of_table(s, &seen, best, runner_up);
    free(s);
    char what[160];
    describe_seen(&seen, what, sizeof what);
    int status = auto_outcome(name, &seen, best, runner_up, what, w->verbose);
    if (status == 0)
        *found = best->format;
    free(best);
    return status;
}

// ---- The hint of a run without a format ---------------------------------------------

// What a run without a format reads: 80 cylinders, 2 heads, sectors 1 to
// nsectors of 512 bytes, the head byte the physical head.
static void plain_reading(int nsectors, mfm_format_t *f)
{
    memset(f, 0, sizeof *f);
    f->kind = MFM_FORMAT_IBM;
    f->cylinders = MFM_FORMAT_MAX_CYLINDERS;
    f->heads = 2;
    f->nblocks = 1;
    mfm_default_tracks(&f->block[0]);
    f->block[0].secs = nsectors;
    f->block[0].nbps = 1;
    f->block[0].bps[0] = MFM_SECTOR_SIZE;
    for (int t = 0; t < MFM_NTRACKS; t++)
        f->track_block[t] = 0;
    mfm_finish_format(f);
}

// "40 cylinders, 9 sectors of 512 bytes" of a format's description.
static void geometry_words(const mfm_format_t *f, char *buf, size_t size)
{
    char line[160];
    mfm_describe_format(f, line, sizeof line);
    const char *from = strchr(line, ':');
    from = from ? from + 2 : line;
    char *image = strstr(line, ", image");
    if (image)
        *image = 0;
    // The heads are left out: "40 cylinders, 2 heads, 9 sectors" to "40
    // cylinders, 9 sectors".
    const char *heads = strstr(from, " head");
    const char *comma = strchr(from, ',');
    if (heads && comma && comma < heads) {
        const char *after = strchr(heads, ',');
        snprintf(buf, size, "%.*s%s", (int)(comma - from), from, after ? after : "");
        return;
    }
    snprintf(buf, size, "%s", from);
}

// The sector count the run reads: 10 when the first track with IDs has a
// sector 10.
static int run_slots(const survey_t *s)
{
    int first = 0;
    while (first < MFM_NTRACKS && !s->track[first].nids)
        first++;
    bool tenth = first < MFM_NTRACKS && has_id(&s->track[first], s->track[first].id[0].cylinder,
                                               s->track[first].id[0].head, 10, 2);
    return tenth ? 10 : 9;
}

// Plainly another geometry than the run reads: sectors of another size, or
// numbered past the run's slots, or a recorded cylinder whose IDs name
// half of it (every cylinder recorded twice).
static bool other_geometry(const survey_t *s, int nslots)
{
    bool other = false;
    for (int t = 0; t < MFM_NTRACKS; t++)
        for (int i = 0; i < s->track[t].nids; i++) {
            const auto &id = s->track[t].id[i];
            other = other || id.code != 2 || id.number > nslots ||
                    ((t >> 1) >= 2 && id.cylinder == (t >> 1) / 2);
        }
    return other;
}

int mfm_hint_format(mfm_worker_t *w, const mfm_input_t *in, const char *name)
{
    // A quick look tells whether the disk is of another geometry at all;
    // only then is the table tried, on a few cylinders more.
    survey_t *s = survey(w, in, 1, 1, true);
    if (!s)
        return -1;
    bool suspect = other_geometry(s, run_slots(s));
    free(s);
    if (!suspect)
        return 0;
    s = survey(w, in, 8, 4);
    if (!s)
        return -1;
    seen_t seen = seen_of(s);
    candidate_t *c = static_cast<candidate_t *>(malloc(3 * sizeof(candidate_t)));
    if (!c) {
        free(s);
        mfm_worker_fail(w, "kadrix", ENOMEM);
        return -1;
    }
    candidate_t *best = &c[0], *runner_up = &c[1];
    best_of_table(s, &seen, best, runner_up);
    int nslots = run_slots(s);
    // Plainly another geometry: sectors of another size, or numbered past
    // the run's slots, or every cylinder recorded twice, or FM tracks (the
    // run reads MFM only). A disk of fewer cylinders, or one whose odd
    // numbers get their own lines, is read as ever.
    bool other = false;
    for (int t = 0; t < MFM_NTRACKS; t++) {
        other = other || s->track[t].nfm_ids > 0;
        for (int i = 0; i < s->track[t].nids; i++)
            other = other || s->track[t].id[i].code != 2 || s->track[t].id[i].number > nslots;
    }
    free(s);
    plain_reading(nslots, &c[2].format);
    const fit_t *b = &best->fit;
    bool fits = b->sound > 0 && 2 * b->sound > b->slots && 2 * b->sound > seen.distinct &&
                !runner_up->fit.slots;
    if (fits && (other || b->step == 2) && !same_reading(&best->format, &c[2].format)) {
        char words[160];
        geometry_words(&best->format, words, sizeof words);
        fprintf(stderr, "kadrix: %s: the recording looks like %s (%s%s): give --format %s\n",
                name, best->format.name, words,
                b->step == 2 ? ", every cylinder recorded twice" : "", best->format.name);
    }
    free(c);
    return 0;
}

int mfm_hint_amiga(mfm_worker_t *w, const mfm_input_t *in, const char *name)
{
    if (!high_density(w, in))
        return mfm_worker_failed(w) ? -1 : 0;
    mfm_format_t *hd = static_cast<mfm_format_t *>(malloc(sizeof(mfm_format_t)));
    if (!hd) {
        mfm_worker_fail(w, "kadrix", ENOMEM);
        return -1;
    }
    if (mfm_find_format("amiga.amigados_hd", nullptr, hd) == 0) {
        char words[160];
        geometry_words(hd, words, sizeof words);
        fprintf(stderr, "kadrix: %s: the recording looks like %s (%s): give --format %s\n",
                name, hd->name, words, hd->name);
    }
    free(hd);
    return 0;
}
