// kadrix: the command-line front end. Reads the options, picks one action
// and a disk layout, opens the streams and runs the action's routines. A
// function of the library, so that the tests and the fuzz targets run the
// same front end that the program does.
#include "container/container.h"
#include "mfm.h"
#include "cli/output.h"
#include "disk/report.h"
#include "report/report.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <sys/stat.h>

mfm_disk_t disk;

enum { ACTION_INFO = 0, ACTION_EXTRACT = 1, ACTION_CREATE = 2, ACTION_DUMP = 3, ACTION_CONVERT = 4 };

// Long options with no short form.
enum { OPTION_JSON = 256, OPTION_MAP = 257, OPTION_CELL_TIME = 258 };

static const char version[] = "0.1";

// Every input of a run may bring a spool of its own; a few have a buffer
// of their own.
constexpr int MAX_RUN_STREAMS = 2 * MFM_MAX_INPUTS + 2;
constexpr int INPUT_BUFFERS = 8;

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
    {"convert", no_argument, nullptr, 't'},
    {"json", no_argument, nullptr, OPTION_JSON},
    {"map", required_argument, nullptr, OPTION_MAP},
    {"cell-time", required_argument, nullptr, OPTION_CELL_TIME},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] static void usage()
{
    printf("kadrix utility, version %s\n"
           "\n"
           "Usage:\n"
           "    kadrix [-i] input.mfm\n"
           "    kadrix -x input.mfm... output.img\n"
           "    kadrix -c output.mfm [input.img]\n"
           "    kadrix -t input output\n"
           "\n"
           "Options:\n"
           "    -i, --info         show information about MFM file\n"
           "    -x, --extract      extract data from MFM file\n"
           "    -c, --create       create MFM file\n"
           "    -d, --dump         dump raw bit contents of MFM file\n"
           "    -t, --convert      convert track file to MFM or HFE\n"
           "    -v, --verbose      verbose mode\n"
           "    -a, --amiga        use Amiga format (default IBM PC)\n"
           "    -b, --bk           use BK-0010 format\n"
           "    -s N, --sectors-per-track=N\n"
           "                       use N sectors per track\n"
           "        --json         report as JSON Lines\n"
           "        --map FILE     draw a map of the sectors as SVG\n"
           "        --cell-time NS nominal cell time of a flux capture\n",
           version);
    mfm_fatal();
}

// The streams this run opened. A run ended fatally inside a process that
// goes on (a test, a fuzz target) leaves them open; the next run closes them.
static FILE *run_streams[MAX_RUN_STREAMS];
static int nrun_streams;

static int buffers_given;  // input buffers handed out in this run

static FILE *keep_stream(FILE *f)
{
    if (f && f != stdin && f != stdout && nrun_streams < MAX_RUN_STREAMS)
        run_streams[nrun_streams++] = f;
    return f;
}

static void close_run_streams()
{
    while (nrun_streams > 0)
        fclose(run_streams[--nrun_streams]);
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

// Every named output of a run; its record holds the output's buffer. A run
// opens all of its outputs before it finishes any, so that none is in
// place while another can still fail.
static mfm_output_t run_output;
static mfm_output_t map_output;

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

// Two output names for one file: the same text, or one file already there
// under both.
static bool same_name(const char *a, const char *b)
{
    struct stat sa, sb;
    return strcmp(a, b) == 0 ||
           (stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
            sa.st_ino == sb.st_ino);
}

// Every reader positions the stream track by track. A pipe cannot be
// positioned, so a track file that comes through one is read whole first
// (bytes past the 160th track are never needed) and read from memory. The
// rest of the 160 tracks is padded with FF: its cells read as 1, exactly as
// cells past the end of a file do. A container has its tracks anywhere in
// it: it is read whole into a temporary file, up to a cap; so is a second
// native track file through a pipe, the memory being taken.
static unsigned char spool[MFM_NTRACKS * MFM_TRACK_BYTES];
static bool spool_taken;
constexpr long long PIPE_CONTAINER_CAP = 1LL << 30;

static FILE *spool_to_file(FILE *f, const char *name, const unsigned char *head, size_t nhead,
                           long long cap)
{
    FILE *tmp = tmpfile();
    if (!tmp)
        mfm_fail(name, errno);
    keep_stream(tmp);
    long long size = (long long)nhead;
    if (nhead && fwrite(head, 1, nhead, tmp) != nhead)
        mfm_fail(name, errno);
    static unsigned char chunk[1 << 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (size + (long long)got > cap) {
            fprintf(stderr, "kadrix: %s: more than %lld bytes through a pipe\n", name, cap);
            mfm_fatal();
        }
        if (fwrite(chunk, 1, got, tmp) != got)
            mfm_fail(name, errno);
        size += (long long)got;
    }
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

// An input track file, in any container, checked whole before any output
// exists; with whole, an SCP track is every revolution.
static mfm_input_t track_inputs[MFM_MAX_INPUTS];
static int cell_time_ns;  // --cell-time, 0: each capture's own

static FILE *open_track_file(int k, const char *name, const char *output, int whole)
{
    FILE *fin = open_input(name);
    if (output)
        refuse_same_file(fin, output);
    fin = seekable_track_file(fin, name);
    if (mfm_open_container(&track_inputs[k], fin, name) != 0)
        mfm_fatal();
    track_inputs[k].whole = whole;
    track_inputs[k].scp_cell_ns = cell_time_ns;
    return fin;
}

static void check_read(FILE *fin, const char *name)
{
    if (ferror(fin))
        mfm_fail(name, errno);
}

// Write errors are only known once the stream is flushed.
static void check_written(FILE *fout, const char *name)
{
    if (fflush(fout) != 0 || ferror(fout))
        mfm_fail(name, errno);
}

// An HFE stream is closed first: its last cylinder is written then. A
// failure of its own (the output itself fine) abandons the output.
static void finish_output(FILE *tracks)
{
    if (tracks != run_output.fd && fclose(tracks) != 0 && !ferror(run_output.fd)) {
        int err = errno;
        mfm_abandon_output(&run_output);
        mfm_fail(run_output.name, err);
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

// The Amiga layout has one sector count; any other would make tracks no
// Amiga reads. Refused before any file is opened.
static void check_amiga_sectors(long nsectors_per_track, const char *text)
{
    if (nsectors_per_track == MFM_MAX_SECTORS)
        return;
    fprintf(stderr,
            "kadrix: invalid sectors per track '%s': the Amiga layout has %d sectors per track\n",
            text, MFM_MAX_SECTORS);
    mfm_fatal();
}

// A double-density cell is 2,000 ns; the loop holds a capture within 10 %
// of the time it is given, so anything far off is a mistake.
static int parse_cell_time(const char *text)
{
    char *end;
    long ns = strtol(text, &end, 10);
    if (end != text && *end == '\0' && ns >= 250 && ns <= 20000)
        return (int)ns;
    fprintf(stderr, "kadrix: invalid cell time '%s': give nanoseconds, 250 to 20000\n", text);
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

// Convert: every track's cells from the input seam to the output, without
// decoding. A native track file takes 102,400 cells of each track, which
// the seam gives of every track outside extraction (a short one repeated,
// an absent one as cells of 1).
static void convert_to_native(FILE *fin, FILE *fout, int ntracks)
{
    static mfm_reader_t reader;
    for (int t = 0; t < ntracks; t++) {
        mfm_read_seek(&reader, fin, t);
        fwrite(reader.cells, 1, MFM_TRACK_BYTES, fout);
    }
}

// HFE takes each track whole (of an SCP capture its first revolution), and
// its track list needs every length before the first track: one pass to
// measure, one to write.
static void convert_to_hfe(FILE *fin, FILE *fout, int ntracks, const char *name)
{
    static mfm_reader_t reader;
    static int side_cells[MFM_NTRACKS];
    for (int t = 0; t < ntracks; t++) {
        mfm_read_seek_first_revolution(&reader, fin, t);
        side_cells[t] = reader.ncells;
    }
    int amiga = mfm_detect_amiga(fin) == 1;
    if (mfm_hfe_begin(fout, ntracks, side_cells, amiga) != 0)
        mfm_fail(name, errno);
    for (int t = 0; t < ntracks; t++) {
        mfm_read_seek_first_revolution(&reader, fin, t);
        mfm_hfe_write_track(fout, t, reader.cells, reader.ncells);
    }
    mfm_hfe_end(fout);
}

// The report of extract and of info for --json and --map.
static mfm_disk_report_t disk_report;

// The layout of a read: given with -a for extract, else detected on it.
static int layout_of(FILE *fin, int amiga)
{
    return amiga || mfm_detect_amiga(fin) ? MFM_LAYOUT_AMIGA : MFM_LAYOUT_IBMPC;
}

int mfm_run(int argc, char **argv)
{
    // A reader that went away is a failed write like any other: reported
    // with status 255 rather than a silent death by signal.
    signal(SIGPIPE, SIG_IGN);
    mfm_set_fatal_hook(mfm_abandon_outputs);
    close_run_streams();
    buffers_given = 0;
    mfm_forget_containers();
    spool_taken = false;
    mfm_err = stdout;
    int action = ACTION_INFO;
    int amiga = 0, bk = 0;
    long nsectors_per_track = 9;
    const char *sectors_text = "9";
    int json = 0;
    const char *map = nullptr;
    cell_time_ns = 0;

    int opt;
    while ((opt = getopt_long(argc, argv, "hVixcdtvabs:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'h': usage();
        case 'V': printf("Version: %s\n", version); return 0;
        case 'i': action = ACTION_INFO; break;
        case 'x': action = ACTION_EXTRACT; break;
        case 'c': action = ACTION_CREATE; break;
        case 'd': action = ACTION_DUMP; break;
        case 't': action = ACTION_CONVERT; break;
        case 'v': mfm_verbose++; break;
        case 'a': amiga = 1; bk = 0; nsectors_per_track = 11; sectors_text = "11"; break;
        case 'b': bk = 1; amiga = 0; nsectors_per_track = 10; sectors_text = "10"; break;
        case 's':
            nsectors_per_track = strtol(optarg, nullptr, 0);
            sectors_text = optarg;
            break;
        case OPTION_JSON: json = 1; break;
        case OPTION_MAP: map = optarg; break;
        case OPTION_CELL_TIME: cell_time_ns = parse_cell_time(optarg); break;
        default: break;  // getopt_long has reported it
        }
    }
    char **operand = argv + optind;
    int noperands = argc - optind;

    switch (action) {
    case ACTION_INFO: {
        if (noperands != 1)
            usage();
        FILE *fin = open_track_file(0, operand[0], map, 0);
        // The picture on standard output moves the report to standard error.
        FILE *fmap = map ? mfm_open_output(&map_output, map) : nullptr;
        int layout = layout_of(fin, 0);
        if (json || map) {
            // The outcome of every slot, by the rules of extraction.
            mfm_extract(&disk, &fin, operand, 1, layout, MFM_NTRACKS, &disk_report, 0);
        }
        if (!json) {
            if (layout == MFM_LAYOUT_AMIGA)
                mfm_analyze_amiga(fin, MFM_NTRACKS);
            else
                mfm_analyze_ibmpc(fin, MFM_NTRACKS);
        } else {
            mfm_write_json(&disk_report, mfm_err);
        }
        check_read(fin, operand[0]);
        if (fmap) {
            mfm_write_map(&disk_report, fmap);
            mfm_finish_output(&map_output);
        }
        break;
    }
    case ACTION_EXTRACT: {
        if (noperands < 2 || noperands - 1 > MFM_MAX_INPUTS)
            usage();
        int ninputs = noperands - 1;
        const char *output = operand[ninputs];
        if (map && strcmp(map, "-") == 0 && strcmp(output, "-") == 0) {
            fprintf(stderr, "kadrix: --map -: standard output already takes the image\n");
            mfm_fatal();
        }
        if (map && strcmp(map, "-") != 0 && same_name(map, output)) {
            fprintf(stderr, "kadrix: %s: the map and the image are the same file\n", map);
            mfm_fatal();
        }
        static FILE *fins[MFM_MAX_INPUTS];
        for (int i = 0; i < ninputs; i++) {
            fins[i] = open_track_file(i, operand[i], output, 1);
            if (map)
                refuse_same_file(fins[i], map);
        }
        FILE *fout = mfm_open_output(&run_output, output);
        FILE *fmap = map ? mfm_open_output(&map_output, map) : nullptr;
        int layout = layout_of(fins[0], amiga);
        mfm_extract(&disk, fins, operand, ninputs, layout, MFM_NTRACKS,
                    json || map ? &disk_report : nullptr, !json);
        if (json)
            mfm_write_json(&disk_report, mfm_err);
        for (int i = 0; i < ninputs; i++)
            check_read(fins[i], operand[i]);
        mfm_write_raw(&disk, fout);
        if (fmap)
            mfm_write_map(&disk_report, fmap);
        mfm_finish_output(&run_output);
        if (fmap)
            mfm_finish_output(&map_output);
        break;
    }
    case ACTION_CREATE: {
        if (noperands != 1 && noperands != 2)
            usage();
        if (amiga)
            check_amiga_sectors(nsectors_per_track, sectors_text);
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
            mfm_fail(operand[0], errno);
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
        FILE *fin = open_track_file(0, operand[0], nullptr, 0);
        mfm_dump(fin, MFM_NTRACKS);
        check_read(fin, operand[0]);
        break;
    }
    case ACTION_CONVERT: {
        if (noperands != 2)
            usage();
        FILE *fin = open_track_file(0, operand[0], operand[1], 0);
        int ntracks = mfm_count_tracks(fin);
        FILE *fout = mfm_open_output(&run_output, operand[1]);
        if (mfm_is_hfe_name(operand[1]))
            convert_to_hfe(fin, fout, ntracks, operand[1]);
        else
            convert_to_native(fin, fout, ntracks);
        check_read(fin, operand[0]);
        mfm_finish_output(&run_output);
        break;
    }
    }
    check_written(stdout, "standard output");
    close_run_streams();
    return 0;
}
