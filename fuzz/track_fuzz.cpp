// Fuzz target: a track file of arbitrary bytes through the layout detection,
// the IBM PC report at verbosity 0, 1 and 2, both extractions, the sector
// image writer and the dump, every report going to a null sink. Besides
// memory faults it checks the reader's and the IBM PC scanner's fast paths
// against the plain cell by cell reading.
#include "fuzz.h"

#include <csetjmp>

static mfm_disk_t disk_image;

// The tracks that hold the input's bytes, at least one: every track past
// the end of a file reads alike (all cells 1), so the empty input stands
// for all of them, and the 160 that the front end asks for would only make
// every run cost as much as a full disk.
static int tracks_to_read(size_t size)
{
    int ntracks = (int)((size + MFM_TRACK_BYTES - 1) / MFM_TRACK_BYTES);
    return ntracks < 1 ? 1 : ntracks < MFM_NTRACKS ? ntracks : MFM_NTRACKS;
}

// Detection reads track after track until one shows a pattern, and every
// track wholly past the end of the file reads alike (all cells 1). So once
// it asks for the second such track the first has given nothing, none of the
// rest can, and its result is -1: the stream it reads jumps back there
// instead of letting it scan the rest of the 160 tracks, which would make
// every run of a short input cost as much as a full disk.
struct detection_input {
    const uint8_t *data;
    size_t size;
    long long position;
};

static jmp_buf blank_rest_jump;

static ssize_t read_detection_input(void *cookie, char *buf, size_t size)
{
    detection_input *in = static_cast<detection_input *>(cookie);
    if (in->position >= (long long)in->size)
        return 0;
    size_t n = in->size - (size_t)in->position;
    n = n < size ? n : size;
    memcpy(buf, in->data + in->position, n);
    in->position += (long long)n;
    return (ssize_t)n;
}

static int seek_detection_input(void *cookie, off64_t *offset, int whence)
{
    detection_input *in = static_cast<detection_input *>(cookie);
    long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? in->position
                                                                  : (long long)in->size;
    long long position = base + *offset;
    if (position < 0)
        return -1;
    if (position - MFM_TRACK_BYTES >= (long long)in->size && position % MFM_TRACK_BYTES == 0)
        longjmp(blank_rest_jump, 1);
    in->position = position;
    *offset = position;
    return 0;
}

static int detect(const uint8_t *data, size_t size)
{
    detection_input in = {data, size, 0};
    cookie_io_functions_t io = {read_detection_input, nullptr, seek_detection_input, nullptr};
    FILE *f = fopencookie(&in, "rb", io);
    if (!f)
        abort();
    volatile int found = -1;
    if (setjmp(blank_rest_jump) == 0)
        found = mfm_detect_amiga(f);
    fclose(f);
    return found;
}

// ---- The reader's fast paths against the cells themselves -------------------
// A reference cursor over the input's bytes, straight from the track file's
// definition: cell i of track t is bit 7 - i % 8 of byte t * 12,800 + i / 8,
// and 1 past the end of the file. A sequence of the reader's operations,
// chosen by a generator seeded from the input, must give the reference's
// values and leave the reader on the reference's cell.
struct reference_cursor {
    const uint8_t *data;
    size_t size;
    int track;
    int cell;
};

static int reference_cell_at(const reference_cursor *r, int i)
{
    size_t at = (size_t)r->track * MFM_TRACK_BYTES + (size_t)(i / 8);
    return at < r->size ? (r->data[at] >> (7 - i % 8)) & 1 : 1;
}

static int reference_halfbit(reference_cursor *r)
{
    if (r->cell >= MFM_TRACK_HALFBITS)
        return -1;
    return reference_cell_at(r, r->cell++);
}

static int reference_bit(reference_cursor *r)
{
    int clock = reference_halfbit(r);
    int data = reference_halfbit(r);
    return clock < 0 || data < 0 ? -1 : data;
}

static int reference_byte(reference_cursor *r)
{
    int value = 0;
    for (int i = 0; i < 8; i++) {
        int bit = reference_bit(r);
        if (bit < 0)
            return 0;
        value = value << 1 | bit;
    }
    return value;
}

// Layout detection from the reference cursor, bit by bit: the first pattern
// on the first track that shows one, -1 when none does. Tracks wholly past
// the end read alike, so the first of them stands for the rest.
static int reference_detect(const uint8_t *data, size_t size)
{
    int ntracks = (int)(size / MFM_TRACK_BYTES) + 1;
    for (int t = 0; t < ntracks && t < MFM_NTRACKS; t++) {
        reference_cursor ref = {data, size, t, 0};
        uint32_t history = 0x13713713;
        for (;;) {
            int bit = reference_bit(&ref);
            if (bit < 0)
                break;
            history = history << 1 | (uint32_t)bit;
            if (history == 0xFFFFFFFF) {
                reference_halfbit(&ref);
                history = 0;
            } else if (history == 0x00A1A1A1 || history == 0x00C2C2C2) {
                return 0;
            } else if ((history & 0xFFFFFFF0) == 0x00A1A1F0) {
                return 1;
            }
        }
    }
    return -1;
}

// The two mark searches, one data bit at a time. The IBM PC one returns the
// mark byte behind 00 A1 A1 A1 or 00 C2 C2 C2 and counts the data bits it
// read; the Amiga one returns the byte Fx of 00 A1 A1 Fx. Both skip a cell
// after 32 one bits and start again from a cleared history.
static int reference_scan_ibmpc(reference_cursor *r, int *nbits)
{
    uint32_t history = 0x13713713;
    *nbits = 0;
    for (;;) {
        int bit = reference_bit(r);
        if (bit < 0)
            return -1;
        history = history << 1 | (uint32_t)bit;
        ++*nbits;
        if (history == 0xFFFFFFFF) {
            reference_halfbit(r);
            history = 0;
        } else if (history == 0x00A1A1A1 || history == 0x00C2C2C2) {
            return reference_byte(r);
        }
    }
}

static int reference_scan_amiga(reference_cursor *r)
{
    uint32_t history = 0;
    for (;;) {
        int bit = reference_bit(r);
        if (bit < 0)
            return -1;
        history = history << 1 | (uint32_t)bit;
        if (history == 0xFFFFFFFF) {
            reference_halfbit(r);
            history = 0;
        } else if ((history & 0xFFFFFFF0) == 0x00A1A1F0) {
            return (int)(history & 0xFF);
        }
    }
}

static void check_reader_paths(const uint8_t *data, size_t size, FILE *fin, int ntracks)
{
    uint64_t state = 0x9E3779B97F4A7C15ull ^ size;
    for (size_t i = 0; i < size && i < 64; i++)
        state = (state ^ data[size - 1 - i]) * 0x100000001B3ull;
    auto next = [&state](int n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (int)(state % (uint64_t)n);
    };
    static unsigned char bytes_read[4 * MFM_SECTOR_SIZE];
    for (int t = 0; t < ntracks && t < 2; t++) {
        mfm_reader_t reader;
        mfm_read_seek(&reader, fin, t);
        reference_cursor ref = {data, size, t, 0};
        while (ref.cell < MFM_TRACK_HALFBITS) {
            int op = next(20);
            if (op < 2) {
                if (mfm_read_halfbit(&reader) != reference_halfbit(&ref))
                    abort();
            } else if (op < 5) {
                if (mfm_read_bit(&reader) != reference_bit(&ref))
                    abort();
            } else if (op < 8) {
                if (mfm_read_byte(&reader) != reference_byte(&ref))
                    abort();
            } else if (op < 10) {
                int n = 1 + next((int)sizeof bytes_read);
                mfm_read_bytes(&reader, bytes_read, n);
                for (int i = 0; i < n; i++)
                    if (bytes_read[i] != reference_byte(&ref))
                        abort();
            } else if (op < 13) {
                int nbits, want_nbits;
                if (mfm_scan_ibmpc(&reader, &nbits) != reference_scan_ibmpc(&ref, &want_nbits) ||
                    nbits != want_nbits)
                    abort();
            } else if (op < 16) {
                if (mfm_scan_amiga(&reader) != reference_scan_amiga(&ref))
                    abort();
            } else if (ref.cell <= MFM_TRACK_HALFBITS - 64) {
                // The scanners' look ahead: 32 data bits, none taken.
                uint32_t bits = mfm_peek_bits32(&reader);
                reference_cursor ahead = ref;
                for (int i = 31; i >= 0; i--)
                    if ((int)(bits >> i & 1) != reference_bit(&ahead))
                        abort();
            } else if (mfm_read_bit(&reader) != reference_bit(&ref)) {
                abort();
            }
            if (reader.halfbit != ref.cell)
                abort();
        }
        if (mfm_read_halfbit(&reader) != -1 || mfm_read_bit(&reader) != -1 ||
            mfm_read_byte(&reader) != 0)
            abort();
    }
}

// ---- The IBM PC scanner's fast path against its bit by bit path ------------
// At verbosity 2 the scanner also looks at every history that could make a
// fill line; below it looks only at those that could be a sync or a phase
// correction. Both must find the same marks: the reports and the extracted
// disks may differ only by the fill lines.
struct captured_report {
    char *text = nullptr;
    size_t length = 0;
    bool fatal = false;
};

template <class F> captured_report capture_report(int verbose, F call)
{
    captured_report r;
    FILE *saved = mfm_err;
    mfm_err = open_memstream(&r.text, &r.length);
    if (!mfm_err)
        abort();
    mfm_verbose = verbose;
    r.fatal = ends_fatal(call);
    fclose(mfm_err);
    mfm_err = saved;
    return r;
}

static bool same_but_fill(const captured_report &fast, const captured_report &slow)
{
    const char *a = fast.text, *a_end = fast.text + fast.length;
    const char *b = slow.text, *b_end = slow.text + slow.length;
    for (;;) {
        while (b < b_end && b_end - b >= 6 && memcmp(b, "Fill: ", 6) == 0) {
            const char *eol = (const char *)memchr(b, '\n', (size_t)(b_end - b));
            b = eol ? eol + 1 : b_end;
        }
        if (a == a_end || b == b_end)
            return a == a_end && b == b_end;
        const char *a_eol = (const char *)memchr(a, '\n', (size_t)(a_end - a));
        const char *b_eol = (const char *)memchr(b, '\n', (size_t)(b_end - b));
        size_t a_len = (size_t)((a_eol ? a_eol + 1 : a_end) - a);
        size_t b_len = (size_t)((b_eol ? b_eol + 1 : b_end) - b);
        if (a_len != b_len || memcmp(a, b, a_len) != 0)
            return false;
        a += a_len;
        b += b_len;
    }
}

static mfm_disk_t fast_disk, slow_disk;

static void check_scan_paths(FILE *fin, int ntracks)
{
    captured_report fast = capture_report(1, [&] { mfm_analyze_ibmpc(fin, ntracks); });
    captured_report slow = capture_report(2, [&] { mfm_analyze_ibmpc(fin, ntracks); });
    if (fast.fatal != slow.fatal || !same_but_fill(fast, slow))
        abort();
    free(fast.text);
    free(slow.text);

    memset(&fast_disk, 0, sizeof fast_disk);
    memset(&slow_disk, 0, sizeof slow_disk);
    fast = capture_report(1, [&] { mfm_read_ibmpc(&fast_disk, fin, ntracks); });
    slow = capture_report(2, [&] { mfm_read_ibmpc(&slow_disk, fin, ntracks); });
    if (fast.fatal || slow.fatal || !same_but_fill(fast, slow) ||
        memcmp(&fast_disk, &slow_disk, sizeof fast_disk) != 0)
        abort();
    free(fast.text);
    free(slow.text);
}

static void check_disk(const mfm_disk_t *d, int ntracks, int low, int high)
{
    if (d->ntracks != ntracks || d->nsectors_per_track < low || d->nsectors_per_track > high)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (size_t)MFM_NTRACKS * MFM_TRACK_BYTES)
        return 0;
    int ntracks = tracks_to_read(size);
    FILE *fin = memory_file(data, size);
    mfm_err = report_sink();

    mfm_verbose = 0;
    // Detection has no fatal end: it returns, whatever the track holds.
    if (detect(data, size) != reference_detect(data, size))
        abort();

    mfm_verbose = 0;
    ends_fatal([&] { mfm_analyze_ibmpc(fin, ntracks); });
    // The report at verbosity 1 and 2, and extraction at both, which
    // reports faults but never ends the run.
    check_scan_paths(fin, ntracks);
    check_disk(&fast_disk, ntracks, 9, 10);
    mfm_write_raw(&fast_disk, report_sink());

    memset(&disk_image, 0, sizeof disk_image);
    if (ends_fatal([&] { mfm_read_amiga(&disk_image, fin, ntracks); }))
        abort();
    check_disk(&disk_image, ntracks, MFM_MAX_SECTORS, MFM_MAX_SECTORS);
    mfm_write_raw(&disk_image, report_sink());

    mfm_analyze_amiga(fin, ntracks);

    mfm_verbose = (int)(size & 1);  // data bits or cells, from the input
    mfm_dump(fin, ntracks);

    mfm_verbose = 0;
    check_reader_paths(data, size, fin, ntracks);
    fclose(fin);
    return 0;
}
