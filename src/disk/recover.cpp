// Extraction of a whole disk from one or more reads of it: every copy of
// every sector met on every input and revolution, kept per track, decided
// in one place, reported in text and, for the JSON report and the map, in
// a disk report.
//
// A slot's outcome, in this order:
//   sound      some copy's checksums all hold: the last such copy met
//   recovered  no sound copy, but the bitwise majority of an odd number (3
//              or more) of damaged copies with equal sound IDs passes its
//              own checksum
//   damaged    the last copy met
//   missing    no copy at all
#include "container/container.h"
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

// ---- Streams for the per-copy lines ----------------------------------------

// With several inputs and -v, an input's lines on a track follow a line
// "Reading NAME", printed only when the input has a line to show.
static ssize_t write_after_name(void *cookie, const char *buf, size_t size)
{
    mfm_reading_t *r = static_cast<mfm_reading_t *>(cookie);
    if (r->pending) {
        fprintf(r->to, "Reading %s\n", r->pending);
        r->pending = nullptr;
    }
    return (ssize_t)fwrite(buf, 1, size, r->to);
}

// The worker's stream of lines after a name, made when first needed and
// kept for the run.
static FILE *reading_stream(mfm_worker_t *w, FILE *to, const char *name)
{
    FILE *&stream = w->reading_stream;
    if (stream)
        fflush(stream);
    w->reading.to = to;
    w->reading.pending = name;
    if (!stream) {
        cookie_io_functions_t io = {nullptr, write_after_name, nullptr, nullptr};
        stream = fopencookie(&w->reading, "w", io);
        if (stream)
            setvbuf(stream, nullptr, _IONBF, 0);  // in step with the report stream
    }
    return stream ? stream : to;
}

// ---- The store of one track -------------------------------------------------

// The stored copies of a slot: the first STORED - 1 met and always the last.
// A copy's field is its data, then the extra bytes of the data field.
constexpr int STORED = 16;
constexpr int EXTRA = 4;

struct stored_copy_t {
    int id[4];
    int id_ok;
    int data_ok;
    int input;       // where it was met: the read
    int revolution;  // and its revolution
    int cut;         // its field ran past the end of the cells: no reading of those bytes
};

struct slot_store_t {
    int ncopies;   // every copy met that counts for the slot
    int have;      // a copy is in the disk image
    int sound;     // the copy in the image passes its checksums
    int placed;    // and its ID names the track it was read on
    int size;      // data bytes of the slot's sector
    unsigned char *image;   // where its data goes in the disk image
    unsigned char *fields;  // STORED fields of size + EXTRA bytes
    stored_copy_t copy[STORED];
    // For ImageDisk out: the ID and data mark of the copy in the image, the
    // last sound ID met (of a copy, or of an ID without data), where the
    // slot was first met in its revolution (-1: never), and its outcome.
    int id[4];
    int id_ok;
    int mark;
    int sound_id[4];
    int have_sound_id;
    int cell;
    int status;    // by the checksums, for the ImageDisk record
};

// For ImageDisk out, the sound IDs of a track that count for no slot, each
// with its copy (the last met, unless damaged and a sound one was), or
// none for an ID met only without a data field.
constexpr int MAX_LOOSE = 64;
constexpr int LOOSE_BYTES = 1 << 16;

struct loose_id_t {
    int id[4];
    int cell;
    int has_data, sound, mark, size;
    int offset;  // of its data in loose_data
};

// A copy met on a track, as a retry of its flux compares it: a retry that
// decodes a copy in the same revolution of the same read, with the same ID
// and faults, within a byte of the same place, has found it again, and a
// second decoding of one reading must not outvote the other reads.
constexpr int MAX_MET = 1024;

struct met_t {
    int input, revolution, slot, cell;
    int id[4];
    int id_ok, data_ok, faults;
};

// What a worker decodes a track with: the pool's workers decode tracks at
// the same time. The fields are sized once for the largest track a format
// may have; the deciding pass and the extraction take turns with the
// reader.
struct track_state_t {
    mfm_reader_t reader;
    slot_store_t store[MFM_FORMAT_MAX_SECTORS];
    unsigned char store_fields[STORED * (MFM_FORMAT_MAX_TRACK_BYTES +
                                         EXTRA * MFM_FORMAT_MAX_SECTORS)];
    unsigned char block[MFM_MAX_SECTOR_BYTES];
    unsigned char voted[MFM_MAX_SECTOR_BYTES + EXTRA];
    loose_id_t loose[MAX_LOOSE];
    int nloose, loose_used, loose_dropped;
    unsigned char loose_data[LOOSE_BYTES];
    met_t met[MAX_MET];
    int nmet;
    mfm_track_id_t ids[MFM_FORMAT_MAX_SECTORS + MAX_LOOSE];  // of an ImageDisk record
};

static track_state_t *own(mfm_worker_t *w)
{
    track_state_t *state = static_cast<track_state_t *>(
        mfm_worker_buffer(w, MFM_BUFFER_TRACK, sizeof(track_state_t)));
    if (state)
        state->reader.worker = w;
    return state;
}

static unsigned char *field_of(slot_store_t *slot, int k)
{
    return slot->fields + (size_t)k * (size_t)(slot->size + EXTRA);
}

static void keep_copy(slot_store_t *slot, const mfm_sector_info_t *info,
                      const unsigned char *data, int input, int revolution)
{
    int k = slot->ncopies < STORED ? slot->ncopies : STORED - 1;
    stored_copy_t *c = &slot->copy[k];
    memcpy(c->id, info->id, sizeof c->id);
    c->id_ok = info->id_ok;
    c->data_ok = info->data_ok;
    c->input = input;
    c->revolution = revolution;
    c->cut = (info->faults & MFM_FAULT_CUT) != 0;
    unsigned char *field = field_of(slot, k);
    memcpy(field, data, (size_t)slot->size);
    memcpy(field + slot->size, info->extra, EXTRA);
    slot->ncopies++;
}


// Does the voted field pass its own checksum, computed as for a field read
// from the track?
static bool field_sound(int layout, const unsigned char *field, int size)
{
    const unsigned char *extra = field + size;
    switch (layout) {
    case MFM_LAYOUT_AMIGA: {
        uint32_t stored = (uint32_t)extra[0] << 24 | (uint32_t)extra[1] << 16 |
                          (uint32_t)extra[2] << 8 | extra[3];
        return mfm_sum_data_amiga(field) == stored;
    }
    default:
        return mfm_sum_data_ibmpc(extra[0], field, size) == (uint16_t)(extra[1] << 8 | extra[2]);
    }
}

static bool same_sound_id(const stored_copy_t *a, const stored_copy_t *b)
{
    return a->id_ok && b->id_ok && !a->cut && !b->cut && memcmp(a->id, b->id, sizeof a->id) == 0;
}

// The vote over the damaged copies of a slot: the largest group of stored
// copies with sound and equal IDs (the later one on a tie), an odd number
// of them, at least 3. One try only: a search over bit flips until a
// checksum holds would pass damaged data off as sound.
static bool vote(int layout, slot_store_t *slot, unsigned char *voted)
{
    int nstored = slot->ncopies < STORED ? slot->ncopies : STORED;
    int best = -1, best_count = 0;
    for (int i = 0; i < nstored; i++) {
        int count = 0;
        for (int j = 0; j < nstored; j++)
            count += same_sound_id(&slot->copy[i], &slot->copy[j]);
        if (count > 0 && count >= best_count) {
            best = i;
            best_count = count;
        }
    }
    if (best < 0)
        return false;
    int members[STORED], n = 0;
    for (int j = 0; j < nstored; j++)
        if (same_sound_id(&slot->copy[best], &slot->copy[j]))
            members[n++] = j;
    if (n % 2 == 0)
        n--;  // the last one met is left out
    if (n < 3)
        return false;
    for (int b = 0; b < slot->size + EXTRA; b++) {
        unsigned char byte = 0;
        for (int bit = 0; bit < 8; bit++) {
            int ones = 0;
            for (int m = 0; m < n; m++)
                ones += field_of(slot, members[m])[b] >> bit & 1;
            if (2 * ones > n)
                byte = (unsigned char)(byte | 1 << bit);
        }
        voted[b] = byte;
    }
    return field_sound(layout, voted, slot->size);
}

// ---- Reading ------------------------------------------------------------------

// How the copies of a track are decoded: its layout, by the size codes of
// a format, in FM; with gaps, the two gaps of each copy into gaps[0 .. 1].
struct decoding_t {
    int layout;
    int by_size_code;
    bool fm;
    int *gaps;
};

static int read_copy(const decoding_t *how, mfm_reader_t *reader, unsigned char *data, int *sound,
                     mfm_sector_info_t *info)
{
    int *gaps = how->gaps;
    if (how->fm) {
        // An FM track of a format: its own decoder, on the halved cells.
        mfm_sector_info_t own_info;
        mfm_sector_info_t *got = info ? info : &own_info;
        int number = mfm_read_sector_fm(reader, data, MFM_MAX_SECTOR_BYTES, got);
        *sound = number >= 0 && got->id_ok && got->data_ok;
        if (gaps)
            gaps[0] = gaps[1] = 0;
        return number;
    }
    switch (how->layout) {
    case MFM_LAYOUT_AMIGA:
        return mfm_read_sector_amiga(reader, data, sound, info);
    default:
        return mfm_read_sector_ibmpc(reader, data, gaps ? &gaps[0] : nullptr,
                                     gaps ? &gaps[1] : nullptr, sound, info, how->by_size_code);
    }
}

// A quiet pass over the tracks in order, every input on each, up to the
// first track on which some input delivers a copy: one with a slot, or with
// any_copy any copy at all (a sector 0, a damaged Amiga header). Whether
// there was one; *tenth: whether IBM PC sector 10 was among them. With a
// format, its tracks read as extraction reads them.
static bool first_copies(mfm_worker_t *w, const mfm_extract_request_t *rq, bool any_copy,
                         bool *tenth)
{
    const mfm_input_t *const *ins = rq->inputs;
    const mfm_format_t *format = rq->format;
    const int *steps = rq->steps;
    int ninputs = rq->ninputs, ntracks = rq->ntracks;
    *tenth = false;
    track_state_t *state = own(w);
    if (!state)
        return false;
    unsigned char *block = state->block;
    mfm_reader_t &reader = state->reader;
    mfm_quiet_t quiet = mfm_go_quiet(w);
    bool found = false;
    // Read no further than the answer needs: any copy at all, or a sector
    // 10 on the first track with a sector.
    auto settled = [&] { return (any_copy && found) || *tenth; };
    for (int t = 0; t < ntracks && !found && !mfm_worker_failed(w); t++) {
        if (format && !mfm_format_has_track(format, t))
            continue;
        for (int i = 0; i < ninputs && !settled(); i++) {
            bool fm = format && mfm_format_track_fm(format, t);
            if (format)
                mfm_read_seek_format(&reader, ins[i], t, steps ? steps[i] : 1);
            else
                mfm_read_seek(&reader, ins[i], t);
            if (fm)
                mfm_halve_cells_fm(&reader);
            mfm_sector_info_t info;
            int s, sound;
            decoding_t how = {rq->layout, format != nullptr, fm, nullptr};
            while (!settled() && (s = read_copy(&how, &reader, block, &sound, &info)) != -1) {
                found = found || s >= 0 || any_copy;
                *tenth = *tenth || s == 9;
            }
        }
    }
    mfm_end_quiet(w, quiet);
    return found;
}

// The disk's sectors per track in the IBM PC layout: the first track, in
// track order, on which some input delivers a sector decides (10 with a
// sector 10 among them, else 9), so that a blank track 0 does not make a
// BK-0010 disk lose its tenth sectors.
static int decide_sectors_ibmpc(mfm_worker_t *w, const mfm_extract_request_t *rq)
{
    mfm_extract_request_t ibmpc = *rq;
    ibmpc.layout = MFM_LAYOUT_IBMPC;
    ibmpc.format = nullptr;
    bool tenth;
    first_copies(w, &ibmpc, false, &tenth);
    return tenth ? 10 : 9;
}

int mfm_find_sector(mfm_worker_t *w, const mfm_extract_request_t *rq)
{
    bool tenth;
    return first_copies(w, rq, true, &tenth);
}

// The line of a slot that is not sound in the image, numbered as the
// checksum lines number it: number is the slot's sector number.
static void print_slot_line(FILE *report, int layout, int t, int number, bool recovered,
                            int ncopies)
{
    const char *what = recovered ? "recovered from %d damaged copies\n"
                                 : "no sound copy in %d copies\n";
    if (layout == MFM_LAYOUT_AMIGA)
        fprintf(report, "track %d sector %d: ", t, number);
    else
        fprintf(report, "Track %d/%d sector %d: ", t >> 1, t & 1, number);
    fprintf(report, what, ncopies);
}

// Slots of the track not filled, as slot indexes, or with a format as
// sector numbers from first_id.
static void print_missing(mfm_worker_t *w, const slot_store_t *store, int layout, int t,
                          int nsectors, int first_id)
{
    FILE *report = w->report;
    if (layout == MFM_LAYOUT_AMIGA) {
        for (int s = 0; s < nsectors; s++)
            if (!store[s].have)
                fprintf(report, "track %d: no sector %d\n", t, s);
        return;
    }
    int missing = 0;
    for (int s = 0; s < nsectors; s++)
        missing |= !store[s].have;
    if (!missing)
        return;
    fprintf(report, "Track %d/%d: no sector", t >> 1, t & 1);
    for (int s = 0; s < nsectors; s++)
        if (!store[s].have)
            fprintf(report, " %d", first_id + s);
    fprintf(report, "\n");
}

// The revolution of a recording that holds cell, from 0.
static int revolution_of(const mfm_reader_t *reader, int cell)
{
    int r = reader->nrevolutions - 1;
    while (r > 0 && reader->revolution_start[r] > cell)
        r--;
    return r;
}

static int cell_in_revolution(const mfm_reader_t *reader, int cell)
{
    return cell - reader->revolution_start[revolution_of(reader, cell)];
}

// A copy as the report lists it.
static void describe_copy(mfm_copy_t *c, const mfm_reader_t *reader, int input, int pass,
                          int slot, const mfm_sector_info_t *info, const int *gaps)
{
    int r = revolution_of(reader, info->cell);
    c->input = input;
    c->pass = pass;
    c->revolution = r;
    c->cell = info->cell - reader->revolution_start[r];
    memcpy(c->id, info->id, sizeof c->id);
    c->id_ok = info->id_ok;
    c->data_ok = info->data_ok;
    c->slot = slot;
    c->faults = info->faults;
    constexpr int SYNC_FIELD_BITS = 15 * 8;  // the gaps as the report gives them
    c->sector_gap = gaps ? gaps[0] - SYNC_FIELD_BITS : 0;
    c->data_gap = gaps ? gaps[1] - SYNC_FIELD_BITS : 0;
    c->mark = info->extra[0];
}

static void list_copy(mfm_track_report_t *tr, const mfm_copy_t *c)
{
    tr->ncopies++;
    if (tr->nlisted < MFM_MAX_COPIES_LISTED)
        tr->copies[tr->nlisted++] = *c;
}


static int revolution_cells(const mfm_reader_t *reader)
{
    if (reader->nrevolutions > 1)
        return reader->revolution_start[1] - reader->revolution_start[0];
    return reader->ncells;
}

// The slots of track t: their sizes, where their data goes in the disk
// image and where their copies are kept. Without a format nsectors slots
// of 512 bytes; with one, the track's own sectors in number order.
static int set_up_slots(track_state_t *state, mfm_disk_t *d, int t, int nsectors,
                        const mfm_format_t *format, mfm_track_plan_t *plan)
{
    int nslots = nsectors;
    if (format) {
        mfm_plan_track(format, t, plan);
        nslots = plan->nsectors;
    }
    slot_store_t *store = state->store;
    unsigned char *fields = state->store_fields;
    size_t image_at = format ? (size_t)plan->offset : 0;
    for (int s = 0; s < nslots; s++) {
        slot_store_t *slot = &store[s];
        // The counts only: a copy's bytes are written before they are read.
        slot->ncopies = slot->have = slot->sound = slot->placed = slot->have_sound_id = 0;
        slot->cell = -1;
        if (format) {
            slot->size = mfm_size_of_code(plan->size_code[s]);
            slot->image = d->bytes + image_at;
            image_at += (size_t)plan->room[s];
        } else {
            slot->size = MFM_SECTOR_SIZE;
            slot->image = d->block[t][s];
        }
        slot->fields = fields;
        fields += (size_t)STORED * (size_t)(slot->size + EXTRA);
    }
    return nslots;
}

// Where an ID fits among a format's slots: its number in the track's
// range, its size code and head byte the format's. The slot, or what is
// wrong.
enum { NO_FIT_NUMBER = -1, NO_FIT_SIZE = -2, NO_FIT_HEAD = -3 };

static int fit_format_slot(const mfm_track_plan_t *plan, const int *id)
{
    int s = id[2] - plan->first_id;
    if (s < 0 || s >= plan->nsectors)
        return NO_FIT_NUMBER;
    if (id[3] != plan->size_code[s])
        return NO_FIT_SIZE;
    if (id[1] != plan->head_byte)
        return NO_FIT_HEAD;
    return s;
}

// The slot of a copy read with a format, or -1, with its line and fault.
static int format_slot(FILE *report, const mfm_track_plan_t *plan, int t, int number,
                       mfm_sector_info_t *info)
{
    int s = fit_format_slot(plan, info->id);
    if (s == NO_FIT_NUMBER) {
        if (plan->nsectors)
            fprintf(report, "Track %d/%d: sector number %d outside %d to %d\n", t >> 1, t & 1,
                    number, plan->first_id, plan->first_id + plan->nsectors - 1);
        else
            fprintf(report, "Track %d/%d: sector number %d on a track with no sectors\n",
                    t >> 1, t & 1, number);
        info->faults |= MFM_FAULT_SECTOR_NUMBER;
        return -1;
    }
    if (s == NO_FIT_SIZE) {
        s = number - plan->first_id;
        fprintf(report, "Track %d/%d sector %d: size code %d, the format's is %d\n", t >> 1,
                t & 1, number, info->id[3], plan->size_code[s]);
        info->faults |= MFM_FAULT_SIZE;
        return -1;
    }
    if (s == NO_FIT_HEAD) {
        fprintf(report, "Track %d/%d sector %d: head byte %d, the format's is %d\n", t >> 1,
                t & 1, number, info->id[1], plan->head_byte);
        info->faults |= MFM_FAULT_CYL_HEAD;
        return -1;
    }
    return s;
}

// ---- The IDs of a track, for ImageDisk out ------------------------------------

static void first_met(int *cell, int at)
{
    if (*cell < 0 || at < *cell)
        *cell = at;
}

// A sound ID that counts for no slot, with its copy when data is given.
static void keep_loose(track_state_t *state, const int *id, int cell, const unsigned char *data,
                       int size, int sound, int mark)
{
    loose_id_t *loose = state->loose;
    int &nloose = state->nloose, &loose_used = state->loose_used;
    int &loose_dropped = state->loose_dropped;
    unsigned char *loose_data = state->loose_data;
    loose_id_t *l = nullptr;
    for (int i = 0; i < nloose && !l; i++)
        if (memcmp(loose[i].id, id, sizeof loose[i].id) == 0)
            l = &loose[i];
    if (!l) {
        if (nloose == MAX_LOOSE) {
            loose_dropped++;
            return;
        }
        l = &loose[nloose++];
        memcpy(l->id, id, sizeof l->id);
        l->cell = cell;
        l->has_data = 0;
    }
    first_met(&l->cell, cell);
    if (!data || (l->has_data && l->sound && !sound))
        return;
    if (!l->has_data) {
        if (loose_used + size > LOOSE_BYTES) {
            loose_dropped++;
            return;
        }
        l->offset = loose_used;
        l->size = size;
        loose_used += size;
    }
    memcpy(loose_data + l->offset, data, (size_t)size);
    l->has_data = 1;
    l->sound = sound;
    l->mark = mark;
}

// The slot an ID counts for, quietly: by its number, or with a format by
// number, size and head byte; -1 for none.
static int slot_of_id(const int *id, int nsectors, const mfm_track_plan_t *plan)
{
    if (plan) {
        int s = fit_format_slot(plan, id);
        return s < 0 ? -1 : s;
    }
    return id[2] >= 1 && id[2] <= nsectors ? id[2] - 1 : -1;
}

// The IDs of a copy's search that no data field followed: the slot of
// each remembers it, or it is kept loose.
static void keep_bare_ids(track_state_t *state, const mfm_sector_info_t *info, int nsectors,
                          const mfm_track_plan_t *plan)
{
    const mfm_reader_t *reader = &state->reader;
    slot_store_t *store = state->store;
    int n = info->nbare < MFM_MAX_BARE_IDS ? info->nbare : MFM_MAX_BARE_IDS;
    for (int i = 0; i < n; i++) {
        const int *bare = info->bare[i];
        if (!bare[5])
            continue;  // an ID whose checksum failed says nothing sure
        int cell = cell_in_revolution(reader, bare[4]);
        int s = slot_of_id(bare, nsectors, plan);
        if (s < 0) {
            keep_loose(state, bare, cell, nullptr, 0, 0, 0);
            continue;
        }
        memcpy(store[s].sound_id, bare, sizeof store[s].sound_id);
        store[s].have_sound_id = 1;
        first_met(&store[s].cell, cell);
    }
}

// The record of track t: every slot met, and every loose ID.
static void write_imd_record(track_state_t *state, mfm_imd_track_t *record,
                             const mfm_imd_output_t *imd, int t,
                             int nslots, int cell_ns, int fm)
{
    mfm_track_id_t *ids = state->ids;
    const slot_store_t *store = state->store;
    const loose_id_t *loose = state->loose;
    int nloose = state->nloose;
    int n = 0;
    for (int s = 0; s < nslots; s++) {
        const slot_store_t *st = &store[s];
        if (st->cell < 0)
            continue;
        mfm_track_id_t *e = &ids[n++];
        const int *id = st->have && st->id_ok ? st->id : st->have_sound_id ? st->sound_id : st->id;
        memcpy(e->id, id, sizeof e->id);
        e->cell = st->cell;
        e->status = st->status;
        e->mark = st->mark;
        e->size = st->size;
        e->data = st->image;
    }
    for (int i = 0; i < nloose; i++) {
        mfm_track_id_t *e = &ids[n++];
        memcpy(e->id, loose[i].id, sizeof e->id);
        e->cell = loose[i].cell;
        e->status = !loose[i].has_data ? MFM_SLOT_MISSING
                    : loose[i].sound   ? MFM_SLOT_SOUND
                                       : MFM_SLOT_DAMAGED;
        e->mark = loose[i].mark;
        e->size = loose[i].size;
        e->data = state->loose_data + loose[i].offset;
    }
    if (state->loose_dropped)
        fprintf(stderr, "kadrix: %s: track %d: more IDs that fit no slot than kept, %d left "
                        "out\n", imd->name, t, state->loose_dropped);
    // The recording at the cell time it was read with: a double-density
    // disk read in a 360 rpm drive is 300 kbit/s, cells of 1,667 ns.
    mfm_write_imd_ids(record, imd, t, mfm_imd_mode_of(fm, cell_ns), ids, n);
}

// One extraction: what every track's decoding shares, and what each track
// leaves for the counts at the end and for its ImageDisk record.
struct extraction_t {
    mfm_disk_t *d;
    const mfm_input_t *const *ins;
    const char *const *names;
    int ninputs;
    int layout;
    int nsectors;
    int npasses;  // the most any input's tracks can be decoded in
    const mfm_format_t *format;
    const int *steps;
    mfm_disk_report_t *report;
    int text;
    const mfm_imd_output_t *imd;
    FILE *image;                   // the sector image, written track by track
    int outcomes[MFM_MAX_TRACKS][4];  // by MFM_SLOT_
    int nslots[MFM_MAX_TRACKS];       // slots of the track
    bool in_use[MFM_MAX_TRACKS];      // a track of the disk (of a format's: in its geometry)
    bool several[MFM_MAX_TRACKS];     // a slot of the track was met more than once over
    int held[MFM_MAX_TRACKS];         // some input holds the track
    int cell_ns[MFM_MAX_TRACKS];      // the cell time of the first that does
};

// Input i's track t as the given pass decodes it (with a format, from the
// recorded track that holds it).
static void seek_track(track_state_t *state, const extraction_t *x, int i, int t, int pass)
{
    mfm_reader_t &reader = state->reader;
    if (x->format)
        mfm_read_seek_format(&reader, x->ins[i], t, x->steps ? x->steps[i] : 1, pass);
    else
        mfm_read_seek_pass(&reader, x->ins[i], t, pass);
    if (x->format && mfm_format_track_fm(x->format, t))
        mfm_halve_cells_fm(&reader);
}

// Whether an earlier pass met the copy; if not, it is met now.
static bool met_before(track_state_t *state, const met_t *c)
{
    for (int k = 0; k < state->nmet; k++) {
        const met_t *o = &state->met[k];
        int apart = o->cell - c->cell;
        if (o->input == c->input && o->revolution == c->revolution && o->slot == c->slot &&
            o->id_ok == c->id_ok && o->data_ok == c->data_ok && o->faults == c->faults &&
            memcmp(o->id, c->id, sizeof o->id) == 0 && apart >= -16 && apart <= 16)
            return true;
    }
    if (state->nmet < MAX_MET)
        state->met[state->nmet++] = *c;
    return false;
}

// Every copy that the reader's track holds (input i, decoded in the given
// pass) into the store of the track, the image and the report; a retry
// pass leaves out what an earlier one found already. The number of copies
// taken.
// One track of an extraction being decided, on one worker.
struct track_job_t {
    extraction_t *x;
    mfm_worker_t *w;
    track_state_t *state;
    int t;
    mfm_track_plan_t plan;
    int nslots;
    mfm_track_report_t *tr;  // the track's report, when one is kept
    int gaps[2];
    int *want_gaps;          // gaps, when the report wants them
    FILE *report;            // the worker's report stream of the track
    bool several;            // a slot met more than once over
};

// How good a copy is for its slot: 2 sound, 1 sound under an ID of
// another track, 0 damaged.
static int rank_of(int sound, bool placed)
{
    return sound ? (placed ? 2 : 1) : 0;
}

static int read_copies(const track_job_t *job, int i, int pass)
{
    track_state_t *state = job->state;
    const extraction_t *x = job->x;
    const mfm_track_plan_t *plan = &job->plan;
    int t = job->t;
    mfm_track_report_t *tr = job->tr;
    int *want_gaps = job->want_gaps;
    FILE *report = state->reader.worker->report;
    mfm_reader_t &reader = state->reader;
    slot_store_t *store = state->store;
    unsigned char *block = state->block;
    const mfm_format_t *format = x->format;
    int layout = x->layout, nsectors = x->nsectors;
    bool ids_kept = x->imd && layout == MFM_LAYOUT_IBMPC;
    mfm_sector_info_t info;
    mfm_copy_t listed;
    int s, copy_sound, ntaken = 0;
    for (;;) {
        info.nbare = 0;
        decoding_t how = {layout, format != nullptr, format && plan->fm, want_gaps};
        s = read_copy(&how, &reader, block, &copy_sound, &info);
        if (ids_kept)
            keep_bare_ids(state, &info, nsectors, format ? plan : nullptr);
        if (s == -1)
            break;
        int slot = s;
        // An Amiga sector's number is its slot, with a format as without.
        if (format && layout != MFM_LAYOUT_AMIGA) {
            slot = format_slot(report, plan, t, s, &info);
        } else if (s >= nsectors) {
            if (layout == MFM_LAYOUT_AMIGA)
                fprintf(report, "track %d: too large sector number %d\n", t, s);
            else
                fprintf(report, "Track %d/%d: too large sector number %d\n", t >> 1, t & 1, s);
            info.faults |= MFM_FAULT_SECTOR_NUMBER;
            slot = -1;
        }
        if (s == MFM_NO_SLOT)
            slot = -1;
        int revolution = revolution_of(&reader, info.cell);
        if (x->npasses > 1) {
            met_t met = {i, revolution, slot, cell_in_revolution(&reader, info.cell),
                         {info.id[0], info.id[1], info.id[2], info.id[3]},
                         info.id_ok, info.data_ok, info.faults};
            if (met_before(state, &met) && pass > 0)
                continue;
        }
        if (tr)
            describe_copy(&listed, &reader, i, pass, slot, &info, want_gaps);
        ntaken++;
        if (tr)
            list_copy(tr, &listed);
        int cell = ids_kept ? cell_in_revolution(&reader, info.cell) : 0;
        if (slot < 0) {
            // Sector 0 never passes for sound in a slot; its own checksums
            // say whether it is. Without a format every field is read at
            // 512 bytes.
            int size = format ? mfm_data_bytes_of_code(info.id[3]) : MFM_SECTOR_SIZE;
            if (ids_kept && info.id_ok)
                keep_loose(state, info.id, cell, block, size, info.data_ok, info.extra[0]);
            continue;
        }
        slot_store_t *st = &store[slot];
        keep_copy(st, &info, block, i, revolution);
        first_met(&st->cell, cell);
        if (info.id_ok) {
            memcpy(st->sound_id, info.id, sizeof st->sound_id);
            st->have_sound_id = 1;
        }
        // A recording longer than a revolution, or another read, meets
        // sectors again; the last copy wins unless a better one is stored:
        // sound and on its own track, then sound under an ID naming another
        // cylinder or head, then damaged.
        bool placed = (info.faults & MFM_FAULT_CYL_HEAD) == 0;
        if (st->have && rank_of(st->sound, st->placed) > rank_of(copy_sound, placed))
            continue;
        memcpy(st->image, block, (size_t)st->size);
        st->have = 1;
        st->sound = copy_sound;
        st->placed = placed;
        memcpy(st->id, info.id, sizeof st->id);
        st->id_ok = info.id_ok;
        st->mark = info.extra[0];
    }
    return ntaken;
}

static bool all_sound(const slot_store_t *store, int nslots)
{
    for (int s = 0; s < nslots; s++)
        if (!store[s].have || !store[s].sound)
            return false;
    return true;
}

// Where the lines of input i's reading go: nowhere unless shown; with
// several inputs behind a line naming it.
static FILE *reading_lines(mfm_worker_t *w, const extraction_t *x, int i, FILE *report_err,
                          bool shown)
{
    if (!shown)
        return w->crew->sink;
    return x->ninputs > 1 ? reading_stream(w, report_err, x->names[i]) : report_err;
}

// The track's slots and its records set up: false for a track the disk
// has not (a format's disk has no other tracks).
static bool begin_track(track_job_t *job)
{
    extraction_t *x = job->x;
    track_state_t *state = job->state;
    int t = job->t;
    job->nslots = set_up_slots(state, x->d, t, x->nsectors, x->format, &job->plan);
    state->nloose = state->loose_used = state->loose_dropped = state->nmet = 0;
    job->tr = x->report ? &x->report->track[t] : nullptr;
    if (job->tr) {
        job->tr->cells = 0;
        job->tr->ncopies = job->tr->nlisted = 0;
        job->tr->nslots = job->nslots;
    }
    memset(x->outcomes[t], 0, sizeof x->outcomes[t]);
    x->nslots[t] = job->nslots;
    x->several[t] = false;
    x->held[t] = x->cell_ns[t] = 0;
    x->in_use[t] = !x->format || mfm_format_has_track(x->format, t);
    // The gaps only for the JSON report: asking for them adds lines to the
    // verbose text.
    job->gaps[0] = job->gaps[1] = 0;
    job->want_gaps = x->report && !x->text ? job->gaps : nullptr;
    job->report = job->w->report;
    job->several = x->ninputs > 1;
    return x->in_use[t];
}

// Every input's track decoded once.
static void read_inputs(track_job_t *job)
{
    extraction_t *x = job->x;
    mfm_worker_t *w = job->w;
    mfm_reader_t &reader = job->state->reader;
    int t = job->t;
    for (int i = 0; i < x->ninputs; i++) {
        seek_track(job->state, x, i, t, 0);
        if (reader.held && !x->held[t]) {
            x->held[t] = 1;
            x->cell_ns[t] = reader.cell_ns;
        }
        if (i == 0)
            job->several = job->several || reader.nrevolutions > 1;
        if (job->tr && !job->tr->cells && reader.held)
            job->tr->cells = revolution_cells(&reader);
        // Where a sector is met several times, one damaged copy among many
        // is no news: its lines are shown with -v only.
        w->report = reading_lines(w, x, i, job->report,
                                  x->text && (!job->several || w->verbose));
        read_copies(job, i, 0);
        if (w->report != job->report)
            fflush(w->report);
    }
}

// A slot not sound on a flux track: the same flux decoded again, each
// pass's copies met as another read's are. A track sound at once costs
// nothing more.
static void retry_inputs(track_job_t *job)
{
    extraction_t *x = job->x;
    mfm_worker_t *w = job->w;
    for (int pass = 1; pass < x->npasses && !all_sound(job->state->store, job->nslots); pass++)
        for (int i = 0; i < x->ninputs; i++) {
            if (mfm_count_passes(x->ins[i]) <= pass)
                continue;
            seek_track(job->state, x, i, job->t, pass);
            if (!job->state->reader.held)
                continue;
            w->report = reading_lines(w, x, i, job->report, x->text && w->verbose);
            if (read_copies(job, i, pass) > 0)
                job->several = true;
            if (w->report != job->report)
                fflush(w->report);
        }
    w->report = job->report;
}

// Each slot's outcome from its copies, in the image, the counts and the
// report, with its lines. A copy whose ID names another cylinder or head
// than its track's passes its checksums but is not the track's sector as
// recorded: the counts and the report have the slot damaged, while its
// ImageDisk record keeps what the checksums say (a record's ID may name
// another track by right: ImageDisk's cylinder and head maps).
static void decide_slots(track_job_t *job)
{
    extraction_t *x = job->x;
    int t = job->t, layout = x->layout;
    slot_store_t *store = job->state->store;
    int first_number = x->format ? job->plan.first_id : 1;
    for (int s = 0; s < job->nslots; s++) {
        slot_store_t *st = &store[s];
        int status = MFM_SLOT_MISSING;
        if (st->have && st->sound) {
            status = MFM_SLOT_SOUND;
        } else if (st->have) {
            status = MFM_SLOT_DAMAGED;
            if (vote(layout, st, job->state->voted)) {
                memcpy(st->image, job->state->voted, (size_t)st->size);
                st->mark = job->state->voted[st->size];
                status = MFM_SLOT_RECOVERED;
            }
            if (x->text && job->several)
                print_slot_line(job->w->report, layout, t,
                                layout == MFM_LAYOUT_AMIGA ? s : first_number + s,
                                status == MFM_SLOT_RECOVERED, st->ncopies);
        }
        st->status = status;
        int outcome = status == MFM_SLOT_SOUND && !st->placed ? MFM_SLOT_DAMAGED : status;
        x->outcomes[t][outcome]++;
        if (job->tr) {
            job->tr->slot[s].status = outcome;
            job->tr->slot[s].ncopies = st->ncopies;
        }
    }
    if (x->text)
        print_missing(job->w, store, layout, t, job->nslots, x->format ? job->plan.first_id : 0);
}

// Track t of every input: its copies, its slots decided, its lines on the
// worker's report (on the pool its capture: the lines come out in track
// order).
static void extract_track(void *ctx, mfm_worker_t *w, int t)
{
    track_state_t *state = own(w);
    if (!state)
        return;
    track_job_t job{};  // a kilobyte or two: the plan's lists
    job.x = static_cast<extraction_t *>(ctx);
    job.w = w;
    job.state = state;
    job.t = t;
    if (!begin_track(&job))
        return;
    read_inputs(&job);
    retry_inputs(&job);
    job.x->several[t] = job.several;
    decide_slots(&job);
}

// Track t's ImageDisk record, in track order, from the store its decoding
// left.
static void emit_imd_record(void *ctx, mfm_worker_t *w, int t)
{
    const extraction_t *x = static_cast<const extraction_t *>(ctx);
    track_state_t *state = own(w);
    mfm_imd_track_t *record = mfm_worker_imd_record(w);
    if (state && record && x->in_use[t] && x->held[t])
        write_imd_record(state, record, x->imd, t, x->nslots[t], x->cell_ns[t],
                         x->format && mfm_format_track_fm(x->format, t));
}

// Track t's sectors of the image, in track order, once decided.
static void emit_image_track(void *ctx, mfm_worker_t *, int t)
{
    const extraction_t *x = static_cast<const extraction_t *>(ctx);
    mfm_write_raw_track(x->d, x->image, t);
}

static void emit_format_track(void *ctx, mfm_worker_t *, int t)
{
    const extraction_t *x = static_cast<const extraction_t *>(ctx);
    mfm_write_image_format_track(x->d, x->image, x->format, t);
}

// What an extraction puts out as each track is decided.
enum class emitter_t { none, image, format_image, imd };

static mfm_track_fn emitter_fn(emitter_t e)
{
    switch (e) {
    case emitter_t::none: return nullptr;
    case emitter_t::image: return emit_image_track;
    case emitter_t::format_image: return emit_format_track;
    case emitter_t::imd: return emit_imd_record;
    }
    return nullptr;
}

static emitter_t emitter_of(const mfm_extract_request_t *rq)
{
    if (rq->imd)
        return emitter_t::imd;
    if (!rq->image)
        return emitter_t::none;
    return rq->format ? emitter_t::format_image : emitter_t::image;
}

// The disk's geometry and the report's heading, before any track.
static void set_up_disk(mfm_worker_t *w, const mfm_extract_request_t *rq)
{
    mfm_disk_t *d = rq->d;
    const mfm_format_t *format = rq->format;
    d->ntracks = rq->ntracks;
    if (format) {
        // Missing sectors read as zeros, whatever an earlier run left.
        memset(d->bytes, 0, (size_t)format->image_bytes);
        d->nsectors_per_track = 0;
        for (int t = 0; t < rq->ntracks; t++) {
            mfm_track_plan_t plan;
            mfm_plan_track(format, t, &plan);
            if (plan.nsectors > d->nsectors_per_track)
                d->nsectors_per_track = plan.nsectors;
        }
    } else {
        d->nsectors_per_track = rq->layout == MFM_LAYOUT_AMIGA
                                    ? MFM_MAX_SECTORS
                                    : decide_sectors_ibmpc(w, rq);
    }
    mfm_disk_report_t *report = rq->report;
    if (!report)
        return;
    report->layout = rq->layout;
    report->format = format;
    report->ntracks = rq->ntracks;
    report->nsectors_per_track = d->nsectors_per_track;
    report->ninputs = rq->ninputs < MFM_MAX_INPUTS ? rq->ninputs : MFM_MAX_INPUTS;
    for (int i = 0; i < report->ninputs; i++)
        report->inputs[i] = rq->names[i];
    report->sound = report->recovered = report->damaged = report->missing = 0;
}

// The counts over every track of the disk: the closing line where a
// sector was met more than once, and the report's.
static void count_outcomes(mfm_worker_t *w, const mfm_extract_request_t *rq,
                           const extraction_t *x, int ntracks)
{
    int count[4] = {0, 0, 0, 0}, nslots_in_use = 0;
    bool any_several = false;
    for (int t = 0; t < ntracks; t++) {
        if (!x->in_use[t])
            continue;
        for (int k = 0; k < 4; k++)
            count[k] += x->outcomes[t][k];
        nslots_in_use += x->nslots[t];
        any_several = any_several || x->several[t];
    }
    if (rq->text && any_several)
        fprintf(w->report, "%d of %d sectors sound, %d recovered, %d damaged, %d missing\n",
                count[MFM_SLOT_SOUND], nslots_in_use, count[MFM_SLOT_RECOVERED],
                count[MFM_SLOT_DAMAGED], count[MFM_SLOT_MISSING]);
    if (rq->report) {
        rq->report->sound = count[MFM_SLOT_SOUND];
        rq->report->recovered = count[MFM_SLOT_RECOVERED];
        rq->report->damaged = count[MFM_SLOT_DAMAGED];
        rq->report->missing = count[MFM_SLOT_MISSING];
    }
}

int mfm_extract(mfm_crew_t *crew, const mfm_extract_request_t *rq)
{
    mfm_worker_t *w = mfm_own_worker(crew);
    set_up_disk(w, rq);
    if (mfm_worker_failed(w))
        return -1;
    extraction_t *x = static_cast<extraction_t *>(calloc(1, sizeof(extraction_t)));
    if (!x) {
        mfm_worker_fail(w, "kadrix", ENOMEM);
        return -1;
    }
    x->d = rq->d;
    x->ins = rq->inputs;
    x->names = rq->names;
    x->ninputs = rq->ninputs;
    x->layout = rq->layout;
    x->nsectors = rq->d->nsectors_per_track;
    x->format = rq->format;
    x->steps = rq->steps;
    x->report = rq->report;
    x->text = rq->text;
    x->imd = rq->imd;
    x->image = rq->image;
    // A flux capture can be decoded again with the loop's other settings.
    x->npasses = 1;
    for (int i = 0; i < rq->ninputs; i++) {
        int n = mfm_count_passes(rq->inputs[i]);
        x->npasses = n > x->npasses ? n : x->npasses;
    }
    int ntracks = rq->ntracks > MFM_MAX_TRACKS ? MFM_MAX_TRACKS : rq->ntracks;
    // Flux is worth the workers; the cells of a track file or an HFE decode
    // faster than threads start.
    int status = mfm_for_each_track(
        crew, ntracks, mfm_choose_workers(crew, rq->inputs, rq->ninputs), extract_track,
        emitter_fn(emitter_of(rq)), x);
    if (status == 0)
        count_outcomes(w, rq, x, ntracks);
    free(x);
    return status;
}

// ---- A 40-track disk recorded twice over ---------------------------------------

// The cylinder that the sound IDs of a recorded cylinder's head 0 carry
// most often, or -1 when none is sound. Quiet.
static int recorded_cylinder(track_state_t *state, const mfm_input_t *in, int recorded)
{
    unsigned char *data = state->block;
    int count[256] = {};
    mfm_reader_t &reader = state->reader;
    mfm_read_seek(&reader, in, recorded * 2);
    mfm_sector_info_t info;
    int sound;
    while (mfm_read_sector_ibmpc(&reader, data, nullptr, nullptr, &sound, &info, 1) >= 0)
        if (info.id_ok)
            count[info.id[0] & 0xFF]++;
    int best = -1;
    for (int c = 0; c < 256; c++)
        if (count[c] && (best < 0 || count[c] > count[best]))
            best = c;
    return best;
}

int mfm_find_step_format(mfm_worker_t *w, const mfm_input_t *in, const char *name,
                         const mfm_format_t *format)
{
    track_state_t *state = own(w);
    if (!state || format->cylinders > MFM_FORMAT_MAX_CYLINDERS / 2)
        return 1;
    mfm_quiet_t quiet = mfm_go_quiet(w);
    // The first cylinder k from 1 whose even candidate says which cylinder
    // it holds decides, with the odd one unless it holds nothing (a drive
    // that stepped twice and recorded only every second cylinder).
    int step = 1;
    for (int k = 1; k < format->cylinders && !mfm_worker_failed(w); k++) {
        int even = recorded_cylinder(state, in, 2 * k);
        if (even < 0)
            continue;
        int odd = recorded_cylinder(state, in, 2 * k + 1);
        step = even == k && (odd == k || odd < 0) ? 2 : 1;
        break;
    }
    mfm_end_quiet(w, quiet);
    if (step == 2)
        fprintf(stderr,
                "kadrix: %s: every cylinder recorded twice over (a 40-track disk in an "
                "80-track drive): cylinder k read from recorded cylinder 2k\n",
                name);
    return step;
}

// ---- One read of a disk ----------------------------------------------------
// The copies of every slot are decided where several reads are.

static int read_one(mfm_crew_t *crew, mfm_disk_t *d, const mfm_input_t *in, int layout,
                    int ntracks)
{
    const char *name = "";
    mfm_extract_request_t rq = {d, &in, &name, 1, layout, ntracks, nullptr, 1,
                                nullptr, nullptr, nullptr, nullptr};
    return mfm_extract(crew, &rq);
}

int mfm_read_ibmpc(mfm_crew_t *crew, mfm_disk_t *d, const mfm_input_t *in, int ntracks)
{
    return read_one(crew, d, in, MFM_LAYOUT_IBMPC, ntracks);
}

int mfm_read_amiga(mfm_crew_t *crew, mfm_disk_t *d, const mfm_input_t *in, int ntracks)
{
    return read_one(crew, d, in, MFM_LAYOUT_AMIGA, ntracks);
}
