// kadrix: the inputs of a run. Every input is opened, checked whole and,
// when it comes through a pipe, spooled so that its tracks can be read in
// any order, before any output exists.
#include "cli/cli.h"
#include "container/container.h"
#include "container/dmk.h"
#include "container/teledisk.h"
#include "mfm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

constexpr int INPUT_BUFFERS = 8;

static FILE *keep_stream(mfm_inputs_t *ins, FILE *f)
{
    if (f && f != stdin && f != stdout && ins->nstreams < MAX_RUN_STREAMS)
        ins->streams[ins->nstreams++] = f;
    return f;
}

// Closes a stream of the run before the run ends: a spool, unlinked from
// the start, is then gone with its space.
static void drop_stream(mfm_inputs_t *ins, FILE *f)
{
    for (int i = 0; i < ins->nstreams; i++)
        if (ins->streams[i] == f) {
            ins->streams[i] = ins->streams[--ins->nstreams];
            fclose(f);
            return;
        }
}

void mfm_close_inputs(mfm_inputs_t *ins)
{
    for (mfm_input_t *&in : ins->input)
        if (in) {
            mfm_close_container(in);
            free(in);
            in = nullptr;
        }
    while (ins->nstreams > 0)
        fclose(ins->streams[--ins->nstreams]);
    while (ins->nbuffers > 0)
        free(ins->buffers[--ins->nbuffers]);
    free(ins->spool);
    ins->spool = nullptr;
}

FILE *mfm_open_input(mfm_inputs_t *ins, const char *filename)
{
    FILE *f = strcmp(filename, "-") == 0 ? stdin : fopen(filename, "rb");
    if (!f) {
        perror(filename);
        mfm_end_run();
    }
    keep_stream(ins, f);
    // A directory opens for reading but every read fails: refuse it here
    // rather than take it for an empty file.
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode))
        mfm_fail_run(filename, EISDIR);
    // A track file is read whole, 2 MB: a larger buffer saves most of the
    // system calls, and positioning on the next track stays inside it. It
    // must be given: with a null buffer the size is only a hint. One buffer
    // per input, as extract reads several at once; past the first few the
    // library's own.
    if (ins->nbuffers < INPUT_BUFFERS) {
        char *buffer = static_cast<char *>(malloc(INPUT_BUFFER_BYTES));
        if (buffer) {
            ins->buffers[ins->nbuffers++] = buffer;
            setvbuf(f, buffer, _IOFBF, INPUT_BUFFER_BYTES);
        }
    }
    return f;
}

// Replacing the output would lose the input when both name one file (a
// link to it included: stat follows it).
void mfm_refuse_same_file(const mfm_input_t *in, const char *output)
{
    if (strcmp(output, "-") != 0 && mfm_input_reads(in, output)) {
        fprintf(stderr, "kadrix: %s: input and output are the same file\n", output);
        mfm_end_run();
    }
}

void mfm_refuse_same_stream(FILE *fin, const char *output)
{
    struct stat target, st;
    if (strcmp(output, "-") != 0 && stat(output, &target) == 0 &&
        fstat(fileno(fin), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino) {
        fprintf(stderr, "kadrix: %s: input and output are the same file\n", output);
        mfm_end_run();
    }
}

// Every reader positions the stream track by track. A pipe cannot be
// positioned, so a track file that comes through one is read whole first
// (bytes past the 160th track are never needed) and read from memory. The
// rest of the 160 tracks is padded with FF: its cells read as 1, exactly as
// cells past the end of a file do. A container has its tracks anywhere in
// it: it is read whole into a temporary file, up to a cap; so is a second
// native track file through a pipe, the memory being taken.
constexpr size_t SPOOL_BYTES = (size_t)MFM_NTRACKS * MFM_TRACK_BYTES;
constexpr long long PIPE_CONTAINER_CAP = 1LL << 30;
// Of all the inputs of a run together: 64 inputs of a gigabyte each would
// fill most disks with temporary files.
constexpr long long PIPE_RUN_CAP = 2LL << 30;

static FILE *spool_to_file(mfm_inputs_t *ins, FILE *f, const char *name,
                           const unsigned char *head, size_t nhead, long long cap)
{
    FILE *tmp = tmpfile();
    if (!tmp)
        mfm_fail_run(name, errno);
    keep_stream(ins, tmp);
    long long size = 0;
    unsigned char chunk[1 << 14];
    const unsigned char *bytes = head;
    size_t got = nhead;
    do {
        if (size + (long long)got > cap) {
            drop_stream(ins, tmp);
            fprintf(stderr, "kadrix: %s: more than %lld bytes through a pipe\n", name, cap);
            mfm_end_run();
        }
        if (ins->spooled + (long long)got > PIPE_RUN_CAP) {
            drop_stream(ins, tmp);
            fprintf(stderr, "kadrix: %s: more than %lld bytes through pipes in one run\n", name,
                    PIPE_RUN_CAP);
            mfm_end_run();
        }
        if (got && fwrite(bytes, 1, got, tmp) != got) {
            int err = errno;
            drop_stream(ins, tmp);
            mfm_fail_run(name, err);
        }
        size += (long long)got;
        ins->spooled += (long long)got;
        bytes = chunk;
    } while ((got = fread(chunk, 1, sizeof chunk, f)) > 0);
    if (ferror(f))
        mfm_fail_run(name, errno);
    if (fflush(tmp) != 0)
        mfm_fail_run(name, errno);
    rewind(tmp);
    return tmp;
}

// A DMK file through a pipe: its size is known when the pipe ended inside
// the spool (ended); past that, each size its header gives (one- or
// two-sided) that the spool does not reach is tried.
static bool dmk_in_pipe(const unsigned char *spool, size_t size, bool ended)
{
    if (ended)
        return mfm_looks_like_dmk(spool, size, (long long)size);
    if (size < (size_t)MFM_DMK_HEAD)
        return false;
    long long record = (long long)(spool[2] | spool[3] << 8);
    for (int sides = 1; sides <= 2; sides++) {
        long long whole = MFM_DMK_HEADER + (long long)spool[1] * sides * record;
        if (whole > (long long)size && mfm_looks_like_dmk(spool, size, whole))
            return true;
    }
    return false;
}

static FILE *seekable_track_file(mfm_inputs_t *ins, FILE *f, const char *name)
{
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return f;
    if (ins->spool_taken)
        return spool_to_file(ins, f, name, nullptr, 0, (long long)SPOOL_BYTES);
    if (!ins->spool)
        ins->spool = static_cast<unsigned char *>(malloc(SPOOL_BYTES));
    if (!ins->spool)
        mfm_fail_run(name, ENOMEM);
    unsigned char *spool = ins->spool;
    size_t size = 0, got;
    while (size < SPOOL_BYTES && (got = fread(spool + size, 1, SPOOL_BYTES - size, f)) > 0)
        size += got;
    if (ferror(f))
        mfm_fail_run(name, errno);
    if (mfm_detect_container(spool, size) != mfm_container_t::native ||
        dmk_in_pipe(spool, size, size < SPOOL_BYTES) ||
        mfm_detect_foreign(spool, size, -1) != mfm_foreign_t::none)
        return spool_to_file(ins, f, name, spool, size, PIPE_CONTAINER_CAP);
    ins->spool_taken = true;
    memset(spool + size, 0xFF, SPOOL_BYTES - size);
    FILE *mem = fmemopen(spool, SPOOL_BYTES, "rb");
    if (!mem)
        mfm_fail_run(name, errno);
    return keep_stream(ins, mem);
}

// Input k's record, made for it.
static mfm_input_t *input_record(mfm_inputs_t *ins, int k)
{
    if (!ins->input[k])
        ins->input[k] = static_cast<mfm_input_t *>(calloc(1, sizeof(mfm_input_t)));
    if (!ins->input[k])
        mfm_fail_run("kadrix", ENOMEM);
    mfm_close_container(ins->input[k]);
    return ins->input[k];
}

static mfm_input_t *open_container_of(mfm_inputs_t *ins, int k, FILE *fin,
                                      const char *name, int whole, int cell_time_ns)
{
    mfm_crew_t *crew = ins->crew;
    mfm_input_t *in = input_record(ins, k);
    if (mfm_open_container(crew, in, fin, name) != 0) {
        if (mfm_worker_failed(mfm_own_worker(crew)))
            mfm_end_run_with(&mfm_own_worker(crew)->failure);
        mfm_end_run();
    }
    in->whole = whole;
    in->scp_cell_ns = cell_time_ns;
    return in;
}

mfm_input_t *mfm_open_track_file(mfm_inputs_t *ins, int k, const char *name,
                                 const char *output, int whole, int cell_time_ns)
{
    mfm_crew_t *crew = ins->crew;
    if (mfm_names_stream_set(name)) {
        // A folder, or one file of a set: never opened as the track file.
        mfm_input_t *in = input_record(ins, k);
        if (mfm_open_stream_set(crew, in, name) != 0) {
            if (mfm_worker_failed(mfm_own_worker(crew)))
                mfm_end_run_with(&mfm_own_worker(crew)->failure);
            mfm_end_run();
        }
        keep_stream(ins, in->fd);
        if (output)
            mfm_refuse_same_file(in, output);
        in->whole = whole;
        in->scp_cell_ns = cell_time_ns;
        return in;
    }
    FILE *fin = mfm_open_input(ins, name);
    if (output)
        mfm_refuse_same_stream(fin, output);
    fin = seekable_track_file(ins, fin, name);
    return open_container_of(ins, k, fin, name, whole, cell_time_ns);
}

// Only a sector container changes what create does with its input: any
// other file, whatever its first bytes, is a sector image as it always was.
mfm_input_t *mfm_open_sector_container(mfm_inputs_t *ins, FILE *fin,
                                       const char *name, unsigned char *head, int *nread)
{
    constexpr int SIGNATURE = MFM_TELEDISK_HEADER;  // "IMD ", or Teledisk's checked header
    *nread = 0;
    struct stat st;
    bool seekable = fstat(fileno(fin), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    unsigned char first[SIGNATURE];
    size_t got = fread(first, 1, sizeof first, fin);
    if (ferror(fin))
        mfm_fail_run(name, errno);
    mfm_container_t kind = mfm_detect_container(first, got);
    bool container = kind == mfm_container_t::imd || kind == mfm_container_t::teledisk;
    if (seekable) {
        clearerr(fin);
        if (fseek(fin, 0, SEEK_SET) != 0)
            mfm_fail_run(name, errno);
        return container ? open_container_of(ins, 0, fin, name, 0, 0) : nullptr;
    }
    if (container)
        return open_container_of(ins, 0,
                                 spool_to_file(ins, fin, name, first, got, PIPE_CONTAINER_CAP),
                                 name, 0, 0);
    memcpy(head, first, got);
    *nread = (int)got;
    return nullptr;
}
