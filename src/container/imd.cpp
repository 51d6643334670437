// ImageDisk files: the header and every track record checked at open, one
// track's record read into a plain record of its sectors, and the writer of
// such records.
//
//   header:        "IMD v.vv: dd/mm/yyyy hh:mm:ss" CR LF, a free comment, 1A
//   track record:  0  1  mode: 0-2 FM at 500, 300, 250 kbit/s; 3-5 MFM at 500, 300, 250
//                  1  1  cylinder (physical)
//                  2  1  head: bit 0 the physical head, bit 7 a cylinder map
//                        follows, bit 6 a head map follows
//                  3  1  n, the sectors on the track
//                  4  1  size code 0-6: every sector 128 << code bytes;
//                        FF: a size table follows the maps
//                  5  n  numbering map: R of each ID, in track order
//                     n  cylinder map: C of each ID (head bit 7 only)
//                     n  head map: H of each ID (head bit 6 only)
//                    2n  size table: 16-bit sizes in bytes (size FF only)
//                        then one data record per sector, in map order
//   data record:   00           no data: the ID was found, its data was not
//                  01 / 02 b    normal data: the sector / every byte b
//                  03 / 04 b    deleted-data mark (F8)
//                  05 / 06 b    data that failed its checksum
//                  07 / 08 b    both
// Sectors never found are not in a record at all.
#include "container/imd.h"
#include "container/imd.h"
#include "mfm.h"
#include "workers.h"

#include <cstring>
#include <strings.h>

constexpr int RECORD_HEADER = 5;
constexpr int MAX_DATA_RECORD = 8;
constexpr int MAPS_BYTES = 3 * MFM_IMD_MAX_SECTORS + 2 * MFM_IMD_MAX_SECTORS;
constexpr int HEAD_CYLINDER_MAP = 0x80;
constexpr int HEAD_HEAD_MAP = 0x40;
constexpr int SIZE_TABLE = 0xFF;
constexpr int COMMENT_END = 0x1A;

// ---- Reading ------------------------------------------------------------------

// A record is read through a window of the file: most fields are a byte
// or a few, and a read of the file for each would cost more than the rest.
constexpr int WINDOW = 1 << 16;

// The record a worker reads, and its window.
struct imd_buffers_t {
    mfm_imd_track_t record;
    unsigned char window[WINDOW];
};

static imd_buffers_t *buffers_of(mfm_worker_t *w)
{
    return static_cast<imd_buffers_t *>(mfm_worker_buffer(w, MFM_BUFFER_IMD, sizeof(imd_buffers_t)));
}

// Where a check or a read stands in the file, and the bytes of the window:
// window_n of them from window_at.
struct cursor_t {
    mfm_worker_t *w;
    const mfm_input_t *in;
    long long at;
    unsigned char *window;
    long long window_at;
    long long window_n;
};

static cursor_t cursor_at(mfm_worker_t *w, imd_buffers_t *b, const mfm_input_t *in, long long at)
{
    return {w, in, at, b->window, 0, 0};
}

// n bytes from the cursor into buf; a failed read leaves zeros (the
// worker's failure).
static void copy_out(cursor_t *c, unsigned char *buf, long long n)
{
    for (long long at = c->at; n > 0;) {
        if (at < c->window_at || at >= c->window_at + c->window_n) {
            long long want = c->in->size - at < WINDOW ? c->in->size - at : WINDOW;
            c->window_at = at;
            c->window_n = mfm_read_at(c->w, c->in, at, c->window, (size_t)want) ? want : 0;
            if (c->window_n == 0) {
                memset(buf, 0, (size_t)n);
                return;
            }
        }
        long long k = c->window_at + c->window_n - at;
        if (k > n)
            k = n;
        memcpy(buf, c->window + (at - c->window_at), (size_t)k);
        buf += k;
        at += k;
        n -= k;
    }
}

// n bytes into buf, or false when the file ends first (nothing read then).
// With buf null the bytes are passed over.
static bool take(cursor_t *c, unsigned char *buf, long long n)
{
    if (n > c->in->size - c->at)
        return false;
    if (buf && n > 0)
        copy_out(c, buf, n);
    c->at += n;
    return true;
}

// The size code of a sector of size bytes, -1 when no ID can name it.
int mfm_imd_size_code(int size)
{
    for (int code = 0; code <= MFM_IMD_MAX_SIZE_CODE; code++)
        if (size == 128 << code)
            return code;
    return -1;
}

// A track record's five header bytes, checked: 0, or -1 with the line
// naming what is wrong.
static int read_record_header(cursor_t *c, unsigned char *header)
{
    const char *name = c->in->name;
    FILE *notes = c->w->notes;
    long long start = c->at;
    long long left = c->in->size - start;
    if (left < RECORD_HEADER) {
        if (left < 3) {
            fprintf(notes, "kadrix: %s: byte %lld: track record cut short\n", name, start);
            return -1;
        }
        take(c, header, 3);
        fprintf(notes, "kadrix: %s: track %d: record cut short\n", name,
                header[1] * 2 + (header[2] & 1));
        return -1;
    }
    take(c, header, RECORD_HEADER);
    int t = header[1] * 2 + (header[2] & 1);
    if (header[0] > MFM_IMD_MFM_250) {
        fprintf(notes, "kadrix: %s: track %d: mode %d, not 0 to 5\n", name, t, header[0]);
        return -1;
    }
    if (header[2] & ~(HEAD_CYLINDER_MAP | HEAD_HEAD_MAP | 1)) {
        fprintf(notes, "kadrix: %s: track %d: head byte %02X has bits besides 0, 6 and 7\n",
                name, t, header[2]);
        return -1;
    }
    int size_code = header[4];
    if (size_code > MFM_IMD_MAX_SIZE_CODE && size_code != SIZE_TABLE) {
        fprintf(notes, "kadrix: %s: track %d: size code %d over 6\n", name, t, size_code);
        return -1;
    }
    return 0;
}

// Sector s's data record of track t into the track (its data only with
// want_data), at *total bytes of the track's data: 0, or -1 with its line.
static int read_sector_data(cursor_t *c, mfm_imd_track_t *track, int t, mfm_imd_sector_t *s,
                            long long *total, int want_data)
{
    const char *name = c->in->name;
    FILE *notes = c->w->notes;
    unsigned char type;
    if (!take(c, &type, 1)) {
        fprintf(notes, "kadrix: %s: track %d: sector %d: data record past the end of the "
                        "file\n", name, t, s->number);
        return -1;
    }
    if (type > MAX_DATA_RECORD) {
        fprintf(notes, "kadrix: %s: track %d: sector %d: data record type %02X over 08\n",
                name, t, s->number, type);
        return -1;
    }
    s->has_data = type != 0;
    s->deleted = type == 3 || type == 4 || type == 7 || type == 8;
    s->data_error = type >= 5;
    s->offset = (int)*total;
    if (!s->has_data)
        return 0;
    *total += s->size;
    if (*total > MFM_IMD_MAX_TRACK_DATA) {
        fprintf(notes, "kadrix: %s: track %d: more than %d bytes of sector data\n", name, t,
                MFM_IMD_MAX_TRACK_DATA);
        return -1;
    }
    bool compressed = type % 2 == 0;
    unsigned char *to = want_data ? track->data + s->offset : nullptr;
    if (!take(c, to, compressed ? 1 : s->size)) {
        fprintf(notes, "kadrix: %s: track %d: sector %d: data record runs past the end "
                        "of the file\n", name, t, s->number);
        return -1;
    }
    if (compressed && to)
        memset(to + 1, to[0], (size_t)s->size - 1);
    return 0;
}

// One track record from the cursor into track, which takes the sectors'
// data only with want_data; the cursor ends behind the record. 0, or -1
// with the line naming what is wrong.
static int read_record(cursor_t *c, mfm_imd_track_t *track, int want_data)
{
    const char *name = c->in->name;
    FILE *notes = c->w->notes;
    unsigned char header[RECORD_HEADER];
    if (read_record_header(c, header) != 0)
        return -1;
    int t = header[1] * 2 + (header[2] & 1);
    int size_code = header[4];
    int n = header[3];
    track->mode = header[0];
    track->cylinder = header[1];
    track->head = header[2] & 1;
    track->nsectors = n;
    track->ndata = 0;

    unsigned char maps[MAPS_BYTES];
    const unsigned char *numbers = maps;
    const unsigned char *cylinders = numbers + n;
    const unsigned char *heads = cylinders + (header[2] & HEAD_CYLINDER_MAP ? n : 0);
    const unsigned char *sizes = heads + (header[2] & HEAD_HEAD_MAP ? n : 0);
    long long maps_bytes = (sizes - maps) + (size_code == SIZE_TABLE ? 2 * n : 0);
    if (!take(c, maps, maps_bytes)) {
        fprintf(notes, "kadrix: %s: track %d: sector maps run past the end of the file\n",
                name, t);
        return -1;
    }
    long long total = 0;
    for (int i = 0; i < n; i++) {
        mfm_imd_sector_t *s = &track->sector[i];
        s->number = numbers[i];
        s->cylinder = header[2] & HEAD_CYLINDER_MAP ? cylinders[i] : track->cylinder;
        s->head = header[2] & HEAD_HEAD_MAP ? heads[i] : track->head;
        s->size_code = size_code;
        if (size_code == SIZE_TABLE) {
            int size = sizes[2 * i] | sizes[2 * i + 1] << 8;
            s->size_code = mfm_imd_size_code(size);
            if (s->size_code < 0) {
                fprintf(notes,
                        "kadrix: %s: track %d: sector %d: size %d in the size table, not 128 "
                        "to 8192 in powers of two\n",
                        name, t, s->number, size);
                return -1;
            }
        }
        s->size = 128 << s->size_code;
        if (read_sector_data(c, track, t, s, &total, want_data) != 0)
            return -1;
    }
    track->ndata = (int)total;
    return 0;
}

void mfm_note_imd_record(const mfm_input_t *in, int t, const mfm_imd_track_t *track)
{
    // A record of no sector is a blank track, whatever its mode.
    if (track->nsectors == 0)
        return;
    int room = mfm_imd_track_cells(track->mode);
    int cells = mfm_lay_out_imd_track(track, nullptr, room);
    if (cells > room)
        fprintf(stderr, "kadrix: %s: track %d: its sectors take %d cells, a track %d: cut "
                        "there\n", in->name, t, cells, room);
}

// Where the comment ends: the position of the first 1A, -1 when none (or
// when the file cannot be read: the worker's failure).
static long long comment_end(cursor_t *c)
{
    for (long long at = 0; at < c->in->size; at += WINDOW) {
        long long n = c->in->size - at < WINDOW ? c->in->size - at : WINDOW;
        if (!mfm_read_at(c->w, c->in, at, c->window, (size_t)n))
            return -1;
        const void *end = memchr(c->window, COMMENT_END, (size_t)n);
        if (end)
            return at + (static_cast<const unsigned char *>(end) - c->window);
    }
    return -1;
}

int mfm_open_imd(mfm_worker_t *w, mfm_input_t *in)
{
    imd_buffers_t *b = buffers_of(w);
    if (!b)
        return -1;
    unsigned char signature[4] = {};
    if (in->size >= 4 && !mfm_read_at(w, in, 0, signature, sizeof signature))
        return -1;
    if (memcmp(signature, "IMD ", 4) != 0) {
        fprintf(stderr, "kadrix: %s: no \"IMD \" at the start\n", in->name);
        return -1;
    }
    cursor_t c = cursor_at(w, b, in, 0);
    long long end = comment_end(&c);
    if (mfm_worker_failed(w))
        return -1;
    if (end < 0) {
        fprintf(stderr, "kadrix: %s: no 1A after the comment\n", in->name);
        return -1;
    }
    memset(in->imd_offset, 0, sizeof in->imd_offset);
    mfm_imd_track_t *scratch = &b->record;
    c = cursor_at(w, b, in, end + 1);
    int past = 0;
    while (c.at < in->size) {
        long long start = c.at;
        if (read_record(&c, scratch, 0) != 0 || mfm_worker_failed(w))
            return -1;
        int t = scratch->cylinder * 2 + scratch->head;
        if (t >= MFM_IMD_MAX_TRACKS) {
            past++;
            continue;
        }
        if (in->imd_offset[t]) {
            fprintf(stderr, "kadrix: %s: track %d: a second record of the track\n", in->name, t);
            return -1;
        }
        in->imd_offset[t] = start;
        mfm_note_imd_record(in, t, scratch);
    }
    if (past)
        fprintf(stderr, "kadrix: %s: %d records of cylinders past %d, not read\n", in->name,
                past, MFM_IMD_MAX_TRACKS / 2 - 1);
    return 0;
}

int mfm_read_track_imd(mfm_worker_t *w, const mfm_input_t *in, int t, mfm_imd_track_t *track)
{
    if (t < 0 || t >= MFM_IMD_MAX_TRACKS || !in->imd_offset[t])
        return 0;
    imd_buffers_t *b = buffers_of(w);
    if (!b)
        return 0;
    cursor_t c = cursor_at(w, b, in, in->imd_offset[t]);
    // Checked at open: a record that is no longer sound is a file changed
    // under the run, whose line is written: the run ends with it.
    if (read_record(&c, track, 1) != 0) {
        mfm_worker_fail(w, "", -1);
        return 0;
    }
    return !mfm_worker_failed(w);
}

mfm_imd_track_t *mfm_worker_imd_record(mfm_worker_t *w)
{
    imd_buffers_t *b = buffers_of(w);
    return b ? &b->record : nullptr;
}

int mfm_imd_record_cells(const mfm_imd_track_t *track, unsigned char *cells, int max_cells,
                         int *cell_ns)
{
    int room = mfm_imd_track_cells(track->mode);
    // FM is laid out in whole doubled bytes of 32 cells.
    int ncells = max_cells < room ? max_cells / 32 * 32 : room;
    if (cells)
        mfm_lay_out_imd_track(track, cells, ncells);
    if (cell_ns)
        *cell_ns = mfm_imd_cell_ns(track->mode);
    return ncells;
}

int mfm_read_track_cells_imd(mfm_worker_t *w, const mfm_input_t *in, int t, unsigned char *cells,
                             int max_cells, int *cell_ns)
{
    mfm_imd_track_t *track = mfm_worker_imd_record(w);
    if (!track || !mfm_read_track_imd(w, in, t, track))
        return 0;
    return mfm_imd_record_cells(track, cells, max_cells, cell_ns);
}

// ---- Writing ------------------------------------------------------------------

int mfm_is_imd_name(const char *name)
{
    size_t n = strlen(name);
    return n >= 4 && strcasecmp(name + n - 4, ".imd") == 0;
}

static void put_name(FILE *out, const char *name)
{
    if (strcmp(name, "-") == 0)
        name = "standard input";
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        putc(*p < 0x20 || *p == 0x7F ? '?' : *p, out);
}

void mfm_write_imd_header(FILE *out, const char *version, time_t when,
                          const char *const *names, int nnames)
{
    struct tm tm = {};
    localtime_r(&when, &tm);
    fprintf(out, "IMD %s: %02d/%02d/%04d %02d:%02d:%02d\r\n", version, tm.tm_mday,
            tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    fprintf(out, "Written by kadrix from ");
    for (int i = 0; i < nnames; i++) {
        if (i > 0)
            fputs(", ", out);
        put_name(out, names[i]);
    }
    fputs("\r\n", out);
    putc(COMMENT_END, out);
}

static bool all_equal(const unsigned char *data, int n)
{
    for (int i = 1; i < n; i++)
        if (data[i] != data[0])
            return false;
    return true;
}

void mfm_write_imd_track(FILE *out, const mfm_imd_track_t *track)
{
    int n = track->nsectors;
    const mfm_imd_sector_t *sector = track->sector;
    bool cylinder_map = false, head_map = false, size_table = false;
    for (int i = 0; i < n; i++) {
        cylinder_map = cylinder_map || sector[i].cylinder != track->cylinder;
        head_map = head_map || sector[i].head != track->head;
        size_table = size_table || sector[i].size_code != sector[0].size_code;
    }
    putc(track->mode, out);
    putc(track->cylinder, out);
    putc(track->head | (cylinder_map ? HEAD_CYLINDER_MAP : 0) | (head_map ? HEAD_HEAD_MAP : 0),
         out);
    putc(n, out);
    // A track without sectors names the size of a double-density PC disk.
    putc(size_table ? SIZE_TABLE : n > 0 ? sector[0].size_code : 2, out);
    for (int i = 0; i < n; i++)
        putc(sector[i].number, out);
    for (int i = 0; cylinder_map && i < n; i++)
        putc(sector[i].cylinder, out);
    for (int i = 0; head_map && i < n; i++)
        putc(sector[i].head, out);
    for (int i = 0; size_table && i < n; i++) {
        int size = 128 << sector[i].size_code;
        putc(size & 0xFF, out);
        putc(size >> 8, out);
    }
    for (int i = 0; i < n; i++) {
        const mfm_imd_sector_t *s = &sector[i];
        if (!s->has_data) {
            putc(0, out);
            continue;
        }
        int type = 1 + (s->deleted ? 2 : 0) + (s->data_error ? 4 : 0);
        const unsigned char *data = track->data + s->offset;
        int size = 128 << s->size_code;
        if (all_equal(data, size)) {
            putc(type + 1, out);
            putc(data[0], out);
        } else {
            putc(type, out);
            fwrite(data, 1, (size_t)size, out);
        }
    }
}
