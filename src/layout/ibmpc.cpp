// IBM PC double-density tracks, and BK-0010 ones (the same without the
// index mark): the sector checksum, the track writer, sector decoding, the
// track report and extraction.
//
// One track as written, in data bytes (one data byte is 16 cells):
//   80 x gap, 12 x 00, C2 C2 C2 (missing clock), FC     only with the index mark
//   index gap
//   per sector, a sector gap in front of all but the first:
//     12 x 00, A1 A1 A1 (missing clock), FE, cyl, head, sec, 2, crc16
//     data gap
//     12 x 00, A1 A1 A1 (missing clock), FB, 512 data bytes, crc16
//   gap bytes to the end of the track
// Every checksum runs from FFFF over the field from its first sync byte on,
// high byte first on the track.
#include "container/container.h"
#include "layout/fm.h"
#include "track/track.h"
#include "layout/format.h"
#include "layout/layout.h"
#include "mfm.h"
#include "workers.h"

#include <bit>
#include <cstddef>
#include <cstdlib>

// The sync field in front of every mark: twelve 00 bytes and three syncs.
constexpr int SYNC_FIELD = MFM_SYNC_FIELD;
constexpr int ID_FIELD = 1 + 4 + 2;  // FE, c h s n, crc
constexpr int LEADING_GAP = 80;      // in front of the index sync field; fixed
constexpr uint16_t CRC_AFTER_IDAM = MFM_CRC_AFTER_IDAM;

// The built-in layouts (IBM PC, BK-0010) as a list of sectors: BK-0010 is IBM PC without the
// index mark, its index gap standing from the index; the sector gap lies
// behind every sector, the last one's running into the fill.
static void default_gaps(mfm_track_gaps_t *gaps, const mfm_gap_settings_t *g,
                         int skip_index_mark)
{
    gaps->iam = !skip_index_mark;
    gaps->gap4a = skip_index_mark ? g->index_gap : LEADING_GAP;
    gaps->gap1 = g->index_gap;
    gaps->gap2 = g->data_gap;
    gaps->gap3 = g->sector_gap;
    gaps->gap_byte = g->gap_byte;
}

int mfm_track_length_ibmpc(const mfm_gap_settings_t *g, int nsectors_per_track,
                           int skip_index_mark)
{
    mfm_track_gaps_t gaps;
    default_gaps(&gaps, g, skip_index_mark);
    mfm_track_sector_t sector = {};
    sector.size_code = 2;
    int length = mfm_measure_track_ibmpc(&gaps, &sector, 0);
    if (nsectors_per_track > 0)
        length += nsectors_per_track * (mfm_measure_track_ibmpc(&gaps, &sector, 1) - length) -
                  g->sector_gap;  // none behind the last sector
    return length;
}

void mfm_write_ibmpc(const mfm_run_t *run, const mfm_disk_t *d, FILE *fout, int skip_index_mark)
{
    if (run->verbose)
        fprintf(run->report, "Creating %d tracks, %d sectors per track\n",
                d->ntracks, d->nsectors_per_track);

    unsigned char cells[MFM_TRACK_BYTES];
    mfm_track_sector_t sectors[MFM_MAX_SECTORS];
    mfm_track_gaps_t gaps;
    default_gaps(&gaps, &run->gaps, skip_index_mark);
    int nsectors = d->nsectors_per_track < MFM_MAX_SECTORS ? d->nsectors_per_track
                                                           : MFM_MAX_SECTORS;
    for (int t = 0; t < d->ntracks; t++) {
        for (int s = 0; s < nsectors; s++)
            sectors[s] = {t >> 1, t & 1, s + 1, 2, d->block[t][s], 0, 0, 0};
        mfm_write_track_ibmpc(cells, MFM_TRACK_HALFBITS, &gaps, sectors, nsectors);
        fwrite(cells, 1, sizeof cells, fout);
    }
}

// ---- Writing a disk format ---------------------------------------------------

// The cells of track t of a format: for HFE the track as laid out (FM
// doubled), a revolution or more; a native track's 102,400 cells.
static int format_track_cells(const mfm_track_plan_t *plan, int hfe)
{
    return hfe ? mfm_track_cells_format(plan) : MFM_TRACK_HALFBITS;
}

// 200000 as "200,000".
static void put_grouped(char *buf, size_t size, long v)
{
    if (v >= 1000)
        snprintf(buf, size, "%ld,%03ld", v / 1000, v % 1000);
    else
        snprintf(buf, size, "%ld", v);
}

// A track longer than its revolution is written with shorter cells, so that
// it passes in one revolution, up to this much longer (the shortest cells a
// drive's reading still takes).
constexpr int MOST_STRETCH_PERCENT = 105;

int mfm_check_tracks_format(const mfm_format_t *f, int hfe, char *error, size_t size)
{
    for (int t = 0; t < 2 * f->cylinders; t++) {
        mfm_track_plan_t plan;
        mfm_plan_track(f, t, &plan);
        if (plan.nsectors == 0)
            continue;
        int cells = mfm_track_cells_format(&plan);
        if (cells > MFM_HFE_MAX_CELLS) {
            snprintf(error, size, "format %s: a track of %d cells, more than an HFE track's %d "
                     "or a track file's: it is read from flux captures, not written",
                     f->name, cells, MFM_HFE_MAX_CELLS);
            return -1;
        }
        if (!hfe && t >= MFM_NTRACKS) {
            snprintf(error, size, "%s has %d cylinders, a track file %d: write HFE (.hfe)",
                     f->name, f->cylinders, MFM_NTRACKS / 2);
            return -1;
        }
        int revolution = plan.fm ? 2 * plan.revolution_cells : plan.revolution_cells;
        if (100L * cells > (long)MOST_STRETCH_PERCENT * revolution) {
            snprintf(error, size, "format %s: track %d.%d takes %d cells, more than %d %% of a "
                     "revolution of %d",
                     f->name, t >> 1, t & 1, cells, MOST_STRETCH_PERCENT, revolution);
            return -1;
        }
        if (!hfe && cells > MFM_TRACK_HALFBITS) {
            char counted[32];
            put_grouped(counted, sizeof counted, cells);
            snprintf(error, size,
                     "%s tracks (%s cells) do not fit a track file of 102,400 cells: "
                     "write HFE (.hfe) or ImageDisk (.imd)",
                     f->name, counted);
            return -1;
        }
    }
    return 0;
}

// The HFE of a format takes the bit rate and rotation of its first track
// with sectors: FM kept at twice its rate, a track longer than a
// revolution at the rate of its shortened cells.
static void sink_setup(const mfm_format_t *f, int *side_cells, mfm_sink_setup_t *setup)
{
    int ntracks = 2 * f->cylinders;
    *setup = {ntracks, side_cells, 0, 0, 0, 1, 0, 0};
    int nmfm = 0;
    for (int t = 0; t < ntracks; t++) {
        mfm_track_plan_t plan;
        mfm_plan_track(f, t, &plan);
        side_cells[t] = format_track_cells(&plan, 1);
        if (plan.nsectors && !plan.fm)
            nmfm++;
        if (plan.nsectors && !plan.fm && plan.rate > 300)
            setup->hd = 1;
        if (plan.nsectors && plan.fm && t < 2)
            setup->fm_track0 |= 1 << t;
        if (!setup->rate_kbps && plan.nsectors) {
            long revolution = plan.fm ? 2L * plan.revolution_cells : plan.revolution_cells;
            long rate = plan.fm ? 2L * plan.rate : plan.rate;
            setup->rate_kbps = (int)((rate * side_cells[t] + revolution / 2) / revolution);
            setup->rpm = plan.rpm;
        }
    }
    if (nmfm)
        setup->fm = 0;
    else
        setup->fm_track0 = 0;  // every track FM: the file's encoding says so
    if (!setup->rate_kbps) {
        setup->rate_kbps = 250;
        setup->rpm = 300;
    }
}

// Track t of the format as cells.
static void write_format_track(const mfm_disk_t *d, const mfm_format_t *f, int t, int hfe,
                               unsigned char *cells, int *ncells)
{
    mfm_track_sector_t sectors[MFM_FORMAT_MAX_SECTORS];
    mfm_track_plan_t plan;
    mfm_plan_track(f, t, &plan);
    const unsigned char *image = d->bytes + plan.offset;
    int at[MFM_FORMAT_MAX_SECTORS];
    for (int i = 0, offset = 0; i < plan.nsectors; offset += plan.room[i], i++)
        at[i] = offset;
    for (int p = 0; p < plan.nsectors; p++) {
        int i = plan.order[p];
        sectors[p] = {t >> 1, plan.head_byte, plan.first_id + i, plan.size_code[i],
                      image + at[i], 0, 0, 0};
    }
    *ncells = format_track_cells(&plan, hfe);
    if (!plan.fm) {
        mfm_write_track_ibmpc(cells, *ncells, &plan.gaps, sectors, plan.nsectors);
        return;
    }
    mfm_write_track_fm(cells, *ncells / 2, &plan.gaps, sectors, plan.nsectors);
    mfm_double_cells_fm(cells, *ncells / 2);
}

int mfm_write_format_ibmpc(const mfm_run_t *run, const mfm_disk_t *d, FILE *fout,
                           const mfm_format_t *f, int hfe)
{
    int ntracks = 2 * f->cylinders;
    if (run->verbose)
        fprintf(run->report, "Creating %d tracks of format %s\n", ntracks, f->name);
    int side_cells[MFM_MAX_TRACKS];
    mfm_sink_setup_t setup;
    sink_setup(f, side_cells, &setup);
    unsigned char *cells = static_cast<unsigned char *>(malloc(MFM_HFE_MAX_CELLS / 8));
    mfm_track_sink_t sink;
    if (!cells ||
        mfm_sink_begin(&sink, hfe ? mfm_sink_kind_t::hfe : mfm_sink_kind_t::native, fout,
                       &setup) != 0) {
        free(cells);
        return -1;
    }
    for (int t = 0; t < ntracks; t++) {
        int ncells;
        write_format_track(d, f, t, hfe, cells, &ncells);
        mfm_sink_write_track(&sink, t, cells, ncells);
    }
    mfm_sink_end(&sink);
    free(cells);
    return 0;
}

// ---- Sector decoding ------------------------------------------------------
// Everything below works on data bits: the clock cells, and with them the
// missing clock of a sync byte, are not seen, so A1 and C2 read as data.

constexpr uint32_t NO_MATCH_YET = 0x13713713;  // no 00 byte: nothing matches before 32 bits
constexpr uint32_t SYNC_ID = 0x00A1A1A1;       // 00, then the sync of ID and data marks
constexpr uint32_t SYNC_INDEX = 0x00C2C2C2;    // 00, then the sync of the index mark
constexpr int SYNC_FIELD_BITS = SYNC_FIELD * 8;   // 120: twelve 00 bytes, three sync bytes
constexpr int ID_FIELD_BITS = 6 * 8;              // c, h, s, n, crc: a dropped ID field

// Names the filler of a gap the search crosses, once per filler: with four
// equal bytes in the history every rotation of the filler passes by as the
// search moves through it, and none of them is news.
static void report_fill(FILE *report, uint32_t history, int *gap_printed)
{
    uint32_t filler = history >> 24;
    if (filler == 0 || history != filler * 0x01010101u)
        return;
    for (int k = 0; k < 8; k++)
        if ((int)((history >> k) & 0xFF) == *gap_printed)
            return;
    fprintf(report, "Fill: ");
    for (int k = 7; k >= 0; k--)
        fprintf(report, "%d", (int)(filler >> k) & 1);
    fprintf(report, "\n");
    *gap_printed = (int)filler;
}

// The search takes 32 data bits at a time while 64 cells are left, and
// looks only at the histories that could match (and, for the fill report,
// those of four equal bytes), oldest first; the end of the track goes bit
// by bit.
int mfm_scan_ibmpc(mfm_reader_t *reader, int *nbits_read)
{
    uint32_t history = NO_MATCH_YET;
    int gap_printed = 0;
    int nbits = 0;
    int check_fill = reader->worker->verbose >= 2;
    while (reader->halfbit <= reader->ncells - 64) {
        int h = reader->halfbit;
        uint64_t v = (uint64_t)history << 32 | mfm_peek_bits32(reader);
        uint32_t candidates = mfm_sync_candidates(v);
        if (check_fill)
            candidates |= mfm_fill_candidates(v);
        int corrected = 0;
        while (candidates) {
            int k = 31 - std::countl_zero(candidates);
            candidates &= ~(1u << k);
            uint32_t window = (uint32_t)(v >> k);
            int taken = 32 - k;  // data bits up to the last of this history
            if (window == 0xFFFFFFFF) {
                // A run of 00 bytes read one cell out of step shows as ones; one
                // skipped cell puts the pairing back. The history is cleared, so
                // the zero byte in front of the sync may come from before it.
                nbits += taken;
                // The skipped cell, unless the history ended the track.
                reader->halfbit = h + 2 * taken + (h + 2 * taken < reader->ncells);
                history = 0;
                corrected = 1;
                break;
            }
            if (check_fill)
                report_fill(reader->worker->report, window, &gap_printed);
            if (window == SYNC_ID || window == SYNC_INDEX) {
                reader->halfbit = h + 2 * taken;
                if (nbits_read)
                    *nbits_read = nbits + taken;
                return mfm_read_byte(reader);
            }
        }
        if (corrected)
            continue;
        history = (uint32_t)v;
        nbits += 32;
        reader->halfbit = h + 64;
    }
    for (;;) {
        int bit = mfm_read_bit(reader);
        if (bit < 0) {
            if (nbits_read)
                *nbits_read = nbits;
            if (reader->worker->verbose >= 1 && nbits_read)
                fprintf(reader->worker->report, "Track final gap: %d bits\n", nbits);
            return -1;
        }
        history = history << 1 | (uint32_t)bit;
        nbits++;
        if (history == 0xFFFFFFFF) {
            mfm_read_halfbit(reader);
            history = 0;
            continue;
        }
        if (check_fill)
            report_fill(reader->worker->report, history, &gap_printed);
        if (history == SYNC_ID || history == SYNC_INDEX) {
            if (nbits_read)
                *nbits_read = nbits;
            return mfm_read_byte(reader);
        }
    }
}

// The next ID mark's sync from the reader's position: 0, the reader just
// behind the mark; -1 at the end of the track. Other marks met are passed
// over, named with -v; their gaps add up in *sector_gap.
static int find_id_mark(mfm_reader_t *reader, int *sector_gap)
{
    FILE *report = reader->worker->report;
    int cyl = reader->track >> 1, hd = reader->track & 1;
    int gap;
    if (sector_gap)
        *sector_gap = 0;
    for (;;) {
        int tag = mfm_scan_ibmpc(reader, &gap);
        if (sector_gap)
            *sector_gap += gap;
        if (tag < 0)
            return -1;
        if (tag == 0xFE)
            return 0;
        if (reader->worker->verbose >= 1) {
            fprintf(report, "Track %d/%d: tag %02X", cyl, hd, tag);
            if (sector_gap) {
                fprintf(report, ", gap %d bits", *sector_gap - SYNC_FIELD_BITS);
                *sector_gap = 0;
            }
            fprintf(report, "\n");
        }
    }
}

// An ID field as read behind its mark, and what is wrong with it.
struct id_field_t {
    int cell;  // the first sync byte's first cell
    int cylinder, head, sector, size;
    bool cut;  // by the end of the track's cells
    int sound;
    int faults;
};

// The ID field behind the mark the reader stands after: its bytes, its
// checksum and its cylinder, head and size checked, a line for each
// fault. False where the recording has come round again: a cut field is
// then the start of a sector met whole before, and where the track is read
// over again (mfm_in_repeat) every field is, so the track ends there.
static bool read_id_field(mfm_reader_t *reader, int by_size_code, id_field_t *id)
{
    FILE *report = reader->worker->report;
    int cyl = reader->track >> 1, hd = reader->track & 1;
    // The mark byte and the three sync bytes in front of it.
    id->cell = reader->halfbit - 4 * 16;
    id->cut = mfm_cut_by_end(reader, ID_FIELD - 1);
    if (mfm_in_repeat(reader, id->cell) || (id->cut && mfm_met_again(reader, id->cell)))
        return false;
    id->cylinder = mfm_read_byte(reader);
    id->head = mfm_read_byte(reader);
    id->sector = mfm_read_byte(reader);
    id->size = mfm_read_byte(reader);
    uint16_t header_sum = (uint16_t)(mfm_read_byte(reader) << 8);
    header_sum |= (uint16_t)mfm_read_byte(reader);

    uint16_t my_header_sum = CRC_AFTER_IDAM;
    my_header_sum = crc16_ccitt_byte(my_header_sum, (unsigned char)id->cylinder);
    my_header_sum = crc16_ccitt_byte(my_header_sum, (unsigned char)id->head);
    my_header_sum = crc16_ccitt_byte(my_header_sum, (unsigned char)id->sector);
    my_header_sum = crc16_ccitt_byte(my_header_sum, (unsigned char)id->size);
    id->sound = my_header_sum == header_sum && !id->cut;
    id->faults = id->cut ? MFM_FAULT_CUT : 0;
    if (my_header_sum != header_sum) {
        fprintf(report, "Track %d/%d: header sum %04x, expected %04x\n", cyl, hd,
                my_header_sum, header_sum);
        id->faults |= MFM_FAULT_ID_SUM;
    } else if (id->cut) {
        fprintf(report, "Track %d/%d: ID field cut by the end of the track\n", cyl, hd);
    }
    // A format gives the head byte of each track, which need not be the
    // head: it decides the slot, and only the cylinder is checked.
    if (by_size_code ? id->cylinder != cyl : reader->track != id->cylinder * 2 + id->head) {
        fprintf(report, "Track %d/%d sector %d: incorrect c/h = %d/%d\n", cyl, hd, id->sector,
                id->cylinder, id->head);
        id->faults |= MFM_FAULT_CYL_HEAD;
    }
    if (id->size != 2 && !by_size_code) {
        fprintf(report, "Track %d/%d sector %d: incorrect block size = %d\n", cyl, hd,
                id->sector, id->size);
        id->faults |= MFM_FAULT_SIZE;
    }
    return true;
}

static void put_id_info(mfm_sector_info_t *info, const id_field_t *id)
{
    if (!info)
        return;
    info->cell = id->cell;
    info->id[0] = id->cylinder;
    info->id[1] = id->head;
    info->id[2] = id->sector;
    info->id[3] = id->size;
    info->id_ok = id->sound;
    info->faults = id->faults;
}

// The data field of nbytes behind the data mark tag the reader stands
// after: its bytes into data, its checksum checked, a line for each fault.
// Whether its checksum holds; never for a field cut by the end of the
// track's cells, whatever the zeros sum to.
static bool read_data_field(mfm_reader_t *reader, int tag, id_field_t *id, unsigned char *data,
                            int nbytes, mfm_sector_info_t *info)
{
    FILE *report = reader->worker->report;
    int cyl = reader->track >> 1, hd = reader->track & 1;
    bool data_cut = mfm_cut_by_end(reader, nbytes + 2);
    if (tag != 0xFB) {
        fprintf(report, "Track %d/%d sector %d: invalid tag %02X\n", cyl, hd, id->sector, tag);
        id->faults |= MFM_FAULT_DATA_TAG;
    }
    mfm_read_bytes(reader, data, nbytes);
    uint16_t data_sum = (uint16_t)(mfm_read_byte(reader) << 8);
    data_sum |= (uint16_t)mfm_read_byte(reader);

    // The data checksum takes in the mark byte actually found.
    uint16_t my_data_sum = mfm_sum_data_ibmpc(tag, data, nbytes);
    if (my_data_sum != data_sum) {
        fprintf(report, "Track %d/%d sector %d: data sum %04x, expected %04x\n", cyl, hd,
                id->sector, my_data_sum, data_sum);
        id->faults |= MFM_FAULT_DATA_SUM;
    } else if (data_cut) {
        fprintf(report, "Track %d/%d sector %d: data field cut by the end of the track\n", cyl,
                hd, id->sector);
    }
    if (data_cut) {
        id->faults |= MFM_FAULT_CUT;
        my_data_sum = (uint16_t)~data_sum;
    }
    if (info) {
        info->data_ok = my_data_sum == data_sum;
        info->faults = id->faults;
        info->extra[0] = (unsigned char)tag;
        info->extra[1] = (unsigned char)(data_sum >> 8);
        info->extra[2] = (unsigned char)data_sum;
        info->extra[3] = 0;
    }
    return my_data_sum == data_sum;
}

int mfm_read_sector_ibmpc(mfm_reader_t *reader, unsigned char *data,
                          int *sector_gap, int *data_gap, int *sound,
                          mfm_sector_info_t *info, int by_size_code)
{
    int cyl = reader->track >> 1, hd = reader->track & 1;
    if (info)
        info->nbare = 0;
    for (;;) {
        if (find_id_mark(reader, sector_gap) < 0)
            return -1;
        id_field_t id;
        int tag;
        for (;;) {
            if (!read_id_field(reader, by_size_code, &id))
                return -1;
            put_id_info(info, &id);
            tag = mfm_scan_ibmpc(reader, data_gap);
            // The ID just read, which put_id_info left in info.
            if (info && (tag < 0 || tag == 0xFE))
                mfm_note_bare_id(info, info->id, info->cell, info->id_ok);
            if (tag < 0)
                return -1;
            if (tag != 0xFE)
                break;
            // No data field: another ID field follows. Its gap takes in the
            // dropped field, whose mark byte the first search already left out.
            if (sector_gap)
                *sector_gap += *data_gap + ID_FIELD_BITS;
            if (reader->worker->verbose >= 1)
                fprintf(reader->worker->report, "Track %d/%d sector %d: incorrect data tag %02X\n",
                        cyl, hd, id.sector, tag);
        }
        int nbytes = by_size_code ? mfm_data_bytes_of_code(id.size) : MFM_SECTOR_SIZE;
        if (mfm_cut_by_end(reader, nbytes + 2) && mfm_met_again(reader, id.cell))
            return -1;
        bool data_sound = read_data_field(reader, tag, &id, data, nbytes, info);
        if (by_size_code) {
            if (sound)
                *sound = id.sound && data_sound;
            return id.sector;
        }
        // Sector numbers count from 1; index -1 would read as the end of the
        // track and lose every sector behind this one, so it is passed over
        // (and shown to a caller that keeps every copy).
        if (id.sector == 0) {
            fprintf(reader->worker->report, "Track %d/%d sector %d: invalid sector number\n", cyl,
                    hd, id.sector);
            if (info) {
                info->faults |= MFM_FAULT_SECTOR_NUMBER;
                if (sound)
                    *sound = 0;
                return MFM_NO_SLOT;
            }
            continue;
        }
        if (sound)
            *sound = id.sound && data_sound;
        return id.sector - 1;
    }
}

// ---- Track report ----------------------------------------------------------

// How many sectors can one track deliver? Every search reads at least the
// three sync bytes (24 data bits) before it matches. A sector returned before
// the last one takes at least an ID search, FE, six ID bytes, a data search,
// the mark, 512 data bytes and two checksum bytes; the last one needs only
// its ID search, FE, the ID field and its data search, as the byte reads give
// zeros beyond the end. Skipped marks, dropped ID fields, passed-over sector
// 0 and phase corrections only take more, so n sectors need at least
// (n - 1) * FULL_SECTOR_BITS + LAST_SECTOR_BITS of a track's data bits:
// 13 on a native track of 51,200, and no more than MAX_SECTORS_DELIVERED on
// the longest track a reader holds.
constexpr int TRACK_DATA_BITS = MFM_MAX_TRACK_CELLS / 2;
constexpr int FULL_SECTOR_BITS = 24 + 8 + ID_FIELD_BITS + 24 + 8 + MFM_SECTOR_SIZE * 8 + 16;
constexpr int LAST_SECTOR_BITS = 24 + 8 + ID_FIELD_BITS + 24;
constexpr int MAX_SECTORS_DELIVERED = (TRACK_DATA_BITS - LAST_SECTOR_BITS) / FULL_SECTOR_BITS + 1;
static_assert((MAX_SECTORS_DELIVERED - 1) * FULL_SECTOR_BITS + LAST_SECTOR_BITS <= TRACK_DATA_BITS);
static_assert(MAX_SECTORS_DELIVERED * FULL_SECTOR_BITS + LAST_SECTOR_BITS > TRACK_DATA_BITS);
static_assert(12 * FULL_SECTOR_BITS + LAST_SECTOR_BITS <= MFM_TRACK_HALFBITS / 2 &&
              13 * FULL_SECTOR_BITS + LAST_SECTOR_BITS > MFM_TRACK_HALFBITS / 2);

constexpr int STD_SECTOR_GAP_BITS = 80 * 8;
constexpr int STD_SECTOR_GAP_10_BITS = 46 * 8;  // the default for 10 sectors per track
constexpr int STD_DATA_GAP_BITS = 22 * 8;

// The fewest data bits a returned sector takes, as above, with the
// smallest data field: bounds the lists of one track.
constexpr int SMALLEST_SECTOR_BITS = 24 + 8 + ID_FIELD_BITS + 24 + 8 + 128 * 8 + 16;
constexpr int MAX_COPIES_DELIVERED = (TRACK_DATA_BITS - LAST_SECTOR_BITS) / SMALLEST_SECTOR_BITS + 1;

// The order and gap lines of a track's n sectors as met.
static void print_track_lists(FILE *report, int n, const int *order_of_sectors,
                              const int *sector_gap, const int *data_gap, int std_sector_gap,
                              int std_data_gap)
{
    fprintf(report, "Order of sectors:");
    for (int k = 0; k < n; k++)
        fprintf(report, " %d", order_of_sectors[k]);
    fprintf(report, "\n");
    fprintf(report, "Sector gap:");
    for (int k = 0; k < n; k++)
        fprintf(report, " %d", sector_gap[k] - SYNC_FIELD_BITS);
    fprintf(report, " bits (std %d)\n", std_sector_gap);
    fprintf(report, "Data gap:");
    for (int k = 0; k < n; k++)
        fprintf(report, " %d", data_gap[k] - SYNC_FIELD_BITS);
    fprintf(report, " bits (std %d)\n", std_data_gap);
}

// What the track reports take their lines with: a worker's, made once.
struct analysis_t {
    unsigned char block[MFM_MAX_SECTOR_BYTES];
    // One more place than sectors: the call that ends the track gets counters too.
    int order_of_sectors[MAX_COPIES_DELIVERED];
    int sector_gap[MAX_COPIES_DELIVERED + 1];
    int data_gap[MAX_COPIES_DELIVERED + 1];
};

static analysis_t *analysis_of(mfm_worker_t *w)
{
    return static_cast<analysis_t *>(mfm_worker_buffer(w, MFM_BUFFER_ANALYSIS, sizeof(analysis_t)));
}

int mfm_analyze_ibmpc(mfm_worker_t *w, const mfm_input_t *in, int ntracks)
{
    mfm_reader_t *reader = mfm_worker_reader(w);
    analysis_t *a = analysis_of(w);
    if (!reader || !a)
        return 0;
    FILE *report = w->report;
    fprintf(report, "Format: IBM PC\n");
    for (int t = 0; t < ntracks && !mfm_worker_failed(w); t++) {
        mfm_read_seek(reader, in, t);
        int have_sector[MFM_MAX_SECTORS] = {};
        int nsectors_per_track = 0;
        int i = 0;
        int s;
        while ((s = mfm_read_sector_ibmpc(reader, a->block, &a->sector_gap[i],
                                          &a->data_gap[i])) >= 0) {
            if (s > MFM_MAX_SECTORS - 1) {
                fprintf(report, "Too many sectors per track = %d, aborted.\n", s + 1);
                return -1;
            }
            if (s >= nsectors_per_track)
                nsectors_per_track = s + 1;
            a->order_of_sectors[i++] = s;
            have_sector[s] = 1;
        }

        fprintf(report, "Track %d/%d: %d sectors per track\n", t >> 1, t & 1,
                nsectors_per_track);
        if (nsectors_per_track == 0)
            continue;
        print_track_lists(report, i, a->order_of_sectors, a->sector_gap, a->data_gap,
                          nsectors_per_track == 10 ? STD_SECTOR_GAP_10_BITS : STD_SECTOR_GAP_BITS,
                          STD_DATA_GAP_BITS);
        for (int k = 0; k < nsectors_per_track; k++)
            if (!have_sector[k])
                fprintf(report, "No sector %d\n", k);
        if (w->verbose == 0)
            return 0;
    }
    return 0;
}

// ---- Track report of a disk format ------------------------------------------
// The same lines for the format's tracks, the sectors by their own numbers
// and the gaps against the format's own.

void mfm_read_seek_format(mfm_reader_t *reader, const mfm_input_t *in, int t, int step, int pass)
{
    mfm_read_seek_pass(reader, in, ((t >> 1) * step) * 2 + (t & 1), pass);
    // Named as the disk's track in every line, and checked against it.
    reader->track = t;
}

// The next sector of a format's track, its gaps into the report's lists as
// the MFM decoder counts them (data bits, with the sync field's). FM: from
// where the sector before ended (the track's start for the first) to the
// ID's sync field, and from the ID field's end to the data field's sync, as
// the data field's size places it behind the checksum the reader stopped
// at.
static int read_format_sector(mfm_reader_t *reader, const mfm_track_plan_t *plan, analysis_t *a,
                              int i)
{
    if (!plan->fm)
        return mfm_read_sector_ibmpc(reader, a->block, &a->sector_gap[i], &a->data_gap[i],
                                     nullptr, nullptr, 1);
    constexpr int FM_SYNC_CELLS = 16 * MFM_FM_SYNC_ZEROS;
    constexpr int FM_ID_CELLS = 16 * 7;  // the mark, C H R N, the checksum
    int before = reader->halfbit;
    mfm_sector_info_t info;
    int number = mfm_read_sector_fm(reader, a->block, MFM_MAX_SECTOR_BYTES, &info);
    if (number < 0)
        return number;
    int data_cells = 16 * (3 + mfm_data_bytes_of_code(info.id[3]));  // mark, data, checksum
    int data_sync = reader->halfbit - data_cells - FM_SYNC_CELLS;
    a->sector_gap[i] = (info.cell - FM_SYNC_CELLS - before) / 2 + SYNC_FIELD_BITS;
    a->data_gap[i] = (data_sync - (info.cell + FM_ID_CELLS)) / 2 + SYNC_FIELD_BITS;
    return number;
}

void mfm_analyze_format(mfm_worker_t *w, const mfm_input_t *in, const mfm_format_t *f, int step)
{
    mfm_reader_t *reader = mfm_worker_reader(w);
    analysis_t *a = analysis_of(w);
    if (!reader || !a)
        return;
    FILE *report = w->report;
    fprintf(report, "Format: %s\n", f->name);
    for (int t = 0; t < MFM_MAX_TRACKS && !mfm_worker_failed(w); t++) {
        if (!mfm_format_has_track(f, t))
            continue;
        mfm_track_plan_t plan;
        mfm_plan_track(f, t, &plan);
        mfm_read_seek_format(reader, in, t, step);
        if (plan.fm)
            mfm_halve_cells_fm(reader);
        int have_sector[MFM_FORMAT_MAX_SECTORS] = {};
        int found = 0;
        int i = 0;
        int number;
        while (i < MAX_COPIES_DELIVERED &&
               (number = read_format_sector(reader, &plan, a, i)) >= 0) {
            int k = number - plan.first_id;
            if (k >= 0 && k < plan.nsectors && !have_sector[k]) {
                have_sector[k] = 1;
                found++;
            }
            a->order_of_sectors[i++] = number;
        }

        fprintf(report, "Track %d/%d: %d sectors per track\n", t >> 1, t & 1, found);
        if (i == 0)
            continue;
        print_track_lists(report, i, a->order_of_sectors, a->sector_gap, a->data_gap,
                          plan.gaps.gap3 * 8, plan.gaps.gap2 * 8);
        for (int k = 0; k < plan.nsectors; k++)
            if (!have_sector[k])
                fprintf(report, "No sector %d\n", plan.first_id + k);
        if (w->verbose == 0)
            return;
    }
}
