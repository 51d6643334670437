// kadrix: the checks made on a run's named outputs before anything is read
// or written: a recording is never replaced with another kind of file, and
// an output's name never promises a kind the action does not write there.
//
// The recordings told apart in a file that already exists:
//   "HXCPICFE", "HXCHFEV3" at 0   HFE cell image (versions 1 and 3)
//   "SCP" at 0                    SCP flux capture
//   "IMD " at 0                   ImageDisk file
//   0D and an OOB type at 0, or a name PREFIXCC.H.raw   KryoFlux stream
//   "TD" or "td" at 0             Teledisk file (as it is, compressed): a
//                                 sound header, or the signature alone
//   a header whose tracks fill the file   DMK file
//   2,048,000 bytes               native track file (160 tracks of 12,800)
#include "cli/cli.h"
#include "cli/output.h"
#include "container/container.h"
#include "mfm.h"

#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    HOLDS_NOTHING = 0,  // no file, or none of the recordings below
    HOLDS_TRACKS,
    HOLDS_HFE,
    HOLDS_SCP,
    HOLDS_IMD,
    HOLDS_KRYOFLUX,
    HOLDS_TELEDISK,
    HOLDS_DMK,
};

static const char *const HOLDS_TEXT[] = {
    "", "a track file", "an HFE cell image", "an SCP flux capture", "an ImageDisk file",
    "a KryoFlux stream", "a Teledisk file", "a DMK file",
};

static const char *const WRITES_TEXT[] = {
    "a sector image", "an ImageDisk file", "a track file", "an HFE cell image", "an SVG map",
};

static_assert(sizeof WRITES_TEXT / sizeof WRITES_TEXT[0] == OUTPUT_MAP + 1);

// The suffixes of the containers, by what each promises.
struct suffix_t {
    const char *suffix;
    const char *promises;
};

static const suffix_t NOT_AN_IMAGE[] = {
    {".hfe", "an HFE cell image"}, {".scp", "an SCP flux capture"}, {".mfm", "a track file"},
    {".raw", "a KryoFlux stream"}, {".td0", "a Teledisk file"}, {".dmk", "a DMK file"},
};

static const suffix_t NOT_A_TRACK_FILE[] = {
    {".scp", "an SCP flux capture"}, {".img", "a sector image"},
    {".raw", "a KryoFlux stream"}, {".td0", "a Teledisk file"}, {".dmk", "a DMK file"},
};

static int ends_in(const char *name, const char *suffix)
{
    size_t n = strlen(name), k = strlen(suffix);
    return n >= k && strcasecmp(name + n - k, suffix) == 0;
}

// The suffix of name that the output does not take, or null. Outputs of
// neither table (ImageDisk by extract, the map) take any name: .imd under
// create and convert is refused before, with its own line.
static const suffix_t *refused_suffix(const char *name, int writes)
{
    const suffix_t *table = nullptr;
    size_t n = 0;
    if (writes == OUTPUT_IMAGE || writes == OUTPUT_IMD) {
        table = NOT_AN_IMAGE;
        n = sizeof NOT_AN_IMAGE / sizeof NOT_AN_IMAGE[0];
    } else if (writes == OUTPUT_TRACKS || writes == OUTPUT_HFE) {
        table = NOT_A_TRACK_FILE;
        n = sizeof NOT_A_TRACK_FILE / sizeof NOT_A_TRACK_FILE[0];
    }
    for (size_t i = 0; i < n; i++)
        if (ends_in(name, table[i].suffix))
            return &table[i];
    return nullptr;
}

// The recording a regular file under name holds. A name that stands for a
// descriptor, a pipe or a device is written directly and holds nothing to
// lose; neither does a file that cannot be read (its open for writing then
// tells the rest).
static int recording_in(const char *name)
{
    if (mfm_output_descriptor(name) >= 0)
        return HOLDS_NOTHING;
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return HOLDS_NOTHING;
    // Without waiting, should a FIFO have taken the name since.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return HOLDS_NOTHING;
    unsigned char head[MFM_SIGNATURE_BYTES];
    ssize_t got = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? pread(fd, head, sizeof head, 0) : -1;
    close(fd);
    if (got < 0)
        return HOLDS_NOTHING;
    switch (mfm_detect_container(head, (size_t)got, (long long)st.st_size)) {
    case mfm_container_t::hfe:
    case mfm_container_t::hfe3: return HOLDS_HFE;
    case mfm_container_t::scp: return HOLDS_SCP;
    case mfm_container_t::imd: return HOLDS_IMD;
    case mfm_container_t::kryoflux: return HOLDS_KRYOFLUX;
    case mfm_container_t::teledisk: return HOLDS_TELEDISK;
    case mfm_container_t::dmk: return HOLDS_DMK;
    case mfm_container_t::native: break;
    }
    // A Teledisk header that fails its checksum is still kept: the
    // signature alone is enough to keep a file that bears it.
    if (got >= 2 && (memcmp(head, "TD", 2) == 0 || memcmp(head, "td", 2) == 0))
        return HOLDS_TELEDISK;
    // A stream file's track is in its name, whatever its first bytes.
    if (mfm_is_stream_file_name(name))
        return HOLDS_KRYOFLUX;
    if (st.st_size == (off_t)MFM_NTRACKS * MFM_TRACK_BYTES)
        return HOLDS_TRACKS;
    return HOLDS_NOTHING;
}

// A recording an output of this kind replaces as it always did: its own kind.
static int replaces(int writes, int holds)
{
    return holds == HOLDS_NOTHING || (writes == OUTPUT_TRACKS && holds == HOLDS_TRACKS) ||
           (writes == OUTPUT_HFE && holds == HOLDS_HFE) ||
           (writes == OUTPUT_IMD && holds == HOLDS_IMD);
}

void mfm_check_output(const char *output, const char *action, int writes, int force)
{
    const suffix_t *refused = refused_suffix(output, writes);
    int holds = force ? HOLDS_NOTHING : recording_in(output);
    if (!replaces(writes, holds)) {
        // --force does not lift a refused name: it is not offered then.
        fprintf(stderr, "kadrix: %s: holds %s; %s writes %s: name the output%s\n", output,
                HOLDS_TEXT[holds], action, WRITES_TEXT[writes],
                refused ? "" : ", or give --force");
        mfm_end_run();
    }
    if (refused) {
        const char *other = writes == OUTPUT_IMAGE || writes == OUTPUT_IMD
                                ? "a sector image, or an ImageDisk file to .imd"
                                : "a track file, or an HFE cell image to .hfe";
        fprintf(stderr, "kadrix: %s: %s names %s; %s writes %s\n", output, refused->suffix,
                refused->promises, action, other);
        mfm_end_run();
    }
}
