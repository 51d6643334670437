// Teledisk and DMK at the input seam: the file read whole into memory when
// it is opened and checked there by its reader; then a Teledisk track is an
// ImageDisk record laid out by the code ImageDisk's tracks go through, and
// a DMK track is its bytes turned into cells at its density.
//
//   Teledisk  the records expanded (container/teledisk.cpp); the file's
//             bytes are let go once they are
//   DMK       the file's bytes kept: each track is read from them
//             (container/dmk.cpp), an FM one doubled as FM is everywhere
#include "container/container.h"
#include "container/dmk.h"
#include "container/imd.h"
#include "container/teledisk.h"
#include "track/track.h"
#include "mfm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

constexpr int WHY_BYTES = 256;

static void let_go_of_bytes(mfm_input_t *in)
{
    free(in->bytes);
    in->bytes = nullptr;
    in->nbytes = 0;
}

// in->size bytes of the file into in->bytes: 0, or -1 after the one line
// (a read that fails is the worker's failure).
static int read_whole(mfm_worker_t *w, mfm_input_t *in, const char *kind)
{
    mfm_close_whole_file(in);
    if (in->size > MFM_WHOLE_FILE_CAP) {
        fprintf(stderr, "kadrix: %s: %lld bytes: a %s file is read up to %lld\n", in->name,
                in->size, kind, MFM_WHOLE_FILE_CAP);
        return -1;
    }
    size_t n = (size_t)in->size;
    in->bytes = static_cast<unsigned char *>(malloc(n > 0 ? n : 1));
    if (!in->bytes) {
        fprintf(stderr, "kadrix: %s: %s\n", in->name, strerror(ENOMEM));
        return -1;
    }
    in->nbytes = n;
    if (n > 0 && !mfm_read_at(w, in, 0, in->bytes, n)) {
        let_go_of_bytes(in);
        return -1;
    }
    return 0;
}

void mfm_close_whole_file(mfm_input_t *in)
{
    let_go_of_bytes(in);
    if (in->teledisk)
        mfm_close_teledisk(in->teledisk);
    free(in->teledisk);
    in->teledisk = nullptr;
    free(in->dmk);
    in->dmk = nullptr;
}

// Tracks of cylinders past those a run reads, said once.
static void note_past(const mfm_input_t *in, int past, const char *what)
{
    if (past)
        fprintf(stderr, "kadrix: %s: %d %s of cylinders past %d, not read\n", in->name, past,
                what, MFM_NTRACKS / 2 - 1);
}

// ---- Teledisk -------------------------------------------------------------------

// Each record below track 160 gets the note an ImageDisk record would.
static void note_teledisk_tracks(mfm_worker_t *w, const mfm_input_t *in)
{
    const mfm_teledisk_t *td = in->teledisk;
    mfm_imd_track_t *record = mfm_worker_imd_record(w);
    int past = td->past_tracks;
    for (int t = 0; t < MFM_TELEDISK_MAX_TRACKS; t++) {
        if (td->track_offset[t] < 0)
            continue;
        if (t >= MFM_NTRACKS)
            past++;
        else if (record && mfm_read_track_teledisk(td, t, record))
            mfm_note_imd_record(in, t, record);
    }
    note_past(in, past, "records");
}

int mfm_open_teledisk_input(mfm_worker_t *w, mfm_input_t *in)
{
    if (read_whole(w, in, "Teledisk") != 0)
        return -1;
    in->teledisk = static_cast<mfm_teledisk_t *>(calloc(1, sizeof(mfm_teledisk_t)));
    if (!in->teledisk) {
        fprintf(stderr, "kadrix: %s: %s\n", in->name, strerror(ENOMEM));
        return -1;
    }
    char why[WHY_BYTES];
    int status = mfm_open_teledisk(in->bytes, in->nbytes, in->teledisk, why, sizeof why);
    // The records are expanded into the opened file's own memory.
    let_go_of_bytes(in);
    if (status != 0) {
        free(in->teledisk);
        in->teledisk = nullptr;
        fprintf(stderr, "kadrix: %s: %s\n", in->name, why);
        return -1;
    }
    note_teledisk_tracks(w, in);
    return 0;
}

int mfm_read_track_cells_teledisk(mfm_worker_t *w, const mfm_input_t *in, int t,
                                  unsigned char *cells, int max_cells, int *cell_ns)
{
    mfm_imd_track_t *record = mfm_worker_imd_record(w);
    if (t >= MFM_NTRACKS || !record || !mfm_read_track_teledisk(in->teledisk, t, record))
        return 0;
    return mfm_imd_record_cells(record, cells, max_cells, cell_ns);
}

// ---- DMK ------------------------------------------------------------------------

// The tracks past cylinder 79, and the FM ones: the IBM decoder reads MFM
// alone, so an FM track's cells decode to no sector (a track of FM and
// MFM IDs keeps its MFM ones).
static void note_dmk_tracks(const mfm_input_t *in)
{
    int past = 0, fm = 0;
    for (int t = 0; t < MFM_DMK_MAX_TRACKS; t++) {
        if (!in->dmk->track_offset[t])
            continue;
        if (t >= MFM_NTRACKS) {
            past++;
            continue;
        }
        int nmfm;
        if (mfm_count_ids_dmk(in->dmk, in->bytes, t, &nmfm) > 0 && nmfm == 0)
            fm++;
    }
    note_past(in, past, "tracks");
    if (fm)
        fprintf(stderr, "kadrix: %s: %d FM track%s, read by a format of FM tracks (--format)\n",
                in->name, fm, fm == 1 ? "" : "s");
}

int mfm_open_dmk_input(mfm_worker_t *w, mfm_input_t *in)
{
    if (read_whole(w, in, "DMK") != 0)
        return -1;
    in->dmk = static_cast<mfm_dmk_t *>(calloc(1, sizeof(mfm_dmk_t)));
    if (!in->dmk) {
        fprintf(stderr, "kadrix: %s: %s\n", in->name, strerror(ENOMEM));
        return -1;
    }
    char why[WHY_BYTES];
    if (mfm_open_dmk(in->bytes, in->nbytes, in->dmk, why, sizeof why) != 0) {
        mfm_close_whole_file(in);
        fprintf(stderr, "kadrix: %s: %s\n", in->name, why);
        return -1;
    }
    note_dmk_tracks(in);
    return 0;
}

int mfm_read_track_cells_dmk(mfm_worker_t *w, const mfm_input_t *in, int t,
                             unsigned char *cells, int max_cells)
{
    if (t < 0 || t >= MFM_NTRACKS)
        return 0;
    mfm_dmk_track_t info;
    int n = mfm_read_track_dmk(in->dmk, in->bytes, t, cells, max_cells, &info);
    if (n > 0 && info.ncells > max_cells)
        mfm_note_cut(w, in, in->name, t, max_cells);
    // An FM track comes, as from every container, at the MFM cell time:
    // each FM cell as 0 then the cell (a mixed track is so already).
    if (n > 0 && info.encoding == MFM_DMK_FM && !info.mixed) {
        if (2 * n > max_cells) {
            n = max_cells / 2;
            mfm_note_cut(w, in, in->name, t, max_cells);
        }
        mfm_double_cells_fm(cells, n);
        n *= 2;
    }
    return n;
}
