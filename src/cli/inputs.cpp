// kadrix: the inputs of a run. Every input is opened, checked whole and,
// when it comes through a pipe, spooled so that its tracks can be read in
// any order, before any output exists.
#include "cli/cli.h"
#include "container/container.h"
#include "mfm.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

constexpr int INPUT_BUFFERS = 8;

// The streams this run opened. A run ended fatally inside a process that
// goes on (a test, a fuzz target) leaves them open; the next run closes them.
static FILE *run_streams[MAX_RUN_STREAMS];
static int nrun_streams;

static int buffers_given;  // input buffers handed out in this run
static bool spool_taken;   // the one in-memory spool of a run

static FILE *keep_stream(FILE *f)
{
    if (f && f != stdin && f != stdout && nrun_streams < MAX_RUN_STREAMS)
        run_streams[nrun_streams++] = f;
    return f;
}

// Closes a stream of the run before the run ends: a spool, unlinked from
// the start, is then gone with its space.
static void drop_stream(FILE *f)
{
    for (int i = 0; i < nrun_streams; i++)
        if (run_streams[i] == f) {
            run_streams[i] = run_streams[--nrun_streams];
            fclose(f);
            return;
        }
}

void mfm_close_run_streams()
{
    while (nrun_streams > 0)
        fclose(run_streams[--nrun_streams]);
}

FILE *mfm_open_input(const char *filename)
{
    FILE *f = strcmp(filename, "-") == 0 ? stdin : fopen(filename, "rb");
    if (!f) {
        perror(filename);
        mfm_fatal();
    }
    // A directory opens for reading but every read fails: refuse it here
    // rather than take it for an empty file.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode))
        mfm_fail(filename, EISDIR);
    // A track file is read whole, 2 MB: a larger buffer saves most of the
    // system calls, and positioning on the next track stays inside it. It
    // must be given: with a null buffer the size is only a hint. One buffer
    // per input, as extract reads several at once; past the first few the
    // library's own.
    static char input_buffer[INPUT_BUFFERS][1 << 16];
    if (buffers_given < INPUT_BUFFERS)
        setvbuf(f, input_buffer[buffers_given++], _IOFBF, sizeof input_buffer[0]);
    return keep_stream(f);
}

// Replacing the output would lose the input when both name one file (a
// link to it included: stat follows it).
void mfm_refuse_same_file(FILE *fin, const char *output)
{
    if (strcmp(output, "-") != 0 && mfm_input_reads(fin, output)) {
        fprintf(stderr, "kadrix: %s: input and output are the same file\n", output);
        mfm_fatal();
    }
}

// Every reader positions the stream track by track. A pipe cannot be
// positioned, so a track file that comes through one is read whole first
// (bytes past the 160th track are never needed) and read from memory. The
// rest of the 160 tracks is padded with FF: its cells read as 1, exactly as
// cells past the end of a file do. A container has its tracks anywhere in
// it: it is read whole into a temporary file, up to a cap; so is a second
// native track file through a pipe, the memory being taken.
static unsigned char spool[MFM_NTRACKS * MFM_TRACK_BYTES];
constexpr long long PIPE_CONTAINER_CAP = 1LL << 30;
// Of all the inputs of a run together: 64 inputs of a gigabyte each would
// fill most disks with temporary files.
constexpr long long PIPE_RUN_CAP = 2LL << 30;
static long long spooled;  // bytes spooled to temporary files in this run

static FILE *spool_to_file(FILE *f, const char *name, const unsigned char *head, size_t nhead,
                           long long cap)
{
    FILE *tmp = tmpfile();
    if (!tmp)
        mfm_fail(name, errno);
    keep_stream(tmp);
    long long size = 0;
    static unsigned char chunk[1 << 16];
    const unsigned char *bytes = head;
    size_t got = nhead;
    do {
        if (size + (long long)got > cap) {
            drop_stream(tmp);
            fprintf(stderr, "kadrix: %s: more than %lld bytes through a pipe\n", name, cap);
            mfm_fatal();
        }
        if (spooled + (long long)got > PIPE_RUN_CAP) {
            drop_stream(tmp);
            fprintf(stderr, "kadrix: %s: more than %lld bytes through pipes in one run\n", name,
                    PIPE_RUN_CAP);
            mfm_fatal();
        }
        if (got && fwrite(bytes, 1, got, tmp) != got) {
            int err = errno;
            drop_stream(tmp);
            mfm_fail(name, err);
        }
        size += (long long)got;
        spooled += (long long)got;
        bytes = chunk;
    } while ((got = fread(chunk, 1, sizeof chunk, f)) > 0);
    if (ferror(f))
        mfm_fail(name, errno);
    if (fflush(tmp) != 0)
        mfm_fail(name, errno);
    rewind(tmp);
    return tmp;
}

static FILE *seekable_track_file(FILE *f, const char *name)
{
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return f;
    if (spool_taken)
        return spool_to_file(f, name, nullptr, 0, (long long)sizeof spool);
    size_t size = 0, got;
    while (size < sizeof spool &&
           (got = fread(spool + size, 1, sizeof spool - size, f)) > 0)
        size += got;
    if (ferror(f))
        mfm_fail(name, errno);
    if (mfm_detect_container(spool, size) != MFM_CONTAINER_NATIVE)
        return spool_to_file(f, name, spool, size, PIPE_CONTAINER_CAP);
    spool_taken = true;
    memset(spool + size, 0xFF, sizeof spool - size);
    FILE *mem = fmemopen(spool, sizeof spool, "rb");
    if (!mem)
        mfm_fail(name, errno);
    return keep_stream(mem);
}

static mfm_input_t track_inputs[MFM_MAX_INPUTS];

static FILE *open_container_of(int k, FILE *fin, const char *name, int whole, int cell_time_ns)
{
    if (mfm_open_container(&track_inputs[k], fin, name) != 0)
        mfm_fatal();
    track_inputs[k].whole = whole;
    track_inputs[k].scp_cell_ns = cell_time_ns;
    return fin;
}

FILE *mfm_open_track_file(int k, const char *name, const char *output, int whole,
                          int cell_time_ns)
{
    if (mfm_names_stream_set(name)) {
        // A folder, or one file of a set: never opened as the track file.
        FILE *fin = keep_stream(mfm_open_stream_set(&track_inputs[k], name));
        if (!fin)
            mfm_fatal();
        if (output)
            mfm_refuse_same_file(fin, output);
        track_inputs[k].whole = whole;
        track_inputs[k].scp_cell_ns = cell_time_ns;
        return fin;
    }
    FILE *fin = mfm_open_input(name);
    if (output)
        mfm_refuse_same_file(fin, output);
    fin = seekable_track_file(fin, name);
    return open_container_of(k, fin, name, whole, cell_time_ns);
}

// Only a sector container changes what create does with its input: any
// other file, whatever its first bytes, is a sector image as it always was.
FILE *mfm_open_sector_container(FILE *fin, const char *name, unsigned char *head, int *nread)
{
    constexpr int SIGNATURE = 4;  // "IMD "
    *nread = 0;
    struct stat st;
    bool seekable = fstat(fileno(fin), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    unsigned char first[SIGNATURE];
    size_t got = fread(first, 1, sizeof first, fin);
    if (ferror(fin))
        mfm_fail(name, errno);
    bool container = mfm_detect_container(first, got) == MFM_CONTAINER_IMD;
    if (seekable) {
        clearerr(fin);
        if (fseek(fin, 0, SEEK_SET) != 0)
            mfm_fail(name, errno);
        return container ? open_container_of(0, fin, name, 0, 0) : nullptr;
    }
    if (container)
        return open_container_of(0, spool_to_file(fin, name, first, got, PIPE_CONTAINER_CAP),
                                 name, 0, 0);
    memcpy(head, first, got);
    *nread = (int)got;
    return nullptr;
}


void mfm_begin_inputs()
{
    mfm_close_run_streams();
    buffers_given = 0;
    spool_taken = false;
    spooled = 0;
    mfm_forget_containers();
}
