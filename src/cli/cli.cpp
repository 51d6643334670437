// kadrix: the command-line front end. Reads the options into the run's
// settings, then one routine per action opens the streams and runs the
// action's chain. A function of the library, so that the tests and the
// fuzz targets run the same front end that the program does.
#include "cli/cli.h"
#include "cli/output.h"
#include "container/container.h"
#include "container/imd.h"
#include "disk/report.h"
#include "container/imd.h"
#include "layout/layout.h"
#include "mfm.h"
#include "report/report.h"
#include "workers.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <initializer_list>
#include <unistd.h>

// One run of the front end: its settings, the library's run record and
// its workers, and what the run reads and writes, all made at its start.
struct front_t {
    mfm_settings_t settings;
    mfm_run_t run;
    mfm_crew_t *crew;
    mfm_disk_t *disk;
    mfm_disk_report_t *report;
    mfm_format_t format;
    mfm_inputs_t inputs;
    // Every named output of a run; its record holds the output's buffer. A
    // run opens all of its outputs before it finishes any, so that none is
    // in place while another can still fail.
    mfm_output_t *output;
    mfm_output_t *map;
};

void mfm_end_run()
{
    throw mfm_run_ended_t{};
}

void mfm_fail_run(const char *name, int err)
{
    fprintf(stderr, "%s: %s\n", name, strerror(err ? err : EIO));
    mfm_end_run();
}

void mfm_end_run_with(const mfm_failure_t *failure)
{
    if (failure->err >= 0)
        mfm_fail_run(failure->name, failure->err);
    mfm_end_run();
}

// A library call's failure ends the run here.
static void check_worker(front_t *f)
{
    mfm_worker_t *own = mfm_own_worker(f->crew);
    if (mfm_worker_failed(own))
        mfm_end_run_with(&own->failure);
}

static void check_status(front_t *f, int status)
{
    check_worker(f);
    if (status != 0)
        mfm_end_run();
}

// The report moves to standard error where standard output takes an output.
static void report_to(front_t *f, FILE *stream)
{
    f->run.report = stream;
    mfm_own_worker(f->crew)->report = stream;
}

// An output opened; standard output moves the report.
static FILE *open_output(front_t *f, mfm_output_t *out, const char *name)
{
    FILE *fout = mfm_open_output(out, name);
    if (fout == stdout)
        report_to(f, stderr);
    return fout;
}

// Long options with no short form.
enum {
    OPTION_JSON = 256,
    OPTION_MAP = 257,
    OPTION_CELL_TIME = 258,
    OPTION_DISKDEFS = 259,
    OPTION_THREADS = 260,
    OPTION_FORCE = 261,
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
    {"force", no_argument, nullptr, OPTION_FORCE},
    {nullptr, 0, nullptr, 0},
};

static void check_text(bool stdout_closed);

// With stdout_closed (-h with the standard output closed at start) the
// text is lost: a failure of its own.
[[noreturn]] static void usage(bool stdout_closed = false)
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
    printf("    -f, --format NAME  use disk format NAME; list: print them; auto: detect it\n"
           "        --diskdefs FILE  read more formats for --format from FILE\n"
           "        --force        replace a recording with a file of another kind\n"
           "    -V, --version      print the version\n"
           "    -h, --help         print this help\n"
           "        --             end the options\n"
           "\n"
           "Inputs (told apart by their first bytes):\n"
           "    track file .mfm, HFE .hfe, SCP flux capture .scp, ImageDisk .imd,\n"
           "    Teledisk .td0, DMK .dmk (by its header's fit to the file's size),\n"
           "    KryoFlux stream set (its folder, or one file PREFIXCC.H.raw);\n"
           "    create reads a sector image .img, an ImageDisk or a Teledisk file\n"
           "Outputs (by the name given; - is standard output):\n"
           "    extract: a sector image, or ImageDisk for a name ending in .imd\n"
           "    create, convert: a track file, or HFE for a name ending in .hfe\n"
           "    --map: an SVG map of the sectors\n"
           "An output that holds a recording of another kind is kept without --force;\n"
           "a name ending in another kind's suffix (.scp, .hfe, .img...) is refused.\n");
    // The usage ends the run with 255 in any case: a failed write says why.
    check_text(stdout_closed);
    mfm_end_run();
}

static void check_read(const mfm_input_t *in, const char *name)
{
    if (ferror(in->fd))
        mfm_fail_run(name, errno);
}

// Write errors are only known once the stream is flushed.
static void check_written(FILE *fout, const char *name)
{
    if (fflush(fout) != 0 || ferror(fout))
        mfm_fail_run(name, errno);
}

// The text of -h, -V and --format list is all that such a run makes: on a
// standard output closed at start, which /dev/null stands in for, it is lost.
static void check_text(bool stdout_closed)
{
    check_written(stdout, "standard output");
    if (stdout_closed)
        mfm_fail_run("standard output", EBADF);
}

// The report streams: standard output, and standard error where it carries
// the report (the image on standard output). Standard error is unbuffered:
// its failed writes are only known by the flag, their cause is lost.
static void check_report(const front_t *f)
{
    check_written(stdout, "standard output");
    if (f->run.report == stderr && ferror(stderr))
        mfm_fail_run("standard error", EIO);
}

// The end of a run that writes: the report and every output written and
// checked, and only then each output renamed into place, so that a run
// ending with 255 leaves every old file as it was.
static void finish_outputs(const front_t *f, mfm_output_t *first, mfm_output_t *second = nullptr)
{
    check_report(f);
    mfm_flush_output(first);
    if (second)
        mfm_flush_output(second);
    mfm_commit_outputs(first, second);
}

// An HFE stream is closed first: its last cylinder is written then. A
// failure of its own (the output itself fine) abandons the output.
static void close_track_stream(front_t *f, FILE *tracks)
{
    mfm_output_t *out = f->output;
    if (tracks != out->fd && fclose(tracks) != 0 && !ferror(out->fd)) {
        int err = errno;
        mfm_abandon_output(out);
        mfm_fail_run(out->name, err);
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
    mfm_end_run();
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
    mfm_end_run();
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
    mfm_end_run();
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
    mfm_end_run();
}

static int default_sector_gap(int nsectors_per_track)
{
    return nsectors_per_track == 10 ? 46 : 80;
}

// A layout longer than a track would lose the end of its last sectors. The
// count that fits is the one a run would accept: each count with the sector
// gap it gets by default, so 10 fits although 10 with a gap of 80 would not.
static void check_fits(mfm_gap_settings_t *g, int nsectors_per_track, int bk)
{
    if (mfm_track_length_ibmpc(g, nsectors_per_track, bk) <= MFM_TRACK_BYTES / 2)
        return;
    int fit = 0;
    for (int n = 1; n < nsectors_per_track; n++) {
        g->sector_gap = default_sector_gap(n);
        if (mfm_track_length_ibmpc(g, n, bk) <= MFM_TRACK_BYTES / 2)
            fit = n;
    }
    fprintf(stderr, "kadrix: %d sectors per track do not fit on a track, at most %d do\n",
            nsectors_per_track, fit);
    mfm_end_run();
}

static void set_gap_defaults(mfm_gap_settings_t *g, int nsectors_per_track)
{
    if (!g->index_gap)
        g->index_gap = 42;
    if (!g->data_gap)
        g->data_gap = 22;
    if (!g->sector_gap)
        g->sector_gap = default_sector_gap(nsectors_per_track);
}

// Convert: every track's cells from the input seam to the output, without
// decoding. A native track file takes 102,400 cells of each track, which
// the seam gives of every track outside extraction (a short one repeated,
// an absent one as cells of 1). The tracks are read on the pool's workers,
// each into its own reader, and written in track order to the sink.
struct conversion_t {
    const mfm_input_t *in;
    mfm_track_sink_t sink;
    int first_only;               // HFE: a flux track's first revolution
    int side_cells[MFM_MAX_TRACKS];  // HFE: every track's length, known before the first
    int cell_ns[MFM_MAX_TRACKS];     // and the cell time it was read with, 0: not known
};

// The HFE header's bit rate and rotation from the first track read with a
// cell time: the standard rate nearest to the cell's (10^6 / (2 x cell
// ns) kbit/s: 2,000 ns is 250), the rotation of a revolution of that many
// cells at it (100,000 cells at 250 kbit/s are 300 rpm). A track file's
// cells keep 250 kbit/s and 300 rpm.
static void rate_of_tracks(const conversion_t *c, int ntracks, mfm_sink_setup_t *setup)
{
    for (int t = 0; t < ntracks; t++) {
        if (c->cell_ns[t] <= 0 || c->side_cells[t] <= 0)
            continue;
        double kbps = 500000.0 / c->cell_ns[t];
        int rate = 250;
        for (int standard : {300, 500, 1000})
            if (kbps > (rate + standard) / 2.0)
                rate = standard;
        double rpm = 60.0 * 2000.0 * rate / c->side_cells[t];
        setup->rate_kbps = rate;
        setup->rpm = rpm > 330 ? 360 : 300;
        return;
    }
}

static void read_track(void *ctx, mfm_worker_t *w, int t)
{
    conversion_t *c = static_cast<conversion_t *>(ctx);
    mfm_reader_t *reader = mfm_worker_reader(w);
    if (!reader)
        return;
    if (c->first_only)
        mfm_read_seek_first_revolution(reader, c->in, t);
    else
        mfm_read_seek(reader, c->in, t);
    c->side_cells[t] = reader->ncells;
    c->cell_ns[t] = reader->held ? reader->cell_ns : 0;
}

static void write_track(void *ctx, mfm_worker_t *w, int t)
{
    conversion_t *c = static_cast<conversion_t *>(ctx);
    const mfm_reader_t *reader = mfm_worker_reader(w);
    // A track file holds 102,400 cells of a track: a longer one (high
    // density, a fast rate) loses the rest, which is said.
    if (!c->first_only && reader->ncells > MFM_TRACK_HALFBITS)
        mfm_note_cut(w, c->in, c->in->name, t, MFM_TRACK_HALFBITS);
    mfm_sink_write_track(&c->sink, t, reader->cells, reader->ncells);
}

// HFE takes each track whole (of an SCP capture its first revolution), and
// its track list needs every length before the first track: one pass to
// measure, one to write.
static void convert_tracks(front_t *f, const mfm_input_t *in, FILE *fout, int ntracks,
                           const char *name)
{
    bool hfe = mfm_is_hfe_name(name);
    conversion_t *c = static_cast<conversion_t *>(calloc(1, sizeof(conversion_t)));
    if (!c)
        mfm_fail_run("kadrix", ENOMEM);
    c->in = in;
    c->first_only = hfe;
    // HFE holds every track a disk has; a track file 160.
    int most = hfe ? MFM_MAX_TRACKS : MFM_NTRACKS;
    if (ntracks > most) {
        if (!hfe)
            fprintf(stderr, "kadrix: %s: %d tracks, a track file holds %d: the rest left out\n",
                    name, ntracks, most);
        ntracks = most;
    }
    int nworkers = mfm_choose_workers(f->crew, &in, 1);
    mfm_sink_setup_t setup = {ntracks, c->side_cells, 0, 250, 300, 0, 0, 0};
    int status = 0;
    if (hfe) {
        status = mfm_for_each_track(f->crew, ntracks, nworkers, read_track, nullptr, c);
        setup.amiga = status == 0 && mfm_detect_amiga(mfm_own_worker(f->crew), in) == 1;
        rate_of_tracks(c, ntracks, &setup);
    }
    if (status == 0 && !mfm_worker_failed(mfm_own_worker(f->crew)) &&
        mfm_sink_begin(&c->sink, hfe ? mfm_sink_kind_t::hfe : mfm_sink_kind_t::native, fout,
                       &setup) != 0) {
        int err = errno;
        free(c);
        mfm_fail_run(name, err);
    }
    if (status == 0 && !mfm_worker_failed(mfm_own_worker(f->crew))) {
        status = mfm_for_each_track(f->crew, ntracks, nworkers, read_track, write_track, c);
        mfm_sink_end(&c->sink);
    }
    free(c);
    check_status(f, status);
}

// The layout of a read: given with -a for extract, else detected. The
// first input that shows a pattern decides, so that a blank read among
// several does not make an IBM PC disk Amiga; none at all gives Amiga.
static int layout_of(front_t *f, mfm_input_t *const *ins, int ninputs, int amiga)
{
    if (amiga)
        return MFM_LAYOUT_AMIGA;
    for (int i = 0; i < ninputs; i++) {
        int found = mfm_detect_amiga(mfm_own_worker(f->crew), ins[i]);
        check_worker(f);
        if (found >= 0)
            return found ? MFM_LAYOUT_AMIGA : MFM_LAYOUT_IBMPC;
    }
    return MFM_LAYOUT_AMIGA;
}

// An image of zeros from inputs that hold no sector at all (a sector image
// or a text file given as a track file, an unformatted disk) would replace
// the output with nothing: refused, naming the inputs.
static void refuse_without_sectors(front_t *f, const mfm_extract_request_t *rq)
{
    int found = mfm_find_sector(mfm_own_worker(f->crew), rq);
    check_worker(f);
    if (found)
        return;
    fprintf(stderr, "kadrix: no sector found in ");
    for (int i = 0; i < rq->ninputs; i++)
        fprintf(stderr, "%s%s", i ? ", " : "", rq->names[i]);
    fprintf(stderr, "\n");
    mfm_end_run();
}

// ---- Options ---------------------------------------------------------------

static void parse_options(mfm_settings_t *run, int *verbose, int argc, char **argv)
{
    *run = mfm_settings_t{};
    run->nsectors_per_track = 9;
    run->sectors_text = "9";
    int opt;
    while ((opt = getopt_long(argc, argv, "hVixcdtvabs:f:", longopts, nullptr)) != -1) {
        switch (opt) {
        case 'h': run->action = ACTION_HELP; return;
        case 'V': run->action = ACTION_VERSION; return;
        case 'i': run->action = ACTION_INFO; break;
        case 'x': run->action = ACTION_EXTRACT; break;
        case 'c': run->action = ACTION_CREATE; break;
        case 'd': run->action = ACTION_DUMP; break;
        case 't': run->action = ACTION_CONVERT; break;
        case 'v': (*verbose)++; break;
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
        case OPTION_FORCE: run->force = 1; break;
        default: mfm_end_run();  // getopt_long has reported it; nothing is opened yet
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
    mfm_end_run();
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
    int writes = run->action == ACTION_EXTRACT || run->action == ACTION_CREATE ||
                 run->action == ACTION_CONVERT || (run->action == ACTION_INFO && run->map);
    refuse_unused("--force", run->force && !writes, run->action);
}

// ---- The disk format -----------------------------------------------------------

// --format: the name looked up before any file is opened. kadrix's own
// layouts stand for their options; any other name is a format record that
// the layout options would contradict.
static void choose_format(mfm_settings_t *run, mfm_format_t *run_format)
{
    if (!run->format_name) {
        if (run->diskdefs) {
            fprintf(stderr, "kadrix: --diskdefs names formats for --format only\n");
            mfm_end_run();
        }
        return;
    }
    if (run->action != ACTION_INFO && run->action != ACTION_EXTRACT &&
        run->action != ACTION_CREATE) {
        fprintf(stderr, "kadrix: --format serves info, extract and create\n");
        mfm_end_run();
    }
    if (mfm_match_format_name(run->format_name, "auto")) {
        if (run->action == ACTION_CREATE) {
            fprintf(stderr, "kadrix: --format auto reads a recording: create needs a name\n");
            mfm_end_run();
        }
        if (run->amiga || run->bk || run->sectors_given) {
            fprintf(stderr, "kadrix: --format auto and -%c: give one of them\n",
                    run->amiga ? 'a' : run->bk ? 'b' : 's');
            mfm_end_run();
        }
        run->auto_format = 1;
        return;
    }
    int found = mfm_find_format(run->format_name, run->diskdefs, run_format);
    if (found == -2)
        mfm_end_run();
    if (found != 0) {
        fprintf(stderr, "kadrix: unknown format '%s' (--format list names them)\n",
                run->format_name);
        mfm_end_run();
    }
    if (run_format->kind == MFM_FORMAT_BK0010 || run_format->kind == MFM_FORMAT_AMIGA) {
        if (run->amiga || run->bk) {
            fprintf(stderr, "kadrix: --format %s and -%c: give one of them\n", run_format->name,
                    run->amiga ? 'a' : 'b');
            mfm_end_run();
        }
        int amiga = run_format->kind == MFM_FORMAT_AMIGA;
        run->amiga = amiga;
        run->bk = !amiga;
        // The high-density Amiga layout reads and writes by its format:
        // its 22 sectors a track are more than the disk's slots.
        if (amiga && run_format->block[0].secs != MFM_MAX_SECTORS) {
            if (run->sectors_given) {
                fprintf(stderr, "kadrix: --format %s and -s: the format gives the layout\n",
                        run_format->name);
                mfm_end_run();
            }
            run->format = run_format;
            return;
        }
        if (!run->sectors_given) {
            run->nsectors_per_track = amiga ? 11 : 10;
            run->sectors_text = amiga ? "11" : "10";
        }
        return;
    }
    if (run->amiga || run->bk || run->sectors_given) {
        fprintf(stderr, "kadrix: --format %s and -%c: the format gives the layout\n",
                run_format->name, run->amiga ? 'a' : run->bk ? 'b' : 's');
        mfm_end_run();
    }
    run->format = run_format;
}

// ---- The actions -------------------------------------------------------------

// The format of a read: the one named, or with auto the first of the table
// that the first input fits.
// Without a format, an ImageDisk file whose records 512-byte slots would
// not keep is read by the format they hold, named in one note.
static const mfm_format_t *records_format(front_t *f, const mfm_input_t *in, const char *name)
{
    const mfm_settings_t *run = &f->settings;
    if (run->amiga || run->bk || run->sectors_given)
        return nullptr;
    int status = mfm_records_format(mfm_own_worker(f->crew), in, &f->format);
    check_worker(f);
    if (status != 1)
        return nullptr;
    char line[256];
    mfm_describe_format(&f->format, line, sizeof line);
    fprintf(stderr, "kadrix: %s: read as %s\n", name, line);
    return &f->format;
}

static const mfm_format_t *format_of_input(front_t *f, const mfm_input_t *in, const char *name)
{
    if (!f->settings.auto_format)
        return f->settings.format ? f->settings.format : records_format(f, in, name);
    if (mfm_guess_format(mfm_own_worker(f->crew), in, name, &f->format) != 0) {
        check_worker(f);
        mfm_end_run();
    }
    // The double-density Amiga layout keeps its own code: the detection
    // that found it finds it again. The high-density one reads by its
    // format, as when it is named.
    if (f->format.kind == MFM_FORMAT_AMIGA && f->format.block[0].secs == MFM_MAX_SECTORS)
        return nullptr;
    return &f->format;
}

// The layout a format reads by.
static int layout_of_format(const mfm_format_t *format)
{
    return format->kind == MFM_FORMAT_AMIGA ? MFM_LAYOUT_AMIGA : MFM_LAYOUT_IBMPC;
}

// Without a format, on the IBM PC layout the run assumes, a recording of
// another geometry gets the line naming the format to give; in the Amiga
// layout, one of high density.
static void hint_format(front_t *f, const mfm_input_t *in, const char *name,
                        const mfm_format_t *format, int layout)
{
    const mfm_settings_t *run = &f->settings;
    if (!format && layout == MFM_LAYOUT_AMIGA) {
        mfm_hint_amiga(mfm_own_worker(f->crew), in, name);
        check_worker(f);
        return;
    }
    if (format || layout != MFM_LAYOUT_IBMPC || run->bk || run->sectors_given)
        return;
    mfm_hint_format(mfm_own_worker(f->crew), in, name);
    check_worker(f);
}

static int step_of(front_t *f, const mfm_input_t *in, const char *name,
                   const mfm_format_t *format)
{
    if (!format || format->kind == MFM_FORMAT_AMIGA)
        return 1;
    int step = mfm_find_step_format(mfm_own_worker(f->crew), in, name, format);
    check_worker(f);
    return step;
}

static void run_info(front_t *f)
{
    const mfm_settings_t *run = &f->settings;
    if (run->noperands != 1)
        usage();
    const char *name = run->operand[0];
    if (run->map)
        mfm_check_output(run->map, "--map", OUTPUT_MAP, run->force);
    mfm_input_t *in = mfm_open_track_file(&f->inputs, 0, name, run->map, 0,
                                          run->cell_time_ns);
    // The picture on standard output moves the report to standard error.
    FILE *fmap = run->map ? open_output(f, f->map, run->map) : nullptr;
    // A format names the layout: nothing to detect.
    const mfm_format_t *format = format_of_input(f, in, name);
    int layout = format ? layout_of_format(format) : layout_of(f, &in, 1, 0);
    hint_format(f, in, name, format, layout);
    int step = step_of(f, in, name, format);
    mfm_worker_t *own = mfm_own_worker(f->crew);
    if (run->json || run->map) {
        // The outcome of every slot, by the rules of extraction.
        mfm_extract_request_t rq = {f->disk, &in, run->operand, 1, layout,
                                    format ? MFM_MAX_TRACKS : MFM_NTRACKS,
                                    f->report, 0, format, &step, nullptr, nullptr};
        check_status(f, mfm_extract(f->crew, &rq));
    }
    if (run->json)
        mfm_write_json(f->report, f->run.report);
    else if (layout == MFM_LAYOUT_AMIGA)
        mfm_analyze_amiga(own, format);
    else if (format)
        mfm_analyze_format(own, in, format, step);
    else
        check_status(f, mfm_analyze_ibmpc(own, in, MFM_NTRACKS));
    check_worker(f);
    check_read(in, name);
    if (fmap) {
        mfm_write_map(f->report, fmap);
        finish_outputs(f, f->map);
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
        mfm_end_run();
    }
    if (map_fd == STDERR_FILENO && image_fd == STDOUT_FILENO) {
        fprintf(stderr, "kadrix: --map %s: standard error already takes the report\n", map);
        mfm_end_run();
    }
    if (mfm_same_output_name(map, output)) {
        fprintf(stderr, "kadrix: %s: the map and the image are the same file\n", map);
        mfm_end_run();
    }
}

// ImageDisk keeps IBM-style sectors; an Amiga track has none of its IDs.
[[noreturn]] static void refuse_amiga_imd(const char *output)
{
    fprintf(stderr, "kadrix: %s: the Amiga layout has no ImageDisk form\n", output);
    mfm_end_run();
}

// What extract writes once every track is read: the JSON report, the image
// (ImageDisk has had its records track by track), the map.
static void finish_extract(front_t *f, const mfm_extract_request_t *rq, FILE *fout, FILE *fmap)
{
    const mfm_settings_t *run = &f->settings;
    if (run->json)
        mfm_write_json(f->report, f->run.report);
    for (int i = 0; i < rq->ninputs; i++)
        check_read(rq->inputs[i], rq->names[i]);
    // ImageDisk has had its records, and an image bound for a temporary
    // file its tracks, as they were decided.
    if (!rq->imd && !rq->image) {
        if (rq->format)
            mfm_write_image_format(f->disk, fout, rq->format);
        else
            mfm_write_raw(f->disk, fout);
    }
    if (fmap)
        mfm_write_map(f->report, fmap);
    finish_outputs(f, f->output, fmap ? f->map : nullptr);
}

// ImageDisk has no mode for extra density (1,000 kbit/s): a format with
// such tracks is refused for it before anything is written.
static void refuse_ed_imd(const mfm_format_t *format, const char *output)
{
    if (!format)
        return;
    for (int t = 0; t < MFM_MAX_TRACKS; t++) {
        if (!mfm_format_has_track(format, t))
            continue;
        mfm_track_plan_t plan;
        mfm_plan_track(format, t, &plan);
        if (plan.nsectors && plan.rate >= 1000) {
            fprintf(stderr, "kadrix: %s: %s tracks are extra density (%d kbit/s), which "
                            "ImageDisk has no mode for: write a sector image\n",
                    output, format->name, plan.rate);
            mfm_end_run();
        }
    }
}

static void run_extract(front_t *f)
{
    const mfm_settings_t *run = &f->settings;
    if (run->noperands < 2 || run->noperands - 1 > MFM_MAX_INPUTS)
        usage();
    int ninputs = run->noperands - 1;
    const char *output = run->operand[ninputs];
    mfm_check_output(output, "extract", mfm_is_imd_name(output) ? OUTPUT_IMD : OUTPUT_IMAGE,
                     run->force);
    if (run->map)
        mfm_check_output(run->map, "--map", OUTPUT_MAP, run->force);
    if (run->amiga && mfm_is_imd_name(output))
        refuse_amiga_imd(output);
    check_map_name(run->map, output);
    mfm_input_t *ins[MFM_MAX_INPUTS];
    for (int i = 0; i < ninputs; i++) {
        ins[i] = mfm_open_track_file(&f->inputs, i, run->operand[i], output, 1,
                                     run->cell_time_ns);
        if (run->map)
            mfm_refuse_same_file(ins[i], run->map);
    }
    const mfm_format_t *format = format_of_input(f, ins[0], run->operand[0]);
    int layout = format ? layout_of_format(format) : layout_of(f, ins, ninputs, run->amiga);
    hint_format(f, ins[0], run->operand[0], format, layout);
    bool imd = mfm_is_imd_name(output);
    if (imd && layout == MFM_LAYOUT_AMIGA)
        refuse_amiga_imd(output);
    if (imd)
        refuse_ed_imd(format, output);
    int steps[MFM_MAX_INPUTS];
    for (int i = 0; i < ninputs; i++)
        steps[i] = step_of(f, ins[i], run->operand[i], format);
    FILE *fout = open_output(f, f->output, output);
    FILE *fmap = run->map ? open_output(f, f->map, run->map) : nullptr;
    int keep_report = run->json || run->map;
    // ImageDisk takes each track's record as the track is decided.
    mfm_imd_output_t imd_output = {fout, output};
    // An image going to a temporary file is written as its tracks are
    // decided, while later ones decode; one written straight to its
    // stream (standard output, a pipe) only once the run has read every
    // track, so that a failed run leaves no part of it there.
    bool track_by_track = !imd && f->output->replace;
    mfm_extract_request_t rq = {f->disk, ins, run->operand, ninputs, layout,
                                format ? MFM_MAX_TRACKS : MFM_NTRACKS,
                                keep_report ? f->report : nullptr, !run->json, format, steps,
                                imd ? &imd_output : nullptr, track_by_track ? fout : nullptr};
    refuse_without_sectors(f, &rq);
    if (imd)
        mfm_write_imd_header(fout, IMD_VERSION, time(nullptr), run->operand, ninputs);
    check_status(f, mfm_extract(f->crew, &rq));
    finish_extract(f, &rq, fout, fmap);
}

// The sector count of a create, checked against the layout and the track
// length before any file is opened; the gaps get their defaults.
static int create_sectors(front_t *f)
{
    const mfm_settings_t *run = &f->settings;
    if (run->amiga)
        check_amiga_sectors(run->nsectors_per_track, run->sectors_text);
    check_sectors_per_track(run->nsectors_per_track, run->sectors_text);
    int nsectors = (int)run->nsectors_per_track;
    set_gap_defaults(&f->run.gaps, nsectors);
    if (!run->amiga)
        check_fits(&f->run.gaps, nsectors, run->bk);
    return nsectors;
}

// Convert: the tracks of a container through the seam to a native track
// file or HFE.
static void write_tracks(front_t *f, const mfm_input_t *in, const char *input,
                         const char *output)
{
    int ntracks = mfm_count_tracks(in);
    // An output of no track would replace a file with nothing.
    if (ntracks == 0) {
        fprintf(stderr, "kadrix: %s: holds no track\n", input);
        mfm_end_run();
    }
    FILE *fout = open_output(f, f->output, output);
    convert_tracks(f, in, fout, ntracks, output);
    check_read(in, input);
    finish_outputs(f, f->output);
}

// A sector container holds its own tracks: create writes them as they are,
// laid out by the seam. They are IBM-style tracks, never Amiga ones.
static void create_from_container(front_t *f, const mfm_input_t *in, const char *input,
                                  const char *output)
{
    if (f->settings.amiga) {
        bool teledisk = in->container == mfm_container_t::teledisk;
        fprintf(stderr, "kadrix: %s: %s holds IBM-style tracks, not the Amiga layout\n", input,
                teledisk ? "a Teledisk file" : "an ImageDisk file");
        mfm_end_run();
    }
    write_tracks(f, in, input, output);
}

// An ImageDisk file given to create with a format holds sectors, not an
// image: they are read by the format, as extract reads them, its lines on
// the report.
static void read_container_format(front_t *f, mfm_input_t *in, const char *input,
                                  const mfm_format_t *format)
{
    int step = step_of(f, in, input, format);
    const char *names[1] = {input};
    mfm_extract_request_t rq = {f->disk, &in, names, 1, MFM_LAYOUT_IBMPC, MFM_NTRACKS,
                                nullptr, 1, format, &step, nullptr, nullptr};
    check_status(f, mfm_extract(f->crew, &rq));
    check_read(in, input);
}

// Create with a format: every track checked against its revolution and
// the output's room before any file is opened; the image must be the
// format's size.
static void create_format(front_t *f, const mfm_format_t *format)
{
    const mfm_settings_t *run = &f->settings;
    const char *output = run->operand[0];
    int hfe = mfm_is_hfe_name(output);
    bool amiga = format->kind == MFM_FORMAT_AMIGA;
    char error[256];
    if ((amiga ? mfm_check_tracks_amiga(format, hfe, error, sizeof error)
               : mfm_check_tracks_format(format, hfe, error, sizeof error)) != 0) {
        fprintf(stderr, "kadrix: %s: %s\n", output, error);
        mfm_end_run();
    }
    if (mfm_output_descriptor(output) == STDOUT_FILENO)
        report_to(f, stderr);
    const char *input = run->noperands == 2 ? run->operand[1] : "-";
    FILE *fin = mfm_open_input(&f->inputs, input);
    mfm_refuse_same_stream(fin, output);
    int nread;
    mfm_input_t *container =
        mfm_open_sector_container(&f->inputs, fin, input, f->disk->bytes, &nread);
    if (container && amiga)
        create_from_container(f, container, input, output);  // refused: IBM-style tracks
    if (container)
        read_container_format(f, container, input, format);
    else if (mfm_read_image_format(f->disk, fin, input, format, nread) != 0)
        mfm_end_run();
    FILE *fout = open_output(f, f->output, output);
    if ((amiga ? mfm_write_format_amiga(&f->run, f->disk, fout, format)
               : mfm_write_format_ibmpc(&f->run, f->disk, fout, format, hfe)) != 0)
        mfm_fail_run(output, errno);
    finish_outputs(f, f->output);
}

// ImageDisk holds sectors with their status, which only extract has to
// write; a track file under that name would pass for one in a later run.
static void refuse_imd_output(const char *output, const char *action)
{
    if (!mfm_is_imd_name(output))
        return;
    fprintf(stderr, "kadrix: %s: ImageDisk is written by extract (-x); %s writes track files\n",
            output, action);
    mfm_end_run();
}

// Create and convert write a track file, or HFE by the name.
static void check_track_output(const mfm_settings_t *run, const char *output,
                               const char *action)
{
    mfm_check_output(output, action, mfm_is_hfe_name(output) ? OUTPUT_HFE : OUTPUT_TRACKS,
                     run->force);
}

static void run_create(front_t *f)
{
    const mfm_settings_t *run = &f->settings;
    if (run->noperands != 1 && run->noperands != 2)
        usage();
    refuse_imd_output(run->operand[0], "create");
    check_track_output(run, run->operand[0], "create");
    if (run->format) {
        create_format(f, run->format);
        return;
    }
    int nsectors = create_sectors(f);
    const char *output = run->operand[0];
    // The image is read before the track file is created, so a failed
    // create, or two names given the wrong way round, loses no file.
    if (mfm_output_descriptor(output) == STDOUT_FILENO)
        report_to(f, stderr);
    const char *input = run->noperands == 2 ? run->operand[1] : "-";
    FILE *fin = mfm_open_input(&f->inputs, input);
    mfm_refuse_same_stream(fin, output);
    int nread;
    mfm_input_t *container = mfm_open_sector_container(&f->inputs, fin, input,
                                                       f->disk->block[0][0], &nread);
    if (container) {
        create_from_container(f, container, input, output);
        return;
    }
    if (mfm_read_raw(f->run.report, f->disk, fin, nsectors, nread) != 0)
        mfm_end_run();
    // A track file of no track would replace the output with nothing.
    if (f->disk->ntracks == 0) {
        fprintf(stderr, "kadrix: %s: less than one track of %d sectors (%d bytes)\n", input,
                nsectors, nsectors * MFM_SECTOR_SIZE);
        mfm_end_run();
    }
    FILE *fout = open_output(f, f->output, output);
    // HFE goes by the name given, never by the temporary one.
    if (mfm_is_hfe_name(output))
        fout = mfm_open_hfe_stream(fout, f->disk->ntracks, run->amiga);
    if (!fout)
        mfm_fail_run(output, errno);
    if (run->amiga)
        mfm_write_amiga(&f->run, f->disk, fout);
    else
        mfm_write_ibmpc(&f->run, f->disk, fout, run->bk);
    close_track_stream(f, fout);
    finish_outputs(f, f->output);
}

static void run_dump(front_t *f)
{
    const mfm_settings_t *run = &f->settings;
    if (run->noperands != 1)
        usage();
    mfm_input_t *in = mfm_open_track_file(&f->inputs, 0, run->operand[0], nullptr, 0,
                                          run->cell_time_ns);
    mfm_dump(mfm_own_worker(f->crew), in, MFM_NTRACKS);
    check_worker(f);
    check_read(in, run->operand[0]);
}

static void run_convert(front_t *f)
{
    const mfm_settings_t *run = &f->settings;
    if (run->noperands != 2)
        usage();
    const char *output = run->operand[1];
    refuse_imd_output(output, "convert");
    check_track_output(run, output, "convert");
    mfm_input_t *in = mfm_open_track_file(&f->inputs, 0, run->operand[0], output, 0,
                                          run->cell_time_ns);
    write_tracks(f, in, run->operand[0], output);
}

// What a run needs, made at its start: null when memory is short.
static front_t *make_front()
{
    front_t *f = static_cast<front_t *>(calloc(1, sizeof(front_t)));
    if (!f)
        return nullptr;
    f->run.report = stdout;
    f->run.notes = stderr;
    f->run.gaps.gap_byte = 0x4E;
    return f;
}

static void free_front(front_t *f)
{
    mfm_close_inputs(&f->inputs);
    mfm_free_crew(f->crew);
    free(f->report);
    free(f->disk);
    for (mfm_output_t *out : {f->output, f->map})
        if (out && out->fd && out->fd != stdout)
            fclose(out->fd);
    free(f->output);
    free(f->map);
    free(f);
}

// The action of the run, its settings read.
static void run_action(front_t *f)
{
    mfm_settings_t *run = &f->settings;
    if (run->action != ACTION_VERSION) {
        refuse_unused_options(run);
        choose_format(run, &f->format);
    }
    // What the action reads and writes, made for it.
    f->crew = mfm_make_crew(&f->run);
    f->inputs.crew = f->crew;
    bool reports = (run->action == ACTION_INFO || run->action == ACTION_EXTRACT) &&
                   (run->json || run->map);
    if (reports)
        f->report = static_cast<mfm_disk_report_t *>(calloc(1, sizeof(mfm_disk_report_t)));
    f->disk = static_cast<mfm_disk_t *>(calloc(1, sizeof(mfm_disk_t)));
    f->output = static_cast<mfm_output_t *>(calloc(1, sizeof(mfm_output_t)));
    f->map = static_cast<mfm_output_t *>(calloc(1, sizeof(mfm_output_t)));
    if (!f->crew || (reports && !f->report) || !f->disk || !f->output || !f->map)
        mfm_fail_run("kadrix", ENOMEM);
    switch (run->action) {
    case ACTION_VERSION:
    case ACTION_HELP: return;
    case ACTION_INFO: run_info(f); break;
    case ACTION_EXTRACT: run_extract(f); break;
    case ACTION_CREATE: run_create(f); break;
    case ACTION_DUMP: run_dump(f); break;
    case ACTION_CONVERT: run_convert(f); break;
    }
    check_report(f);
}

static int run_front(front_t *f, int argc, char **argv)
{
    try {
        bool stdout_closed = mfm_open_standard_descriptors() & 1 << STDOUT_FILENO;
        parse_options(&f->settings, &f->run.verbose, argc, argv);
        f->run.threads = f->settings.threads;
        if (f->settings.action == ACTION_HELP)
            usage(stdout_closed);
        if (f->settings.format_name && mfm_match_format_name(f->settings.format_name, "list")) {
            // Operands would be read or written by no one: a mistake to name.
            if (f->settings.noperands) {
                fprintf(stderr, "kadrix: --format list takes no operands: kadrix --format list "
                                "[--diskdefs FILE]\n");
                mfm_end_run();
            }
            if (mfm_list_formats(f->settings.diskdefs, stdout) != 0)
                mfm_end_run();
            check_text(stdout_closed);
            return 0;
        }
        if (f->settings.action == ACTION_VERSION) {
            printf("Version: %s\n", version);
            check_text(stdout_closed);
            return 0;
        }
        run_action(f);
        return 0;
    } catch (const mfm_run_ended_t &) {
        mfm_abandon_outputs();
        return 255;
    }
}

int mfm_run(int argc, char **argv)
{
    // A reader that went away is a failed write like any other: reported
    // with status 255 rather than a silent death by signal.
    signal(SIGPIPE, SIG_IGN);
    front_t *f = make_front();
    if (!f) {
        fprintf(stderr, "kadrix: %s\n", strerror(ENOMEM));
        return 255;
    }
    int status = run_front(f, argc, argv);
    free_front(f);
    return status;
}
