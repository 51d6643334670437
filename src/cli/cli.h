// kadrix: what the front end's units share: the settings of one run, read
// from the command line, and the opening of its inputs.
#pragma once

#include "container/container.h"
#include "layout/format.h"
#include "mfm.h"
#include "workers.h"

#include <cstdio>

enum { ACTION_INFO = 0, ACTION_EXTRACT = 1, ACTION_CREATE = 2, ACTION_DUMP = 3, ACTION_CONVERT = 4,
       ACTION_VERSION = 5, ACTION_HELP = 6 };

// The settings of one run, as the options give them; read-only once the
// action starts.
struct mfm_settings_t {
    int action;
    int amiga, bk;
    long nsectors_per_track;    // as given, checked by create
    const char *sectors_text;   // the text it came from, for messages
    int json;
    const char *map;            // --map FILE, or null
    int cell_time_ns;           // --cell-time, 0: each capture's own
    int threads;                // --threads, 0: one per processor
    const char *format_name;    // --format NAME, or null
    const char *diskdefs;       // --diskdefs FILE, or null
    const mfm_format_t *format; // the format of an IBM-style name, or null
    int sectors_given;          // -s
    int auto_format;            // --format auto: the format of the first input
    int force;                  // --force: a recording may be replaced with another kind
    char **operand;
    int noperands;
};

// The end of a run that failed: what the front end's routines throw, so
// that the run unwinds to mfm_run, which abandons its outputs and returns
// 255. Only the front end ends a run; the library returns its failures.
struct mfm_run_ended_t {};
[[noreturn]] void mfm_end_run();
// "NAME: system text" on standard error, then the end of the run.
[[noreturn]] void mfm_fail_run(const char *name, int err);
// The failure a library call left with the worker: its line, and the end.
[[noreturn]] void mfm_end_run_with(const mfm_failure_t *failure);

// What an action writes into a named output.
enum { OUTPUT_IMAGE = 0, OUTPUT_IMD = 1, OUTPUT_TRACKS = 2, OUTPUT_HFE = 3, OUTPUT_MAP = 4 };

// Before any input is read or output opened: an existing output that holds
// a recording (a track file, HFE, SCP, ImageDisk, KryoFlux, Teledisk) of
// another kind than the action writes is kept, unless force; an output
// named with the suffix of a container the action does not write there is
// refused, force or not. One line on standard error, "kadrix: NAME: ..."
// naming what it holds or promises and what action (its word, e.g.
// "extract") writes, and the fatal end. "-", descriptors, pipes and
// devices hold nothing to keep.
void mfm_check_output(const char *output, const char *action, int writes, int force);


// The whole front end: options, operands, the action; returns the status.
int mfm_run(int argc, char **argv);

// Every input of a run may bring a spool of its own.
constexpr int MAX_RUN_STREAMS = 2 * MFM_MAX_INPUTS + 2;
constexpr int INPUT_BUFFER_BYTES = 1 << 16;

// The inputs of one run and the streams it opened for them, closed at its
// end (a run that failed included).
struct mfm_inputs_t {
    mfm_crew_t *crew;                // the run's, which opens them
    FILE *streams[MAX_RUN_STREAMS];
    int nstreams;
    char *buffers[MAX_RUN_STREAMS];  // the streams' buffers, made with them
    int nbuffers;
    unsigned char *spool;            // the one in-memory spool of a run, made when needed
    bool spool_taken;
    long long spooled;               // bytes spooled to temporary files in this run
    mfm_input_t *input[MFM_MAX_INPUTS];  // track file k, made when opened
};

void mfm_close_inputs(mfm_inputs_t *ins);

// An input by its operand ("-": standard input), open for reading; a
// directory refused.
FILE *mfm_open_input(mfm_inputs_t *ins, const char *filename);

// Track file k of the run, in any container or a stream set (named by its
// folder or one of its files), checked whole before any output exists;
// whole (extract): a flux track is every revolution. The output names,
// when given, must not be the input's file, nor any file of its set.
mfm_input_t *mfm_open_track_file(mfm_inputs_t *ins, int k, const char *name,
                                 const char *output, int whole, int cell_time_ns);

// The input of create, opened: when it is a sector container (ImageDisk),
// its record, opened as track file 0 and checked whole; otherwise null, a
// sector image, whose first *nread bytes are in head when fin is a pipe
// that cannot give them back (0 when fin stands at its start again).
mfm_input_t *mfm_open_sector_container(mfm_inputs_t *ins, FILE *fin,
                                       const char *name, unsigned char *head, int *nread);

// The run stops when the output would replace the input (a link to it
// included; of a stream set, any of its files).
void mfm_refuse_same_file(const mfm_input_t *in, const char *output);
void mfm_refuse_same_stream(FILE *fin, const char *output);

