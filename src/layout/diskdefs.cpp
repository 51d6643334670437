// kadrix: the reader of disk definitions, the syntax of the built-in table
// and of --diskdefs files:
//
//   # comment (anywhere on a line)
//   disk NAME
//       cyls = 1 to 80
//       heads = 1 or 2
//       tracks LIST ibm.mfm        LIST: * or items C, C1-C2, each optionally .H
//           KEY = VALUE            secs bps id h interleave cskew hskew gap1
//       end                        gap2 gap3 gap4a gapbyte iam rate rpm img_bps
//   end
//
// A track that two blocks name takes the later; a * block takes every
// track no other block of the disk names. A later disk of a name takes
// its place.
#include "layout/format.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// One list item applies to these tracks (c * 2 + h).
struct track_set_t {
    unsigned char on[MFM_NTRACKS];
    int head_named;  // some item gives its head
};

// State carried from one line to the next while a text is read. A text is searched for want, whose
// definition goes to found, or gathered into list; want and list may each be null, and then that
// part is skipped.
struct reader_t {
    const char *source;
    const char *want;
    mfm_format_t *found;
    mfm_format_list_t *list;
    char *error;
    size_t error_size;
    // Counted from 1. end_disk sets it back to a block's first line when the error belongs to that
    // block.
    int line;

    // The disk being read.
    int in_disk, in_tracks;
    // The open tracks block is block[nblocks]; nblocks counts the finished blocks, so it rises at
    // a block's end and not at its start.
    mfm_format_t disk;
    int cyls_given, heads_given;
    int star[MFM_FORMAT_MAX_BLOCKS];          // the block is a * block
    track_set_t named[MFM_FORMAT_MAX_BLOCKS];
    // Line of the block's tracks LIST, kept because the list can be checked against cyls and heads
    // only at the disk's end.
    int block_line[MFM_FORMAT_MAX_BLOCKS];
    int secs_given, bps_given;
};

}  // namespace

// Writes source, line and message into the caller's buffer and returns -1, so that a caller can
// return the call itself.
static int fail(reader_t *r, const char *fmt, ...)
{
    size_t len = (size_t)snprintf(r->error, r->error_size, "%s: line %d: ", r->source, r->line);
    // snprintf gives the length the prefix would have had, so a prefix that was cut leaves no room
    // and the message is dropped instead of written past the end.
    if (len < r->error_size) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(r->error + len, r->error_size - len, fmt, ap);
        va_end(ap);
    }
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

// Turns LIST into marks per track: "0-1,4.1" sets 0, 1, 2 and 3 for both heads of cylinders 0 and
// 1, and 4 * 2 + 1 = 9. A lone "*" marks no track and sets star instead; end_disk gives such a
// block the tracks left over.
static int parse_list(reader_t *r, const char *text, track_set_t *set, int *star)
{
    // The slot may still hold the marks of an earlier disk's block, which clearing r->disk does
    // not touch.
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
        // The head is cut off before the range is split, so in "2-5.1" the head holds for the
        // whole range, while "2.0-5" fails because "0-5" is no head.
        char *dot = strchr(item, '.');
        if (dot) {
            *dot = 0;
            if (parse_number(dot + 1, 0, 1, &head) != 0)
                return fail(r, "track list '%s': head '%s' is not 0 or 1", text, dot + 1);
            // One item with a head marks the whole list. On a one-sided disk "0.0,1" is then
            // refused at the disk's end, because its second item also names track 1.1.
            set->head_named = 1;
        }
        char *dash = strchr(item, '-');
        if (dash)
            *dash = 0;
        if (parse_number(item, 0, MFM_FORMAT_MAX_CYLINDERS - 1, &first) != 0 ||
            (dash && parse_number(dash + 1, 0, MFM_FORMAT_MAX_CYLINDERS - 1, &last) != 0))
            return fail(r, "track list '%s': cylinders are 0 to %d", text,
                        MFM_FORMAT_MAX_CYLINDERS - 1);
        // A single cylinder is a range of one, so one loop serves both.
        if (!dash)
            last = first;
        if (last < first)
            return fail(r, "track list '%s': range %d-%d runs backwards", text, first, last);
        // With no head given, head is still -1 and both sides are marked.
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

// Opens the next block slot with its defaults, without counting it yet. set_key fills the slot
// until end_block accepts it.
static void begin_block(reader_t *r)
{
    mfm_default_tracks(&r->disk.block[r->disk.nblocks]);
    // These two keys have no default, so end_block needs to know whether they were seen.
    r->secs_given = r->bps_given = 0;
    r->block_line[r->disk.nblocks] = r->line;
    r->in_tracks = 1;
}

// Makes the checks that need the whole block, as its keys may come in any order, and counts the
// block in only when all of them pass.
static int end_block(reader_t *r)
{
    mfm_tracks_t *b = &r->disk.block[r->disk.nblocks];
    if (!r->secs_given)
        return fail(r, "tracks block without secs");
    if (!r->bps_given)
        return fail(r, "tracks block without bps");
    // A single size serves any number of sectors; otherwise there must be one size per sector.
    if (b->nbps != 1 && b->nbps != b->secs)
        return fail(r, "bps gives %d sizes for %d sectors", b->nbps, b->secs);
    // Sector numbers run up from id: id 250 with 6 sectors ends at 255 and passes, with 7 it would
    // reach 256.
    if (b->id + b->secs - 1 > 255)
        return fail(r, "sectors %d to %d: numbers are one byte", b->id, b->id + b->secs - 1);
    long bytes = 0;
    for (int i = 0; i < b->secs; i++) {
        int size = b->nbps == 1 ? b->bps[0] : b->bps[i];
        // An img_bps of 0 means the key was not given; the smallest value the key takes is 128.
        if (b->img_bps && b->img_bps < size)
            return fail(r, "img_bps %d is less than a sector of %d bytes", b->img_bps, size);
        // The larger of the two is the sector's place in the image. mfm_finish_format and
        // mfm_plan_track reckon it the same way, and the three must agree.
        bytes += b->img_bps > size ? b->img_bps : size;
    }
    if (bytes > MFM_FORMAT_MAX_TRACK_BYTES)
        return fail(r, "%ld bytes of sectors on a track, more than %d", bytes,
                    MFM_FORMAT_MAX_TRACK_BYTES);
    r->disk.nblocks++;
    r->in_tracks = 0;
    return 0;
}

// Settles which block each track takes, lays out the image and hands the disk on. It waits for the
// disk's end because cyls and heads may come after the tracks blocks.
static int end_disk(reader_t *r)
{
    mfm_format_t *f = &r->disk;
    if (!r->cyls_given || !r->heads_given)
        return fail(r, "disk %s: cyls and heads must be given", f->name);
    // With heads = 1 the list "0-4" also marks head 1, which is let pass, but "0-4.1" asks for a
    // side the disk lacks and fails. A * block has no marks and cannot fail here.
    for (int k = 0; k < f->nblocks; k++)
        for (int t = 0; t < MFM_NTRACKS; t++)
            // Both heads of a one-sided disk, unless named, mean its one.
            if (r->named[k].on[t] &&
                ((t >> 1) >= f->cylinders || ((t & 1) >= f->heads && r->named[k].head_named))) {
                // The error is found at the disk's end but belongs to the line that opened the
                // block.
                r->line = r->block_line[k];
                return fail(r, "track %d.%d is outside the disk's %d cylinders, %d head%s",
                            t >> 1, t & 1, f->cylinders, f->heads, f->heads == 1 ? "" : "s");
            }
    // Later blocks win; a * block only where no other block names a track.
    for (int t = 0; t < MFM_NTRACKS; t++) {
        // The loop runs upwards, so each ends as the highest block number that applies, or -1. A
        // track with neither stays -1, which means no sectors.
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
    // Needs track_block, cylinders and heads in place, and gives the image_bytes tested next.
    mfm_finish_format(f);
    if (f->image_bytes > MFM_DISK_BYTES)
        return fail(r, "disk %s: an image of %ld bytes, more than %d", f->name, f->image_bytes,
                    MFM_DISK_BYTES);
    // Copied whole, since r->disk is reused for the next disk. Reading goes on after a match, so a
    // later disk of the same name overwrites this one and errors further down are still found.
    if (r->want && strcmp(f->name, r->want) == 0)
        *r->found = *f;
    if (r->list)
        mfm_list_add(r->list, f);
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
    // Built anew on each call because the field pointers lead into the open block. The lowest
    // value for h, gap3 and gap4a is 0, so a text cannot write the -1 that marks them as not
    // given.
    const range_key_t keys[] = {
        {"secs", &b->secs, 1, MFM_FORMAT_MAX_SECTORS},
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
        // Becomes 1 for secs and leaves the flag as it was for the other keys.
        r->secs_given |= k.field == &b->secs;
        return 0;
    }
    if (strcmp(key, "bps") == 0) {
        r->bps_given = 1;
        return parse_bps(r, value, b);
    }
    if (strcmp(key, "gapbyte") == 0) {
        // The prefix is optional: "4E" and "0x4E" give the same byte.
        const char *digits = strncmp(value, "0x", 2) == 0 || strncmp(value, "0X", 2) == 0
                                 ? value + 2 : value;
        char *end;
        long v = strtol(digits, &end, 16);
        // The first-digit test refuses a sign, which strtol would take, and also a bare "0x",
        // which leaves no digits.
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

// Handles one line according to the state: outside a disk, in a tracks block, or in a disk between
// blocks. It cuts text at the '#', so the caller's buffer is changed.
static int read_line(reader_t *r, char *text)
{
    char *hash = strchr(text, '#');
    if (hash)
        *hash = 0;
    // A line of nothing but '=' grows threefold. The longest line passed in has 510 characters,
    // which makes 1530 and the NUL, within 1536.
    static char spaced[3 * 512];
    char *word[8];
    int n = split_words(text, spaced, word, 8);
    if (n == 0)
        return 0;
    // split_words stops at 8, so this means eight words or more.
    if (n == 8)
        return fail(r, "too many words");
    bool assignment = n == 3 && strcmp(word[1], "=") == 0;

    if (!r->in_disk) {
        if (n != 2 || strcmp(word[0], "disk") != 0)
            return fail(r, "'%s': a definition begins 'disk NAME'", word[0]);
        if (strlen(word[1]) >= MFM_FORMAT_NAME_BYTES)
            return fail(r, "disk name longer than %d bytes", MFM_FORMAT_NAME_BYTES - 1);
        if (strcmp(word[1], "list") == 0 || strcmp(word[1], "auto") == 0)
            return fail(r, "disk name '%s' is kept for --format %s", word[1], word[1]);
        // Also sets nblocks to 0. The star and named slots are left alone, as parse_list resets a
        // slot when it is used.
        memset(&r->disk, 0, sizeof r->disk);
        snprintf(r->disk.name, sizeof r->disk.name, "%s", word[1]);
        r->disk.kind = MFM_FORMAT_IBM;
        r->in_disk = 1;
        r->cyls_given = r->heads_given = 0;
        return 0;
    }
    // Tested before the disk's own lines, so that the first end closes the block and the next one
    // the disk.
    if (r->in_tracks) {
        if (n == 1 && strcmp(word[0], "end") == 0)
            return end_block(r);
        if (!assignment)
            return fail(r, "'%s': a tracks block holds KEY = VALUE lines and its end", word[0]);
        return set_key(r, word[0], word[2]);
    }
    if (n == 1 && strcmp(word[0], "end") == 0)
        return end_disk(r);
    if (strcmp(word[0], "tracks") == 0) {
        // A list must be written without blanks: "tracks 0-1, 4 ibm.mfm" is four words and stops
        // here.
        if (n != 3)
            return fail(r, "a tracks block begins 'tracks LIST ibm.mfm'");
        if (strcmp(word[2], "ibm.mfm") != 0)
            return fail(r, "tracks of kind '%s': only ibm.mfm is read", word[2]);
        // Must come before the slot is used as an index below.
        if (r->disk.nblocks == MFM_FORMAT_MAX_BLOCKS)
            return fail(r, "more than %d tracks blocks in disk %s", MFM_FORMAT_MAX_BLOCKS,
                        r->disk.name);
        int k = r->disk.nblocks;
        // The same slot number that begin_block takes next, since nblocks has not risen yet.
        if (parse_list(r, word[1], &r->named[k], &r->star[k]) != 0)
            return -1;
        begin_block(r);
        return 0;
    }
    if (assignment && strcmp(word[0], "cyls") == 0) {
        if (parse_number(word[2], 1, MFM_FORMAT_MAX_CYLINDERS, &r->disk.cylinders) != 0)
            return fail(r, "cyls '%s' is not 1 to %d", word[2], MFM_FORMAT_MAX_CYLINDERS);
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

// Cuts len bytes of text into lines and feeds them to read_line, stopping at the first error.
// Gives 0, or -1 with the message in error. found is written only when a disk named want is
// completed, so a caller can tell from what it put there before whether one was.
int mfm_read_diskdefs(const char *text, size_t len, const char *source, const char *want,
                      mfm_format_t *found, mfm_format_list_t *list, char *error,
                      size_t error_size)
{
    // One reader serves all calls and is cleared at the start of each, so two reads must not
    // overlap.
    static reader_t r;
    memset(&r, 0, sizeof r);
    r.source = source;
    r.want = want;
    r.found = found;
    r.list = list;
    r.error = error;
    r.error_size = error_size;
    if (error_size)
        error[0] = 0;
    char line[512];
    size_t at = 0;
    while (at < len) {
        size_t n = 0;
        while (at + n < len && text[at + n] != '\n')
            n++;
        r.line++;
        // A NUL would end the line early for the string functions, and the rest of it would be
        // lost without a word.
        if (memchr(text + at, 0, n))
            return fail(&r, "a NUL byte: not a text file");
        if (n >= sizeof line - 1)
            return fail(&r, "longer than %zu bytes", sizeof line - 2);
        memcpy(line, text + at, n);
        line[n] = 0;
        // Steps over the newline too. After a last line without one, at is len + 1 and the loop
        // still ends.
        at += n + 1;
        if (read_line(&r, line) != 0)
            return -1;
    }
    // Tested first, because in_disk is also set while a tracks block is open.
    if (r.in_tracks)
        return fail(&r, "the file ends inside a tracks block");
    if (r.in_disk)
        return fail(&r, "the file ends inside disk %s", r.disk.name);
    return 0;
}
