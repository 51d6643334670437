// ImageDisk out: the record of one track from the IDs extraction met on
// it, each with the copy kept for it, in the order of one revolution.
//
//   status of the kept copy   data record
//   sound, recovered          01 / 02, or 03 / 04 with a deleted mark (F8)
//   damaged (no sound copy    05 / 06, or 07 / 08 with a deleted mark
//     and no vote mended it)
//   no data field             00
// A slot whose ID was never found is not in the record.
#include "container/imd.h"
#include "disk/report.h"
#include "mfm.h"

#include <cstring>

constexpr int DELETED_MARK = 0xF8;

void mfm_write_imd_ids(mfm_imd_track_t *record_buffer, const mfm_imd_output_t *imd, int t,
                       int mode, mfm_track_id_t *ids, int nids)
{
    mfm_imd_track_t &record = *record_buffer;
    // In the order met; a few dozen IDs at most.
    for (int i = 1; i < nids; i++)
        for (int j = i; j > 0 && ids[j].cell < ids[j - 1].cell; j--) {
            mfm_track_id_t earlier = ids[j - 1];
            ids[j - 1] = ids[j];
            ids[j] = earlier;
        }
    record.mode = mode;
    record.cylinder = t >> 1;
    record.head = t & 1;
    record.nsectors = 0;
    record.ndata = 0;
    int left_out = 0;
    for (int i = 0; i < nids; i++) {
        const mfm_track_id_t *id = &ids[i];
        bool has_data = id->status != MFM_SLOT_MISSING;
        // Data kept at a size of its own (a field read at 512 bytes whose
        // ID says another size) is listed at the size it was kept.
        int code = has_data ? mfm_imd_size_code(id->size) : id->id[3];
        if (code < 0 || code > MFM_IMD_MAX_SIZE_CODE || record.nsectors == MFM_IMD_MAX_SECTORS ||
            (has_data && record.ndata + id->size > MFM_IMD_MAX_TRACK_DATA)) {
            left_out++;
            continue;
        }
        mfm_imd_sector_t *s = &record.sector[record.nsectors++];
        s->cylinder = id->id[0] & 0xFF;
        s->head = id->id[1] & 0xFF;
        s->number = id->id[2] & 0xFF;
        s->size_code = code;
        s->size = 128 << code;
        s->has_data = has_data;
        s->deleted = has_data && id->mark == DELETED_MARK;
        s->data_error = id->status == MFM_SLOT_DAMAGED;
        s->offset = record.ndata;
        if (has_data) {
            memcpy(record.data + record.ndata, id->data, (size_t)id->size);
            record.ndata += id->size;
        }
    }
    if (left_out)
        fprintf(stderr, "kadrix: %s: track %d: %d IDs an ImageDisk record cannot hold, left "
                        "out\n", imd->name, t, left_out);
    mfm_write_imd_track(imd->out, &record);
}
