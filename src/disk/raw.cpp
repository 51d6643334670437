// The sector image: headerless 512-byte sectors, track after track, slots
// in order within a track. Its track count comes from its size and the
// sectors per track the caller gives; nothing in the file records either.
#include "disk/report.h"
#include "mfm.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

static int read_failed(FILE *report)
{
    fprintf(report, "Error reading input file, aborted.\n");
    return -1;
}

// A pipe or a device cannot tell its size, so the image is measured by
// reading it: up to 160 tracks land in their slots as they come. One whole
// track more is too many, and the reading stops there, as a stream may
// never end (/dev/zero, yes); less than a track more is ignored, as the
// end of a file is.
// The image's size, or -1 after its line.
static long long read_stream(FILE *report, mfm_disk_t *d, FILE *fin, int nsectors_per_track,
                             int nread)
{
    long long size = nread;
    int capacity = MFM_NTRACKS * nsectors_per_track;
    for (int k = 0; k < capacity; k++) {
        int in_place = k == 0 ? nread : 0;
        size_t want = (size_t)(MFM_SECTOR_SIZE - in_place);
        size_t got = fread(d->block[k / nsectors_per_track][k % nsectors_per_track] + in_place,
                           1, want, fin);
        size += (long long)got;
        if (got < want)
            break;
    }
    unsigned char excess[4096];
    size_t track_bytes = (size_t)nsectors_per_track * MFM_SECTOR_SIZE;
    if (!feof(fin) && !ferror(fin)) {
        size_t more = 0, got;
        while (more < track_bytes &&
               (got = fread(excess, 1, std::min(sizeof excess, track_bytes - more), fin)) > 0)
            more += got;
        if (more == track_bytes && !ferror(fin)) {
            fprintf(report, "Too many tracks: more than %d, aborted.\n", MFM_NTRACKS);
            return -1;
        }
        size += (long long)more;
    }
    if (ferror(fin))
        return read_failed(report);
    return size;
}

int mfm_read_raw(FILE *report, mfm_disk_t *d, FILE *fin, int nsectors_per_track, int nread)
{
    struct stat st;
    if (fstat(fileno(fin), &st) < 0) {
        fprintf(report, "Cannot fstat() input file, aborted.\n");
        return -1;
    }
    bool regular = S_ISREG(st.st_mode);
    long long size = regular ? (long long)st.st_size
                             : read_stream(report, d, fin, nsectors_per_track, nread);
    if (size < 0)
        return -1;

    // Compared as the 64-bit count, before it is narrowed to an int.
    long long ntracks = size / MFM_SECTOR_SIZE / nsectors_per_track;
    if (ntracks > MFM_NTRACKS) {
        fprintf(report, "Too many tracks = %lld, aborted.\n", ntracks);
        return -1;
    }
    d->ntracks = (int)ntracks;
    d->nsectors_per_track = nsectors_per_track;
    if (!regular)
        return 0;

    fseek(fin, 0, SEEK_SET);
    for (int t = 0; t < d->ntracks; t++)
        for (int s = 0; s < nsectors_per_track; s++)
            if (fread(d->block[t][s], MFM_SECTOR_SIZE, 1, fin) != 1)
                return read_failed(report);
    return 0;
}

void mfm_write_raw_track(const mfm_disk_t *d, FILE *fout, int t)
{
    for (int s = 0; s < d->nsectors_per_track; s++)
        fwrite(d->block[t][s], MFM_SECTOR_SIZE, 1, fout);
}

void mfm_write_raw(const mfm_disk_t *d, FILE *fout)
{
    for (int t = 0; t < d->ntracks; t++)
        mfm_write_raw_track(d, fout, t);
}

// ---- The sector image of a disk format -----------------------------------------
// The format's tracks in order, each track's sectors in number order, each
// of its room in the image: exactly the format's size, read and written
// whole.

// A system error's line: "NAME: text", as a failed open gives it.
static int failed(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, strerror(err ? err : EIO));
    return -1;
}

int mfm_read_image_format(mfm_disk_t *d, FILE *fin, const char *name, const mfm_format_t *f,
                          int nread)
{
    struct stat st;
    long long size;
    bool regular = fstat(fileno(fin), &st) == 0 && S_ISREG(st.st_mode);
    bool more = false;
    if (regular) {
        size = (long long)st.st_size;
    } else {
        // Through a pipe: as much as the disk holds, and one byte more is
        // more than any format takes, where the reading stops, as a pipe
        // may never end (/dev/zero, yes).
        size = nread + (long long)fread(d->bytes + nread, 1, sizeof d->bytes - (size_t)nread, fin);
        unsigned char excess;
        more = size == (long long)sizeof d->bytes && !ferror(fin) &&
               fread(&excess, 1, 1, fin) == 1;
    }
    if (ferror(fin))
        return failed(name, errno);
    if (more) {
        fprintf(stderr, "kadrix: %s: an image of more than %zu bytes, format %s takes %ld\n",
                name, sizeof d->bytes, f->name, f->image_bytes);
        return -1;
    }
    if (size != f->image_bytes) {
        fprintf(stderr, "kadrix: %s: an image of %lld bytes, format %s takes %ld\n", name, size,
                f->name, f->image_bytes);
        return -1;
    }
    d->ntracks = 2 * f->cylinders;
    d->nsectors_per_track = 0;
    if (regular && (fseek(fin, 0, SEEK_SET) != 0 ||
                    fread(d->bytes, 1, (size_t)size, fin) != (size_t)size))
        return failed(name, ferror(fin) ? errno : EIO);
    return 0;
}

void mfm_write_image_format(const mfm_disk_t *d, FILE *fout, const mfm_format_t *f)
{
    fwrite(d->bytes, 1, (size_t)f->image_bytes, fout);
}

void mfm_write_image_format_track(const mfm_disk_t *d, FILE *fout, const mfm_format_t *f, int t)
{
    // A track's sectors lie from its offset to the next track's, the last
    // one's to the end of the image.
    long from = f->track_offset[t];
    long to = t + 1 < 2 * MFM_FORMAT_MAX_CYLINDERS ? f->track_offset[t + 1] : f->image_bytes;
    if (to > f->image_bytes)
        to = f->image_bytes;
    if (to > from)
        fwrite(d->bytes + from, 1, (size_t)(to - from), fout);
}
