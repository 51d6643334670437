// Amiga double-density tracks: the odd/even sector decoder, extraction,
// the info entry and the track writer; and the layout detection that
// chooses between the IBM PC and the Amiga routines.
//
// One track as written, in data bytes (one data byte is 16 cells):
//   128 x 00                                    cells 0 to 2,047
//   per sector, 0 to 10 in order, back to back, 544 bytes each:
//     A1 A1 (missing clock: cells 4489 4489)
//     info long: FF, track (cylinder x 2 + head), sector, 11 - sector
//     label: four longs 0
//     header checksum long, data checksum long
//     512 data bytes as 128 longs: all odd words, then all even words
//     00 00
//   00 to the end of the track                  from cell 97,792 on
// Every long of the header is its odd word then its even word. A checksum
// long has only even bits set, so it goes down as 00 00, then the XOR of
// the words it covers: the info long and the label, or the 256 data words.
// The high-density track is the same with 22 sectors, 256 bytes of 00 after
// the index and 22 - sector in the info long, on cells of half the time: 500
// kbit/s, 200,000 cells a revolution at 300 rpm.
#include "container/container.h"
#include "layout/format.h"
#include "layout/layout.h"
#include "mfm.h"
#include "workers.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

// ---- Layout detection ----------------------------------------------------

constexpr uint32_t NO_MATCH_YET = 0x13713713;  // no 00 byte: nothing matches before 32 bits

constexpr uint32_t AMIGA_SYNC = 0x00A1A1F0;  // 00 A1 A1, then a format byte Fx
constexpr uint32_t AMIGA_SYNC_MASK = 0xFFFFFFF0;

enum { SYNC_NONE = -1, SYNC_IBMPC = 0, SYNC_AMIGA = 1 };

// The first sync in a track's data bits from the reader's position on, with
// a phase correction after 32 one bits: an Amiga sector start, and with
// ibmpc_too an IBM PC mark as well. At an Amiga sync the reader stands just
// behind its Fx byte and *tag holds it.
// 32 data bits at a time while 64 cells are left, looking only at the
// histories that could match, as in the IBM PC search; the end of the track
// bit by bit.
static int find_sync(mfm_reader_t *reader, uint32_t history, bool ibmpc_too, int *tag)
{
    while (reader->halfbit <= reader->ncells - 64) {
        int h = reader->halfbit;
        uint64_t v = (uint64_t)history << 32 | mfm_peek_bits32(reader);
        uint32_t candidates = mfm_sync_candidates(v);
        int corrected = 0;
        while (candidates) {
            int k = 31 - std::countl_zero(candidates);
            candidates &= ~(1u << k);
            uint32_t window = (uint32_t)(v >> k);
            if (window == 0xFFFFFFFF) {
                // Out of step: a run of 00 bytes read one cell off shows as ones.
                // The skipped cell, unless the history ended the track.
                reader->halfbit = h + 2 * (32 - k) + (h + 2 * (32 - k) < reader->ncells);
                history = 0;
                corrected = 1;
                break;
            }
            if (ibmpc_too && (window == 0x00A1A1A1 || window == 0x00C2C2C2))
                return SYNC_IBMPC;
            if ((window & AMIGA_SYNC_MASK) == AMIGA_SYNC) {
                reader->halfbit = h + 2 * (32 - k);
                *tag = (int)(window & 0xFF);
                return SYNC_AMIGA;
            }
        }
        if (corrected)
            continue;
        history = (uint32_t)v;
        reader->halfbit = h + 64;
    }
    for (;;) {
        int bit = mfm_read_bit(reader);
        if (bit < 0)
            return SYNC_NONE;
        history = history << 1 | (uint32_t)bit;
        if (history == 0xFFFFFFFF) {
            mfm_read_halfbit(reader);
            history = 0;
            continue;
        }
        if (ibmpc_too && (history == 0x00A1A1A1 || history == 0x00C2C2C2))
            return SYNC_IBMPC;
        if ((history & AMIGA_SYNC_MASK) == AMIGA_SYNC) {
            *tag = (int)(history & 0xFF);
            return SYNC_AMIGA;
        }
    }
}

// Track 0 decides when it shows a pattern. A blank or unreadable track 0
// must not make a whole IBM PC disk Amiga, so a silent track passes the
// decision on to the next one; only a file with no pattern at all gives -1.
int mfm_detect_amiga(mfm_worker_t *w, const mfm_input_t *in)
{
    mfm_reader_t *reader = mfm_worker_reader(w);
    if (!reader)
        return -1;
    for (int t = 0; t < MFM_NTRACKS && !mfm_worker_failed(w); t++) {
        mfm_read_seek(reader, in, t);
        int tag;
        int found = find_sync(reader, NO_MATCH_YET, true, &tag);
        if (found >= 0)
            return found;
    }
    return -1;
}

// ---- Amiga sector decoder -----------------------------------------------
//
// One sector as recorded, in data bytes after a sync of 00 A1 A1 (cells
// AAAA AAAA 4489 4489, the A1 with a missing clock):
//   0-3      info long: format byte FF, track, sector, sectors to the gap
//   4-19     label area: four longs
//   20-23    header checksum: XOR of the ten words of bytes 0-19
//   24-27    data checksum: XOR of the 256 words of bytes 28-539
//   28-283   odd words of the 128 data longs
//   284-539  even words of the 128 data longs
// Every long but the checksums is split into an odd word (bits 31, 29, ..,
// 1) and an even word (bits 30, 28, .., 0), odd first. A checksum long has
// only even bits set, so read plain it is 0000 followed by the XOR.

constexpr int DATA_LONGS = MFM_SECTOR_SIZE / 4;

// Interleaves an odd and an even word into a long, the odd word supplying
// the higher bit of every pair.
static uint32_t spread(int word)
{
    // Bit j of the word to bit 2j, in four steps of halving distances.
    uint32_t x = (uint32_t)word & 0xFFFF;
    x = (x | x << 8) & 0x00FF00FF;
    x = (x | x << 4) & 0x0F0F0F0F;
    x = (x | x << 2) & 0x33333333;
    x = (x | x << 1) & 0x55555555;
    return x;
}

static uint32_t shuffle(int odd, int even)
{
    return spread(odd) << 1 | spread(even);
}

static int read_word(mfm_reader_t *reader)
{
    int high = mfm_read_byte(reader);
    return high << 8 | mfm_read_byte(reader);
}

// A checksum is taken as it stands, not recombined.
static uint32_t read_plain_long(mfm_reader_t *reader)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; i++)
        value = value << 8 | (uint32_t)mfm_read_byte(reader);
    return value;
}

static uint32_t read_long(mfm_reader_t *reader, uint32_t *sum)
{
    int odd = read_word(reader);
    int even = read_word(reader);
    *sum ^= (uint32_t)(odd ^ even);
    return shuffle(odd, even);
}

// The first data byte after the next sync, or -1 at the end of the track.
int mfm_scan_amiga(mfm_reader_t *reader)
{
    // Cleared at the start and after each correction, so the 00 byte of the
    // sync may come from before either.
    int tag;
    return find_sync(reader, 0, false, &tag) == SYNC_AMIGA ? tag : -1;
}

// All odd words come before any even word, so both halves are held until
// the area has been read.
static int read_data(mfm_reader_t *reader, unsigned char *data)
{
    int h = reader->halfbit;
    if (h <= reader->ncells - MFM_SECTOR_SIZE * 16) {
        // Straight from the cells: the data cells of a word's 32 cells are
        // already its bits spread apart, so a long is the odd word's data
        // cells moved up by one and the even word's. The XOR of the words
        // is taken on the cells and packed once.
        constexpr int EVEN_AREA = MFM_SECTOR_SIZE / 2 * 16;  // cells of the odd words
        uint64_t sum_cells = 0;
        for (int i = 0; i < DATA_LONGS; i += 2) {
            uint64_t odd = mfm_cells64(reader, h + 32 * i) & 0x5555555555555555ull;
            uint64_t even = mfm_cells64(reader, h + EVEN_AREA + 32 * i) & 0x5555555555555555ull;
            sum_cells ^= odd ^ even;
            uint64_t both = odd << 1 | even;  // long i on top, long i + 1 below
            for (int j = 0; j < 8; j++)
                data[4 * i + j] = (unsigned char)(both >> (56 - 8 * j));
        }
        reader->halfbit = h + MFM_SECTOR_SIZE * 16;
        uint32_t words = mfm_data_of_cells64(sum_cells);
        return (int)((words >> 16 ^ words) & 0xFFFF);
    }
    unsigned char area[MFM_SECTOR_SIZE];  // 128 odd words, then 128 even words
    mfm_read_bytes(reader, area, (int)sizeof area);
    int odd[DATA_LONGS], even[DATA_LONGS];
    for (int i = 0; i < DATA_LONGS; i++) {
        odd[i] = area[2 * i] << 8 | area[2 * i + 1];
        even[i] = area[MFM_SECTOR_SIZE / 2 + 2 * i] << 8 | area[MFM_SECTOR_SIZE / 2 + 2 * i + 1];
    }
    int sum = 0;
    for (int i = 0; i < DATA_LONGS; i++) {
        uint32_t ldata = shuffle(odd[i], even[i]);
        sum ^= odd[i] ^ even[i];
        data[4 * i] = (unsigned char)(ldata >> 24);
        data[4 * i + 1] = (unsigned char)(ldata >> 16);
        data[4 * i + 2] = (unsigned char)(ldata >> 8);
        data[4 * i + 3] = (unsigned char)ldata;
    }
    return sum;
}

// The data checksum of 512 decoded bytes, as it reads plain from the
// track: 0000, then the XOR of the odd and even words of every long.
uint32_t mfm_sum_data_amiga(const unsigned char *data)
{
    uint32_t sum = 0;
    for (int i = 0; i < DATA_LONGS; i++) {
        uint32_t value = (uint32_t)data[4 * i] << 24 | (uint32_t)data[4 * i + 1] << 16 |
                         (uint32_t)data[4 * i + 2] << 8 | data[4 * i + 3];
        sum ^= value ^ value >> 1;  // odd word ^ even word, spread over the even bits
    }
    // Packed, as the checksum long reads plain: 0000, then the XOR.
    return mfm_data_of_cells64(sum & 0x55555555) & 0xFFFF;
}

// The next sector of the track whose header checksum holds: its number from
// the header (0-255) with its bytes in data, or -1 at the end of the track.
// A header that fails its checksum is reported and passed over: the search
// goes on behind it, so the sectors after a damaged header are not lost.
int mfm_read_sector_amiga(mfm_reader_t *reader, unsigned char *data, int *sound,
                          mfm_sector_info_t *info)
{
    for (;;) {
        int tag = mfm_scan_amiga(reader);
        if (tag < 0)
            return -1;
        int sync_cell = reader->halfbit - 3 * 16;  // A1 A1 and the format byte
        // The rest of the info long, the label and the header checksum.
        constexpr int HEADER_LEFT = 3 + 16 + 4;
        bool header_cut = mfm_cut_by_end(reader, HEADER_LEFT);
        // Where the recording has come round again, a cut field is the
        // start of a sector met whole before, and where the track is read
        // over again (mfm_in_repeat) every field is: the track ends there.
        if (mfm_in_repeat(reader, sync_cell) || (header_cut && mfm_met_again(reader, sync_cell)))
            return -1;
        int odd = tag << 8 | mfm_read_byte(reader);
        int even = read_word(reader);
        uint32_t info_long = shuffle(odd, even) & 0xFFFFFF;  // format byte dropped
        int track = (int)(info_long >> 16);
        int sector = (int)(info_long >> 8 & 0xFF);

        uint32_t my_header_sum = (uint32_t)(odd ^ even);
        uint32_t label[4];
        for (int k = 0; k < 4; k++)
            label[k] = read_long(reader, &my_header_sum);
        (void)label;  // only its checksum counts
        uint32_t header_sum = read_plain_long(reader);
        if (info) {
            info->cell = sync_cell;
            info->id[0] = track;
            info->id[1] = sector;
            info->id[2] = info->id[3] = 0;
            info->id_ok = my_header_sum == header_sum && !header_cut;
            info->data_ok = 0;
            info->faults = 0;
            memset(info->extra, 0, sizeof info->extra);
        }
        if (my_header_sum != header_sum || header_cut) {
            if (my_header_sum != header_sum)
                fprintf(reader->worker->report, "track %d sector %d: header sum %08" PRIx32 ", expected %08" PRIx32 "\n",
                        track, sector, my_header_sum, header_sum);
            else
                fprintf(reader->worker->report,
                        "track %d sector %d: header cut by the end of the track\n", track,
                        sector);
            if (info) {
                info->faults = my_header_sum != header_sum ? MFM_FAULT_ID_SUM : 0;
                info->faults |= header_cut ? MFM_FAULT_CUT : 0;
                if (sound)
                    *sound = 0;
                return MFM_NO_SLOT;
            }
            continue;
        }
        int faults = 0;
        if (reader->track != track) {
            fprintf(reader->worker->report, "track %d, sector %d: incorrect track number, expected %d\n", track,
                    sector, reader->track);
            faults |= MFM_FAULT_TRACK_NUMBER;
        }

        bool data_cut = mfm_cut_by_end(reader, 4 + MFM_SECTOR_SIZE);
        if (data_cut && mfm_met_again(reader, sync_cell))
            return -1;
        uint32_t data_sum = read_plain_long(reader);
        uint32_t my_data_sum = (uint32_t)read_data(reader, data);
        if (my_data_sum != data_sum) {
            fprintf(reader->worker->report, "track %d sector %d: data sum %08" PRIx32 ", expected %08" PRIx32 "\n",
                    track, sector, my_data_sum, data_sum);
            faults |= MFM_FAULT_DATA_SUM;
        } else if (data_cut) {
            fprintf(reader->worker->report,
                    "track %d sector %d: data field cut by the end of the track\n", track,
                    sector);
        }
        if (data_cut) {
            faults |= MFM_FAULT_CUT;
            my_data_sum = ~data_sum;  // never sound, whatever the zeros sum to
        }
        if (sound)
            *sound = my_data_sum == data_sum;
        if (info) {
            info->data_ok = my_data_sum == data_sum;
            info->faults = faults;
            for (int k = 0; k < 4; k++)
                info->extra[k] = (unsigned char)(data_sum >> (24 - 8 * k));
        }
        return sector;
    }
}

// ---- The Amiga info report -------------------------------------------------

// The report on an Amiga track file is its layout alone.
void mfm_analyze_amiga(mfm_worker_t *w, const mfm_format_t *format)
{
    if (format && format->block[0].rate > 300)
        fprintf(w->report, "Format: Amiga, high density (%s)\n", format->name);
    else
        fprintf(w->report, "Format: Amiga\n");
}

// ---- Amiga track writer ----------------------------------------------------
// The decoder read backwards: put_long undoes shuffle, and a checksum is the
// XOR that the decoder will take of the same words.

constexpr int AMIGA_SECTORS = MFM_MAX_SECTORS;
constexpr int LEAD_ZEROS = 128;      // 00 bytes after the index
constexpr int TAIL_ZEROS = 2;        // 00 00 behind every sector
constexpr int HEADER_BYTES = 4 + 16;           // info long, label
constexpr int SECTOR_BODY = HEADER_BYTES + 8 + MFM_SECTOR_SIZE;  // 540 after the sync
constexpr int SYNC_BYTES = 2;

// A1 as data:            01 00 01 00 10 10 10 01 = 44A9
// A1 with missing clock: 01 00 01 00 10 00 10 01 = 4489
//                                       ^
constexpr unsigned SYNC_CELLS = 0x4489;
static_assert((LEAD_ZEROS + AMIGA_SECTORS * (SYNC_BYTES + SECTOR_BODY + TAIL_ZEROS)) * 16 ==
                  97792,
              "the eleven sectors end inside one revolution");

// Bits 0, 2, .., 30 of x to bits 0 to 15: spread in reverse.
static int gather(uint32_t x)
{
    x &= 0x55555555;
    x = (x | x >> 1) & 0x33333333;
    x = (x | x >> 2) & 0x0F0F0F0F;
    x = (x | x >> 4) & 0x00FF00FF;
    x = (x | x >> 8) & 0x0000FFFF;
    return (int)x;
}

static void put_word(unsigned char *out, int word)
{
    out[0] = (unsigned char)(word >> 8);
    out[1] = (unsigned char)word;
}

// A long as its odd word, then its even word: shuffle(odd, even) gives it back.
static void put_long(unsigned char *out, uint32_t x)
{
    put_word(out, gather(x >> 1));
    put_word(out + 2, gather(x));
}

// The XOR of the 16-bit words of nbytes bytes, as the decoder sums a header.
static int xor_words(const unsigned char *p, int nbytes)
{
    int sum = 0;
    for (int i = 0; i < nbytes; i += 2)
        sum ^= p[i] << 8 | p[i + 1];
    return sum;
}

// Everything of sector s of track t that follows its sync.
// The info long's last byte counts the sectors to the gap: nsectors - s.
static void make_sector(unsigned char *body, int t, int s, int nsectors,
                        const unsigned char *data)
{
    memset(body, 0, HEADER_BYTES);
    put_long(body, 0xFFu << 24 | (uint32_t)(t & 0xFF) << 16 | (uint32_t)s << 8 |
                       (uint32_t)((nsectors - s) & 0xFF));
    unsigned char *area = body + HEADER_BYTES + 8;
    for (int i = 0; i < DATA_LONGS; i++) {
        uint32_t x = (uint32_t)data[4 * i] << 24 | (uint32_t)data[4 * i + 1] << 16 |
                     (uint32_t)data[4 * i + 2] << 8 | data[4 * i + 3];
        put_word(area + 2 * i, gather(x >> 1));
        put_word(area + MFM_SECTOR_SIZE / 2 + 2 * i, gather(x));
    }
    // Split like any other long, a checksum's odd word is 0000.
    put_long(body + HEADER_BYTES, shuffle(0, xor_words(body, HEADER_BYTES)));
    put_long(body + HEADER_BYTES + 4, shuffle(0, (int)mfm_sum_data_amiga(data)));
}

// Always the 11 sectors of the layout. The sync goes down as raw cells, so
// the writer's last cell is the sync's own and the first clock after it
// follows the MFM rule.
void mfm_write_amiga(const mfm_run_t *run, const mfm_disk_t *d, FILE *fout)
{
    if (run->verbose)
        fprintf(run->report, "Creating %d tracks, %d sectors per track\n", d->ntracks,
                AMIGA_SECTORS);

    mfm_writer_t writer = {};  // byte is never reset: start it defined
    unsigned char body[SECTOR_BODY];
    for (int t = 0; t < d->ntracks; t++) {
        mfm_write_reset(&writer, fout);
        mfm_write_gap(&writer, LEAD_ZEROS, 0x00);  // its last two are the first sync's 00 00
        for (int s = 0; s < AMIGA_SECTORS; s++) {
            make_sector(body, t, s, AMIGA_SECTORS, d->block[t][s]);
            for (int i = 0; i < SYNC_BYTES; i++)
                mfm_write_cells(&writer, SYNC_CELLS, 16);
            mfm_write(&writer, body, SECTOR_BODY);
            mfm_write_gap(&writer, TAIL_ZEROS, 0x00);
        }
        mfm_fill_track(&writer, 0x00);
    }
}

// ---- The high-density track -------------------------------------------------
// Laid out in memory, two bytes of cells to a data byte, as the sink takes
// a track longer than a native one.

constexpr int HD_SECTORS = 2 * AMIGA_SECTORS;
constexpr int HD_LEAD_ZEROS = 2 * LEAD_ZEROS;
constexpr int HD_RATE_KBPS = 500;
constexpr int HD_CELLS = HD_RATE_KBPS * 400;  // a revolution at 300 rpm: 200,000
static_assert((HD_LEAD_ZEROS + HD_SECTORS * (SYNC_BYTES + SECTOR_BODY + TAIL_ZEROS)) * 16 <=
                  HD_CELLS,
              "the 22 sectors end inside one revolution");

struct cells_out_t {
    unsigned char *cells;
    int at;    // data bytes laid out
    int last;  // the last cell laid out
};

static void put_cells(cells_out_t *out, unsigned cells)
{
    out->cells[2 * out->at] = (unsigned char)(cells >> 8);
    out->cells[2 * out->at + 1] = (unsigned char)cells;
    out->at++;
    out->last = (int)(cells & 1);
}

// A data byte by the MFM rule: a clock cell of 1 only between two 0 bits.
static void put_byte(cells_out_t *out, int v)
{
    unsigned cells = 0;
    int prev = out->last;
    for (int i = 7; i >= 0; i--) {
        int bit = v >> i & 1;
        cells = cells << 2 | (unsigned)(!prev && !bit) << 1 | (unsigned)bit;
        prev = bit;
    }
    put_cells(out, cells);
}

static void put_bytes(cells_out_t *out, const unsigned char *p, int n)
{
    for (int i = 0; i < n; i++)
        put_byte(out, p[i]);
}

// Track t of nsectors sectors (data at image, 512 bytes each) into ncells
// cells (a multiple of 16, room for the sectors).
static void lay_out_track(cells_out_t *out, int ncells, int t, int nsectors, int lead,
                          const unsigned char *image)
{
    unsigned char body[SECTOR_BODY];
    out->at = 0;
    out->last = 0;
    for (int i = 0; i < lead; i++)
        put_byte(out, 0x00);
    for (int s = 0; s < nsectors; s++) {
        make_sector(body, t, s, nsectors, image + (size_t)s * MFM_SECTOR_SIZE);
        for (int i = 0; i < SYNC_BYTES; i++)
            put_cells(out, SYNC_CELLS);
        put_bytes(out, body, SECTOR_BODY);
        for (int i = 0; i < TAIL_ZEROS; i++)
            put_byte(out, 0x00);
    }
    while (out->at < ncells / 16)
        put_byte(out, 0x00);
}

int mfm_check_tracks_amiga(const mfm_format_t *f, int hfe, char *error, size_t size)
{
    if (hfe || f->block[0].rate <= 300)
        return 0;
    snprintf(error, size,
             "%s tracks (%d,%03d cells) do not fit a track file of 102,400 cells: write HFE "
             "(.hfe)",
             f->name, HD_CELLS / 1000, HD_CELLS % 1000);
    return -1;
}

int mfm_write_format_amiga(const mfm_run_t *run, const mfm_disk_t *d, FILE *fout,
                           const mfm_format_t *f)
{
    int ntracks = 2 * f->cylinders;
    int nsectors = f->block[0].secs;
    if (run->verbose)
        fprintf(run->report, "Creating %d tracks of format %s\n", ntracks, f->name);
    int side_cells[MFM_MAX_TRACKS];
    for (int t = 0; t < ntracks; t++)
        side_cells[t] = HD_CELLS;
    mfm_sink_setup_t setup = {ntracks, side_cells, 1, HD_RATE_KBPS, 300, 0, 0, 0};
    cells_out_t out = {static_cast<unsigned char *>(malloc(HD_CELLS / 8)), 0, 0};
    mfm_track_sink_t sink;
    if (!out.cells || mfm_sink_begin(&sink, mfm_sink_kind_t::hfe, fout, &setup) != 0) {
        free(out.cells);
        return -1;
    }
    for (int t = 0; t < ntracks; t++) {
        lay_out_track(&out, HD_CELLS, t, nsectors, HD_LEAD_ZEROS,
                      d->bytes + (size_t)f->track_offset[t]);
        mfm_sink_write_track(&sink, t, out.cells, HD_CELLS);
    }
    mfm_sink_end(&sink);
    free(out.cells);
    return 0;
}
