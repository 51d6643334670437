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
//   Teledisk its record of track t laid out as ImageDisk's are (whole.cpp)
//   DMK      the bytes of track t as cells at their density (whole.cpp)
#include "container/container.h"
#include "container/dmk.h"
#include "container/imd.h"
#include "container/teledisk.h"
#include "flux/flux.h"
#include "mfm.h"
#include "workers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// A stream's first OOB block, whole: its type, and the size that type has
// (a KFInfo text of its names and values).
static bool stream_block(const unsigned char *head)
{
    uint32_t size = mfm_le16(head + 2);
    switch (head[1]) {
    case 0x01: case 0x03: return size == 8;   // stream information, stream end
    case 0x02: return size == 12;             // index
    case 0x04: return size > 0 && head[4] >= 'a' && head[4] <= 'z';  // KFInfo
    case 0x0D: return size == 0x0D0D;         // EOF
    default: return false;
    }
}

// The signatures of the containers. No MFM track begins with 0D: it has
// two 1 cells side by side; but a native track file may hold anything, so
// a KryoFlux stream is told by more than its first two bytes.
mfm_container_t mfm_detect_container(const unsigned char *head, size_t n, long long size)
{
    if (n >= 8 && memcmp(head, "HXCPICFE", 8) == 0)
        return mfm_container_t::hfe;
    if (n >= 8 && memcmp(head, "HXCHFEV3", 8) == 0)
        return mfm_container_t::hfe3;
    if (n >= 3 && memcmp(head, "SCP", 3) == 0)
        return mfm_container_t::scp;
    if (n >= 4 && memcmp(head, "IMD ", 4) == 0)
        return mfm_container_t::imd;
    if (mfm_is_teledisk(head, n))
        return mfm_container_t::teledisk;
    if (n >= 5 && head[0] == 0x0D && stream_block(head))
        return mfm_container_t::kryoflux;
    if (size >= 0 && mfm_looks_like_dmk(head, n, size))
        return mfm_container_t::dmk;
    return mfm_container_t::native;
}

static bool starts(const unsigned char *head, size_t n, const char *sig)
{
    size_t k = strlen(sig);
    return n >= k && memcmp(head, sig, k) == 0;
}

mfm_foreign_t mfm_detect_foreign(const unsigned char *head, size_t n, long long size)
{
    if (starts(head, n, "HXCMFM"))
        return mfm_foreign_t::hxc_mfm;
    if (starts(head, n, "86BF"))
        return mfm_foreign_t::f86;
    if (starts(head, n, "PRI "))
        return mfm_foreign_t::pri;
    if (starts(head, n, "PSI "))
        return mfm_foreign_t::psi;
    if (starts(head, n, "CAPS"))
        return mfm_foreign_t::ipf;
    if (starts(head, n, "WOZ1") || starts(head, n, "WOZ2"))
        return mfm_foreign_t::woz;
    if (starts(head, n, "A2R2") || starts(head, n, "A2R3"))
        return mfm_foreign_t::a2r;
    if (starts(head, n, "PK\x03\x04"))
        return mfm_foreign_t::zip;
    if (starts(head, n, "MV - CPC") || starts(head, n, "EXTENDED CPC DSK"))
        return mfm_foreign_t::cpc_dsk;
    // D88: a 32-byte header, its 17 bytes of name and reserve ending in 0
    // and a media byte of a known kind, then the disk's size, which is the
    // file's.
    if (n >= 32 && size > 0 && mfm_le32(head + 0x1C) == (uint64_t)size &&
        (head[0x1B] == 0x00 || head[0x1B] == 0x10 || head[0x1B] == 0x20 || head[0x1B] == 0x30 ||
         head[0x1B] == 0x40))
        return mfm_foreign_t::d88;
    return mfm_foreign_t::none;
}

const char *mfm_foreign_name(mfm_foreign_t kind)
{
    switch (kind) {
    case mfm_foreign_t::none: return "a track file";
    case mfm_foreign_t::hxc_mfm: return "an HxC MFM image (HXCMFM)";
    case mfm_foreign_t::f86: return "an 86F image";
    case mfm_foreign_t::pri: return "a PCE PRI image";
    case mfm_foreign_t::psi: return "a PCE PSI image";
    case mfm_foreign_t::ipf: return "an IPF image";
    case mfm_foreign_t::woz: return "a WOZ image";
    case mfm_foreign_t::a2r: return "an A2R flux capture";
    case mfm_foreign_t::zip: return "a zip archive";
    case mfm_foreign_t::cpc_dsk: return "a CPC DSK image";
    case mfm_foreign_t::d88: return "a D88 image";
    }
    return "";
}

// The last flux track the run's own worker decoded, kept as the reader
// held it: before the tracks go to the workers, finding the layout, a
// sector and the sector count each load track 0, and decoding its flux
// costs more than the rest of the run's opening. Only a decoding that gave
// cells is kept, and such a one has said all it says (a cut is noted once
// a run), so a track taken from here reads as decoding it again would.
struct mfm_kept_track_t {
    bool held;
    int track, first_only, pass;
    int whole, cell_ns;  // the input's settings it was decoded with
    mfm_reader_t reader;
};

static bool is_flux(mfm_container_t kind)
{
    switch (kind) {
    case mfm_container_t::scp:
    case mfm_container_t::kryoflux: return true;
    case mfm_container_t::native:
    case mfm_container_t::hfe:
    case mfm_container_t::hfe3:
    case mfm_container_t::imd:
    case mfm_container_t::teledisk:
    case mfm_container_t::dmk: return false;
    }
    return false;
}

// The input's structure checked by its container's own open.
static int open_kind(mfm_crew_t *crew, mfm_input_t *in)
{
    mfm_worker_t *w = mfm_own_worker(crew);
    switch (in->container) {
    case mfm_container_t::native: return 0;
    case mfm_container_t::hfe:
    case mfm_container_t::hfe3: return mfm_open_hfe(w, in);
    case mfm_container_t::scp: return mfm_open_scp(crew, in);
    case mfm_container_t::imd: return mfm_open_imd(w, in);
    case mfm_container_t::teledisk: return mfm_open_teledisk_input(w, in);
    case mfm_container_t::dmk: return mfm_open_dmk_input(w, in);
    case mfm_container_t::kryoflux:
        // Its track is in its name, which a pipe or another name lacks.
        fprintf(stderr, "kadrix: %s: a KryoFlux stream, read only from a file named "
                "PREFIXCC.H.raw (the name gives its track)\n", in->name);
        return -1;
    }
    return -1;
}

// A flux input keeps its last track decoded.
static int make_kept(mfm_input_t *in)
{
    if (!is_flux(in->container))
        return 0;
    in->kept = static_cast<mfm_kept_track_t *>(calloc(1, sizeof *in->kept));
    if (in->kept)
        return 0;
    fprintf(stderr, "kadrix: %s: %s\n", in->name, strerror(ENOMEM));
    return -1;
}

static bool ends_in(const char *name, const char *suffix)
{
    size_t n = strlen(name), k = strlen(suffix);
    return n >= k && strcasecmp(name + n - k, suffix) == 0;
}

// A name that promises Teledisk or DMK: a file of that name that is not one
// is refused by the kind's own reader, which says what is wrong with it.
static mfm_container_t named_kind(const char *name)
{
    if (ends_in(name, ".td0"))
        return mfm_container_t::teledisk;
    if (ends_in(name, ".dmk"))
        return mfm_container_t::dmk;
    return mfm_container_t::native;
}

int mfm_open_container(mfm_crew_t *crew, mfm_input_t *in, FILE *fin, const char *name)
{
    memset(in, 0, sizeof *in);
    in->fd = fin;
    in->name = name;
    struct stat st;
    in->size = fstat(fileno(fin), &st) == 0 ? (long long)st.st_size : 0;
    unsigned char head[MFM_SIGNATURE_BYTES];
    fseek(fin, 0, SEEK_SET);
    size_t got = fread(head, 1, sizeof head, fin);
    clearerr(fin);
    fseek(fin, 0, SEEK_SET);
    in->container = mfm_detect_container(head, got, in->size);
    mfm_foreign_t foreign = mfm_detect_foreign(head, got, in->size);
    // A file of exactly 160 tracks is a track file, whatever its first
    // bytes, unless a signature says otherwise.
    if ((in->container == mfm_container_t::kryoflux || in->container == mfm_container_t::dmk) &&
        in->size == MFM_NTRACKS * MFM_TRACK_BYTES)
        in->container = mfm_container_t::native;
    if (in->container == mfm_container_t::native)
        in->container = named_kind(name);
    if (in->container == mfm_container_t::native && foreign != mfm_foreign_t::none &&
        in->size != MFM_NTRACKS * MFM_TRACK_BYTES) {
        fprintf(stderr, "kadrix: %s: %s, which kadrix does not read (it reads track files, HFE, "
                "SCP, KryoFlux stream sets, ImageDisk, Teledisk and DMK)\n", name,
                mfm_foreign_name(foreign));
        return -1;
    }
    int status = open_kind(crew, in);
    fseek(fin, 0, SEEK_SET);
    if (status != 0)
        return -1;
    return make_kept(in);
}

int mfm_open_stream_set(mfm_crew_t *crew, mfm_input_t *in, const char *operand)
{
    memset(in, 0, sizeof *in);
    in->name = operand;
    in->container = mfm_container_t::kryoflux;
    if (mfm_open_kryoflux(mfm_own_worker(crew), in, operand) != 0)
        return -1;
    // The set is known by a stream on its folder, which nothing reads.
    FILE *fin = fopen(in->set.folder[0] ? in->set.folder : ".", "rb");
    if (!fin) {
        fprintf(stderr, "%s: %s\n", operand, strerror(errno));
        return -1;
    }
    in->fd = fin;
    return make_kept(in);
}

void mfm_close_container(mfm_input_t *in)
{
    free(in->kept);
    in->kept = nullptr;
    mfm_close_whole_file(in);
}

int mfm_input_reads(const mfm_input_t *in, const char *path)
{
    struct stat target, st;
    if (stat(path, &target) != 0)
        return 0;
    if (in->container == mfm_container_t::kryoflux) {
        char member[MFM_PATH_MAX];
        for (int t = 0; t < MFM_MAX_TRACKS; t++) {
            if (!in->set.present[t])
                continue;
            mfm_stream_file_path(in, t, member);
            if (stat(member, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
                return 1;
        }
        return 0;
    }
    return fstat(fileno(in->fd), &st) == 0 && st.st_dev == target.st_dev &&
           st.st_ino == target.st_ino;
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

int mfm_count_tracks(const mfm_input_t *in)
{
    switch (in->container) {
    // What convert writes: a track file's tracks at most (cylinder 80 of a
    // format is read by extraction only).
    case mfm_container_t::hfe:
    case mfm_container_t::hfe3:
        return in->hfe_cylinders * 2 < MFM_NTRACKS ? in->hfe_cylinders * 2 : MFM_NTRACKS;
    case mfm_container_t::scp:
        return up_to_last_held(in->scp_offset, MFM_NTRACKS);
    case mfm_container_t::imd:
        return up_to_last_held(in->imd_offset, MFM_NTRACKS);
    case mfm_container_t::teledisk: {
        // Its offsets are -1 where it holds no track.
        int n = 0;
        for (int t = 0; t < MFM_NTRACKS; t++)
            if (in->teledisk->track_offset[t] >= 0)
                n = t + 1;
        return n;
    }
    case mfm_container_t::dmk:
        return up_to_last_held(in->dmk->track_offset, MFM_NTRACKS);
    case mfm_container_t::kryoflux:
        return up_to_last_held(in->set.present, MFM_NTRACKS);
    case mfm_container_t::native: {
        struct stat st;
        if (fstat(fileno(in->fd), &st) != 0 || !S_ISREG(st.st_mode))
            return MFM_NTRACKS;
        long long n = ((long long)st.st_size + MFM_TRACK_BYTES - 1) / MFM_TRACK_BYTES;
        return n > MFM_NTRACKS ? MFM_NTRACKS : (int)n;
    }
    }
    return 0;
}

// The streams of the inputs are shared by the pool's workers: a read that
// positions one holds this while it does. Outside the pool no other thread
// reads, and the lock is not taken: a stream whose own hooks leave by a
// jump (the fuzz targets' do) must not leave it held.
// The lock is the pool's bookkeeping: constant but for the threads it holds.
static pthread_mutex_t streams = PTHREAD_MUTEX_INITIALIZER;

static void lock_streams(const mfm_worker_t *w)
{
    if (w->index != 0)
        pthread_mutex_lock(&streams);
}

static void unlock_streams(const mfm_worker_t *w)
{
    if (w->index != 0)
        pthread_mutex_unlock(&streams);
}

// A positioned read of the file itself where the stream has one (every
// container does: one through a pipe is spooled to a file), which no other
// reader's position disturbs; else the stream's own, held alone.
static bool read_at(const mfm_worker_t *w, const mfm_input_t *in, long long offset,
                    unsigned char *buf, size_t n)
{
    int fd = fileno(in->fd);
    if (fd < 0) {
        lock_streams(w);
        bool read = fseeko(in->fd, (off_t)offset, SEEK_SET) == 0 && fread(buf, 1, n, in->fd) == n;
        unlock_streams(w);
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

void mfm_note_cut(mfm_worker_t *w, const mfm_input_t *in, const char *name, int t,
                  int max_cells)
{
    if (t < 0 || t >= MFM_SCP_MAX_TRACKS) {
        fprintf(w->notes, "kadrix: %s: cut at %d cells\n", name, max_cells);
        return;
    }
    // A run reads a track several times (the layout, the first sector, the
    // extraction; both passes of HFE out): its note is said once. The
    // pool's workers note the tracks they read at the same time.
    unsigned char *noted = const_cast<unsigned char *>(&in->cut_noted[t]);
    if (__atomic_exchange_n(noted, (unsigned char)1, __ATOMIC_RELAXED))
        return;
    // A stream file's name carries its track already.
    if (in->container == mfm_container_t::kryoflux)
        fprintf(w->notes, "kadrix: %s: cut at %d cells\n", name, max_cells);
    else
        fprintf(w->notes, "kadrix: %s: track %d: cut at %d cells\n", name, t, max_cells);
}

bool mfm_read_at(mfm_worker_t *w, const mfm_input_t *in, long long offset, unsigned char *buf,
                 size_t n)
{
    if (read_at(w, in, offset, buf, n))
        return true;
    mfm_worker_fail(w, in->name, errno);
    memset(buf, 0, n);
    return false;
}

// Native: the whole track at once, so the stream stands at the next track,
// as after reading every cell. Bytes it did not deliver read as FF, as end
// of file does byte by byte; a read error sets the stream's flag.
static void read_native(mfm_reader_t *reader, FILE *fin, int t)
{
    const mfm_worker_t *w = reader->worker;
    // A failed positioning is not reported: the read that follows takes the
    // stream where it stands, and past its end every cell reads as 1. Tracks
    // are mostly read in order, and a stream already in place is left alone:
    // positioning it anyway costs a system call per track.
    long offset = (long)t * MFM_TRACK_BYTES;
    lock_streams(w);
    if (ftell(fin) != offset)
        fseek(fin, offset, SEEK_SET);
    size_t got = fread(reader->cells, 1, MFM_TRACK_BYTES, fin);
    unlock_streams(w);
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

// A decoded track's cells and what the reader says of them.
static void copy_track(mfm_reader_t *to, const mfm_reader_t *from)
{
    to->ncells = from->ncells;
    to->held = from->held;
    to->cell_ns = from->cell_ns;
    to->repeat_at = from->repeat_at;
    to->nrevolutions = from->nrevolutions;
    memcpy(to->revolution_start, from->revolution_start, sizeof to->revolution_start);
    memcpy(to->cells, from->cells, (size_t)(from->ncells + 7) / 8 + 16);
}

static bool take_kept(mfm_reader_t *reader, const mfm_input_t *in, int t, int first_only,
                      int pass)
{
    const mfm_kept_track_t *k = in->kept;
    if (!k->held || k->track != t || k->first_only != first_only || k->pass != pass ||
        k->whole != in->whole || k->cell_ns != in->scp_cell_ns)
        return false;
    copy_track(reader, &k->reader);
    return true;
}

static void keep(const mfm_reader_t *reader, const mfm_input_t *in, int t, int first_only,
                 int pass)
{
    mfm_kept_track_t *k = in->kept;
    k->held = true;
    k->track = t;
    k->first_only = first_only;
    k->pass = pass;
    k->whole = in->whole;
    k->cell_ns = in->scp_cell_ns;
    copy_track(&k->reader, reader);
}

// The container's cells of track t, their count; 0: none.
static int read_cells(mfm_reader_t *reader, const mfm_input_t *in, int t, int first_only,
                      int pass)
{
    // HFE out takes a track no longer than an HFE side holds: a longer one
    // is cut by the reader, with its note.
    int max_cells = first_only ? MFM_HFE_MAX_CELLS : MFM_MAX_TRACK_CELLS;
    mfm_track_request_t rq = {reader->worker, t, pass, first_only, reader->cells, max_cells,
                              reader->revolution_start, 0, 0, 0};
    int n = 0;
    switch (in->container) {
    case mfm_container_t::hfe:
    case mfm_container_t::hfe3:
        // The cell time the header gives (a rate too low to be one says
        // nothing): 250 kbit/s is 2,000 ns.
        reader->cell_ns = in->hfe_rate >= 100 ? 500000 / in->hfe_rate : 0;
        // Extraction takes a track as stored: a repeat up to a native
        // track's length would begin its first sector again and cut it.
        return mfm_read_track_hfe(reader->worker, in, t, reader->cells, max_cells,
                                  first_only || in->whole, &reader->repeat_at);
    case mfm_container_t::scp:
    case mfm_container_t::kryoflux:
        n = in->container == mfm_container_t::scp ? mfm_read_track_scp(in, &rq)
                                                  : mfm_read_track_kryoflux(in, &rq);
        reader->nrevolutions = rq.nrevolutions;
        reader->cell_ns = rq.cell_ns;
        reader->repeat_at = rq.repeat_at;
        // Read as one track from the index (info, dump), the next
        // revolution is the same sectors again.
        if (!in->whole && !first_only && rq.nrevolutions > 1)
            reader->repeat_at = reader->revolution_start[1];
        if (first_only || reader->nrevolutions < 1) {
            reader->nrevolutions = 1;
            reader->revolution_start[0] = 0;
        }
        return n;
    case mfm_container_t::imd:
        return mfm_read_track_cells_imd(reader->worker, in, t, reader->cells,
                                        MFM_MAX_TRACK_CELLS, &reader->cell_ns);
    case mfm_container_t::teledisk:
        return mfm_read_track_cells_teledisk(reader->worker, in, t, reader->cells,
                                             MFM_MAX_TRACK_CELLS, &reader->cell_ns);
    case mfm_container_t::dmk:
        return mfm_read_track_cells_dmk(reader->worker, in, t, reader->cells, max_cells);
    case mfm_container_t::native:
        read_native(reader, in->fd, t);
        return reader->ncells;
    }
    return 0;
}

// Track t into the reader; with first_only (an HFE output) a flux track is
// its first revolution from the index and an HFE track is as long as it
// was stored, without the repeat that lengthens a short one for the
// decoders. pass is the flux loop's setting.
static void load(mfm_reader_t *reader, const mfm_input_t *in, int t, int first_only, int pass)
{
    reader->halfbit = 0;
    reader->track = t;
    reader->input = in;
    reader->nrevolutions = 1;
    reader->revolution_start[0] = 0;
    reader->cell_ns = 0;
    reader->repeat_at = 0;
    // Flux decoded by the run's own worker, outside the pool, is kept.
    bool kept = in->kept && reader->worker->index == 0;
    if (kept && take_kept(reader, in, t, first_only, pass))
        return;
    int n = read_cells(reader, in, t, first_only, pass);
    if (n <= 0 || mfm_worker_failed(reader->worker)) {
        read_absent(reader);
        reader->repeat_at = 0;
        reader->nrevolutions = 1;
        reader->revolution_start[0] = 0;
        n = 0;
    } else if (in->container != mfm_container_t::native) {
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
        keep(reader, in, t, first_only, pass);
}

void mfm_read_seek(mfm_reader_t *reader, const mfm_input_t *in, int t)
{
    load(reader, in, t, 0, 0);
}

void mfm_read_seek_first_revolution(mfm_reader_t *reader, const mfm_input_t *in, int t)
{
    load(reader, in, t, 1, 0);
}

int mfm_count_passes(const mfm_input_t *in)
{
    return is_flux(in->container) ? MFM_PLL_PASSES : 1;
}

int mfm_choose_workers(const mfm_crew_t *crew, const mfm_input_t *const *ins, int n)
{
    bool worth = false, able = true;
    for (int i = 0; i < n; i++) {
        const mfm_input_t *in = ins[i];
        switch (in->container) {
        case mfm_container_t::scp: worth = true; break;
        case mfm_container_t::kryoflux:
            worth = true;
            able = able && in->set.largest <= (long long)MFM_KRYOFLUX_WORKER_BYTES;
            break;
        // Cells, and a record laid out in cells, decode faster than the
        // threads start: with flux beside them they go on the pool too.
        case mfm_container_t::native:
        case mfm_container_t::hfe:
        case mfm_container_t::hfe3:
        case mfm_container_t::imd:
        case mfm_container_t::teledisk:
        case mfm_container_t::dmk: break;
        }
    }
    return worth && able ? crew->nthreads : 1;
}

void mfm_read_seek_pass(mfm_reader_t *reader, const mfm_input_t *in, int t, int pass)
{
    load(reader, in, t, 0, pass);
}
