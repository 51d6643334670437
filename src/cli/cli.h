// kadrix: what the front end's units share: the settings of one run, read
// from the command line, and the opening of its inputs.
#pragma once

#include "container/container.h"
#include "layout/format.h"
#include "mfm.h"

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

// Every input of a run may bring a spool of its own; a few have a buffer
// of their own.
constexpr int MAX_RUN_STREAMS = 2 * MFM_MAX_INPUTS + 2;

// At the start of every run: closes what an earlier run that ended
// fatally left open, and hands the input buffers out afresh.
void mfm_begin_inputs();
void mfm_close_run_streams();

// An input by its operand ("-": standard input), open for reading; a
// directory refused.
FILE *mfm_open_input(const char *filename);

// Track file k of the run, in any container or a stream set (named by its
// folder or one of its files), checked whole before any output exists;
// whole (extract): a flux track is every revolution. The output names,
// when given, must not be the input's file, nor any file of its set.
FILE *mfm_open_track_file(int k, const char *name, const char *output, int whole,
                          int cell_time_ns);

// The input of create, opened: when it is a sector container (ImageDisk),
// its stream, opened as track file 0 and checked whole; otherwise null, a
// sector image, whose first *nread bytes are in head when fin is a pipe
// that cannot give them back (0 when fin stands at its start again).
FILE *mfm_open_sector_container(FILE *fin, const char *name, unsigned char *head, int *nread);

// The run stops when the output would replace the input (a link to it
// included; of a stream set, any of its files).
void mfm_refuse_same_file(FILE *fin, const char *output);

