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
#include "mfm.h"
#include "disk/report.h"

#include <cstring>

// ---- Streams for the per-copy lines ----------------------------------------

static ssize_t write_nowhere(void *, const char *, size_t size)
{
    return (ssize_t)size;
}

// Takes the lines that are not to be printed.
static FILE *null_stream()
{
    static FILE *sink;
    if (!sink) {
        cookie_io_functions_t io = {nullptr, write_nowhere, nullptr, nullptr};
        sink = fopencookie(nullptr, "w", io);
        if (!sink) {
            perror("kadrix");
            mfm_fatal();
        }
    }
    return sink;
}

// With several inputs and -v, an input's lines on a track follow a line
// "Reading NAME", printed only when the input has a line to show.
struct reading_t {
    FILE *to;
    const char *pending;  // the name still to print, or null
};

static reading_t reading;

static ssize_t write_after_name(void *cookie, const char *buf, size_t size)
{
    reading_t *r = static_cast<reading_t *>(cookie);
    if (r->pending) {
        fprintf(r->to, "Reading %s\n", r->pending);
        r->pending = nullptr;
    }
    return (ssize_t)fwrite(buf, 1, size, r->to);
}

static FILE *reading_stream(FILE *to, const char *name)
{
    static FILE *stream;
    if (stream)
        fflush(stream);
    reading.to = to;
    reading.pending = name;
    if (!stream) {
        cookie_io_functions_t io = {nullptr, write_after_name, nullptr, nullptr};
        stream = fopencookie(&reading, "w", io);
        if (stream)
            setvbuf(stream, nullptr, _IONBF, 0);  // in step with the report stream
    }
    return stream ? stream : to;
}

// ---- The store of one track -------------------------------------------------

// The stored copies of a slot: the first STORED - 1 met and always the last.
constexpr int STORED = 16;
constexpr int FIELD = MFM_SECTOR_SIZE + 4;  // the data, then the extra bytes

struct stored_copy_t {
    int id[4];
    int id_ok;
    unsigned char field[FIELD];
};

struct slot_store_t {
    int ncopies;   // every copy met that counts for the slot
    int have;      // a copy is in the disk image
    int sound;     // the copy in the image is sound
    stored_copy_t copy[STORED];
};

static slot_store_t store[MFM_MAX_SECTORS];

// The one reader of the unit: the deciding pass and the extraction take
// turns with it.
static mfm_reader_t reader;

static void keep_copy(slot_store_t *slot, const mfm_sector_info_t *info,
                      const unsigned char *data)
{
    int k = slot->ncopies < STORED ? slot->ncopies : STORED - 1;
    stored_copy_t *c = &slot->copy[k];
    memcpy(c->id, info->id, sizeof c->id);
    c->id_ok = info->id_ok;
    memcpy(c->field, data, MFM_SECTOR_SIZE);
    memcpy(c->field + MFM_SECTOR_SIZE, info->extra, sizeof info->extra);
    slot->ncopies++;
}

// Does the voted field pass its own checksum, computed as for a field read
// from the track?
static bool field_sound(int layout, const unsigned char *field)
{
    const unsigned char *extra = field + MFM_SECTOR_SIZE;
    switch (layout) {
    case MFM_LAYOUT_AMIGA: {
        uint32_t stored = (uint32_t)extra[0] << 24 | (uint32_t)extra[1] << 16 |
                          (uint32_t)extra[2] << 8 | extra[3];
        return mfm_sum_data_amiga(field) == stored;
    }
    default:
        return mfm_sum_data_ibmpc(extra[0], field) == (uint16_t)(extra[1] << 8 | extra[2]);
    }
}

static bool same_sound_id(const stored_copy_t *a, const stored_copy_t *b)
{
    return a->id_ok && b->id_ok && memcmp(a->id, b->id, sizeof a->id) == 0;
}

// The vote over the damaged copies of a slot: the largest group of stored
// copies with sound and equal IDs (the later one on a tie), an odd number
// of them, at least 3. One try only: a search over bit flips until a
// checksum holds would pass damaged data off as sound.
static bool vote(int layout, const slot_store_t *slot, unsigned char *voted)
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
    for (int b = 0; b < FIELD; b++) {
        unsigned char byte = 0;
        for (int bit = 0; bit < 8; bit++) {
            int ones = 0;
            for (int m = 0; m < n; m++)
                ones += slot->copy[members[m]].field[b] >> bit & 1;
            if (2 * ones > n)
                byte = (unsigned char)(byte | 1 << bit);
        }
        voted[b] = byte;
    }
    return field_sound(layout, voted);
}

// ---- Reading ------------------------------------------------------------------

static int read_copy(int layout, mfm_reader_t *reader, unsigned char *data, int *gaps,
                     int *sound, mfm_sector_info_t *info)
{
    switch (layout) {
    case MFM_LAYOUT_AMIGA:
        return mfm_read_sector_amiga(reader, data, sound, info);
    default:
        return mfm_read_sector_ibmpc(reader, data, gaps ? &gaps[0] : nullptr,
                                     gaps ? &gaps[1] : nullptr, sound, info);
    }
}

// A quiet pass over the tracks in order, every input on each, up to the
// first track on which some input delivers a copy: one with a slot, or with
// any_copy any copy at all (a sector 0, a damaged Amiga header). Whether
// there was one; *tenth: whether IBM PC sector 10 was among them.
static bool first_copies(FILE *const *fins, int ninputs, int layout, int ntracks, bool any_copy,
                         bool *tenth)
{
    unsigned char block[MFM_SECTOR_SIZE];
    FILE *saved_err = mfm_err;
    int saved_verbose = mfm_verbose;
    mfm_err = null_stream();
    mfm_verbose = 0;
    bool found = false;
    *tenth = false;
    for (int t = 0; t < ntracks && !found; t++)
        for (int i = 0; i < ninputs; i++) {
            mfm_read_seek(&reader, fins[i], t);
            mfm_sector_info_t info;
            int s, sound;
            while ((s = read_copy(layout, &reader, block, nullptr, &sound, &info)) != -1) {
                found = found || s >= 0 || any_copy;
                *tenth = *tenth || s == 9;
            }
        }
    mfm_err = saved_err;
    mfm_verbose = saved_verbose;
    return found;
}

// The disk's sectors per track in the IBM PC layout: the first track, in
// track order, on which some input delivers a sector decides (10 with a
// sector 10 among them, else 9), so that a blank track 0 does not make a
// BK-0010 disk lose its tenth sectors.
static int decide_sectors_ibmpc(FILE *const *fins, int ninputs, int ntracks)
{
    bool tenth;
    first_copies(fins, ninputs, MFM_LAYOUT_IBMPC, ntracks, false, &tenth);
    return tenth ? 10 : 9;
}

int mfm_find_sector(FILE *const *fins, int ninputs, int layout, int ntracks)
{
    bool tenth;
    return first_copies(fins, ninputs, layout, ntracks, true, &tenth);
}

// The line of a slot that is not sound in the image, numbered as the
// checksum lines number it.
static void print_slot_line(int layout, int t, int s, bool recovered, int ncopies)
{
    const char *what = recovered ? "recovered from %d damaged copies\n"
                                 : "no sound copy in %d copies\n";
    if (layout == MFM_LAYOUT_AMIGA)
        fprintf(mfm_err, "track %d sector %d: ", t, s);
    else
        fprintf(mfm_err, "Track %d/%d sector %d: ", t >> 1, t & 1, s + 1);
    fprintf(mfm_err, what, ncopies);
}

static void print_missing(int layout, int t, int nsectors)
{
    if (layout == MFM_LAYOUT_AMIGA) {
        for (int s = 0; s < nsectors; s++)
            if (!store[s].have)
                fprintf(mfm_err, "track %d: no sector %d\n", t, s);
        return;
    }
    int missing = 0;
    for (int s = 0; s < nsectors; s++)
        missing |= !store[s].have;
    if (!missing)
        return;
    fprintf(mfm_err, "Track %d/%d: no sector", t >> 1, t & 1);
    for (int s = 0; s < nsectors; s++)
        if (!store[s].have)
            fprintf(mfm_err, " %d", s);
    fprintf(mfm_err, "\n");
}

static void list_copy(mfm_track_report_t *tr, const mfm_reader_t *reader, int input, int slot,
                      const mfm_sector_info_t *info, const int *gaps)
{
    tr->ncopies++;
    if (tr->nlisted >= MFM_MAX_COPIES_LISTED)
        return;
    mfm_copy_t *c = &tr->copies[tr->nlisted++];
    int r = reader->nrevolutions - 1;
    while (r > 0 && reader->revolution_start[r] > info->cell)
        r--;
    c->input = input;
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
}

static int revolution_cells(const mfm_reader_t *reader)
{
    if (reader->nrevolutions > 1)
        return reader->revolution_start[1] - reader->revolution_start[0];
    return reader->ncells;
}

void mfm_extract(mfm_disk_t *d, FILE *const *fins, const char *const *names, int ninputs,
                 int layout, int ntracks, mfm_disk_report_t *report, int text)
{
    unsigned char block[MFM_SECTOR_SIZE];
    unsigned char voted[FIELD];
    FILE *report_err = mfm_err;

    d->ntracks = ntracks;
    d->nsectors_per_track = layout == MFM_LAYOUT_AMIGA ? MFM_MAX_SECTORS
                                                       : decide_sectors_ibmpc(fins, ninputs, ntracks);
    int nsectors = d->nsectors_per_track;
    if (report) {
        report->layout = layout;
        report->ntracks = ntracks;
        report->nsectors_per_track = nsectors;
        report->ninputs = ninputs < MFM_MAX_INPUTS ? ninputs : MFM_MAX_INPUTS;
        for (int i = 0; i < report->ninputs; i++)
            report->inputs[i] = names[i];
        report->sound = report->recovered = report->damaged = report->missing = 0;
    }
    int sound = 0, recovered = 0, damaged = 0, missing = 0;
    bool any_several = false;

    for (int t = 0; t < ntracks; t++) {
        // The counts only: a copy's bytes are written before they are read.
        for (slot_store_t &slot : store)
            slot.ncopies = slot.have = slot.sound = 0;
        mfm_track_report_t *tr = report ? &report->track[t] : nullptr;
        if (tr) {
            tr->cells = 0;
            tr->ncopies = tr->nlisted = 0;
        }
        bool several = ninputs > 1;
        for (int i = 0; i < ninputs; i++) {
            mfm_read_seek(&reader, fins[i], t);
            if (i == 0)
                several = several || reader.nrevolutions > 1;
            if (tr && !tr->cells && reader.held)
                tr->cells = revolution_cells(&reader);
            // Where a sector is met several times, one damaged copy among
            // many is no news: its lines are shown with -v only.
            if (!text || (several && !mfm_verbose))
                mfm_err = null_stream();
            else if (ninputs > 1)
                mfm_err = reading_stream(report_err, names[i]);
            else
                mfm_err = report_err;
            // The gaps only for the JSON report: asking for them adds lines
            // to the verbose text.
            int gaps[2] = {0, 0};
            int *want_gaps = report && !text ? gaps : nullptr;
            mfm_sector_info_t info;
            int s, copy_sound;
            while ((s = read_copy(layout, &reader, block, want_gaps, &copy_sound, &info)) != -1) {
                int slot = s;
                if (s >= nsectors) {
                    if (layout == MFM_LAYOUT_AMIGA)
                        fprintf(mfm_err, "track %d: too large sector number %d\n", t, s);
                    else
                        fprintf(mfm_err, "Track %d/%d: too large sector number %d\n", t >> 1,
                                t & 1, s);
                    info.faults |= MFM_FAULT_SECTOR_NUMBER;
                    slot = -1;
                }
                if (s == MFM_NO_SLOT)
                    slot = -1;
                if (tr)
                    list_copy(tr, &reader, i, slot, &info, want_gaps);
                if (slot < 0)
                    continue;
                slot_store_t *st = &store[slot];
                keep_copy(st, &info, block);
                // A recording longer than a revolution, or another read,
                // meets sectors again; the last copy wins unless it is
                // damaged and a sound one is stored.
                if (st->have && st->sound && !copy_sound)
                    continue;
                memcpy(d->block[t][slot], block, MFM_SECTOR_SIZE);
                st->have = 1;
                st->sound = copy_sound;
            }
            if (mfm_err != report_err)
                fflush(mfm_err);
        }
        mfm_err = report_err;
        any_several = any_several || several;

        for (int s = 0; s < nsectors; s++) {
            slot_store_t *st = &store[s];
            int status = MFM_SLOT_MISSING;
            if (st->have && st->sound) {
                status = MFM_SLOT_SOUND;
            } else if (st->have) {
                status = MFM_SLOT_DAMAGED;
                if (vote(layout, st, voted)) {
                    memcpy(d->block[t][s], voted, MFM_SECTOR_SIZE);
                    status = MFM_SLOT_RECOVERED;
                }
                if (text && several)
                    print_slot_line(layout, t, s, status == MFM_SLOT_RECOVERED, st->ncopies);
            }
            sound += status == MFM_SLOT_SOUND;
            recovered += status == MFM_SLOT_RECOVERED;
            damaged += status == MFM_SLOT_DAMAGED;
            missing += status == MFM_SLOT_MISSING;
            if (tr) {
                tr->slot[s].status = status;
                tr->slot[s].ncopies = st->ncopies;
            }
        }
        if (text)
            print_missing(layout, t, nsectors);
    }
    if (text && any_several)
        fprintf(mfm_err, "%d of %d sectors sound, %d recovered, %d damaged, %d missing\n", sound,
                ntracks * nsectors, recovered, damaged, missing);
    if (report) {
        report->sound = sound;
        report->recovered = recovered;
        report->damaged = damaged;
        report->missing = missing;
    }
}

// ---- One read of a disk ----------------------------------------------------
// The copies of every slot are decided where several reads are.

void mfm_read_ibmpc(mfm_disk_t *d, FILE *fin, int ntracks)
{
    const char *name = "";
    mfm_extract(d, &fin, &name, 1, MFM_LAYOUT_IBMPC, ntracks, nullptr, 1);
}

void mfm_read_amiga(mfm_disk_t *d, FILE *fin, int ntracks)
{
    const char *name = "";
    mfm_extract(d, &fin, &name, 1, MFM_LAYOUT_AMIGA, ntracks, nullptr, 1);
}
