// The sector image: headerless 512-byte sectors, track after track, slots
// in order within a track. Its track count comes from its size and the
// sectors per track the caller gives; nothing in the file records either.
#include "disk/report.h"
#include "mfm.h"

#include <cerrno>
#include <sys/stat.h>

static void read_failed()
{
    fprintf(mfm_err, "Error reading input file, aborted.\n");
    mfm_fatal();
}

static void too_many_tracks(long long ntracks)
{
    fprintf(mfm_err, "Too many tracks = %lld, aborted.\n", ntracks);
    mfm_fatal();
}

// A pipe or a device cannot tell its size, so the image is measured by
// reading it to its end: up to 160 tracks land in their slots as they come,
// the rest is only counted, and the count decides as a file's size would.
static long long read_stream(mfm_disk_t *d, FILE *fin, int nsectors_per_track, int nread)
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
    static unsigned char excess[1 << 16];
    if (!feof(fin) && !ferror(fin)) {
        size_t got;
        while ((got = fread(excess, 1, sizeof excess, fin)) > 0)
            size += (long long)got;
    }
    if (ferror(fin))
        read_failed();
    return size;
}

void mfm_read_raw(mfm_disk_t *d, FILE *fin, int nsectors_per_track, int nread)
{
    struct stat st;
    if (fstat(fileno(fin), &st) < 0) {
        fprintf(mfm_err, "Cannot fstat() input file, aborted.\n");
        mfm_fatal();
    }
    bool regular = S_ISREG(st.st_mode);
    long long size = regular ? (long long)st.st_size
                             : read_stream(d, fin, nsectors_per_track, nread);

    // Compared as the 64-bit count, before it is narrowed to an int.
    long long ntracks = size / MFM_SECTOR_SIZE / nsectors_per_track;
    if (ntracks > MFM_NTRACKS)
        too_many_tracks(ntracks);
    d->ntracks = (int)ntracks;
    d->nsectors_per_track = nsectors_per_track;
    if (!regular)
        return;

    fseek(fin, 0, SEEK_SET);
    for (int t = 0; t < d->ntracks; t++)
        for (int s = 0; s < nsectors_per_track; s++)
            if (fread(d->block[t][s], MFM_SECTOR_SIZE, 1, fin) != 1)
                read_failed();
}

void mfm_write_raw(const mfm_disk_t *d, FILE *fout)
{
    for (int t = 0; t < d->ntracks; t++)
        for (int s = 0; s < d->nsectors_per_track; s++)
            fwrite(d->block[t][s], MFM_SECTOR_SIZE, 1, fout);
}

// ---- The sector image of a disk format -----------------------------------------
// The format's tracks in order, each track's sectors in number order, each
// of its room in the image: exactly the format's size, read and written
// whole.

void mfm_read_image_format(mfm_disk_t *d, FILE *fin, const char *name, const mfm_format_t *f)
{
    struct stat st;
    long long size;
    bool regular = fstat(fileno(fin), &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        size = (long long)st.st_size;
    } else {
        // Through a pipe: as much as the disk holds, then the rest counted.
        size = (long long)fread(d->bytes, 1, sizeof d->bytes, fin);
        static unsigned char excess[1 << 16];
        size_t got;
        while (!ferror(fin) && (got = fread(excess, 1, sizeof excess, fin)) > 0)
            size += (long long)got;
    }
    if (ferror(fin))
        mfm_fail(name, errno);
    if (size != f->image_bytes) {
        fprintf(stderr, "kadrix: %s: an image of %lld bytes, format %s takes %ld\n", name, size,
                f->name, f->image_bytes);
        mfm_fatal();
    }
    d->ntracks = 2 * f->cylinders;
    d->nsectors_per_track = 0;
    if (regular && (fseek(fin, 0, SEEK_SET) != 0 ||
                    fread(d->bytes, 1, (size_t)size, fin) != (size_t)size))
        mfm_fail(name, ferror(fin) ? errno : EIO);
}

void mfm_write_image_format(const mfm_disk_t *d, FILE *fout, const mfm_format_t *f)
{
    fwrite(d->bytes, 1, (size_t)f->image_bytes, fout);
}
