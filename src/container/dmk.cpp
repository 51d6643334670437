// DMK files: the header and every track's pointer table checked at open,
// and one track's bytes turned into cells at its density, the marks with
// their missing clocks, so that the layout decoders read it as any track.
//
//   header, 16 bytes:
//     0   1  write protect: 00 writable, FF protected
//     1   1  cylinders
//     2   2  track length: bytes of one record, its pointer table included
//     4   1  flags: bit 4 one side, bit 6 single density, bit 7 ignore
//            density (with either, FM bytes are stored once); 0-3, 5 undefined
//     5   7  reserved
//     12  4  0; 12345678 names a real drive and holds no tracks
//   records, cylinder by cylinder, head 0 then head 1, each track length bytes:
//     0   128  64 ID pointers: bits 0-13 where the ID's FE lies in the record
//              (the table counted), bit 15 set: the ID is MFM; 0 ends the table
//     128 ...  the track's bytes from the index, gaps, syncs and marks included
//   Unless flag bit 6 or 7 is set, each FM byte is stored twice (FE FE C C ..).
#include "container/dmk.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

constexpr int FLAG_ONE_SIDE = 0x10;
constexpr int FLAG_SINGLE_DENSITY = 0x40;
constexpr int FLAG_IGNORE_DENSITY = 0x80;
constexpr int FLAGS_UNDEFINED = 0x2F;         // bits 0-3 and 5
constexpr uint32_t REAL_DRIVE = 0x12345678;   // bytes 78 56 34 12 at offset 12
constexpr int POINTER_MFM = 0x8000;
constexpr int POINTER_OFFSET = 0x3FFF;        // bit 14 is not defined: ignored
// Some writers fill unused entries with 0080, the empty pointer with the
// table's 128 added; no ID can lie at the very first byte of a track, its
// sync field goes in front of it, so that value ends the table as 0 does.
constexpr int EMPTY_POINTER = MFM_DMK_TABLE;

// A1 with missing clock: 01 00 01 00 10 00 10 01 = 4489
// C2 with missing clock: 01 01 00 10 00 10 01 00 = 5224
//                                   ^  (A1: the clock cell two pairs on)
constexpr unsigned A1_SYNC = 0x4489;
constexpr unsigned C2_SYNC = 0x5224;

// How far the run in front of an ID reaches back, in bytes (FM: in FM
// bytes): its syncs, its gap, and the index mark with its own sync and gap.
constexpr int MFM_SYNCS = 3, MFM_ZEROS = 12, MFM_GAP = 512, FM_ZEROS = 6, FM_GAP = 256;
// Where the data field's mark may lie after the ID's FE, in (FM) bytes.
constexpr int DATA_MARK_FROM = 8, DATA_MARK_TO = 64;

// The 16 FM cells of a byte: per bit, most significant first, the clock
// cell from clock, then the data cell.
static constexpr uint16_t fm_word(int data, int clock)
{
    unsigned w = 0;
    for (int i = 7; i >= 0; i--)
        w = w << 2 | (unsigned)((clock >> i) & 1) << 1 | (unsigned)((data >> i) & 1);
    return (uint16_t)w;
}

constexpr int FM_CLOCK = 0xFF, FM_MARK_CLOCK = 0xC7, FM_INDEX_CLOCK = 0xD7;
static_assert(fm_word(0xFE, FM_MARK_CLOCK) == 0xF57E && fm_word(0xFB, FM_MARK_CLOCK) == 0xF56F);
static_assert(fm_word(0xF8, FM_MARK_CLOCK) == 0xF56A && fm_word(0xFC, FM_INDEX_CLOCK) == 0xF77A);
static_assert(fm_word(0x00, FM_CLOCK) == 0xAAAA && fm_word(0xFF, FM_CLOCK) == 0xFFFF);

// The unit's records, in a namespace of their own so that no other unit's
// record of the same name can meet them.
namespace {

struct fm_tables_t {
    uint16_t cells[256];   // every byte with every clock cell 1
    uint16_t spread[256];  // 8 cells to 16 at the MFM cell time: each cell c as 0 c
};

struct header_t {
    int write_protected, cylinders, track_length, flags, sides;
};

// A track's IDs, in table order.
struct ids_t {
    int n;
    int pointer[MFM_DMK_MAX_IDS];  // the FE's offset in the record
    int mfm[MFM_DMK_MAX_IDS];
};

// Where one ID's region begins and the bytes in it that lose clock cells.
struct marks_t {
    int pointer;      // the ID's FE; -1 for a track without IDs
    int mfm;
    int stride;       // stored bytes per byte of the recording: 2 in doubled FM
    int run_start;    // the start of the sync, gap and index mark run in front of it
    int index_from;   // the index mark's C2 bytes (MFM) or its FC (FM): [from, to)
    int index_to;
    int data_mark;    // MFM: the first of the data field's A1 A1 A1; FM: its mark; -1 none
};

// Cells into the caller's buffer, up to its room; the cells past it are
// only counted.
struct sink_t {
    unsigned char *out;  // null: nothing stored
    int max;
    int total;           // cells of the track so far
    int written;         // of them, within max
    uint32_t pending;    // written % 8 cells waiting for their byte, in the low bits
    int last;            // the last cell, for the MFM clock rule
};

}  // namespace

static constexpr fm_tables_t make_fm_tables()
{
    fm_tables_t tab{};
    for (int v = 0; v < 256; v++) {
        tab.cells[v] = fm_word(v, FM_CLOCK);
        tab.spread[v] = fm_word(v, 0);
    }
    return tab;
}

constexpr fm_tables_t FM_TABLES = make_fm_tables();

// ---- Checking the structure ------------------------------------------------

static void say(char *why, size_t why_size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

static void say(char *why, size_t why_size, const char *format, ...)
{
    if (!why || why_size == 0)
        return;
    va_list args;
    va_start(args, format);
    vsnprintf(why, why_size, format, args);
    va_end(args);
}

static uint32_t le16(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

static long long file_bytes(const header_t *h, int sides)
{
    return MFM_DMK_HEADER + (long long)h->cylinders * sides * h->track_length;
}

// The header from head (n bytes) of a file of file_size bytes; the sides
// are the reading of the one-side flag that fits the size, the flag's own
// first. 0, or -1 with the reason.
static int read_header(const unsigned char *head, size_t n, long long file_size, header_t *h,
                       char *why, size_t why_size)
{
    if (n < (size_t)MFM_DMK_HEADER) {
        say(why, why_size, "header cut short: %zu bytes of 16", n);
        return -1;
    }
    uint32_t drive = le16(head + 12) | le16(head + 14) << 16;
    h->write_protected = head[0] == 0xFF;
    h->cylinders = head[1];
    h->track_length = (int)le16(head + 2);
    h->flags = head[4];
    if (head[0] != 0x00 && head[0] != 0xFF) {
        say(why, why_size, "write-protect byte %02X, not 00 or FF", head[0]);
        return -1;
    }
    if (drive == REAL_DRIVE) {
        say(why, why_size, "names a real drive (12345678 at byte 12) and holds no tracks");
        return -1;
    }
    if (drive != 0) {
        say(why, why_size, "bytes 12 to 15 hold %08X, not 0", (unsigned)drive);
        return -1;
    }
    if (h->flags & FLAGS_UNDEFINED) {
        say(why, why_size, "flags %02X: bits 0 to 3 and 5 are not defined", (unsigned)h->flags);
        return -1;
    }
    if (h->track_length <= MFM_DMK_TABLE || h->track_length > MFM_DMK_MAX_LENGTH) {
        say(why, why_size, "track length %d, not %d to %d", h->track_length, MFM_DMK_TABLE + 1,
            MFM_DMK_MAX_LENGTH);
        return -1;
    }
    if (h->cylinders == 0) {
        say(why, why_size, "no tracks");
        return -1;
    }
    // The one-side flag is only a saving of space: a one-sided disk may be
    // stored with blank head 1 records, and the flag's reading is tried first.
    int first = h->flags & FLAG_ONE_SIDE ? 1 : 2;
    h->sides = file_bytes(h, first) == file_size ? first
             : file_bytes(h, 3 - first) == file_size ? 3 - first
                                                     : 0;
    if (h->sides == 0) {
        say(why, why_size,
            "file of %lld bytes; %d cylinders of %d-byte records make %lld bytes two-sided, "
            "%lld one-sided",
            file_size, h->cylinders, h->track_length, file_bytes(h, 2), file_bytes(h, 1));
        return -1;
    }
    return 0;
}

// The pointer table of a record of length bytes. The table ends at its
// first 0 (or 0080) and at the first pointer not above the one before it,
// as writers leave stale entries behind the last ID. 0, or -1 with the
// reason, naming track t and the pointer from 1.
static int read_ids(const unsigned char *record, int length, ids_t *ids, int t, char *why,
                    size_t why_size)
{
    ids->n = 0;
    for (int k = 0; k < MFM_DMK_MAX_IDS; k++) {
        int raw = (int)le16(record + 2 * k);
        int at = raw & POINTER_OFFSET;
        if (raw == 0 || at == EMPTY_POINTER)
            break;
        if (ids->n > 0 && at <= ids->pointer[ids->n - 1])
            break;
        if (at < MFM_DMK_TABLE) {
            say(why, why_size, "track %d: ID pointer %d at %d lies inside the pointer table", t,
                k + 1, at);
            return -1;
        }
        if (at >= length) {
            say(why, why_size,
                "track %d: ID pointer %d at %d lies past the track record of %d bytes", t, k + 1,
                at, length);
            return -1;
        }
        ids->pointer[ids->n] = at;
        ids->mfm[ids->n] = (raw & POINTER_MFM) != 0;
        ids->n++;
    }
    return 0;
}

// ---- From bytes to cells -----------------------------------------------------

// Going back from pos over at most most bytes of value, stride apart, not
// below lower.
static int back_over(const unsigned char *record, int pos, int lower, int stride, int value,
                     int most)
{
    for (int k = 0; k < most && pos - stride >= lower && record[pos - stride] == value; k++)
        pos -= stride;
    return pos;
}

static void find_mfm_marks(const unsigned char *record, int length, int lower, marks_t *m)
{
    int p = m->pointer;
    int pos = back_over(record, p, lower, 1, 0xA1, MFM_SYNCS);
    pos = back_over(record, pos, lower, 1, 0x00, MFM_ZEROS);
    pos = back_over(record, pos, lower, 1, 0x4E, MFM_GAP);
    pos = back_over(record, pos, lower, 1, 0xFC, 1);
    m->index_to = pos;
    pos = back_over(record, pos, lower, 1, 0xC2, MFM_SYNCS);
    m->index_from = pos;
    pos = back_over(record, pos, lower, 1, 0x00, MFM_ZEROS);
    m->run_start = back_over(record, pos, lower, 1, 0x4E, MFM_GAP);
    m->data_mark = -1;
    for (int q = p + DATA_MARK_FROM; q <= p + DATA_MARK_TO && q + 2 < length; q++)
        if (record[q] == 0xA1 && record[q + 1] == 0xA1 && record[q + 2] == 0xA1) {
            m->data_mark = q;
            break;
        }
}

static void find_fm_marks(const unsigned char *record, int length, int lower, marks_t *m)
{
    int p = m->pointer, s = m->stride;
    int pos = back_over(record, p, lower, s, 0x00, FM_ZEROS);
    pos = back_over(record, pos, lower, s, 0xFF, FM_GAP);
    m->index_to = pos;
    pos = back_over(record, pos, lower, s, 0xFC, 1);
    m->index_from = pos;
    m->run_start = back_over(record, pos, lower, s, 0x00, FM_ZEROS);
    // The data mark: F8 to FB behind a 00 of the sync.
    m->data_mark = -1;
    for (int j = DATA_MARK_FROM; j <= DATA_MARK_TO && p + s * j < length; j++) {
        int x = p + s * j;
        if (record[x] >= 0xF8 && record[x] <= 0xFB && record[x - s] == 0x00) {
            m->data_mark = x;
            break;
        }
    }
}

// Every ID's marks, its region reaching back to the start of its run but
// never to its forerunner's FE.
static void find_marks(const unsigned char *record, int length, const ids_t *ids, int stride_fm,
                       marks_t *marks)
{
    for (int i = 0; i < ids->n; i++) {
        marks_t *m = &marks[i];
        m->pointer = ids->pointer[i];
        m->mfm = ids->mfm[i];
        m->stride = m->mfm ? 1 : stride_fm;
        int lower = i == 0 ? MFM_DMK_TABLE : ids->pointer[i - 1] + 1;
        if (m->mfm)
            find_mfm_marks(record, length, lower, m);
        else
            find_fm_marks(record, length, lower, m);
    }
}

// count cells (1 to 16), the first in bit count - 1.
static void put(sink_t *s, unsigned cells, int count)
{
    s->last = (int)(cells & 1);
    s->total += count;
    int room = s->max - s->written;
    if (room <= 0)
        return;
    if (count > room) {
        cells >>= count - room;
        count = room;
    }
    int have = (s->written & 7) + count;
    uint32_t all = s->pending << count | (cells & ((1u << count) - 1));
    if (s->out) {
        unsigned char *p = s->out + (s->written >> 3);
        for (; have >= 8; have -= 8)
            *p++ = (unsigned char)(all >> (have - 8));
    } else {
        have &= 7;
    }
    s->pending = all & ((1u << have) - 1);
    s->written += count;
}

static void finish(sink_t *s)
{
    int k = s->written & 7;
    if (s->out && k)
        s->out[s->written >> 3] = (unsigned char)(s->pending << (8 - k));
}

static bool in_syncs(int pos, int first)
{
    return pos >= first && pos < first + MFM_SYNCS;
}

// MFM bytes [from, to) by the clock rule, but the ID's and its data
// field's A1 A1 A1 and the index mark's C2 C2 C2 without their clock.
static void put_mfm(const unsigned char *record, int from, int to, const marks_t *m, sink_t *s)
{
    int p = m->pointer, d = m->data_mark;
    for (int pos = from; pos < to; pos++) {
        int v = record[pos];
        unsigned cells;
        if (v == 0xA1 && (in_syncs(pos, p - MFM_SYNCS) || (d >= 0 && in_syncs(pos, d))))
            cells = A1_SYNC;
        else if (v == 0xC2 && pos >= m->index_from && pos < m->index_to)
            cells = C2_SYNC;
        else
            cells = mfm_cell_table.cells[s->last][v];
        put(s, cells, 16);
    }
}

// FM bytes [from, to), in doubled FM every other one in step with the
// ID's FE (either byte of a pair serves). Every clock cell is 1 but those
// of the ID mark, the data mark and the index mark. With doubled, each
// cell is written as 0 then itself (a mixed track's MFM cell time).
static void put_fm(const unsigned char *record, int from, int to, const marks_t *m, int doubled,
                   sink_t *s)
{
    int start = from;
    if (m->stride == 2 && m->pointer >= 0 && ((start ^ m->pointer) & 1))
        start++;
    for (int x = start; x < to; x += m->stride) {
        int v = record[x];
        unsigned word = FM_TABLES.cells[v];
        if (v >= 0xF8 && v != 0xFF) {
            if (x == m->pointer && v == 0xFE)
                word = fm_word(v, FM_MARK_CLOCK);
            else if (x == m->data_mark)
                word = fm_word(v, FM_MARK_CLOCK);
            else if (v == 0xFC && x >= m->index_from && x < m->index_to)
                word = fm_word(v, FM_INDEX_CLOCK);
        }
        if (doubled) {
            put(s, FM_TABLES.spread[word >> 8], 16);
            put(s, FM_TABLES.spread[word & 0xFF], 16);
        } else {
            put(s, word, 16);
        }
    }
}

// The revolution's speed and the data rate from the track's cells at the
// MFM cell time: a track is one revolution. Counts of 80,000 to 85,000 and
// 160,000 to 170,000 are 8" and 5.25" HD disks at 360 rpm; a revolution of
// rate x 400 x 300 / rpm cells gives the rate, rounded to 250 or 500.
static void set_speed(int mfm_time_cells, int fm, mfm_dmk_track_t *info)
{
    int n = mfm_time_cells;
    info->rpm = (n >= 80000 && n <= 85000) || (n >= 160000 && n <= 170000) ? 360 : 300;
    long long rate = (long long)n * info->rpm / 120000;
    int nominal = rate < 375 ? 250 : 500;
    info->rate = fm ? nominal / 2 : nominal;
}

// ---- Public routines ----------------------------------------------------------

bool mfm_looks_like_dmk(const unsigned char *head, size_t n, long long file_size)
{
    header_t h;
    if (!head || n < (size_t)MFM_DMK_HEAD)
        return false;
    if (read_header(head, n, file_size, &h, nullptr, 0) != 0)
        return false;
    ids_t ids;
    return read_ids(head + MFM_DMK_HEADER, h.track_length, &ids, 0, nullptr, 0) == 0;
}

int mfm_open_dmk(const unsigned char *file, size_t n, mfm_dmk_t *dmk, char *why, size_t why_size)
{
    header_t h;
    if (!file || !dmk) {
        say(why, why_size, "no file");
        return -1;
    }
    if (read_header(file, n, (long long)n, &h, why, why_size) != 0)
        return -1;
    dmk->write_protected = h.write_protected;
    dmk->cylinders = h.cylinders;
    dmk->track_length = h.track_length;
    dmk->flags = h.flags;
    dmk->sides = h.sides;
    dmk->single_density = (h.flags & FLAG_SINGLE_DENSITY) != 0;
    dmk->ignore_density = (h.flags & FLAG_IGNORE_DENSITY) != 0;
    dmk->file_size = (long long)n;
    for (int t = 0; t < MFM_DMK_MAX_TRACKS; t++)
        dmk->track_offset[t] = 0;
    for (int c = 0; c < h.cylinders; c++)
        for (int head = 0; head < h.sides; head++) {
            long long at = MFM_DMK_HEADER + ((long long)c * h.sides + head) * h.track_length;
            ids_t ids;
            if (read_ids(file + at, h.track_length, &ids, 2 * c + head, why, why_size) != 0)
                return -1;
            dmk->track_offset[2 * c + head] = at;
        }
    return 0;
}

int mfm_read_track_dmk(const mfm_dmk_t *dmk, const unsigned char *file, int t,
                       unsigned char *cells, int max_cells, mfm_dmk_track_t *info)
{
    if (!dmk || !file || t < 0 || t >= MFM_DMK_MAX_TRACKS || dmk->track_offset[t] == 0)
        return 0;
    const unsigned char *record = file + dmk->track_offset[t];
    int length = dmk->track_length;
    ids_t ids;
    if (read_ids(record, length, &ids, t, nullptr, 0) != 0)
        return -1;
    int fm_once = dmk->single_density || dmk->ignore_density;
    marks_t marks[MFM_DMK_MAX_IDS];
    find_marks(record, length, &ids, fm_once ? 1 : 2, marks);
    int nmfm = 0;
    for (int i = 0; i < ids.n; i++)
        nmfm += ids.mfm[i];
    // A track without IDs: FM on a single-density disk, MFM on any other.
    marks_t blank = {-1, !dmk->single_density, fm_once ? 1 : 2, MFM_DMK_TABLE, 0, 0, -1};
    int nregions = ids.n > 0 ? ids.n : 1;
    const marks_t *region = ids.n > 0 ? marks : &blank;
    int any_mfm = ids.n > 0 ? nmfm > 0 : blank.mfm;
    int mixed = nmfm > 0 && nmfm < ids.n;

    // Density by region, not by the track's majority: each ID's holds from
    // the start of the run in front of it to the start of the next one's,
    // and the bytes before the first run take the first ID's, so that an
    // FM track 0 with MFM sectors gives both kinds of sector. A mixed track
    // is at the MFM cell time, its FM cells doubled.
    sink_t sink = {cells, max_cells > 0 ? max_cells : 0, 0, 0, 0, 0};
    for (int i = 0; i < nregions; i++) {
        int from = i == 0 ? MFM_DMK_TABLE : region[i].run_start;
        int to = i + 1 < nregions ? region[i + 1].run_start : length;
        if (region[i].mfm)
            put_mfm(record, from, to, &region[i], &sink);
        else
            put_fm(record, from, to, &region[i], mixed, &sink);
    }
    finish(&sink);
    if (info) {
        info->encoding = any_mfm ? MFM_DMK_MFM : MFM_DMK_FM;
        info->mixed = mixed;
        info->nids = ids.n;
        info->ncells = sink.total;
        set_speed(any_mfm ? sink.total : 2 * sink.total, !any_mfm, info);
    }
    return sink.written;
}

int mfm_count_ids_dmk(const mfm_dmk_t *dmk, const unsigned char *file, int t, int *nmfm)
{
    if (nmfm)
        *nmfm = 0;
    if (!dmk || !file || t < 0 || t >= MFM_DMK_MAX_TRACKS || dmk->track_offset[t] == 0)
        return 0;
    ids_t ids;
    if (read_ids(file + dmk->track_offset[t], dmk->track_length, &ids, t, nullptr, 0) != 0)
        return -1;
    for (int i = 0; nmfm && i < ids.n; i++)
        *nmfm += ids.mfm[i];
    return ids.n;
}
