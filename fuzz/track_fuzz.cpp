// Fuzz target: a track file of arbitrary bytes through the layout detection,
// the IBM PC report at verbosity 0, 1 and 2, both extractions, the sector
// image writer and the dump, every report going to a null sink.
#include "fuzz.h"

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
    int found = detect(data, size);
    if (found < -1 || found > 1)
        abort();

    for (int verbose = 0; verbose <= 2; verbose++) {
        mfm_verbose = verbose;
        ends_fatal([&] { mfm_analyze_ibmpc(fin, ntracks); });
    }

    mfm_verbose = 1;
    memset(&disk_image, 0, sizeof disk_image);
    if (ends_fatal([&] { mfm_read_ibmpc(&disk_image, fin, ntracks); }))
        abort();  // extraction reports faults, it never ends the run
    check_disk(&disk_image, ntracks, 9, 10);
    mfm_write_raw(&disk_image, report_sink());

    memset(&disk_image, 0, sizeof disk_image);
    if (ends_fatal([&] { mfm_read_amiga(&disk_image, fin, ntracks); }))
        abort();
    check_disk(&disk_image, ntracks, MFM_MAX_SECTORS, MFM_MAX_SECTORS);
    mfm_write_raw(&disk_image, report_sink());

    mfm_analyze_amiga(fin, ntracks);

    mfm_verbose = (int)(size & 1);  // data bits or cells, from the input
    mfm_dump(fin, ntracks);

    fclose(fin);
    return 0;
}
