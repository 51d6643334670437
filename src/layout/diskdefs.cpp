// kadrix: the reader of disk definitions, the syntax of the built-in table
// and of --diskdefs files:
//
//   # comment (anywhere on a line)
//   disk NAME
//       cyls = 1 to 81
//       heads = 1 or 2
//       tracks LIST ibm.mfm        LIST: * or items C, C1-C2, each optionally .H
//                                  (ibm.fm: the same keys, FM's defaults)
//           KEY = VALUE            secs bps id h interleave cskew hskew gap1
//       end                        gap2 gap3 gap4a gapbyte iam rate rpm img_bps
//   end
//   import "FILE"                  FILE beside the file that imports it
//   import PREFIX "FILE"           its disks named PREFIX.NAME
//
// A track that two blocks name takes the later; a * block takes every
// track no other block of the disk names; secs = 0 leaves a track
// unformatted. A later disk of a name (in any case) takes its place.
// Disks kadrix cannot read (tracks of another kind, more cylinders, more
// data) are read like the others and kept out: asked for by name, they are
// refused with the reason.
#include "layout/fm.h"
#include "layout/format.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A cylinder number is one byte in every container: a list may name any
// such cylinder, and a disk of more than kadrix reads is kept out.
constexpr int LIST_CYLINDERS = 255;
constexpr int LIST_TRACKS = 2 * LIST_CYLINDERS;
constexpr int LINE_BYTES = 512;
// Shipped files import one level deep; a longer chain is a mistake, or a
// loop through names that differ.
constexpr int MAX_IMPORT_DEPTH = 16;
// All the files of one reading together, so that the work stays bounded
// however often a file is imported.
constexpr size_t MAX_DEFS_BYTES = (size_t)1 << 24;

// ibm.mfm is read; ibm.fm takes the same keys, which are checked; the
// lines of a block of any other kind are taken as they are.
enum { KIND_MFM, KIND_FM, KIND_OTHER };
constexpr int KIND_NAME_BYTES = 32;

// One list item applies to these tracks (c * 2 + h).
struct track_set_t {
    unsigned char on[LIST_TRACKS];
    int head_named;  // some item gives its head
};

struct file_id_t {
    dev_t dev;
    ino_t ino;
};

struct reader_t {
    mfm_diskdefs_request_t *q;
    // The file being read: messages name it, its imports lie beside it.
    const char *source;
    int line;
    char prefix[MFM_FORMAT_NAME_BYTES];   // "" or "P." before every name
    int depth;                            // imports within imports
    file_id_t open[MAX_IMPORT_DEPTH + 1]; // the files being read
    int nopen;
    size_t bytes;                         // read so far, all files
    char text[LINE_BYTES];
    char spaced[3 * LINE_BYTES];

    // The disk being read.
    int in_disk, in_tracks;
    mfm_format_t disk;
    int cyls_given, heads_given;
    int star[MFM_FORMAT_MAX_BLOCKS];          // the block is a * block
    track_set_t named[MFM_FORMAT_MAX_BLOCKS];
    int block_line[MFM_FORMAT_MAX_BLOCKS];
    int kind[MFM_FORMAT_MAX_BLOCKS];
    char kind_name[MFM_FORMAT_MAX_BLOCKS][KIND_NAME_BYTES];
    long block_bytes[MFM_FORMAT_MAX_BLOCKS];  // sector data a track
    int rate_ruled[MFM_FORMAT_MAX_BLOCKS];    // the rate by the rule
    int secs_given, bps_given, rate_given, gap2_given;
};

}  // namespace

static int fail(reader_t *r, const char *fmt, ...)
{
    char *error = r->q->error;
    size_t size = sizeof r->q->error;
    size_t len = (size_t)snprintf(error, size, "%s: line %d: ", r->source, r->line);
    if (len < size) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(error + len, size - len, fmt, ap);
        va_end(ap);
    }
    return -1;
}

static int say(char *reason, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(reason, size, fmt, ap);
    va_end(ap);
    return -1;
}

// A whole number in decimal, within [low, high].
static int parse_number(const char *text, long low, long high, int *value)
{
    if (!*text)
        return -1;
    char *end;
    long v = strtol(text, &end, 10);
    // strtol would take leading blanks and a sign, so the first character must be a digit: "+5"
    // and "-1" are refused. A number too big for long comes back as LONG_MAX and fails the range.
    // value is written only on success.
    if (*end || v < low || v > high || (text[0] < '0' || text[0] > '9'))
        return -1;
    *value = (int)v;
    return 0;
}

// The next comma-separated item of a list, at *p, into item; *p moves
// past it and its comma.
static int take_item(reader_t *r, const char *what, const char *text, const char **p, char *item,
                     size_t size)
{
    size_t n = strcspn(*p, ",");
    // Two commas in a row, or one at the start, give n = 0. n must stay below size to leave room
    // for the closing NUL.
    if (n == 0 || n >= size)
        return fail(r, "%s '%s': empty or overlong item", what, text);
    memcpy(item, *p, n);
    item[n] = 0;
    *p += n;
    // Steps over the comma. If nothing follows it the list ended in a comma; the callers loop
    // while text is left, so without this test "1,2," would pass as "1,2".
    if (**p == ',' && *++*p == 0)
        return fail(r, "%s '%s': empty item at the end", what, text);
    return 0;
}

static int parse_list(reader_t *r, const char *text, track_set_t *set, int *star)
{
    memset(set, 0, sizeof *set);
    *star = 0;
    if (strcmp(text, "*") == 0) {
        *star = 1;
        return 0;
    }
    char item[64];
    const char *p = text;
    while (*p) {
        if (take_item(r, "track list", text, &p, item, sizeof item) != 0)
            return -1;
        int first, last, head = -1;
        char *dot = strchr(item, '.');
        if (dot) {
            *dot = 0;
            if (parse_number(dot + 1, 0, 1, &head) != 0)
                return fail(r, "track list '%s': head '%s' is not 0 or 1", text, dot + 1);
            set->head_named = 1;
        }
        char *dash = strchr(item, '-');
        if (dash)
            *dash = 0;
        if (parse_number(item, 0, LIST_CYLINDERS - 1, &first) != 0 ||
            (dash && parse_number(dash + 1, 0, LIST_CYLINDERS - 1, &last) != 0))
            return fail(r, "track list '%s': cylinders are 0 to %d", text, LIST_CYLINDERS - 1);
        if (!dash)
            last = first;
        if (last < first)
            return fail(r, "track list '%s': range %d-%d runs backwards", text, first, last);
        for (int c = first; c <= last; c++)
            for (int h = 0; h < 2; h++)
                if (head < 0 || head == h)
                    set->on[c * 2 + h] = 1;
    }
    return 0;
}

// bps: a size for every sector, or items SIZE*COUNT and SIZE in order.
static int parse_bps(reader_t *r, const char *text, mfm_tracks_t *b)
{
    // Starting from zero lets a second bps line in a block replace the first. "1024*5,512" ends
    // with nbps = 6, while a plain "512" gives nbps = 1, which stands for every sector of the
    // track.
    b->nbps = 0;
    const char *p = text;
    while (*p) {
        char item[32];
        if (take_item(r, "bps", text, &p, item, sizeof item) != 0)
            return -1;
        int size, count = 1;
        char *star = strchr(item, '*');
        if (star) {
            *star = 0;
            if (parse_number(star + 1, 1, MFM_FORMAT_MAX_SECTORS, &count) != 0)
                return fail(r, "bps '%s': count '%s' is not 1 to %d", text, star + 1,
                            MFM_FORMAT_MAX_SECTORS);
        }
        // A power of two has a single bit set, so size & (size - 1) is 0 for it; for 384 it is 384
        // & 383 = 256, and the size is refused.
        if (parse_number(item, 128, MFM_MAX_SECTOR_BYTES, &size) != 0 ||
            (size & (size - 1)) != 0)
            return fail(r, "bps '%s': a size is 128, 256, 512, .. %d", text,
                        MFM_MAX_SECTOR_BYTES);
        // Tested before the sizes are stored, since several items that are each within the limit
        // can pass it together.
        if (b->nbps + count > MFM_FORMAT_MAX_SECTORS)
            return fail(r, "bps '%s': more than %d sizes", text, MFM_FORMAT_MAX_SECTORS);
        for (int i = 0; i < count; i++)
            b->bps[b->nbps++] = size;
    }
    return 0;
}

static void begin_block(reader_t *r)
{
    mfm_tracks_t *b = &r->disk.block[r->disk.nblocks];
    mfm_default_tracks(b);
    // FM's own defaults: shorter gaps of FF bytes, 125 kbit/s.
    if (r->kind[r->disk.nblocks] == KIND_FM) {
        b->fm = 1;
        b->gap1 = 26;
        b->gap2 = 11;
        b->gapbyte = 0xFF;
        b->rate = 125;
    }
    r->secs_given = r->bps_given = r->rate_given = r->gap2_given = 0;
    r->block_line[r->disk.nblocks] = r->line;
    r->in_tracks = 1;
}

// rate not given: the first of 250, 500 and 1,000 kbit/s (FM 125 and 250)
// at which the track, laid out with gap3 as given (0 when not), is less
// than a revolution and 3 % (250 at 300 rpm: below 103,000 cells; FM 125
// below 51,500).
static int rate_by_rule(const mfm_tracks_t *b)
{
    mfm_track_gaps_t g = {b->gap4a >= 0 ? b->gap4a : b->fm ? 40 : 80, b->iam, b->gap1, b->gap2,
                          b->gap3 < 0 ? 0 : b->gap3, b->gapbyte};
    mfm_track_sector_t sectors[MFM_FORMAT_MAX_SECTORS] = {};
    for (int i = 0; i < b->secs; i++) {
        int bytes = b->nbps == 1 ? b->bps[0] : b->bps[i];
        while (mfm_size_of_code(sectors[i].size_code) < bytes)
            sectors[i].size_code++;
    }
    long length = 16L * (b->fm ? mfm_measure_track_fm(&g, sectors, b->secs)
                               : mfm_measure_track_ibmpc(&g, sectors, b->secs));
    const int mfm_rates[] = {250, 500, 1000}, fm_rates[] = {125, 250};
    const int *rates = b->fm ? fm_rates : mfm_rates;
    int nrates = b->fm ? 2 : 3;
    for (int i = 0; i < nrates - 1; i++) {
        long revolution = (50000L * 300 / b->rpm) * rates[i] / 125;
        if (length < revolution + revolution * 3 / 100)
            return rates[i];
    }
    return rates[nrates - 1];
}

static int end_block(reader_t *r)
{
    int k = r->disk.nblocks;
    mfm_tracks_t *b = &r->disk.block[k];
    r->block_bytes[k] = 0;
    r->rate_ruled[k] = 0;
    if (r->kind[k] == KIND_OTHER) {
        r->disk.nblocks++;
        r->in_tracks = 0;
        return 0;
    }
    if (!r->secs_given)
        return fail(r, "tracks block without secs");
    if (!r->bps_given && b->secs > 0)
        return fail(r, "tracks block without bps");
    if (b->nbps > 1 && b->nbps != b->secs)
        return fail(r, "bps gives %d sizes for %d sectors", b->nbps, b->secs);
    if (b->id + b->secs - 1 > 255)
        return fail(r, "sectors %d to %d: numbers are one byte", b->id, b->id + b->secs - 1);
    long bytes = 0;
    for (int i = 0; i < b->secs; i++) {
        int size = b->nbps == 1 ? b->bps[0] : b->bps[i];
        if (b->img_bps && b->img_bps < size)
            return fail(r, "img_bps %d is less than a sector of %d bytes", b->img_bps, size);
        bytes += b->img_bps > size ? b->img_bps : size;
    }
    r->block_bytes[k] = bytes;
    r->rate_ruled[k] = !r->rate_given;
    if (r->rate_ruled[k])
        b->rate = rate_by_rule(b);
    // Extra density leaves a longer gap before the data field.
    if (r->kind[k] == KIND_MFM && b->rate >= 1000 && !r->gap2_given)
        b->gap2 = 41;
    r->disk.nblocks++;
    r->in_tracks = 0;
    return 0;
}

// Why kadrix cannot use the complete disk (-1, the reason in reason), or
// 0 when it can. What is out of reach is said here alone, so that it
// shrinks here as the readers grow.
static int unusable(const reader_t *r, char *reason, size_t size)
{
    const mfm_format_t *f = &r->disk;
    for (int k = 0; k < f->nblocks; k++) {
        const char *kind = r->kind_name[k];
        size_t n = strlen(kind);
        if (r->kind[k] == KIND_OTHER && n > 4 && strcmp(kind + n - 4, ".gcr") == 0)
            return say(reason, size, "GCR is not read");
        if (r->kind[k] == KIND_OTHER)
            return say(reason, size, "tracks of kind '%s' are not read", kind);
    }
    if (f->cylinders > MFM_FORMAT_MAX_CYLINDERS)
        return say(reason, size, "%d cylinders are more than %d", f->cylinders,
                   MFM_FORMAT_MAX_CYLINDERS);
    if (f->nblocks == 0)
        return say(reason, size, "the definition has no tracks");
    for (int t = 0; t < MFM_MAX_TRACKS; t++) {
        int k = f->track_block[t];
        if (k < 0 || f->block[k].secs == 0)
            continue;
        if (r->block_bytes[k] > MFM_FORMAT_MAX_TRACK_BYTES)
            return say(reason, size, "track %d.%d holds %ld bytes of sectors, more than %d",
                       t >> 1, t & 1, r->block_bytes[k], MFM_FORMAT_MAX_TRACK_BYTES);
    }
    if (f->image_bytes > MFM_DISK_BYTES)
        return say(reason, size, "an image of %ld bytes is more than %d", f->image_bytes,
                   MFM_DISK_BYTES);
    if (f->image_bytes == 0)
        return say(reason, size, "no track of the definition has sectors");
    return 0;
}

static int end_disk(reader_t *r)
{
    mfm_format_t *f = &r->disk;
    if (!r->cyls_given || !r->heads_given)
        return fail(r, "disk %s: cyls and heads must be given", f->name);
    for (int k = 0; k < f->nblocks; k++)
        for (int t = 0; t < LIST_TRACKS; t++)
            // Both heads of a one-sided disk, unless named, mean its one.
            if (r->named[k].on[t] &&
                ((t >> 1) >= f->cylinders || ((t & 1) >= f->heads && r->named[k].head_named))) {
                r->line = r->block_line[k];
                return fail(r, "track %d.%d is outside the disk's %d cylinders, %d head%s",
                            t >> 1, t & 1, f->cylinders, f->heads, f->heads == 1 ? "" : "s");
            }
    // Later blocks win; a * block only where no other block names a track.
    for (int t = 0; t < MFM_MAX_TRACKS; t++) {
        int named = -1, star = -1;
        for (int k = 0; k < f->nblocks; k++) {
            if (r->star[k])
                star = k;
            else if (r->named[k].on[t])
                named = k;
        }
        int k = named >= 0 ? named : star;
        f->track_block[t] = (signed char)((t >> 1) < f->cylinders && (t & 1) < f->heads ? k : -1);
    }
    mfm_finish_format(f);
    char reason[128];
    int usable = unusable(r, reason, sizeof reason) == 0;
    mfm_diskdefs_request_t *q = r->q;
    if (q->want && mfm_match_format_name(f->name, q->want) && usable) {
        *q->found = *f;
        q->refusal[0] = 0;
    } else if (q->want && mfm_match_format_name(f->name, q->want)) {
        q->found->name[0] = 0;
        snprintf(q->refusal, sizeof q->refusal, "%s: %s", f->name, reason);
    }
    if (q->list)
        mfm_list_add(q->list, f, usable);
    if (q->each && usable)
        q->each(q->each_ctx, f);
    r->in_disk = 0;
    return 0;
}

// One key of a tracks block.
static int set_key(reader_t *r, const char *key, const char *value)
{
    mfm_tracks_t *b = &r->disk.block[r->disk.nblocks];
    struct range_key_t {
        const char *name;
        int *field;
        long low, high;
    };
    const range_key_t keys[] = {
        {"secs", &b->secs, 0, MFM_FORMAT_MAX_SECTORS},
        {"id", &b->id, 0, 255},
        {"h", &b->h, 0, 255},
        {"interleave", &b->interleave, 1, MFM_FORMAT_MAX_SECTORS},
        {"cskew", &b->cskew, 0, 255},
        {"hskew", &b->hskew, 0, 255},
        {"gap1", &b->gap1, 0, 6400},
        {"gap2", &b->gap2, 0, 6400},
        {"gap3", &b->gap3, 0, 6400},
        {"gap4a", &b->gap4a, 0, 6400},
        {"rate", &b->rate, 100, 1000},
        {"rpm", &b->rpm, 100, 600},
        {"img_bps", &b->img_bps, 128, MFM_FORMAT_MAX_TRACK_BYTES},
    };
    for (const range_key_t &k : keys) {
        if (strcmp(key, k.name) != 0)
            continue;
        if (parse_number(value, k.low, k.high, k.field) != 0)
            return fail(r, "%s '%s' is not a number from %ld to %ld", key, value, k.low, k.high);
        r->secs_given |= k.field == &b->secs;
        r->rate_given |= k.field == &b->rate;
        r->gap2_given |= k.field == &b->gap2;
        return 0;
    }
    if (strcmp(key, "bps") == 0) {
        r->bps_given = 1;
        return parse_bps(r, value, b);
    }
    if (strcmp(key, "gapbyte") == 0) {
        const char *digits = strncmp(value, "0x", 2) == 0 || strncmp(value, "0X", 2) == 0
                                 ? value + 2 : value;
        char *end;
        long v = strtol(digits, &end, 16);
        if (!isxdigit((unsigned char)digits[0]) || *end || v > 255)
            return fail(r, "gapbyte '%s' is not a byte in hexadecimal", value);
        b->gapbyte = (int)v;
        return 0;
    }
    if (strcmp(key, "iam") == 0) {
        if (strcmp(value, "yes") != 0 && strcmp(value, "no") != 0)
            return fail(r, "iam '%s' is not yes or no", value);
        b->iam = value[0] == 'y';
        return 0;
    }
    return fail(r, "unknown key '%s' in a tracks block", key);
}

// Splits a line into words at blanks; '=' is a word of its own.
static int split_words(const char *line, char *spaced, char **word, int max)
{
    // Blanks are put around '=' so that "cyls=40" and "cyls = 40" give the same three words. A
    // carriage return counts as a blank, so lines ending in CR LF read alike. The words point into
    // spaced and last until it is next written.
    char *q = spaced;
    for (const char *p = line; *p; p++) {
        if (*p == '=') {
            *q++ = ' ';
            *q++ = '=';
            *q++ = ' ';
        } else {
            *q++ = *p == '\t' || *p == '\r' ? ' ' : *p;
        }
    }
    *q = 0;
    int n = 0;
    char *save = nullptr;
    for (char *w = strtok_r(spaced, " ", &save); w && n < max; w = strtok_r(nullptr, " ", &save))
        word[n++] = w;
    return n;
}

// "tracks LIST KIND" opens block k.
static int open_block(reader_t *r, char **word, int n)
{
    if (n != 3)
        return fail(r, "a tracks block begins 'tracks LIST ibm.mfm'");
    if (r->disk.nblocks == MFM_FORMAT_MAX_BLOCKS)
        return fail(r, "more than %d tracks blocks in disk %s", MFM_FORMAT_MAX_BLOCKS,
                    r->disk.name);
    int k = r->disk.nblocks;
    r->kind[k] = strcmp(word[2], "ibm.mfm") == 0 ? KIND_MFM
                 : strcmp(word[2], "ibm.fm") == 0 ? KIND_FM : KIND_OTHER;
    snprintf(r->kind_name[k], sizeof r->kind_name[k], "%s", word[2]);
    memset(&r->named[k], 0, sizeof r->named[k]);
    r->star[k] = 0;
    // Another kind may write its tracks otherwise: its disk is kept out.
    if (r->kind[k] != KIND_OTHER && parse_list(r, word[1], &r->named[k], &r->star[k]) != 0)
        return -1;
    begin_block(r);
    return 0;
}

// A line of a disk outside its tracks blocks.
static int read_disk_line(reader_t *r, char **word, int n)
{
    bool assignment = n == 3 && strcmp(word[1], "=") == 0;
    if (n == 1 && strcmp(word[0], "end") == 0)
        return end_disk(r);
    if (strcmp(word[0], "tracks") == 0)
        return open_block(r, word, n);
    if (assignment && strcmp(word[0], "cyls") == 0) {
        if (parse_number(word[2], 1, LIST_CYLINDERS, &r->disk.cylinders) != 0)
            return fail(r, "cyls '%s' is not 1 to %d", word[2], LIST_CYLINDERS);
        r->cyls_given = 1;
        return 0;
    }
    if (assignment && strcmp(word[0], "heads") == 0) {
        if (parse_number(word[2], 1, 2, &r->disk.heads) != 0)
            return fail(r, "heads '%s' is not 1 or 2", word[2]);
        r->heads_given = 1;
        return 0;
    }
    return fail(r, "'%s': a disk holds cyls, heads, tracks blocks and its end", word[0]);
}

static int begin_disk(reader_t *r, char **word, int n)
{
    if (n != 2 || strcmp(word[0], "disk") != 0)
        return fail(r, "'%s': a definition begins 'disk NAME'", word[0]);
    char name[MFM_FORMAT_NAME_BYTES];
    if ((size_t)snprintf(name, sizeof name, "%s%s", r->prefix, word[1]) >= sizeof name)
        return fail(r, "disk name %s%s longer than %d bytes", r->prefix, word[1],
                    MFM_FORMAT_NAME_BYTES - 1);
    if (mfm_match_format_name(name, "list") || mfm_match_format_name(name, "auto"))
        return fail(r, "disk name '%s' is kept for --format %s", name, name);
    memset(&r->disk, 0, sizeof r->disk);
    memcpy(r->disk.name, name, sizeof name);
    r->disk.kind = MFM_FORMAT_IBM;
    r->in_disk = 1;
    r->cyls_given = r->heads_given = 0;
    return 0;
}

static int read_import(reader_t *r, char *rest);

static int read_line(reader_t *r, char *text)
{
    // An import first: the name in quotes may hold blanks and #.
    char *start = text + strspn(text, " \t");
    if (strncmp(start, "import", 6) == 0 && strchr(" \t\r\"", start[6]))
        return read_import(r, start + 6);
    char *hash = strchr(text, '#');
    if (hash)
        *hash = 0;
    char *word[8];
    int n = split_words(text, r->spaced, word, 8);
    if (n == 0)
        return 0;
    int other = r->in_tracks && r->kind[r->disk.nblocks] == KIND_OTHER;
    if (other)
        return n == 1 && strcmp(word[0], "end") == 0 ? end_block(r) : 0;
    if (n == 8)
        return fail(r, "too many words");
    if (!r->in_disk)
        return begin_disk(r, word, n);
    if (!r->in_tracks)
        return read_disk_line(r, word, n);
    if (n == 1 && strcmp(word[0], "end") == 0)
        return end_block(r);
    if (n != 3 || strcmp(word[1], "=") != 0)
        return fail(r, "'%s': a tracks block holds KEY = VALUE lines and its end", word[0]);
    return set_key(r, word[0], word[2]);
}

// The lines of text, the file r->source, and that it ends between disks.
static int read_text(reader_t *r, const char *text, size_t len)
{
    size_t at = 0;
    while (at < len) {
        const char *newline = (const char *)memchr(text + at, '\n', len - at);
        size_t n = newline ? (size_t)(newline - (text + at)) : len - at;
        r->line++;
        if (memchr(text + at, 0, n))
            return fail(r, "a NUL byte: not a text file");
        if (n >= sizeof r->text - 1)
            return fail(r, "longer than %zu bytes", sizeof r->text - 2);
        memcpy(r->text, text + at, n);
        r->text[n] = 0;
        at += n + 1;
        if (read_line(r, r->text) != 0)
            return -1;
    }
    if (r->in_tracks)
        return fail(r, "the file ends inside a tracks block");
    if (r->in_disk)
        return fail(r, "the file ends inside disk %s", r->disk.name);
    return 0;
}

// The file's text, allocated to its size.
struct loaded_t {
    char *text;
    size_t len;
    file_id_t id;
};

// Reads on from fd to its end into f->text (room bytes), at most budget
// bytes: 0, the system's error, or EFBIG past the budget.
static int read_all(int fd, size_t room, size_t budget, loaded_t *f)
{
    for (;;) {
        if (f->len == room) {
            if (room > budget)
                return EFBIG;
            room = 2 * room < budget + 1 ? 2 * room : budget + 1;
            char *grown = (char *)realloc(f->text, room);
            if (!grown)
                return ENOMEM;
            f->text = grown;
        }
        ssize_t got = read(fd, f->text + f->len, room - f->len);
        if (got < 0 && errno != EINTR)
            return errno;
        if (got == 0)
            return 0;
        if (got > 0)
            f->len += (size_t)got;
    }
}

// The whole file at path into f (to be freed by free_loaded): 0, the
// system's error, or EFBIG past budget bytes.
static int load_file(const char *path, size_t budget, loaded_t *f)
{
    f->text = nullptr;
    f->len = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    // Sized to the file and a byte, so that its end is seen without growing;
    // a pipe, or a file that grows, is read on in larger steps.
    size_t room = !err && S_ISREG(st.st_mode) ? (size_t)st.st_size + 1 : 4096;
    if (room > budget + 1)
        room = budget + 1;
    if (!err) {
        f->id = {st.st_dev, st.st_ino};
        f->text = (char *)malloc(room);
        err = f->text ? read_all(fd, room, budget, f) : ENOMEM;
    }
    close(fd);
    return err;
}

static void free_loaded(loaded_t *f)
{
    free(f->text);
    f->text = nullptr;
}

static int same_file(const file_id_t &a, const file_id_t &b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// Reads the loaded file (the name an import gives, at path) as part of
// this reading, its disks named with the prefix joined.
static int read_imported(reader_t *r, const char *path, const char *joined, loaded_t *f)
{
    r->bytes += f->len;
    const char *source = r->source;
    int line = r->line;
    char outer_prefix[MFM_FORMAT_NAME_BYTES];
    memcpy(outer_prefix, r->prefix, sizeof outer_prefix);
    r->source = path;
    r->line = 0;
    snprintf(r->prefix, sizeof r->prefix, "%s", joined);
    r->open[r->nopen++] = f->id;
    r->depth++;
    int status = read_text(r, f->text, f->len);
    r->depth--;
    r->nopen--;
    memcpy(r->prefix, outer_prefix, sizeof outer_prefix);
    r->line = line;
    r->source = source;
    return status;
}

// FILE beside the file being read, unless it begins at the root; into a
// buffer of the caller's (to be freed), or null.
static char *path_beside(const char *source, const char *file)
{
    const char *slash = strrchr(source, '/');
    size_t dir = file[0] == '/' || !slash ? 0 : (size_t)(slash + 1 - source);
    char *path = (char *)malloc(dir + strlen(file) + 1);
    if (path) {
        memcpy(path, source, dir);
        strcpy(path + dir, file);
    }
    return path;
}

static int import_file(reader_t *r, const char *prefix, const char *file)
{
    if (r->in_disk)
        return fail(r, "import inside disk %s: imports stand between disks", r->disk.name);
    if (r->depth == MAX_IMPORT_DEPTH)
        return fail(r, "import \"%s\": more than %d files deep", file, MAX_IMPORT_DEPTH);
    char joined[MFM_FORMAT_NAME_BYTES];
    if ((size_t)snprintf(joined, sizeof joined, "%s%s%s", r->prefix, prefix,
                         *prefix ? "." : "") >= sizeof joined)
        return fail(r, "import \"%s\": prefix %s%s longer than %d bytes", file, r->prefix,
                    prefix, MFM_FORMAT_NAME_BYTES - 2);
    char *path = path_beside(r->source, file);
    loaded_t f;
    int err = path ? load_file(path, MAX_DEFS_BYTES - r->bytes, &f) : ENOMEM;
    int status = -1;
    if (err == EFBIG)
        fail(r, "import \"%s\": more than %zu bytes of definitions in all", file,
             MAX_DEFS_BYTES);
    else if (err)
        fail(r, "import \"%s\": %s: %s", file, path ? path : file, strerror(err));
    for (int i = 0; !err && i < r->nopen; i++)
        if (same_file(r->open[i], f.id))
            err = fail(r, "import \"%s\": %s is already being read: a cycle of imports", file,
                       path);
    if (!err)
        status = read_imported(r, path, joined, &f);
    if (path)
        free_loaded(&f);
    free(path);
    return status;
}

// import "FILE" or import PREFIX "FILE", then blanks or a comment.
static int read_import(reader_t *r, char *rest)
{
    char *p = rest + strspn(rest, " \t");
    char prefix[MFM_FORMAT_NAME_BYTES] = "";
    size_t n = strcspn(p, " \t\r\"#");
    if (n >= sizeof prefix)
        return fail(r, "import: prefix longer than %d bytes", MFM_FORMAT_NAME_BYTES - 2);
    memcpy(prefix, p, n);
    prefix[n] = 0;
    p += n;
    p += strspn(p, " \t");
    char *end = *p == '"' ? strchr(p + 1, '"') : nullptr;
    const char *after = end ? end + 1 + strspn(end + 1, " \t\r") : nullptr;
    if (!end || end == p + 1 || (*after && *after != '#'))
        return fail(r, "an import reads 'import \"FILE\"' or 'import PREFIX \"FILE\"'");
    *end = 0;  // the line is the reader's own copy
    return import_file(r, prefix, p + 1);
}

static reader_t *new_reader(mfm_diskdefs_request_t *q, const char *source)
{
    q->error[0] = 0;
    reader_t *r = (reader_t *)calloc(1, sizeof *r);
    if (!r) {
        snprintf(q->error, sizeof q->error, "%s: %s", source, strerror(ENOMEM));
        return nullptr;
    }
    r->q = q;
    r->source = source;
    return r;
}

int mfm_read_diskdefs(const char *text, size_t len, const char *source,
                      mfm_diskdefs_request_t *q)
{
    reader_t *r = new_reader(q, source);
    int status = r ? read_text(r, text, len) : -1;
    free(r);
    return status;
}

int mfm_read_diskdefs_file(const char *path, mfm_diskdefs_request_t *q)
{
    reader_t *r = new_reader(q, path);
    if (!r)
        return -1;
    loaded_t f;
    int err = load_file(path, MAX_DEFS_BYTES, &f);
    int status = err == EFBIG ? -1 : err ? -2 : 0;
    if (err == EFBIG)
        snprintf(q->error, sizeof q->error, "%s: more than %zu bytes of definitions", path,
                 MAX_DEFS_BYTES);
    else if (err)
        snprintf(q->error, sizeof q->error, "%s: %s", path, strerror(err));
    if (!err) {
        r->open[r->nopen++] = f.id;
        r->bytes = f.len;
        status = read_text(r, f.text, f.len);
    }
    free_loaded(&f);
    free(r);
    return status;
}
