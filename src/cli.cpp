// kadrix: the command-line front end. Reads the options, picks one action
// and a disk layout, opens the streams and runs the action's routines. A
// function of the library, so that the tests and the fuzz targets run the
// same front end that the program does.
#include "mfm.h"
#include "output.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>

mfm_disk_t disk;

enum { ACTION_INFO = 0, ACTION_EXTRACT = 1, ACTION_CREATE = 2, ACTION_DUMP = 3 };

static const char version[] = "0.1";

constexpr int MFM_MAX_RUN_STREAMS = 8;

static const struct option longopts[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"info", no_argument, nullptr, 'i'},
    {"extract", no_argument, nullptr, 'x'},
    {"create", no_argument, nullptr, 'c'},
    {"dump", no_argument, nullptr, 'd'},
    {"verbose", no_argument, nullptr, 'v'},
    {"amiga", no_argument, nullptr, 'a'},
    {"bk", no_argument, nullptr, 'b'},
    {"sectors-per-track", required_argument, nullptr, 's'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] static void usage()
{
    printf("kadrix utility, version %s\n"
           "\n"
           "Usage:\n"
           "    kadrix [-i] input.mfm\n"
           "    kadrix -x input.mfm output.img\n"
           "    kadrix -c output.mfm [input.img]\n"
           "\n"
           "Options:\n"
           "    -i, --info         show information about MFM file\n"
           "    -x, --extract      extract data from MFM file\n"
           "    -c, --create       create MFM file\n"
           "    -d, --dump         dump raw bit contents of MFM file\n"
           "    -v, --verbose      verbose mode\n"
           "    -a, --amiga        use Amiga format (default IBM PC)\n"
           "    -b, --bk           use BK-0010 format\n"
           "    -s N, --sectors-per-track=N\n"
           "                       use N sectors per track\n",
           version);
    mfm_fatal();
}

// The streams this run opened. A run ended fatally inside a process that
// goes on (a test, a fuzz target) leaves them open; the next run closes them.
static FILE *run_streams[MFM_MAX_RUN_STREAMS];
static int nrun_streams;

static FILE *keep_stream(FILE *f)
{
    if (f && f != stdin && f != stdout && nrun_streams < MFM_MAX_RUN_STREAMS)
        run_streams[nrun_streams++] = f;
    return f;
}

static void close_run_streams()
{
    while (nrun_streams > 0)
        fclose(run_streams[--nrun_streams]);
}

[[noreturn]] static void fail(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, strerror(err ? err : EIO));
    mfm_fatal();
}

static FILE *open_input(const char *filename)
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
        fail(filename, EISDIR);
    // A track file is read whole, 2 MB: a larger buffer saves most of the
    // system calls, and positioning on the next track stays inside it. It
    // must be given: with a null buffer the size is only a hint.
    static char input_buffer[1 << 16];
    setvbuf(f, input_buffer, _IOFBF, sizeof input_buffer);
    return keep_stream(f);
}

// Every named output of a run; its record holds the output's buffer.
static mfm_output_t run_output;

// Replacing the output would lose the input when both name one file (a
// link to it included: stat follows it).
static void refuse_same_file(FILE *fin, const char *output)
{
    struct stat in, out;
    if (strcmp(output, "-") == 0 || fstat(fileno(fin), &in) != 0 ||
        stat(output, &out) != 0)
        return;
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        fprintf(stderr, "kadrix: %s: input and output are the same file\n", output);
        mfm_fatal();
    }
}

// Every reader positions the stream track by track. A pipe cannot be
// positioned, so a track file that comes through one is read whole first
// (bytes past the 160th track are never needed) and read from memory. The
// rest of the 160 tracks is padded with FF: its cells read as 1, exactly as
// cells past the end of a file do.
static unsigned char spool[MFM_NTRACKS * MFM_TRACK_BYTES];

static FILE *seekable_track_file(FILE *f, const char *name)
{
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        return f;
    size_t size = 0, got;
    while (size < sizeof spool &&
           (got = fread(spool + size, 1, sizeof spool - size, f)) > 0)
        size += got;
    if (ferror(f))
        fail(name, errno);
    memset(spool + size, 0xFF, sizeof spool - size);
    FILE *mem = fmemopen(spool, sizeof spool, "rb");
    if (!mem)
        fail(name, errno);
    return keep_stream(mem);
}

static void check_read(FILE *fin, const char *name)
{
    if (ferror(fin))
        fail(name, errno);
}

// Write errors are only known once the stream is flushed.
static void check_written(FILE *fout, const char *name)
{
    if (fflush(fout) != 0 || ferror(fout))
        fail(name, errno);
}

// An HFE stream is closed first: its last cylinder is written then. A
// failure of its own (the output itself fine) abandons the output.
static void finish_output(FILE *tracks)
{
    if (tracks != run_output.fd && fclose(tracks) != 0 && !ferror(run_output.fd)) {
        int err = errno;
        mfm_abandon_output(&run_output);
        fail(run_output.name, err);
    }
    mfm_finish_output(&run_output);
}

// The range a disk image can hold; checked on the whole number read,
// before it is narrowed to an int.
static void check_sectors_per_track(long nsectors_per_track, const char *text)
{
    if (nsectors_per_track >= 1 && nsectors_per_track <= MFM_MAX_SECTORS)
        return;
    fprintf(stderr, "kadrix: invalid sectors per track '%s': must be 1 to %d\n",
            text, MFM_MAX_SECTORS);
    mfm_fatal();
}

static int default_sector_gap(int nsectors_per_track)
{
    return nsectors_per_track == 10 ? 46 : 80;
}

// A layout longer than a track would lose the end of its last sectors. The
// count that fits is the one a run would accept: each count with the sector
// gap it gets by default, so 10 fits although 10 with a gap of 80 would not.
static void check_fits(int nsectors_per_track, int bk)
{
    if (mfm_track_length_ibmpc(nsectors_per_track, bk) <= MFM_TRACK_BYTES / 2)
        return;
    int fit = 0;
    for (int n = 1; n < nsectors_per_track; n++) {
        mfm_sector_gap = default_sector_gap(n);
        if (mfm_track_length_ibmpc(n, bk) <= MFM_TRACK_BYTES / 2)
            fit = n;
    }
    fprintf(stderr, "kadrix: %d sectors per track do not fit on a track, at most %d do\n",
            nsectors_per_track, fit);
    mfm_fatal();
}

static void set_gap_defaults(int nsectors_per_track)
{
    if (!mfm_index_gap)
        mfm_index_gap = 42;
    if (!mfm_data_gap)
        mfm_data_gap = 22;
    if (!mfm_sector_gap)
        mfm_sector_gap = default_sector_gap(nsectors_per_track);
}

int mfm_run(int argc, char **argv)
{
    // A reader that went away is a failed write like any other: reported
    // with status 255 rather than a silent death by signal.
    signal(SIGPIPE, SIG_IGN);
    close_run_streams();
    mfm_err = stdout;
    int action = ACTION_INFO;
    int amiga = 0, bk = 0;
    long nsectors_per_track = 9;
    const char *sectors_text = "9";

    int opt;
    while ((opt = getopt_long(argc, argv, "hVixcdvabs:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'h': usage();
        case 'V': printf("Version: %s\n", version); return 0;
        case 'i': action = ACTION_INFO; break;
        case 'x': action = ACTION_EXTRACT; break;
        case 'c': action = ACTION_CREATE; break;
        case 'd': action = ACTION_DUMP; break;
        case 'v': mfm_verbose++; break;
        case 'a': amiga = 1; bk = 0; nsectors_per_track = 11; sectors_text = "11"; break;
        case 'b': bk = 1; amiga = 0; nsectors_per_track = 10; sectors_text = "10"; break;
        case 's':
            nsectors_per_track = strtol(optarg, nullptr, 0);
            sectors_text = optarg;
            break;
        default: break;  // getopt_long has reported it
        }
    }
    char **operand = argv + optind;
    int noperands = argc - optind;

    switch (action) {
    case ACTION_INFO: {
        if (noperands != 1)
            usage();
        FILE *fin = seekable_track_file(open_input(operand[0]), operand[0]);
        if (mfm_detect_amiga(fin))
            mfm_analyze_amiga(fin, MFM_NTRACKS);
        else
            mfm_analyze_ibmpc(fin, MFM_NTRACKS);
        check_read(fin, operand[0]);
        break;
    }
    case ACTION_EXTRACT: {
        if (noperands != 2)
            usage();
        FILE *fin = open_input(operand[0]);
        refuse_same_file(fin, operand[1]);
        fin = seekable_track_file(fin, operand[0]);
        FILE *fout = mfm_open_output(&run_output, operand[1]);
        if (amiga || mfm_detect_amiga(fin))
            mfm_read_amiga(&disk, fin, MFM_NTRACKS);
        else
            mfm_read_ibmpc(&disk, fin, MFM_NTRACKS);
        check_read(fin, operand[0]);
        mfm_write_raw(&disk, fout);
        mfm_finish_output(&run_output);
        break;
    }
    case ACTION_CREATE: {
        if (noperands != 1 && noperands != 2)
            usage();
        check_sectors_per_track(nsectors_per_track, sectors_text);
        int nsectors = (int)nsectors_per_track;
        set_gap_defaults(nsectors);
        if (!amiga)
            check_fits(nsectors, bk);
        // The image is read before the track file is created, so a failed
        // create, or two names given the wrong way round, loses no file.
        if (strcmp(operand[0], "-") == 0)
            mfm_err = stderr;
        const char *input = noperands == 2 ? operand[1] : "-";
        FILE *fin = open_input(input);
        refuse_same_file(fin, operand[0]);
        mfm_read_raw(&disk, fin, nsectors);
        FILE *fout = mfm_open_output(&run_output, operand[0]);
        // HFE goes by the name given, never by the temporary one.
        if (mfm_is_hfe_name(operand[0]))
            fout = mfm_open_hfe_stream(fout, disk.ntracks, amiga);
        if (!fout)
            fail(operand[0], errno);
        if (amiga)
            mfm_write_amiga(&disk, fout);
        else
            mfm_write_ibmpc(&disk, fout, bk);
        finish_output(fout);
        break;
    }
    case ACTION_DUMP: {
        if (noperands != 1)
            usage();
        FILE *fin = seekable_track_file(open_input(operand[0]), operand[0]);
        mfm_dump(fin, MFM_NTRACKS);
        check_read(fin, operand[0]);
        break;
    }
    }
    check_written(stdout, "standard output");
    close_run_streams();
    return 0;
}
