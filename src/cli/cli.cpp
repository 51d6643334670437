// kadrix: the command-line front end. Reads the options into the run's
// settings, then one routine per action opens the streams and runs the
// action's chain. A function of the library, so that the tests and the
// fuzz targets run the same front end that the program does.
#include "cli/cli.h"
#include "cli/output.h"
#include "container/container.h"
#include "container/imd.h"
#include "disk/report.h"
#include "layout/imd_track.h"
#include "mfm.h"
#include "report/report.h"
#include "workers.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <unistd.h>

mfm_disk_t disk;

// Long options with no short form.
enum {
    OPTION_JSON = 256,
    OPTION_MAP = 257,
    OPTION_CELL_TIME = 258,
    OPTION_DISKDEFS = 259,
    OPTION_THREADS = 260,
};

static const char version[] = "0.1";
static const char IMD_VERSION[] = "0.10";  // the version in the v.vv of an ImageDisk header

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
    {"format", required_argument, nullptr, 'f'},
    {"diskdefs", required_argument, nullptr, OPTION_DISKDEFS},
    {"threads", required_argument, nullptr, OPTION_THREADS},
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
           "        --cell-time NS nominal cell time of a flux capture\n"
           "        --threads N    decode on N threads (default: one per processor)\n",
           version);
    mfm_fatal();
}

// Every named output of a run; its record holds the output's buffer. A run
// opens all of its outputs before it finishes any, so that none is in
// place while another can still fail.
static mfm_output_t run_output;
static mfm_output_t map_output;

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

// The report streams: standard output, and standard error where it carries
// the report (the image on standard output). Standard error is unbuffered:
// its failed writes are only known by the flag, their cause is lost.
static void check_report()
{
    check_written(stdout, "standard output");
    if (mfm_err == stderr && ferror(stderr))
        mfm_fail("standard error", EIO);
}

// The end of a run that writes: the report and every output written and
// checked, and only then each output renamed into place, so that a run
// ending with 255 leaves every old file as it was.
static void finish_outputs(mfm_output_t *first, mfm_output_t *second = nullptr)
{
    check_report();
    mfm_flush_output(first);
    if (second)
        mfm_flush_output(second);
    mfm_commit_output(first);
    if (second)
        mfm_commit_output(second);
}

// An HFE stream is closed first: its last cylinder is written then. A
// failure of its own (the output itself fine) abandons the output.
static void close_track_stream(FILE *tracks)
{
    if (tracks != run_output.fd && fclose(tracks) != 0 && !ferror(run_output.fd)) {
        int err = errno;
        mfm_abandon_output(&run_output);
        mfm_fail(run_output.name, err);
    }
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

// The workers that decode the tracks; each costs up to about 1 MB.
static int parse_threads(const char *text)
{
    char *end;
    long n = strtol(text, &end, 10);
    if (end != text && *end == '\0' && n >= 1 && n <= MFM_MAX_WORKERS)
        return (int)n;
    fprintf(stderr, "kadrix: invalid number of threads '%s': give 1 to %d\n", text,
            MFM_MAX_WORKERS);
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
// an absent one as cells of 1). The tracks are read on the pool's workers,
// each into its own reader, and written in track order.
struct conversion_t {
    FILE *fin;
    FILE *fout;
    int side_cells[MFM_NTRACKS];  // HFE: every track's length, known before the first
};

static conversion_t conversion;

// A reader for each thread: the run's own and each of the pool's workers.
static mfm_reader_t convert_readers[MFM_MAX_WORKERS + 1];

static mfm_reader_t *own_reader()
{
    return &convert_readers[mfm_worker_index()];
}

static void read_whole_track(void *ctx, int t)
{
    mfm_read_seek(own_reader(), static_cast<conversion_t *>(ctx)->fin, t);
}

static void write_native_track(void *ctx, int)
{
    fwrite(own_reader()->cells, 1, MFM_TRACK_BYTES, static_cast<conversion_t *>(ctx)->fout);
}

static void convert_to_native(FILE *fin, FILE *fout, int ntracks)
{
    conversion.fin = fin;
    conversion.fout = fout;
    mfm_for_each_track(ntracks, mfm_choose_workers(&fin, 1), read_whole_track, write_native_track,
                       &conversion);
}

// HFE takes each track whole (of an SCP capture its first revolution), and
// its track list needs every length before the first track: one pass to
// measure, one to write.
static void read_first_revolution(void *ctx, int t)
{
    conversion_t *c = static_cast<conversion_t *>(ctx);
    mfm_read_seek_first_revolution(own_reader(), c->fin, t);
    c->side_cells[t] = own_reader()->ncells;
}

static void write_hfe_track(void *ctx, int t)
{
    const mfm_reader_t *reader = own_reader();
    mfm_hfe_write_track(static_cast<conversion_t *>(ctx)->fout, t, reader->cells, reader->ncells);
}

static void convert_to_hfe(FILE *fin, FILE *fout, int ntracks, const char *name)
{
    conversion.fin = fin;
    conversion.fout = fout;
    if (ntracks > MFM_NTRACKS)
        ntracks = MFM_NTRACKS;
    int nworkers = mfm_choose_workers(&fin, 1);
    mfm_for_each_track(ntracks, nworkers, read_first_revolution, nullptr, &conversion);
    int amiga = mfm_detect_amiga(fin) == 1;
    if (mfm_hfe_begin(fout, ntracks, conversion.side_cells, amiga) != 0)
        mfm_fail(name, errno);
    mfm_for_each_track(ntracks, nworkers, read_first_revolution, write_hfe_track, &conversion);
    mfm_hfe_end(fout);
}

// The report of extract and of info for --json and --map.
static mfm_disk_report_t disk_report;

// The layout of a read: given with -a for extract, else detected. The
// first input that shows a pattern decides, so that a blank read among
// several does not make an IBM PC disk Amiga; none at all gives Amiga.
static int layout_of(FILE *const *fins, int ninputs, int amiga)
{
    if (amiga)
        return MFM_LAYOUT_AMIGA;
    for (int i = 0; i < ninputs; i++) {
        int found = mfm_detect_amiga(fins[i]);
        if (found >= 0)
            return found ? MFM_LAYOUT_AMIGA : MFM_LAYOUT_IBMPC;
    }
    return MFM_LAYOUT_AMIGA;
}

// An image of zeros from inputs that hold no sector at all (a sector image
// or a text file given as a track file, an unformatted disk) would replace
// the output with nothing: refused, naming the inputs.
static void refuse_without_sectors(FILE *const *fins, char *const *names, int ninputs,
                                   int layout, const mfm_format_t *format, const int *steps)
{
    if (mfm_find_sector(fins, ninputs, layout, MFM_NTRACKS, format, steps))
        return;
    fprintf(stderr, "kadrix: no sector found in ");
    for (int i = 0; i < ninputs; i++)
        fprintf(stderr, "%s%s", i ? ", " : "", names[i]);
    fprintf(stderr, "\n");
    mfm_fatal();
}

// ---- Options ---------------------------------------------------------------

static void parse_options(mfm_settings_t *run, int argc, char **argv)
{
    *run = mfm_settings_t{};
    run->nsectors_per_track = 9;
    run->sectors_text = "9";
    int opt;
    while ((opt = getopt_long(argc, argv, "hVixcdtvabs:f:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'h': usage();
        case 'V': run->action = ACTION_VERSION; return;
        case 'i': run->action = ACTION_INFO; break;
        case 'x': run->action = ACTION_EXTRACT; break;
        case 'c': run->action = ACTION_CREATE; break;
        case 'd': run->action = ACTION_DUMP; break;
        case 't': run->action = ACTION_CONVERT; break;
        case 'v': mfm_verbose++; break;
        case 'a':
            run->amiga = 1, run->bk = 0;
            run->nsectors_per_track = 11, run->sectors_text = "11";
            break;
        case 'b':
            run->bk = 1, run->amiga = 0;
            run->nsectors_per_track = 10, run->sectors_text = "10";
            break;
        case 's':
            run->nsectors_per_track = strtol(optarg, nullptr, 0);
            run->sectors_text = optarg;
            run->sectors_given = 1;
            break;
        case 'f': run->format_name = optarg; break;
        case OPTION_DISKDEFS: run->diskdefs = optarg; break;
        case OPTION_JSON: run->json = 1; break;
        case OPTION_MAP: run->map = optarg; break;
        case OPTION_CELL_TIME: run->cell_time_ns = parse_cell_time(optarg); break;
        case OPTION_THREADS: run->threads = parse_threads(optarg); break;
        default: mfm_fatal();  // getopt_long has reported it; nothing is opened yet
        }
    }
    run->operand = argv + optind;
    run->noperands = argc - optind;
}

static const char *action_option(int action)
{
    switch (action) {
    case ACTION_EXTRACT: return "--extract";
    case ACTION_CREATE: return "--create";
    case ACTION_DUMP: return "--dump";
    case ACTION_CONVERT: return "--convert";
    default: return "--info";
    }
}

static void refuse_unused(const char *option, int given, int action)
{
    if (!given)
        return;
    fprintf(stderr, "kadrix: %s: not used by %s\n", option, action_option(action));
    mfm_fatal();
}

// An option the action has no use for is a mistake, not something to pass
// over: the report or the map asked for would silently not appear.
static void refuse_unused_options(const mfm_settings_t *run)
{
    int reports = run->action == ACTION_INFO || run->action == ACTION_EXTRACT;
    int reads_tracks = run->action != ACTION_CREATE;
    refuse_unused("--json", run->json && !reports, run->action);
    refuse_unused("--map", run->map && !reports, run->action);
    refuse_unused("--cell-time", run->cell_time_ns && !reads_tracks, run->action);
}

// ---- The disk format -----------------------------------------------------------

static mfm_format_t run_format;

// --format: the name looked up before any file is opened. kadrix's own
// layouts stand for their options; any other name is a format record that
// the layout options would contradict.
static void choose_format(mfm_settings_t *run)
{
    if (!run->format_name) {
        if (run->diskdefs) {
            fprintf(stderr, "kadrix: --diskdefs names formats for --format only\n");
            mfm_fatal();
        }
        return;
    }
    if (run->action != ACTION_INFO && run->action != ACTION_EXTRACT &&
        run->action != ACTION_CREATE) {
        fprintf(stderr, "kadrix: --format serves info, extract and create\n");
        mfm_fatal();
    }
    if (strcmp(run->format_name, "auto") == 0) {
        if (run->action == ACTION_CREATE) {
            fprintf(stderr, "kadrix: --format auto reads a recording: create needs a name\n");
            mfm_fatal();
        }
        if (run->amiga || run->bk || run->sectors_given) {
            fprintf(stderr, "kadrix: --format auto and -%c: give one of them\n",
                    run->amiga ? 'a' : run->bk ? 'b' : 's');
            mfm_fatal();
        }
        run->auto_format = 1;
        return;
    }
    if (mfm_find_format(run->format_name, run->diskdefs, &run_format) != 0) {
        fprintf(stderr, "kadrix: unknown format '%s' (--format list names them)\n",
                run->format_name);
        mfm_fatal();
    }
    if (run_format.kind == MFM_FORMAT_BK0010 || run_format.kind == MFM_FORMAT_AMIGA) {
        if (run->amiga || run->bk) {
            fprintf(stderr, "kadrix: --format %s and -%c: give one of them\n", run_format.name,
                    run->amiga ? 'a' : 'b');
            mfm_fatal();
        }
        int amiga = run_format.kind == MFM_FORMAT_AMIGA;
        run->amiga = amiga;
        run->bk = !amiga;
        if (!run->sectors_given) {
            run->nsectors_per_track = amiga ? 11 : 10;
            run->sectors_text = amiga ? "11" : "10";
        }
        return;
    }
    if (run->amiga || run->bk || run->sectors_given) {
        fprintf(stderr, "kadrix: --format %s and -%c: the format gives the layout\n",
                run_format.name, run->amiga ? 'a' : run->bk ? 'b' : 's');
        mfm_fatal();
    }
    run->format = &run_format;
}

// ---- The actions -------------------------------------------------------------

// The format of a read: the one named, or with auto the first of the table
// that the first input fits.
static const mfm_format_t *format_of_input(const mfm_settings_t *run, FILE *fin,
                                           const char *name)
{
    if (!run->auto_format)
        return run->format;
    if (mfm_guess_format(fin, name, &run_format) != 0)
        mfm_fatal();
    return &run_format;
}

static void run_info(const mfm_settings_t *run)
{
    if (run->noperands != 1)
        usage();
    const char *name = run->operand[0];
    FILE *fin = mfm_open_track_file(0, name, run->map, 0, run->cell_time_ns);
    // The picture on standard output moves the report to standard error.
    FILE *fmap = run->map ? mfm_open_output(&map_output, run->map) : nullptr;
    // A format names the layout: nothing to detect.
    const mfm_format_t *format = format_of_input(run, fin, name);
    int layout = format ? MFM_LAYOUT_IBMPC : layout_of(&fin, 1, 0);
    int step = format ? mfm_find_step_format(fin, name, format) : 1;
    if (run->json || run->map) {
        // The outcome of every slot, by the rules of extraction.
        mfm_extract(&disk, &fin, run->operand, 1, layout, MFM_NTRACKS, &disk_report, 0, format,
                    &step);
    }
    if (run->json)
        mfm_write_json(&disk_report, mfm_err);
    else if (format)
        mfm_analyze_format(fin, format, step);
    else if (layout == MFM_LAYOUT_AMIGA)
        mfm_analyze_amiga(fin, MFM_NTRACKS);
    else
        mfm_analyze_ibmpc(fin, MFM_NTRACKS);
    check_read(fin, name);
    if (fmap) {
        mfm_write_map(&disk_report, fmap);
        finish_outputs(&map_output);
    }
}

// The map and the image are two outputs: never one file under two names,
// nor the stream of the report, which the image on standard output moves
// to standard error.
static void check_map_name(const char *map, const char *output)
{
    if (!map)
        return;
    int map_fd = mfm_output_descriptor(map);
    int image_fd = mfm_output_descriptor(output);
    if (map_fd == STDOUT_FILENO && image_fd == STDOUT_FILENO) {
        fprintf(stderr, "kadrix: --map %s: standard output already takes the image\n", map);
        mfm_fatal();
    }
    if (map_fd == STDERR_FILENO && image_fd == STDOUT_FILENO) {
        fprintf(stderr, "kadrix: --map %s: standard error already takes the report\n", map);
        mfm_fatal();
    }
    if (mfm_same_output_name(map, output)) {
        fprintf(stderr, "kadrix: %s: the map and the image are the same file\n", map);
        mfm_fatal();
    }
}

// ImageDisk keeps IBM-style sectors; an Amiga track has none of its IDs.
[[noreturn]] static void refuse_amiga_imd(const char *output)
{
    fprintf(stderr, "kadrix: %s: the Amiga layout has no ImageDisk form\n", output);
    mfm_fatal();
}

static void run_extract(const mfm_settings_t *run)
{
    if (run->noperands < 2 || run->noperands - 1 > MFM_MAX_INPUTS)
        usage();
    int ninputs = run->noperands - 1;
    const char *output = run->operand[ninputs];
    if (run->amiga && mfm_is_imd_name(output))
        refuse_amiga_imd(output);
    check_map_name(run->map, output);
    static FILE *fins[MFM_MAX_INPUTS];
    for (int i = 0; i < ninputs; i++) {
        fins[i] = mfm_open_track_file(i, run->operand[i], output, 1, run->cell_time_ns);
        if (run->map)
            mfm_refuse_same_file(fins[i], run->map);
    }
    const mfm_format_t *format = format_of_input(run, fins[0], run->operand[0]);
    int layout = format ? MFM_LAYOUT_IBMPC : layout_of(fins, ninputs, run->amiga);
    bool imd = mfm_is_imd_name(output);
    if (imd && layout == MFM_LAYOUT_AMIGA)
        refuse_amiga_imd(output);
    static int steps[MFM_MAX_INPUTS];
    for (int i = 0; i < ninputs; i++)
        steps[i] = format ? mfm_find_step_format(fins[i], run->operand[i], format) : 1;
    FILE *fout = mfm_open_output(&run_output, output);
    FILE *fmap = run->map ? mfm_open_output(&map_output, run->map) : nullptr;
    refuse_without_sectors(fins, run->operand, ninputs, layout, format, steps);
    int keep_report = run->json || run->map;
    // ImageDisk takes each track's record as the track is decided.
    mfm_imd_output_t imd_output = {fout, output};
    if (imd)
        mfm_write_imd_header(fout, IMD_VERSION, time(nullptr), run->operand, ninputs);
    // An image going to a temporary file is written as its tracks are
    // decided, while later ones decode; one written straight to its
    // stream (standard output, a pipe) only once the run has read every
    // track, so that a failed run leaves no part of it there.
    bool track_by_track = !imd && !format && run_output.replace;
    mfm_extract(&disk, fins, run->operand, ninputs, layout, MFM_NTRACKS,
                keep_report ? &disk_report : nullptr, !run->json, format, steps,
                imd ? &imd_output : nullptr, track_by_track ? fout : nullptr);
    if (run->json)
        mfm_write_json(&disk_report, mfm_err);
    for (int i = 0; i < ninputs; i++)
        check_read(fins[i], run->operand[i]);
    // ImageDisk has had its records track by track.
    if (format && !imd)
        mfm_write_image_format(&disk, fout, format);
    else if (!imd && !track_by_track)
        mfm_write_raw(&disk, fout);
    if (fmap)
        mfm_write_map(&disk_report, fmap);
    finish_outputs(&run_output, fmap ? &map_output : nullptr);
}

// The sector count of a create, checked against the layout and the track
// length before any file is opened; the gaps get their defaults.
static int create_sectors(const mfm_settings_t *run)
{
    if (run->amiga)
        check_amiga_sectors(run->nsectors_per_track, run->sectors_text);
    check_sectors_per_track(run->nsectors_per_track, run->sectors_text);
    int nsectors = (int)run->nsectors_per_track;
    set_gap_defaults(nsectors);
    if (!run->amiga)
        check_fits(nsectors, run->bk);
    return nsectors;
}

// Convert: the tracks of a container through the seam to a native track
// file or HFE.
static void write_tracks(FILE *fin, const char *input, const char *output)
{
    int ntracks = mfm_count_tracks(fin);
    // An output of no track would replace a file with nothing.
    if (ntracks == 0) {
        fprintf(stderr, "kadrix: %s: holds no track\n", input);
        mfm_fatal();
    }
    FILE *fout = mfm_open_output(&run_output, output);
    if (mfm_is_hfe_name(output))
        convert_to_hfe(fin, fout, ntracks, output);
    else
        convert_to_native(fin, fout, ntracks);
    check_read(fin, input);
    finish_outputs(&run_output);
}

// A sector container holds its own tracks: create writes them as they are,
// laid out by the seam. They are IBM-style tracks, never Amiga ones.
static void create_from_container(const mfm_settings_t *run, FILE *fin, const char *input,
                                  const char *output)
{
    if (run->amiga) {
        fprintf(stderr, "kadrix: %s: an ImageDisk file holds IBM-style tracks, not the Amiga "
                        "layout\n", input);
        mfm_fatal();
    }
    write_tracks(fin, input, output);
}

// Create with a format: every track checked against its revolution and
// the output's room before any file is opened; the image must be the
// format's size.
static void create_format(const mfm_settings_t *run, const mfm_format_t *format)
{
    const char *output = run->operand[0];
    int hfe = mfm_is_hfe_name(output);
    char error[256];
    if (mfm_check_tracks_format(format, hfe, error, sizeof error) != 0) {
        fprintf(stderr, "kadrix: %s\n", error);
        mfm_fatal();
    }
    if (mfm_output_descriptor(output) == STDOUT_FILENO)
        mfm_err = stderr;
    const char *input = run->noperands == 2 ? run->operand[1] : "-";
    FILE *fin = mfm_open_input(input);
    mfm_refuse_same_file(fin, output);
    mfm_read_image_format(&disk, fin, input, format);
    FILE *fout = mfm_open_output(&run_output, output);
    mfm_write_format_ibmpc(&disk, fout, format, hfe);
    close_track_stream(fout);
    finish_outputs(&run_output);
}

// ImageDisk holds sectors with their status, which only extract has to
// write; a track file under that name would pass for one in a later run.
static void refuse_imd_output(const char *output, const char *action)
{
    if (!mfm_is_imd_name(output))
        return;
    fprintf(stderr, "kadrix: %s: ImageDisk is written by extract (-x); %s writes track files\n",
            output, action);
    mfm_fatal();
}

static void run_create(const mfm_settings_t *run)
{
    if (run->noperands != 1 && run->noperands != 2)
        usage();
    refuse_imd_output(run->operand[0], "create");
    if (run->format) {
        create_format(run, run->format);
        return;
    }
    int nsectors = create_sectors(run);
    const char *output = run->operand[0];
    // The image is read before the track file is created, so a failed
    // create, or two names given the wrong way round, loses no file.
    if (mfm_output_descriptor(output) == STDOUT_FILENO)
        mfm_err = stderr;
    const char *input = run->noperands == 2 ? run->operand[1] : "-";
    FILE *fin = mfm_open_input(input);
    mfm_refuse_same_file(fin, output);
    int nread;
    FILE *container = mfm_open_sector_container(fin, input, disk.block[0][0], &nread);
    if (container) {
        create_from_container(run, container, input, output);
        return;
    }
    mfm_read_raw(&disk, fin, nsectors, nread);
    // A track file of no track would replace the output with nothing.
    if (disk.ntracks == 0) {
        fprintf(stderr, "kadrix: %s: less than one track of %d sectors (%d bytes)\n", input,
                nsectors, nsectors * MFM_SECTOR_SIZE);
        mfm_fatal();
    }
    FILE *fout = mfm_open_output(&run_output, output);
    // HFE goes by the name given, never by the temporary one.
    if (mfm_is_hfe_name(output))
        fout = mfm_open_hfe_stream(fout, disk.ntracks, run->amiga);
    if (!fout)
        mfm_fail(output, errno);
    if (run->amiga)
        mfm_write_amiga(&disk, fout);
    else
        mfm_write_ibmpc(&disk, fout, run->bk);
    close_track_stream(fout);
    finish_outputs(&run_output);
}

static void run_dump(const mfm_settings_t *run)
{
    if (run->noperands != 1)
        usage();
    FILE *fin = mfm_open_track_file(0, run->operand[0], nullptr, 0, run->cell_time_ns);
    mfm_dump(fin, MFM_NTRACKS);
    check_read(fin, run->operand[0]);
}

static void run_convert(const mfm_settings_t *run)
{
    if (run->noperands != 2)
        usage();
    const char *output = run->operand[1];
    refuse_imd_output(output, "convert");
    FILE *fin = mfm_open_track_file(0, run->operand[0], output, 0, run->cell_time_ns);
    write_tracks(fin, run->operand[0], output);
}

int mfm_run(int argc, char **argv)
{
    mfm_open_standard_descriptors();
    // A reader that went away is a failed write like any other: reported
    // with status 255 rather than a silent death by signal.
    signal(SIGPIPE, SIG_IGN);
    mfm_set_fatal_hook(mfm_abandon_outputs);
    mfm_set_imd_layout(mfm_lay_out_imd_track);
    mfm_begin_inputs();
    mfm_err = stdout;
    static mfm_settings_t run;
    parse_options(&run, argc, argv);
    mfm_threads = run.threads;
    if (run.format_name && mfm_match_format_name(run.format_name, "list")) {
        // Operands would be read or written by no one: a mistake to name.
        if (run.noperands) {
            fprintf(stderr, "kadrix: --format list takes no operands: kadrix --format list "
                            "[--diskdefs FILE]\n");
            mfm_fatal();
        }
        mfm_list_formats(run.diskdefs, stdout);
        check_written(stdout, "standard output");
        mfm_close_run_streams();
        return 0;
    }
    if (run.action != ACTION_VERSION) {
        refuse_unused_options(&run);
        choose_format(&run);
    }
    switch (run.action) {
    case ACTION_VERSION: printf("Version: %s\n", version); return 0;
    case ACTION_INFO: run_info(&run); break;
    case ACTION_EXTRACT: run_extract(&run); break;
    case ACTION_CREATE: run_create(&run); break;
    case ACTION_DUMP: run_dump(&run); break;
    case ACTION_CONVERT: run_convert(&run); break;
    }
    check_report();
    mfm_close_run_streams();
    return 0;
}
