// Teledisk files: the header checked, the rest expanded (as stored, or from
// either generation of the compression) and every record walked at open;
// one track's record then read into an ImageDisk record.
//
//   header (never compressed):
//     0  2  "TD" as stored, "td" compressed as one stream
//     2  1  volume sequence             3  1  check sequence
//     4  1  version, decimal: below 20 the old compression
//     5  1  rate: bits 0-2 0 250, 1 300, 2-3 500, 4-5 1,000 kbit/s; bit 7 FM
//     6  1  drive type                  7  1  stepping: bits 0-1; bit 7 a comment block
//     8  1  DOS allocation              9  1  sides: 1 one, any other value two
//    10  2  CRC of bytes 0-9
//   comment block (stepping bit 7):
//     0  2  CRC of bytes 2 to the end of the text
//     2  2  n, the length of the text
//     4  6  year - 1900, month from 0, day, hour, minute, second
//    10  n  the text, lines each ended by 00
//   track record:
//     0  1  sectors; FF: the end of the image
//     1  1  cylinder                    2  1  head: bit 0 the head, bit 7 FM
//     3  1  low byte of the CRC of bytes 0-2
//   sector record:
//     0  4  C, H, R, N of the ID        4  1  flags: 01 met twice, 02 data
//           failed its checksum, 04 deleted mark, 10 skipped, 20 no data, 40 no ID
//     5  1  low byte of the CRC of the 128 << N expanded bytes; without a
//           data block (flags 10, 20; N 8 and more) of bytes 0-4
//   data block:
//     0  2  L                           2  1  encoding   3  L - 1 bytes
//     encoding 0: the bytes as they are; 1: entries of a 2-byte count k and
//     2 bytes written k times; 2: entries t, then n and n bytes as they are
//     (t 0), or r and 2t bytes written r times (t > 0)
// All fields little-endian. The CRC: polynomial A097, from 0, most
// significant bit first.
#include "container/teledisk.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

constexpr uint16_t CRC_POLYNOMIAL = 0xA097;
constexpr int COMMENT_FOLLOWS = 0x80;  // in the stepping byte
constexpr int COMMENT_HEADER = 10;
constexpr int FM_MARK = 0x80;          // in the rate byte and a track's head byte
constexpr int RATE_SETTING = 0x07;
constexpr int END_OF_IMAGE = 0xFF;
constexpr int TRACK_HEADER = 4;
constexpr int SECTOR_HEADER = 6;
constexpr int FLAG_DATA_ERROR = 0x02, FLAG_DELETED = 0x04, FLAG_SKIPPED = 0x10,
              FLAG_NO_DATA = 0x20;
constexpr int FIRST_CODE_WITHOUT_DATA = 8;  // 128 << 8 is more than a track holds
constexpr int LARGE_SIZE_CODE = 7;          // 16,384 bytes, past ImageDisk's codes
constexpr int NEW_COMPRESSION_VERSION = 20;

// ---- Checksum and messages ------------------------------------------------------

struct crc_table_t {
    uint16_t of[256];
};

constexpr crc_table_t make_crc_table()
{
    crc_table_t t{};
    for (int v = 0; v < 256; v++) {
        uint16_t crc = (uint16_t)(v << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (uint16_t)(crc & 0x8000 ? crc << 1 ^ CRC_POLYNOMIAL : crc << 1);
        t.of[v] = crc;
    }
    return t;
}

constexpr crc_table_t CRC_TABLE = make_crc_table();

uint16_t mfm_teledisk_crc(const unsigned char *p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++)
        crc = (uint16_t)(crc << 8 ^ CRC_TABLE.of[(crc >> 8 ^ p[i]) & 0xFF]);
    return crc;
}

// Where the one line of a refusal goes.
struct reason_t {
    char *text;
    size_t size;
};

__attribute__((format(printf, 2, 3))) static int fail(const reason_t *why, const char *format, ...)
{
    if (why->text && why->size > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(why->text, why->size, format, args);
        va_end(args);
    }
    return -1;
}

static unsigned le16(const unsigned char *p)
{
    return (unsigned)p[0] | (unsigned)p[1] << 8;
}

// ---- The expanded stream ----------------------------------------------------------

// The body as it is expanded, grown as needed up to MFM_TELEDISK_MAX_BODY.
struct sink_t {
    unsigned char *bytes;
    size_t n, capacity;
};

// Room for n more bytes: 0, or -1 with the line when the body would pass
// its bound or memory runs out.
static int make_room(sink_t *out, size_t n, const reason_t *why)
{
    if (n <= out->capacity - out->n)
        return 0;
    if (n > MFM_TELEDISK_MAX_BODY - out->n)
        return fail(why, "the compressed stream expands past %zu bytes", MFM_TELEDISK_MAX_BODY);
    size_t want = out->capacity < (1u << 16) ? 1u << 16 : out->capacity;
    while (want - out->n < n)
        want *= 2;
    if (want > MFM_TELEDISK_MAX_BODY)
        want = MFM_TELEDISK_MAX_BODY;
    unsigned char *grown = static_cast<unsigned char *>(realloc(out->bytes, want));
    if (!grown)
        return fail(why, "no memory for %zu bytes of the expanded stream", want);
    out->bytes = grown;
    out->capacity = want;
    return 0;
}

// ---- The new compression: LZSS with an adaptive Huffman code ---------------------

constexpr int WINDOW = 4096;
constexpr int WINDOW_START = WINDOW - 60;  // 60, the longest match, before its end
constexpr int LITERALS = 256;
constexpr int SYMBOLS = LITERALS + 58;     // 314: matches of 3 to 60 bytes
constexpr int MATCH_BIAS = LITERALS - 3;   // symbol 256 is a match of 3
constexpr int NODES = 2 * SYMBOLS - 1;     // 627
constexpr int ROOT = NODES - 1;
constexpr int LEAF = NODES;                // child[n] >= LEAF: a leaf of symbol child[n] - LEAF
constexpr unsigned REBUILD_COUNT = 0x8000;
constexpr unsigned STOP_COUNT = 0xFFFF;    // count[NODES]: above every count, ends searches

// The code tree: nodes in order of count, lowest first; the two children
// of an inner node n are nodes child[n] (bit 0) and child[n] + 1 (bit 1).
struct lzh_t {
    unsigned count[NODES + 1];
    int child[NODES];
    int parent[NODES + SYMBOLS];  // of a node; of leaf s at NODES + s
    unsigned char window[WINDOW];
};

struct bits_t {
    const unsigned char *p;
    size_t n, at;
    unsigned hold;  // bits not yet taken, in the low `held` bits
    int held;
};

// The next bit, most significant first; -1 when the stream has ended.
static int next_bit(bits_t *b)
{
    if (b->held == 0) {
        if (b->at == b->n)
            return -1;
        b->hold = b->p[b->at++];
        b->held = 8;
    }
    b->held--;
    return (int)(b->hold >> b->held & 1);
}

static void start_tree(lzh_t *z)
{
    for (int s = 0; s < SYMBOLS; s++) {
        z->count[s] = 1;
        z->child[s] = LEAF + s;
        z->parent[LEAF + s] = s;
    }
    for (int n = SYMBOLS, j = 0; n < NODES; n++, j += 2) {
        z->count[n] = z->count[j] + z->count[j + 1];
        z->child[n] = j;
        z->parent[j] = z->parent[j + 1] = n;
    }
    z->count[NODES] = STOP_COUNT;
    z->parent[ROOT] = 0;
    memset(z->window, ' ', sizeof z->window);
}

// Counts halved, the leaves gathered at the bottom and the inner nodes made
// again above them, each after every node of its count or less.
static void rebuild_tree(lzh_t *z)
{
    int j = 0;
    for (int i = 0; i < NODES; i++)
        if (z->child[i] >= LEAF) {
            z->count[j] = (z->count[i] + 1) / 2;
            z->child[j] = z->child[i];
            j++;
        }
    for (int i = 0, n = SYMBOLS; n < NODES; i += 2, n++) {
        unsigned f = z->count[i] + z->count[i + 1];
        int p = n - 1;
        while (f < z->count[p])
            p--;
        p++;
        memmove(&z->count[p + 1], &z->count[p], (size_t)(n - p) * sizeof z->count[0]);
        memmove(&z->child[p + 1], &z->child[p], (size_t)(n - p) * sizeof z->child[0]);
        z->count[p] = f;
        z->child[p] = i;
    }
    for (int i = 0; i < NODES; i++) {
        int c = z->child[i];
        z->parent[c] = i;
        if (c < LEAF)
            z->parent[c + 1] = i;
    }
}

// Symbol s counted once more, the nodes kept in order of count.
static void update_tree(lzh_t *z, int s)
{
    if (z->count[ROOT] == REBUILD_COUNT)
        rebuild_tree(z);
    int n = z->parent[LEAF + s];
    do {
        unsigned k = ++z->count[n];
        if (k > z->count[n + 1]) {
            int m = n + 1;
            while (k > z->count[m + 1])
                m++;
            z->count[n] = z->count[m];
            z->count[m] = k;
            int a = z->child[n], b = z->child[m];
            z->child[n] = b;
            z->child[m] = a;
            z->parent[a] = m;
            if (a < LEAF)
                z->parent[a + 1] = m;
            z->parent[b] = n;
            if (b < LEAF)
                z->parent[b + 1] = n;
            n = m;
        }
        n = z->parent[n];
    } while (n != 0);
}

// The next symbol, the tree updated for it; -1 when the stream ends first.
// The walk down takes a bit a node, so it ends with the stream at the latest.
static int decode_symbol(lzh_t *z, bits_t *b)
{
    int n = z->child[ROOT];
    while (n < LEAF) {
        int bit = next_bit(b);
        if (bit < 0)
            return -1;
        n = z->child[n + bit];
    }
    int s = n - LEAF;
    update_tree(z, s);
    return s;
}

// A match's distance back, 0 to 4,095: the high 6 bits by a fixed code of 3
// to 8 bits that the first 8 bits read tell, then the low 6 bits; -1 when
// the stream ends first.
static int decode_position(bits_t *b)
{
    int first = 0;
    for (int i = 0; i < 8; i++) {
        int bit = next_bit(b);
        if (bit < 0)
            return -1;
        first = first << 1 | bit;
    }
    int high, more;
    if (first < 0x20)
        high = 0, more = 1;
    else if (first < 0x50)
        high = 1 + (first - 0x20) / 16, more = 2;
    else if (first < 0x90)
        high = 4 + (first - 0x50) / 8, more = 3;
    else if (first < 0xC0)
        high = 12 + (first - 0x90) / 4, more = 4;
    else if (first < 0xF0)
        high = 24 + (first - 0xC0) / 2, more = 5;
    else
        high = 48 + (first - 0xF0), more = 6;
    int low = first;
    for (int i = 0; i < more; i++) {
        int bit = next_bit(b);
        if (bit < 0)
            return -1;
        low = low << 1 | bit;
    }
    return high << 6 | (low & 0x3F);
}

// The whole stream: there is no end symbol, so decoding goes on until the
// bits end; what follows the end record is the writer's padding, and the
// walk of the records stops before it.
static int expand_new(const unsigned char *in, size_t n, sink_t *out, const reason_t *why)
{
    lzh_t *z = new (std::nothrow) lzh_t;
    if (!z)
        return fail(why, "no memory for the decoder's tables");
    start_tree(z);
    bits_t b = {in, n, 0, 0, 0};
    int r = WINDOW_START;
    int status = 0;
    for (;;) {
        int s = decode_symbol(z, &b);
        if (s < 0)
            break;
        if (s < LITERALS) {
            if ((status = make_room(out, 1, why)) != 0)
                break;
            out->bytes[out->n++] = (unsigned char)s;
            z->window[r] = (unsigned char)s;
            r = (r + 1) % WINDOW;
            continue;
        }
        int length = s - MATCH_BIAS;
        int p = decode_position(&b);
        if (p < 0)
            break;
        if ((status = make_room(out, (size_t)length, why)) != 0)
            break;
        int q = (r - p - 1 + WINDOW) % WINDOW;
        for (int i = 0; i < length; i++) {
            unsigned char c = z->window[q];
            out->bytes[out->n++] = c;
            z->window[r] = c;
            r = (r + 1) % WINDOW;
            q = (q + 1) % WINDOW;
        }
    }
    delete z;
    return status;
}

// ---- The old compression: LZW of 12-bit codes in blocks -------------------------

constexpr int LZW_ENTRIES = 4096;  // 12-bit codes
constexpr int LZW_FIRST_NEW = 256;

// Entry e is the string of entry prefix[e] followed by last[e].
struct lzw_t {
    uint16_t prefix[LZW_ENTRIES];
    uint16_t length[LZW_ENTRIES];
    unsigned char last[LZW_ENTRIES];
    unsigned char first[LZW_ENTRIES];
};

// Code k of a block whose codes begin at p: pairs of codes in 3 bytes, the
// first in the low 12 bits; -1 when its bytes are not all within n.
static int lzw_code(const unsigned char *p, size_t n, size_t k)
{
    size_t at = 3 * (k / 2);
    if (k % 2 == 0)
        return at + 2 <= n ? (int)((p[at] | p[at + 1] << 8) & 0xFFF) : -1;
    return at + 3 <= n ? (int)(p[at + 1] >> 4 | p[at + 2] << 4) : -1;
}

static int put_string(const lzw_t *d, int e, sink_t *out, const reason_t *why)
{
    int length = d->length[e];
    if (make_room(out, (size_t)length, why) != 0)
        return -1;
    unsigned char *to = out->bytes + out->n;
    for (int i = length - 1; i > 0; i--, e = d->prefix[e])
        to[i] = d->last[e];
    to[0] = (unsigned char)e;
    out->n += (size_t)length;
    return 0;
}

// The codes of one block (n bytes from p, ncodes of them; a block cut
// short gives the codes it holds). A new dictionary each block.
static int expand_block(lzw_t *d, const unsigned char *p, size_t n, size_t ncodes, size_t block_at,
                        sink_t *out, const reason_t *why)
{
    int next = LZW_FIRST_NEW;
    int previous = -1;
    for (size_t k = 0; k < ncodes; k++) {
        int c = lzw_code(p, n, k);
        if (c < 0)
            break;
        if (previous < 0) {
            if (c >= LZW_FIRST_NEW)
                return fail(why, "old compression: the block at byte %zu starts with code %d, "
                                 "not a byte", block_at, c);
        } else if (c > next) {
            return fail(why, "old compression: code %d at byte %zu, past the %d entries made",
                        c, block_at, next);
        } else if (next < LZW_ENTRIES) {
            // The new entry is the previous string and the first byte of
            // this one; for the entry not yet made, that is the previous
            // string's own first byte.
            d->prefix[next] = (uint16_t)previous;
            d->first[next] = d->first[previous];
            d->last[next] = c == next ? d->first[previous] : d->first[c];
            d->length[next] = (uint16_t)(d->length[previous] + 1);
            next++;
        }
        if (put_string(d, c, out, why) != 0)
            return -1;
        previous = c;
    }
    return 0;
}

// Blocks until the stream ends; a block cut short is the stream's end, which
// the walk then finds too early.
static int expand_old(const unsigned char *in, size_t n, sink_t *out, const reason_t *why)
{
    lzw_t *d = new (std::nothrow) lzw_t;
    if (!d)
        return fail(why, "no memory for the decoder's tables");
    for (int e = 0; e < LZW_FIRST_NEW; e++) {
        d->length[e] = 1;
        d->first[e] = d->last[e] = (unsigned char)e;
        d->prefix[e] = 0;
    }
    int status = 0;
    size_t at = 0;
    while (status == 0 && n - at >= 2) {
        size_t block_at = MFM_TELEDISK_HEADER + at;
        unsigned w = le16(in + at);
        at += 2;
        if (w % 3 != 0) {
            status = fail(why, "old compression: the block at byte %zu counts %u, not a multiple "
                               "of 3", block_at, w);
            break;
        }
        size_t bytes = (w + 1) / 2;
        size_t held = bytes < n - at ? bytes : n - at;
        status = expand_block(d, in + at, held, w / 3, block_at, out, why);
        at += held;
    }
    delete d;
    return status;
}

// ---- The records ------------------------------------------------------------

// A walk over the expanded records; end names where they end, for messages.
struct walk_t {
    const unsigned char *body;
    size_t size;
    size_t at;
    int rate;
    const char *end;  // "the file" or "the compressed stream"
    const reason_t *why;
    bool sums;        // check the checksums: once, at open
};

static int mode_of(int rate, int head_byte)
{
    bool fm = ((rate | head_byte) & FM_MARK) != 0;
    switch (rate & RATE_SETTING) {
    case 0: return fm ? MFM_IMD_FM_250 : MFM_IMD_MFM_250;
    case 1: return fm ? MFM_IMD_FM_300 : MFM_IMD_MFM_300;
    default: return fm ? MFM_IMD_FM_500 : MFM_IMD_MFM_500;  // 2 and 3; the rest refused at open
    }
}

enum { UNKNOWN_ENCODING = -1, PAST_SIZE = -2, ENTRY_CUT = -3 };

// repeat copies of the length bytes at p into out: the first from p, then
// what is written doubled, so that a run of a 2-byte pattern over a sector
// costs a few copies, not one per pair.
static void repeat_bytes(unsigned char *out, const unsigned char *p, size_t length, size_t repeat)
{
    size_t total = length * repeat;
    if (total == 0)
        return;
    memcpy(out, p, length);
    for (size_t have = length; have < total;) {
        size_t k = have < total - have ? have : total - have;
        memcpy(out + have, out, k);
        have += k;
    }
}

// Encodings 1 and 2 into out (size bytes): the bytes made, or an error.
static int expand_runs(int encoding, const unsigned char *p, size_t n, unsigned char *out, int size)
{
    size_t done = 0, room = (size_t)size;
    size_t i = 0;
    while (i < n) {
        size_t repeat, length;
        if (encoding == 1) {
            if (n - i < 4)
                return ENTRY_CUT;
            repeat = le16(p + i);
            length = 2;
            i += 2;
        } else {
            unsigned t = p[i++];
            if (i == n)
                return ENTRY_CUT;
            repeat = t == 0 ? 1 : p[i];
            length = t == 0 ? p[i] : 2 * t;
            i++;
            if (length > n - i)
                return ENTRY_CUT;
        }
        if (repeat * length > room - done)
            return PAST_SIZE;
        repeat_bytes(out + done, p + i, length, repeat);
        done += repeat * length;
        i += length;
    }
    return (int)done;
}

// One sector record at the walk into the track, its data behind the data
// before it; the walk passes it.
static int read_sector(walk_t *w, int t, mfm_imd_track_t *track, int i)
{
    const reason_t *why = w->why;
    if (w->size - w->at < SECTOR_HEADER)
        return fail(why, "track %d: sector record %d of %d runs past the end of %s", t, i + 1,
                    track->nsectors, w->end);
    const unsigned char *h = w->body + w->at;
    w->at += SECTOR_HEADER;
    mfm_imd_sector_t *s = &track->sector[i];
    int code = h[3], flags = h[4];
    *s = {h[0], h[1], h[2], code, 0, 0, 0, 0, track->ndata};
    if ((flags & (FLAG_SKIPPED | FLAG_NO_DATA)) || code >= FIRST_CODE_WITHOUT_DATA) {
        s->size = code < FIRST_CODE_WITHOUT_DATA ? 128 << code : 0;
        unsigned sum = mfm_teledisk_crc(h, 5) & 0xFF;
        if (sum != h[5])
            return fail(why, "track %d: sector %d: header checksum %02X, expected %02X", t, h[2],
                        sum, h[5]);
        return 0;
    }
    s->size = 128 << code;
    s->has_data = 1;
    s->deleted = (flags & FLAG_DELETED) != 0;
    s->data_error = (flags & FLAG_DATA_ERROR) != 0;
    if (s->size > MFM_IMD_MAX_TRACK_DATA - track->ndata)
        return fail(why, "track %d: more than %d bytes of sector data", t, MFM_IMD_MAX_TRACK_DATA);
    if (w->size - w->at < 2)
        return fail(why, "track %d: sector %d: data block runs past the end of %s", t, h[2], w->end);
    size_t length = le16(w->body + w->at);
    w->at += 2;
    if (length == 0)
        return fail(why, "track %d: sector %d: data block of 0 bytes, without its encoding", t,
                    h[2]);
    if (length > w->size - w->at)
        return fail(why, "track %d: sector %d: data block of %zu bytes runs past the end of %s", t,
                    h[2], length, w->end);
    const unsigned char *p = w->body + w->at;
    w->at += length;
    unsigned char *data = track->data + s->offset;
    int made = p[0] == 0 ? (length - 1 <= (size_t)s->size ? (int)length - 1 : PAST_SIZE)
             : p[0] <= 2 ? expand_runs(p[0], p + 1, length - 1, data, s->size)
                         : UNKNOWN_ENCODING;
    if (made == UNKNOWN_ENCODING)
        return fail(why, "track %d: sector %d: data encoding %d, not 0 to 2", t, h[2], p[0]);
    if (made == ENTRY_CUT)
        return fail(why, "track %d: sector %d: encoding %d: an entry cut short", t, h[2], p[0]);
    if (made == PAST_SIZE)
        return fail(why, "track %d: sector %d: data expands past its %d bytes", t, h[2], s->size);
    if (made != s->size)
        return fail(why, "track %d: sector %d: data expands to %d bytes, not %d", t, h[2], made,
                    s->size);
    if (p[0] == 0)
        memcpy(data, p + 1, (size_t)s->size);
    unsigned sum = w->sums ? mfm_teledisk_crc(data, (size_t)s->size) & 0xFF : h[5];
    if (sum != h[5])
        return fail(why, "track %d: sector %d: data checksum %02X, expected %02X", t, h[2], sum,
                    h[5]);
    track->ndata += s->size;
    return 0;
}

// The track record at the walk (not the end record) into track; the walk
// passes it.
static int read_record(walk_t *w, mfm_imd_track_t *track)
{
    if (w->size - w->at < TRACK_HEADER)
        return fail(w->why, "a track record runs past the end of %s", w->end);
    const unsigned char *h = w->body + w->at;
    int t = h[1] * 2 + (h[2] & 1);
    unsigned sum = mfm_teledisk_crc(h, 3) & 0xFF;
    if (sum != h[3])
        return fail(w->why, "track %d: header checksum %02X, expected %02X", t, sum, h[3]);
    w->at += TRACK_HEADER;
    track->mode = mode_of(w->rate, h[2]);
    track->cylinder = h[1];
    track->head = h[2] & 1;
    track->nsectors = h[0];
    track->ndata = 0;
    for (int i = 0; i < track->nsectors; i++)
        if (read_sector(w, t, track, i) != 0)
            return -1;
    return 0;
}

// ---- Opening ------------------------------------------------------------------

bool mfm_is_teledisk(const unsigned char *head, size_t n)
{
    if (n < MFM_TELEDISK_HEADER)
        return false;
    if (!(head[0] == 'T' && head[1] == 'D') && !(head[0] == 't' && head[1] == 'd'))
        return false;
    return mfm_teledisk_crc(head, 10) == le16(head + 10);
}

static int read_header(const unsigned char *file, size_t n, mfm_teledisk_t *td, const reason_t *why)
{
    if (n < MFM_TELEDISK_HEADER)
        return fail(why, "%zu bytes, shorter than the %d-byte header", n, MFM_TELEDISK_HEADER);
    if (!(file[0] == 'T' && file[1] == 'D') && !(file[0] == 't' && file[1] == 'd'))
        return fail(why, "no \"TD\" or \"td\" at the start");
    unsigned sum = mfm_teledisk_crc(file, 10);
    if (sum != le16(file + 10))
        return fail(why, "header checksum %04X, expected %04X", sum, le16(file + 10));
    td->compressed = file[0] == 't';
    td->volume = file[2];
    td->check_sequence = file[3];
    td->version = file[4];
    td->rate = file[5];
    td->fm = (file[5] & FM_MARK) != 0;
    int setting = file[5] & RATE_SETTING;
    if (setting >= 4)
        return fail(why, "data rate setting %d (%s kbit/s), which no ImageDisk mode holds", setting,
                    setting <= 5 ? "1,000" : "unknown");
    td->rate_kbps = setting == 0 ? 250 : setting == 1 ? 300 : 500;
    td->drive_type = file[6];
    td->stepping = file[7] & 3;
    td->has_comment = (file[7] & COMMENT_FOLLOWS) != 0;
    td->dos_allocation = file[8];
    td->sides = file[9] == 1 ? 1 : 2;
    return 0;
}

// The body into td: a copy of the bytes after the header, or their expansion.
static int expand_body(const unsigned char *file, size_t n, mfm_teledisk_t *td, const reason_t *why)
{
    const unsigned char *in = file + MFM_TELEDISK_HEADER;
    size_t left = n - MFM_TELEDISK_HEADER;
    sink_t out = {nullptr, 0, 0};
    int status;
    if (!td->compressed) {
        // Bytes past the bound cannot be records of a sound file; the walk
        // refuses the file if its end record is not before them.
        size_t keep = left < MFM_TELEDISK_MAX_BODY ? left : MFM_TELEDISK_MAX_BODY;
        status = make_room(&out, keep, why);
        if (status == 0 && keep > 0)
            memcpy(out.bytes, in, keep);
        out.n = status == 0 ? keep : 0;
    } else if (td->version >= NEW_COMPRESSION_VERSION) {
        status = expand_new(in, left, &out, why);
    } else {
        status = expand_old(in, left, &out, why);
    }
    if (status != 0) {
        free(out.bytes);
        return -1;
    }
    td->body = out.bytes;
    td->body_size = out.n;
    return 0;
}

static int read_comment(mfm_teledisk_t *td, walk_t *w)
{
    const unsigned char *b = td->body;
    if (td->body_size < COMMENT_HEADER || le16(b + 2) > td->body_size - COMMENT_HEADER)
        return fail(w->why, "the comment block runs past the end of %s", w->end);
    int n = (int)le16(b + 2);
    unsigned sum = mfm_teledisk_crc(b + 2, (size_t)(COMMENT_HEADER - 2 + n));
    if (sum != le16(b))
        return fail(w->why, "comment checksum %04X, expected %04X", sum, le16(b));
    td->year = 1900 + b[4];
    td->month = b[5] + 1;
    td->day = b[6];
    td->hour = b[7];
    td->minute = b[8];
    td->second = b[9];
    td->comment = reinterpret_cast<const char *>(b + COMMENT_HEADER);
    td->comment_length = n;
    w->at = COMMENT_HEADER + (size_t)n;
    return 0;
}

// Every track record up to the end record, each checked whole in scratch.
static int walk_tracks(mfm_teledisk_t *td, walk_t *w, mfm_imd_track_t *scratch)
{
    for (;;) {
        if (w->at >= w->size)
            return fail(w->why, "%s ends before the end record (FF)",
                        td->compressed ? "the compressed stream" : "the file");
        if (w->body[w->at] == END_OF_IMAGE)
            return 0;
        size_t start = w->at;
        if (read_record(w, scratch) != 0)
            return -1;
        for (int i = 0; i < scratch->nsectors; i++)
            td->large_sectors += scratch->sector[i].has_data &&
                                 scratch->sector[i].size_code == LARGE_SIZE_CODE;
        int t = scratch->cylinder * 2 + scratch->head;
        if (t >= MFM_TELEDISK_MAX_TRACKS) {
            td->past_tracks++;
            continue;
        }
        if (td->track_offset[t] >= 0)
            return fail(w->why, "track %d: a second record of the track", t);
        td->track_offset[t] = (int)start;
    }
}

int mfm_open_teledisk(const unsigned char *file, size_t n, mfm_teledisk_t *td, char *why,
                      size_t why_size)
{
    const reason_t reason = {why, why_size};
    *td = mfm_teledisk_t{};
    for (int &offset : td->track_offset)
        offset = -1;
    if (read_header(file, n, td, &reason) != 0 || expand_body(file, n, td, &reason) != 0)
        return -1;
    walk_t w = {td->body, td->body_size, 0, td->rate,
                td->compressed ? "the compressed stream" : "the file", &reason, true};
    mfm_imd_track_t *scratch = new (std::nothrow) mfm_imd_track_t;
    int status = scratch ? 0 : fail(&reason, "no memory for a track record");
    if (status == 0 && td->has_comment)
        status = read_comment(td, &w);
    if (status == 0)
        status = walk_tracks(td, &w, scratch);
    delete scratch;
    if (status != 0)
        mfm_close_teledisk(td);
    return status;
}

void mfm_close_teledisk(mfm_teledisk_t *td)
{
    free(td->body);
    td->body = nullptr;
    td->body_size = 0;
    td->comment = nullptr;
    td->comment_length = 0;
    for (int &offset : td->track_offset)
        offset = -1;
}

int mfm_read_track_teledisk(const mfm_teledisk_t *td, int t, mfm_imd_track_t *track)
{
    if (t < 0 || t >= MFM_TELEDISK_MAX_TRACKS || td->track_offset[t] < 0)
        return 0;
    // Checked at open, checksums and all, and the record is not changed
    // after: the walk cannot fail, but if it did the track would be one the
    // file does not hold.
    const reason_t none = {nullptr, 0};
    walk_t w = {td->body, td->body_size, (size_t)td->track_offset[t], td->rate, "", &none, false};
    return read_record(&w, track) == 0 ? 1 : 0;
}
