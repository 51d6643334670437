// Fuzz target: a sector image of arbitrary length and an arbitrary
// sectors-per-track value through the sector image reader and the track
// writers (IBM PC, BK-0010, Amiga). The input is a header, then the image:
//   byte 0: bits 0-1 how the image comes (0, 3: a regular file; 1: a pipe;
//           2: a stream without a descriptor), bit 2 BK-0010, bit 3 Amiga
//   bytes 1-4: the sectors per track, a signed 32-bit little-endian number
// The reader's fatal ends are caught and checked against what its size
// says they must be, and the tracks written must read back as the image.
#include "fuzz.h"

static mfm_disk_t disk_image;

constexpr size_t HEADER_BYTES = 5;

// The front end's own checks before create: the Amiga layout's one count,
// the range of the disk image's slots, and a layout that fits on a track
// with the default gaps.
static bool accepted(long nsectors_per_track, int amiga, int bk)
{
    if (amiga && nsectors_per_track != MFM_MAX_SECTORS)
        return false;
    if (nsectors_per_track < 1 || nsectors_per_track > MFM_MAX_SECTORS)
        return false;
    mfm_index_gap = 42;
    mfm_data_gap = 22;
    mfm_sector_gap = nsectors_per_track == 10 ? 46 : 80;
    return amiga || mfm_track_length_ibmpc((int)nsectors_per_track, bk) <= MFM_TRACK_BYTES / 2;
}

static mfm_disk_t read_back;

static void check_round_trip(const uint8_t *tracks, size_t size, int nsectors, int amiga)
{
    FILE *fin = memory_file(tracks, size);
    char *report = nullptr;
    size_t report_size = 0;
    FILE *saved = mfm_err;
    mfm_err = open_memstream(&report, &report_size);
    memset(&read_back, 0, sizeof read_back);
    if (ends_fatal([&] {
            if (amiga)
                mfm_read_amiga(&read_back, fin, disk_image.ntracks);
            else
                mfm_read_ibmpc(&read_back, fin, disk_image.ntracks);
        }))
        abort();
    fclose(mfm_err);
    mfm_err = saved;
    fclose(fin);
    int expected_slots = amiga ? MFM_MAX_SECTORS : nsectors == 10 ? 10 : 9;
    if (read_back.ntracks != disk_image.ntracks || read_back.nsectors_per_track != expected_slots)
        abort();
    for (int t = 0; t < disk_image.ntracks; t++)
        for (int s = 0; s < nsectors && s < expected_slots; s++)
            if (memcmp(read_back.block[t][s], disk_image.block[t][s], MFM_SECTOR_SIZE) != 0)
                abort();
    // A full track of the run's own count has nothing to report.
    if (nsectors == expected_slots && report_size != 0)
        abort();
    free(report);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < HEADER_BYTES)
        return 0;
    int source = data[0] & 3;
    int bk = (data[0] >> 2) & 1;
    int amiga = (data[0] >> 3) & 1;
    int32_t value = (int32_t)((uint32_t)data[1] | (uint32_t)data[2] << 8 |
                              (uint32_t)data[3] << 16 | (uint32_t)data[4] << 24);
    if (!accepted(value, amiga, bk))
        return 0;
    int nsectors = (int)value;
    const uint8_t *image = data + HEADER_BYTES;
    size_t image_size = size - HEADER_BYTES;

    FILE *fin = nullptr;
    if (source == 1)
        fin = pipe_file(image, image_size);
    else if (source == 2)
        fin = fmemopen(const_cast<uint8_t *>(image), image_size ? image_size : 1, "rb");
    if (!fin)
        fin = memory_file(image, image_size);

    mfm_err = report_sink();
    mfm_verbose = 0;
    memset(&disk_image, 0xA5, sizeof disk_image);
    bool fatal = ends_fatal([&] { mfm_read_raw(&disk_image, fin, nsectors); });
    fclose(fin);

    // A stream without a descriptor cannot be measured; every other one is
    // measured whole, and more than 160 complete tracks are refused.
    long long ntracks = (long long)image_size / MFM_SECTOR_SIZE / nsectors;
    bool must_fail = source == 2 || ntracks > MFM_NTRACKS;
    if (fatal != must_fail)
        abort();
    if (fatal)
        return 0;
    if (disk_image.ntracks != ntracks || disk_image.nsectors_per_track != nsectors)
        abort();
    for (int t = 0; t < disk_image.ntracks; t++)
        for (int s = 0; s < nsectors; s++)
            if (memcmp(disk_image.block[t][s], image + ((size_t)t * nsectors + s) * MFM_SECTOR_SIZE,
                       MFM_SECTOR_SIZE) != 0)
                abort();

    // Every track comes out at exactly its 12,800 bytes.
    char *tracks = nullptr;
    size_t tracks_size = 0;
    FILE *fout = open_memstream(&tracks, &tracks_size);
    if (!fout)
        abort();
    if (ends_fatal([&] {
            if (amiga)
                mfm_write_amiga(&disk_image, fout);
            else
                mfm_write_ibmpc(&disk_image, fout, bk);
        }))
        abort();
    fclose(fout);
    if (tracks_size != (size_t)disk_image.ntracks * MFM_TRACK_BYTES)
        abort();

    // And what was written reads back: extraction finds every sector of
    // every track, sound, where it was (IBM PC takes 9 sectors per track
    // unless track 0 has a tenth; Amiga always 11).
    if (disk_image.ntracks > 0)
        check_round_trip(reinterpret_cast<const uint8_t *>(tracks), tracks_size, nsectors, amiga);
    free(tracks);
    return 0;
}
