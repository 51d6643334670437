// Fuzz target: an ImageDisk file of arbitrary bytes, opened and, when its
// structure is sound, read track by track as records and as the cells the
// seam lays out from them. Besides memory faults it checks that a sound
// file never needs the fatal end (every byte read was checked at open), that
// each record keeps within its bounds (its sectors' data inside the track's
// data, sizes of their size codes) and that a track of cells is none or
// the cells of its record's mode (102,400, or 204,800 at modes 0 and 3).
#include "container/container.h"
#include "container/imd.h"
#include "fuzz.h"
#include "container/imd.h"

static mfm_imd_track_t record;
static mfm_reader_t reader;

static void check_record(const mfm_imd_track_t *r, int t)
{
    if (r->mode < 0 || r->mode > MFM_IMD_MFM_250 || r->cylinder * 2 + r->head != t ||
        r->nsectors < 0 || r->nsectors > MFM_IMD_MAX_SECTORS || r->ndata < 0 ||
        r->ndata > MFM_IMD_MAX_TRACK_DATA)
        abort();
    for (int i = 0; i < r->nsectors; i++) {
        const mfm_imd_sector_t *s = &r->sector[i];
        if (s->size_code < 0 || s->size_code > MFM_IMD_MAX_SIZE_CODE ||
            s->size != 128 << s->size_code || s->cylinder < 0 || s->cylinder > 255 ||
            s->head < 0 || s->head > 255 || s->number < 0 || s->number > 255)
            abort();
        if (s->has_data && (s->offset < 0 || s->offset + s->size > r->ndata))
            abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *fin = memory_file(data, size);
    mfm_forget_containers();
    mfm_input_t in{};
    int status = -1;
    if (ends_fatal([&] { status = mfm_open_container(&in, fin, "fuzz.imd"); }))
        abort();
    if (status == 0 && in.container == mfm_container_t::imd) {
        for (int t = 0; t < MFM_IMD_MAX_TRACKS; t++) {
            int held = -1;
            if (ends_fatal([&] { held = mfm_read_track_imd(&in, t, &record); }))
                abort();
            if (held != (in.imd_offset[t] != 0))
                abort();
            if (held)
                check_record(&record, t);
            if (ends_fatal([&] { mfm_read_seek(&reader, fin, t); }))
                abort();
            if (reader.ncells != (held ? mfm_imd_track_cells(record.mode) : MFM_TRACK_HALFBITS))
                abort();
        }
    }
    mfm_forget_containers();
    fclose(fin);
    return 0;
}
