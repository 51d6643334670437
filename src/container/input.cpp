// The input seam: every track's cells come from here. An input that the
// front end opened is told apart by its first bytes and recorded with its
// container; a stream that was never opened so is a native track file.
//
//   native   track t at byte t x 12,800: 102,400 cells, first in bit 7;
//            cells past the end of the file read as 1
//   HFE      cells of side t & 1 of cylinder t >> 1 (hfe.cpp)
//   SCP      flux of track t through the loop (scp.cpp, flux.cpp)
//   KryoFlux the file of track t in a stream set, its flux through the
//            same loop (kryoflux.cpp)
//   ImageDisk the record of track t laid out as an IBM-style track by the
//            track writer that the front end handed over (imd.cpp)
#include "container/container.h"
#include "container/imd.h"
#include "flux/flux.h"
#include "mfm.h"
#include "workers.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

// The inputs of the run, by stream. A handful at most: a linear search per
// track costs nothing beside the track's cells.
static mfm_input_t *inputs[MFM_MAX_INPUTS];
static int ninputs;

static mfm_input_t *find_input(FILE *fin)
{
    for (int i = 0; i < ninputs; i++)
        if (inputs[i]->fd == fin)
            return inputs[i];
    return nullptr;
}

int mfm_detect_container(const unsigned char *head, size_t n)
{
    if (n >= 8 && memcmp(head, "HXCPICFE", 8) == 0)
        return MFM_CONTAINER_HFE;
    if (n >= 8 && memcmp(head, "HXCHFEV3", 8) == 0)
        return MFM_CONTAINER_HFE3;
    if (n >= 3 && memcmp(head, "SCP", 3) == 0)
        return MFM_CONTAINER_SCP;
    if (n >= 4 && memcmp(head, "IMD ", 4) == 0)
        return MFM_CONTAINER_IMD;
    // An OOB block of a known type. No MFM track begins so: 0D has two 1
    // cells side by side.
    if (n >= 2 && head[0] == 0x0D && ((head[1] >= 0x01 && head[1] <= 0x04) || head[1] == 0x0D))
        return MFM_CONTAINER_KRYOFLUX;
    return MFM_CONTAINER_NATIVE;
}

// Counts the inputs recorded, so that a track decoded from one is never
// taken for a track of another opened on the same stream later.
static unsigned nrecorded;

// The seam knows fin as in from now on.
static void record(mfm_input_t *in, FILE *fin)
{
    nrecorded++;
    for (int i = 0; i < ninputs; i++)
        if (inputs[i] == in || inputs[i]->fd == fin)
            inputs[i] = inputs[--ninputs];
    if (ninputs < (int)(sizeof inputs / sizeof inputs[0]))
        inputs[ninputs++] = in;
}

int mfm_open_container(mfm_input_t *in, FILE *fin, const char *name)
{
    memset(in, 0, sizeof *in);
    in->fd = fin;
    in->name = name;
    struct stat st;
    in->size = fstat(fileno(fin), &st) == 0 ? (long long)st.st_size : 0;
    unsigned char head[8];
    fseek(fin, 0, SEEK_SET);
    size_t got = fread(head, 1, sizeof head, fin);
    clearerr(fin);
    fseek(fin, 0, SEEK_SET);
    in->container = mfm_detect_container(head, got);
    int status = 0;
    switch (in->container) {
    case MFM_CONTAINER_HFE:
    case MFM_CONTAINER_HFE3: status = mfm_open_hfe(in); break;
    case MFM_CONTAINER_SCP: status = mfm_open_scp(in); break;
    case MFM_CONTAINER_IMD: status = mfm_open_imd(in); break;
    case MFM_CONTAINER_KRYOFLUX:
        // Its track is in its name, which a pipe or another name lacks.
        fprintf(stderr, "kadrix: %s: a KryoFlux stream, read only from a file named "
                "PREFIXCC.H.raw (the name gives its track)\n", name);
        status = -1;
        break;
    default: break;
    }
    fseek(fin, 0, SEEK_SET);
    if (status != 0)
        return -1;
    record(in, fin);
    return 0;
}

FILE *mfm_open_stream_set(mfm_input_t *in, const char *operand)
{
    memset(in, 0, sizeof *in);
    in->name = operand;
    in->container = MFM_CONTAINER_KRYOFLUX;
    if (mfm_open_kryoflux(in, operand) != 0)
        return nullptr;
    // The set is known by a stream on its folder, which nothing reads.
    FILE *fin = fopen(in->set.folder[0] ? in->set.folder : ".", "rb");
    if (!fin)
        mfm_fail(operand, errno);
    in->fd = fin;
    record(in, fin);
    return fin;
}

int mfm_input_reads(FILE *fin, const char *path)
{
    struct stat target, st;
    if (stat(path, &target) != 0)
        return 0;
    const mfm_input_t *in = find_input(fin);
    if (in && in->container == MFM_CONTAINER_KRYOFLUX) {
        char member[MFM_PATH_MAX];
        for (int t = 0; t < MFM_NTRACKS; t++) {
            if (!in->set.present[t])
                continue;
            mfm_stream_file_path(in, t, member);
            if (stat(member, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
                return 1;
        }
        return 0;
    }
    return fstat(fileno(fin), &st) == 0 && st.st_dev == target.st_dev &&
           st.st_ino == target.st_ino;
}

void mfm_forget_containers()
{
    ninputs = 0;
}

// The tracks up to the last one a table of offsets holds (0: none).
template <class Offset> static int up_to_last_held(const Offset *offset, int ntracks)
{
    int n = 0;
    for (int t = 0; t < ntracks; t++)
        if (offset[t])
            n = t + 1;
    return n;
}

int mfm_count_tracks(FILE *fin)
{
    const mfm_input_t *in = find_input(fin);
    int container = in ? in->container : MFM_CONTAINER_NATIVE;
    switch (container) {
    case MFM_CONTAINER_HFE:
    case MFM_CONTAINER_HFE3:
        return in->hfe_cylinders * 2;
    case MFM_CONTAINER_SCP:
        return up_to_last_held(in->scp_offset, MFM_NTRACKS);
    case MFM_CONTAINER_IMD:
        return up_to_last_held(in->imd_offset, MFM_IMD_MAX_TRACKS);
    case MFM_CONTAINER_KRYOFLUX:
        return up_to_last_held(in->set.present, MFM_NTRACKS);
    default: {
        struct stat st;
        if (fstat(fileno(fin), &st) != 0 || !S_ISREG(st.st_mode))
            return MFM_NTRACKS;
        long long n = ((long long)st.st_size + MFM_TRACK_BYTES - 1) / MFM_TRACK_BYTES;
        return n > MFM_NTRACKS ? MFM_NTRACKS : (int)n;
    }
    }
}

// The streams of the inputs are shared by the pool's workers: a read that
// positions one holds this while it does. Outside the pool no other thread
// reads, and the lock is not taken: a stream whose own hooks leave by a
// jump (the fuzz targets' do) must not leave it held.
static pthread_mutex_t streams = PTHREAD_MUTEX_INITIALIZER;

static void lock_streams()
{
    if (mfm_worker_index() != 0)
        pthread_mutex_lock(&streams);
}

static void unlock_streams()
{
    if (mfm_worker_index() != 0)
        pthread_mutex_unlock(&streams);
}

// A positioned read of the file itself where the stream has one (every
// container does: one through a pipe is spooled to a file), which no other
// reader's position disturbs; else the stream's own, held alone.
static bool read_at(const mfm_input_t *in, long long offset, unsigned char *buf, size_t n)
{
    int fd = fileno(in->fd);
    if (fd < 0) {
        lock_streams();
        bool read = fseeko(in->fd, (off_t)offset, SEEK_SET) == 0 && fread(buf, 1, n, in->fd) == n;
        unlock_streams();
        return read;
    }
    for (size_t done = 0; done < n;) {
        ssize_t got = pread(fd, buf + done, n - done, (off_t)offset + (off_t)done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO;  // the file is shorter than when it was opened
            return false;
        }
        done += (size_t)got;
    }
    return true;
}

// The tracks noted as cut, per opened input. A run reads a track several
// times (the layout, the first sector, the extraction; both passes of HFE
// out): its note is said once. More inputs than the table holds are noted
// at every read.
struct cut_notes_t {
    const mfm_input_t *in;
    bool noted[MFM_NTRACKS];
};

static cut_notes_t cut_notes[MFM_MAX_INPUTS + 8];

void mfm_forget_cuts(const mfm_input_t *in)
{
    for (cut_notes_t &n : cut_notes)
        if (n.in == in)
            n.in = nullptr;
}

void mfm_note_cut(const mfm_input_t *in, const char *name, int t, int max_cells)
{
    if (t < 0) {
        fprintf(mfm_note_stream(), "kadrix: %s: cut at %d cells\n", name, max_cells);
        return;
    }
    // The pool's workers note the tracks they read at the same time.
    pthread_mutex_lock(&streams);
    cut_notes_t *notes = nullptr;
    for (cut_notes_t &n : cut_notes)
        if (n.in == in)
            notes = &n;
    for (cut_notes_t &n : cut_notes)
        if (!notes && !n.in) {
            notes = &n;
            notes->in = in;
            memset(notes->noted, 0, sizeof notes->noted);
        }
    bool in_table = notes && t < MFM_NTRACKS;
    bool noted = in_table && notes->noted[t];
    if (in_table)
        notes->noted[t] = true;
    pthread_mutex_unlock(&streams);
    if (noted)
        return;
    // A stream file's name carries its track already.
    if (in->container == MFM_CONTAINER_KRYOFLUX)
        fprintf(mfm_note_stream(), "kadrix: %s: cut at %d cells\n", name, max_cells);
    else
        fprintf(mfm_note_stream(), "kadrix: %s: track %d: cut at %d cells\n", name, t, max_cells);
}

void mfm_read_at(const mfm_input_t *in, long long offset, unsigned char *buf, size_t n)
{
    if (read_at(in, offset, buf, n))
        return;
    int err = errno;
    if (!mfm_defer_failure(in->name, err))
        mfm_fail(in->name, err);
    memset(buf, 0, n);
}

// Native: the whole track at once, so the stream stands at the next track,
// as after reading every cell. Bytes it did not deliver read as FF, as end
// of file does byte by byte; a read error sets the stream's flag.
static void read_native(mfm_reader_t *reader, FILE *fin, int t)
{
    // A failed positioning is not reported: the read that follows takes the
    // stream where it stands, and past its end every cell reads as 1. Tracks
    // are mostly read in order, and a stream already in place is left alone:
    // positioning it anyway costs a system call per track.
    long offset = (long)t * MFM_TRACK_BYTES;
    lock_streams();
    if (ftell(fin) != offset)
        fseek(fin, offset, SEEK_SET);
    size_t got = fread(reader->cells, 1, MFM_TRACK_BYTES, fin);
    unlock_streams();
    memset(reader->cells + got, 0xFF, MFM_TRACK_BYTES - got);
    reader->ncells = MFM_TRACK_HALFBITS;
    reader->held = got > 0;
}

// A track the container does not hold reads as a native track past the end
// of its file: 102,400 cells of 1.
static void read_absent(mfm_reader_t *reader)
{
    memset(reader->cells, 0xFF, MFM_TRACK_BYTES);
    reader->ncells = MFM_TRACK_HALFBITS;
    reader->held = 0;
}

// The flux track the run's own thread decoded last, kept as the reader
// held it: before the tracks go to the workers, finding the layout, a
// sector and the sector count each load track 0, and decoding its flux
// costs more than the rest of the run's opening. Only a decoding that gave
// cells is kept, and such a one has said all it says (a cut is noted once
// a run), so a track taken from here reads as decoding it again would.
struct decoded_t {
    unsigned recorded;  // nrecorded when it was decoded; 0: none kept
    FILE *fd;
    int track, first_only, pass;
    int whole, cell_ns;  // the input's settings it was decoded with
    mfm_reader_t reader;
};

static decoded_t decoded;

// A decoded track's cells and what the reader says of them.
static void copy_track(mfm_reader_t *to, const mfm_reader_t *from)
{
    to->ncells = from->ncells;
    to->held = from->held;
    to->cell_ns = from->cell_ns;
    to->nrevolutions = from->nrevolutions;
    memcpy(to->revolution_start, from->revolution_start, sizeof to->revolution_start);
    memcpy(to->cells, from->cells, (size_t)(from->ncells + 7) / 8 + 16);
}

static bool take_decoded(mfm_reader_t *reader, const mfm_input_t *in, int t, int first_only,
                         int pass)
{
    const decoded_t *d = &decoded;
    if (d->recorded != nrecorded || d->fd != in->fd || d->track != t ||
        d->first_only != first_only || d->pass != pass || d->whole != in->whole ||
        d->cell_ns != in->scp_cell_ns)
        return false;
    copy_track(reader, &d->reader);
    return true;
}

static void keep_decoded(const mfm_reader_t *reader, const mfm_input_t *in, int t,
                         int first_only, int pass)
{
    decoded_t *d = &decoded;
    d->recorded = nrecorded;
    d->fd = in->fd;
    d->track = t;
    d->first_only = first_only;
    d->pass = pass;
    d->whole = in->whole;
    d->cell_ns = in->scp_cell_ns;
    copy_track(&d->reader, reader);
}

// Track t into the reader; with first_only (an HFE output) a flux track is
// its first revolution from the index and an HFE track is as long as it
// was stored, without the repeat that lengthens a short one for the
// decoders. pass is the flux loop's setting.
static void load(mfm_reader_t *reader, FILE *fin, int t, int first_only, int pass)
{
    reader->halfbit = 0;
    reader->track = t;
    reader->fd = fin;
    reader->nrevolutions = 1;
    reader->revolution_start[0] = 0;
    reader->cell_ns = 0;
    const mfm_input_t *in = find_input(fin);
    int container = in ? in->container : MFM_CONTAINER_NATIVE;
    // Flux decoded on the run's own thread, outside the pool, is kept.
    bool kept = (container == MFM_CONTAINER_SCP || container == MFM_CONTAINER_KRYOFLUX) &&
                mfm_worker_index() == 0;
    if (kept && take_decoded(reader, in, t, first_only, pass))
        return;
    int n = 0;
    // HFE out takes a track no longer than an HFE side holds: a longer one
    // is cut by the reader, with its note.
    int max_cells = first_only ? MFM_HFE_MAX_CELLS : MFM_MAX_TRACK_CELLS;
    switch (container) {
    case MFM_CONTAINER_HFE:
    case MFM_CONTAINER_HFE3:
        n = mfm_read_track_hfe(in, t, reader->cells, max_cells, first_only);
        break;
    case MFM_CONTAINER_SCP:
    case MFM_CONTAINER_KRYOFLUX:
        n = container == MFM_CONTAINER_SCP
                ? mfm_read_track_scp(in, t, reader->cells, max_cells,
                                     reader->revolution_start, MFM_MAX_REVOLUTIONS,
                                     &reader->nrevolutions, first_only, &reader->cell_ns, pass)
                : mfm_read_track_kryoflux(in, t, reader->cells, max_cells,
                                          reader->revolution_start, MFM_MAX_REVOLUTIONS,
                                          &reader->nrevolutions, first_only, &reader->cell_ns,
                                          pass);
        if (first_only || reader->nrevolutions < 1) {
            reader->nrevolutions = 1;
            reader->revolution_start[0] = 0;
        }
        break;
    case MFM_CONTAINER_IMD:
        n = mfm_read_track_cells_imd(in, t, reader->cells, MFM_MAX_TRACK_CELLS);
        break;
    default:
        read_native(reader, fin, t);
        n = reader->ncells;
        break;
    }
    if (n <= 0) {
        read_absent(reader);
        reader->nrevolutions = 1;
        reader->revolution_start[0] = 0;
    } else if (container != MFM_CONTAINER_NATIVE) {
        reader->held = 1;
        reader->ncells = n;
    }
    // The padding the fast paths may load past the end: cells of 1, and a
    // track that ends inside a byte has its last byte's unused cells 1 too.
    int full = reader->ncells / 8;
    if (reader->ncells % 8)
        reader->cells[full] |= (unsigned char)(0xFF >> (reader->ncells % 8));
    memset(reader->cells + (reader->ncells + 7) / 8, 0xFF, 16);
    if (kept && n > 0)
        keep_decoded(reader, in, t, first_only, pass);
}

void mfm_read_seek(mfm_reader_t *reader, FILE *fin, int t)
{
    load(reader, fin, t, 0, 0);
}

void mfm_read_seek_first_revolution(mfm_reader_t *reader, FILE *fin, int t)
{
    load(reader, fin, t, 1, 0);
}

int mfm_count_passes(FILE *fin)
{
    const mfm_input_t *in = find_input(fin);
    switch (in ? in->container : MFM_CONTAINER_NATIVE) {
    case MFM_CONTAINER_SCP:
    case MFM_CONTAINER_KRYOFLUX: return MFM_PLL_PASSES;
    default: return 1;
    }
}

int mfm_choose_workers(FILE *const *fins, int n)
{
    bool worth = false, able = true;
    for (int i = 0; i < n; i++) {
        const mfm_input_t *in = find_input(fins[i]);
        switch (in ? in->container : MFM_CONTAINER_NATIVE) {
        case MFM_CONTAINER_SCP: worth = true; break;
        case MFM_CONTAINER_KRYOFLUX:
            worth = true;
            able = able && in->set.largest <= (long long)MFM_KRYOFLUX_WORKER_BYTES;
            break;
        // Cells, and a record laid out in cells, decode faster than the
        // threads start: with flux beside them they go on the pool too.
        case MFM_CONTAINER_NATIVE:
        case MFM_CONTAINER_HFE:
        case MFM_CONTAINER_HFE3:
        case MFM_CONTAINER_IMD: break;
        default: able = false; break;
        }
    }
    return worth && able ? mfm_count_workers() : 1;
}

void mfm_read_seek_pass(mfm_reader_t *reader, FILE *fin, int t, int pass)
{
    load(reader, fin, t, 0, pass);
}
