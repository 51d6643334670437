// What the IDs of a recording say of its geometry: a format made from the
// IDs of every track, and from an ImageDisk file's records the format they
// hold, so that a run without --format keeps each sector at its own size
// and number.
//
// A derived track: its sectors from the lowest number met to the highest,
// each at the size its ID gives (a number never met at the size of the one
// met in front of it), the head byte most met; tracks alike share a block.
#include "container/imd.h"
#include "disk/report.h"
#include "layout/format.h"
#include "mfm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The block of a track as its IDs give it; false when no format can hold
// the track (too many sectors, or bytes).
static bool block_of(const mfm_track_ids_t *ids, int head, mfm_tracks_t *b)
{
    mfm_default_tracks(b);
    int lowest = -1, highest = -1;
    for (int n = 0; n < 256; n++)
        if (ids->size_code[n] >= 0) {
            lowest = lowest < 0 ? n : lowest;
            highest = n;
        }
    if (lowest < 0)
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
    int heads[256] = {};
    for (int n = 0; n < 256; n++)
        ids->size_code[n] = -1;
    ids->head_byte = -1;
    for (int i = 0; i < record->nsectors; i++) {
        const mfm_imd_sector_t *s = &record->sector[i];
        *plain = *plain && s->size_code == 2;
        if (ids->size_code[s->number & 0xFF] < 0)
            ids->size_code[s->number & 0xFF] = (signed char)s->size_code;
        heads[s->head & 0xFF]++;
    }
    for (int h = 0; h < 256; h++)
        if (heads[h] && (ids->head_byte < 0 || heads[h] > heads[ids->head_byte]))
            ids->head_byte = h;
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
    else if (!plain && mfm_derive_format(tracks, "recorded", f) == 0)
        status = 1;
    free(record);
    free(tracks);
    return status;
}
