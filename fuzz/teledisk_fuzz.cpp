// Fuzz target: a Teledisk file of arbitrary bytes (and again with its
// header's checksum made good), opened and, when it is sound, read track by
// track. Besides memory faults it checks that detection
// agrees with a sound open, that the expanded body keeps within its bound,
// that every kept track is read and every other one is not, and that each
// record keeps within its bounds (its sectors' data inside the track's data,
// sizes of their size codes, the mode one of the six). Through the input
// seam too, opened under a .td0 name: a sound file never ends the run, and
// every track of it gives none or a native track's 102,400 cells.
#include "container/teledisk.h"
#include "fuzz.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

static void check_record(const mfm_imd_track_t *r, int t)
{
    if (r->mode < MFM_IMD_FM_500 || r->mode > MFM_IMD_MFM_250 || r->cylinder * 2 + r->head != t ||
        r->nsectors < 0 || r->nsectors > MFM_TELEDISK_MAX_SECTORS || r->ndata < 0 ||
        r->ndata > MFM_IMD_MAX_TRACK_DATA)
        abort();
    int data = 0;
    for (int i = 0; i < r->nsectors; i++) {
        const mfm_imd_sector_t *s = &r->sector[i];
        if (s->size_code < 0 || s->size_code > 255 || s->cylinder < 0 || s->cylinder > 255 ||
            s->head < 0 || s->head > 255 || s->number < 0 || s->number > 255)
            abort();
        if (s->size != (s->size_code < 8 ? 128 << s->size_code : 0))
            abort();
        if (s->has_data && (s->size_code > 7 || s->offset != data || s->offset + s->size > r->ndata))
            abort();
        if (!s->has_data && (s->deleted || s->data_error))
            abort();
        data += s->has_data ? s->size : 0;
    }
    if (data != r->ndata)
        abort();
}

static void open_and_read(const uint8_t *data, size_t size, mfm_imd_track_t *record)
{
    mfm_teledisk_t td;
    char why[256];
    int status = mfm_open_teledisk(data, size, &td, why, sizeof why);
    if (status == 0 && !mfm_is_teledisk(data, size))
        abort();
    if (status != 0) {
        if (why[0] == 0 || td.body)
            abort();
        return;
    }
    if (td.body_size > MFM_TELEDISK_MAX_BODY)
        abort();
    for (int t = -1; t <= MFM_TELEDISK_MAX_TRACKS; t++) {
        int held = mfm_read_track_teledisk(&td, t, record);
        bool kept = t >= 0 && t < MFM_TELEDISK_MAX_TRACKS && td.track_offset[t] >= 0;
        if (held != (kept ? 1 : 0))
            abort();
        if (held)
            check_record(record, t);
    }
    mfm_close_teledisk(&td);
}

static void through_the_seam(const uint8_t *data, size_t size)
{
    static mfm_reader_t reader;
    FILE *fin = memory_file(data, size);
    mfm_input_t in{};
    int status = -1;
    if (ends_fatal([&] { status = mfm_open_container(test_crew(), &in, fin, "fuzz.td0"); }))
        abort();
    if (status == 0 && in.container == mfm_container_t::teledisk) {
        int n = mfm_count_tracks(&in);
        if (n < 0 || n > MFM_NTRACKS)
            abort();
        for (int t = 0; t < n; t++) {
            if (ends_fatal([&] { mfm_read_seek(test_reader(&reader), &in, t); }))
                abort();
            // A record lies on a native track's cells, twice those at the
            // modes of a controller set to 500 (high density, 8" FM).
            if (reader.ncells != MFM_TRACK_HALFBITS && reader.ncells != 2 * MFM_TRACK_HALFBITS)
                abort();
        }
    }
    mfm_close_container(&in);
    fclose(fin);
}

// The bytes as given, and again with the header's checksum made good, so
// that a changed header field (rate, version, signature) reaches the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::unique_ptr<mfm_imd_track_t> record(new mfm_imd_track_t);
    open_and_read(data, size, record.get());
    through_the_seam(data, size);
    if (size < MFM_TELEDISK_HEADER)
        return 0;
    std::vector<uint8_t> fixed(data, data + size);
    uint16_t sum = mfm_teledisk_crc(fixed.data(), 10);
    fixed[10] = (uint8_t)sum;
    fixed[11] = (uint8_t)(sum >> 8);
    if (fixed[10] != data[10] || fixed[11] != data[11]) {
        open_and_read(fixed.data(), size, record.get());
        through_the_seam(fixed.data(), size);
    }
    return 0;
}
