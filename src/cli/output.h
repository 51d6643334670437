// kadrix: named outputs, replaced whole or not at all, and the signals.
//
// A named output that is a regular file or a new name is written to a
// temporary file beside the file the name finally stands for and renamed
// over it once it is complete; anything else ("-", a pipe, a device) is
// written directly.
#pragma once

#include "mfm.h"

#include <cstdio>

constexpr int MFM_MAX_OUTPUTS = 4;           // open at one time
constexpr int MFM_OUTPUT_BUFFER = 1 << 16;

struct mfm_output_t {
    FILE *fd;                    // where the writers write
    const char *name;            // the operand as given
    int replace;                 // written to temp, renamed over target when finished
    char target[MFM_PATH_MAX];   // the file the name stands for (links followed)
    char temp[MFM_PATH_MAX];     // the temporary file, "" when none
    char buffer[MFM_OUTPUT_BUFFER];
};

// Opens /dev/null on every one of descriptors 0 to 2 that is closed, so
// that no file the run opens takes a standard stream's number and gets its
// report lines. First thing in a run; status 255 when it cannot. The
// descriptors it opened, as a mask of 1 << fd.
int mfm_open_standard_descriptors();

// Opens the output named by the operand ("-": standard output, and the
// report stream becomes standard error). out is a static record, zero or
// used by an earlier run. On failure: "NAME: system text" on standard
// error, status 255, nothing touched. The front end opens every output of
// a run before it flushes any, and flushes every one before it commits any.
FILE *mfm_open_output(mfm_output_t *out, const char *name);

// The descriptor an output name stands for: 1 for "-"; N for
// /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N or a link to one of
// them, which are written to that descriptor; -1 for a file name.
int mfm_output_descriptor(const char *name);

// Two output names for one output: the same descriptor, one file already
// there under both, or one new file (the same directory, links followed,
// and the same last name).
bool mfm_same_output_name(const char *a, const char *b);

// Finishing an output is two steps, so that a run renames none of its
// outputs into place before every one of them is known to be whole. Flush:
// flush, sync and close; on failure the temporary file is removed, "NAME:
// system text" on standard error, status 255. Commit: rename into place
// and sync the directory; after it the run has succeeded as far as this
// output goes.
void mfm_flush_output(mfm_output_t *out);
void mfm_commit_output(mfm_output_t *out);

// Commits first and then second (when given) with the ending signals held
// from the first rename to the last, so a signal finds both in place or
// neither: the handler then runs after the last one, when it has nothing
// to undo.
void mfm_commit_outputs(mfm_output_t *first, mfm_output_t *second);

// Removes the temporary file of an output not finished; safe to call from
// a signal handler and more than once. The stream stays open until the
// record is opened again.
void mfm_abandon_output(mfm_output_t *out);

// Abandons every output opened and not finished: the fatal end and the
// signal handler call it.
void mfm_abandon_outputs();

// Signals that end a run (SIGINT, SIGTERM, SIGHUP) abandon every open
// output and end with "kadrix: interrupted", status 255, unless every
// output is already in place; SIGPIPE and SIGXFSZ are ignored, so that
// they are failed writes.
void mfm_catch_signals();
