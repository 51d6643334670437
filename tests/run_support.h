// The library's records for the tests that call its units one by one: one
// run and its crew for the whole test program, the report stream and the
// gap settings as the tests set them, and each stream a test hands over
// taken as the input it holds.
#pragma once

#include "container/container.h"
#include "container/imd.h"
#include "container/teledisk.h"
#include "disk/report.h"
#include "layout/format.h"
#include "layout/layout.h"
#include "mfm.h"
#include "workers.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace run_support {

// The state behind the wrappers here. The map holds pointers to records the tests own, so an entry
// is good only while its record lives; native belongs to this struct and is overwritten for each
// stream not in the map.
struct library_t {
    mfm_run_t run;
    mfm_crew_t *crew;
    std::map<FILE *, mfm_input_t *> inputs;  // opened by the tests
    mfm_input_t native;                      // any other stream: a track file
    std::vector<void *> kept;                // what the tests' opened records hold
};

inline library_t &library()
{
    // Built on the first call and never deleted, so the run and crew stay usable up to the end of
    // the program.
    static library_t *lib = [] {
        library_t *l = new library_t{};
        // Filled by position, so the values must follow the field order of mfm_run_t. This comes
        // before the crew is made, because the crew is made from the run.
        l->run = {stdout, stderr, 0, {0x4E, 0, 0, 0}, 1};
        l->crew = mfm_make_crew(&l->run);
        if (!l->crew)
            abort();
        return l;
    }();
    return *lib;
}

}  // namespace run_support

inline mfm_worker_t *test_worker()
{
    // Fetched afresh on each call: a worker pointer kept by a test would not survive test_threads
    // replacing the crew.
    return mfm_own_worker(run_support::library().crew);
}

inline mfm_crew_t *test_crew()
{
    return run_support::library().crew;
}

// The threads the tests' crew decodes on: made anew for another count.
inline void test_threads(int threads)
{
    run_support::library_t &l = run_support::library();
    if (l.run.threads == threads)
        return;
    // The old crew goes first, then the count changes, then the new crew is made from the changed
    // run. The gap settings live in the run and so carry over.
    mfm_free_crew(l.crew);
    l.run.threads = threads;
    l.crew = mfm_make_crew(&l.run);
    if (!l.crew)
        abort();
}

// The writers take the run; its streams follow the worker's.
inline const mfm_run_t *test_run()
{
    run_support::library_t &l = run_support::library();
    // A test redirects reports through mfm_err, which sets the worker's field; copying it here
    // lets a writer that sees only the run report to the same stream.
    l.run.report = test_worker()->report;
    l.run.verbose = test_worker()->verbose;
    return &l.run;
}

// These expand to the fields themselves, so a test can assign to them as well as read them. The
// first two belong to the current worker, the gap settings to the run.
#define mfm_err (test_worker()->report)
#define mfm_verbose (test_worker()->verbose)
#define mfm_gap_byte (run_support::library().run.gaps.gap_byte)
#define mfm_index_gap (run_support::library().run.gaps.index_gap)
#define mfm_sector_gap (run_support::library().run.gaps.sector_gap)
#define mfm_data_gap (run_support::library().run.gaps.data_gap)

// A failure the last call left: forgotten, and whether there was one.
inline bool test_failed()
{
    // Asking clears the failure: a second call straight after a true answer returns false.
    mfm_worker_t *w = test_worker();
    bool failed = mfm_worker_failed(w);
    if (!failed)
        return false;
    // The failure set the streams aside: the run's again.
    w->failure = {nullptr, 0};
    // The run's stream is the one test_run last copied from the worker, or the one set at the
    // start if it was never called.
    w->report = run_support::library().run.report;
    w->notes = stderr;
    return true;
}

// The input a stream holds: the record a test opened on it, or a track file.
inline mfm_input_t *test_input(FILE *f)
{
    run_support::library_t &l = run_support::library();
    // Streams are known by their address alone, so an entry left from a closed stream would match
    // a new one that got the same address.
    auto it = l.inputs.find(f);
    if (it != l.inputs.end())
        return it->second;
    // Wiped so that nothing from the previous stream remains. The pointer returned describes this
    // stream only until the next call with another stream not in the map.
    l.native = mfm_input_t{};
    l.native.fd = f;
    l.native.name = "track file";
    l.native.container = mfm_container_t::native;
    return &l.native;
}

inline int mfm_open_container(mfm_input_t *in, FILE *fin, const char *name)
{
    // Shares the library function's name; the crew as first argument selects the library's
    // overload, so this does not call itself.
    run_support::library_t &l = run_support::library();
    // Dropped before opening, so that after a failed open the stream counts as a track file and
    // not as the record of an earlier one.
    l.inputs.erase(fin);
    int status = mfm_open_container(l.crew, in, fin, name);
    if (status == 0)
        l.inputs[fin] = in;
    // The tests' records are never closed: what they hold is held here.
    for (void *held : {static_cast<void *>(in->kept), static_cast<void *>(in->bytes),
                       static_cast<void *>(in->dmk), static_cast<void *>(in->teledisk),
                       in->teledisk ? static_cast<void *>(in->teledisk->body) : nullptr})
        if (held)
            l.kept.push_back(held);
    return status;
}

inline void mfm_forget_containers()
{
    // Only the lookup is emptied; the records and what they hold are not freed. Streams opened
    // before are taken as track files from here on.
    run_support::library().inputs.clear();
}

inline mfm_reader_t *test_reader(mfm_reader_t *r)
{
    // Set before each use, since the crew and its worker may have been replaced since the reader
    // was last used.
    r->worker = test_worker();
    return r;
}

inline void mfm_read_seek(mfm_reader_t *r, FILE *f, int t)
{
    // The mfm_input_t argument picks the library's overload. The wrappers below work the same way:
    // same name, with the stream turned into its record.
    mfm_read_seek(test_reader(r), test_input(f), t);
}

inline void mfm_read_seek_pass(mfm_reader_t *r, FILE *f, int t, int pass)
{
    mfm_read_seek_pass(test_reader(r), test_input(f), t, pass);
}

inline void mfm_read_seek_first_revolution(mfm_reader_t *r, FILE *f, int t)
{
    mfm_read_seek_first_revolution(test_reader(r), test_input(f), t);
}

inline void mfm_read_seek_format(mfm_reader_t *r, FILE *f, int t, int step, int pass = 0)
{
    mfm_read_seek_format(test_reader(r), test_input(f), t, step, pass);
}

inline int mfm_count_tracks(FILE *f)
{
    return mfm_count_tracks(test_input(f));
}

inline int mfm_count_passes(FILE *f)
{
    return mfm_count_passes(test_input(f));
}

inline int mfm_detect_amiga(FILE *f)
{
    return mfm_detect_amiga(test_worker(), test_input(f));
}

// A refusal of the run is the worker's failure, for the callers that ask.
inline int test_refused(int status)
{
    // A failure the worker already recorded is kept. Otherwise a nonzero status becomes one with
    // an empty message and code -1, so test_failed answers true for both kinds.
    if (status != 0 && !mfm_worker_failed(test_worker()))
        mfm_worker_fail(test_worker(), "", -1);
    return status;
}

inline int mfm_analyze_ibmpc(FILE *f, int ntracks)
{
    return test_refused(mfm_analyze_ibmpc(test_worker(), test_input(f), ntracks));
}

inline void mfm_analyze_amiga(FILE *, int)
{
    // The stream and track count are ignored: the analysis is given nothing but the worker.
    mfm_analyze_amiga(test_worker());
}

inline void mfm_analyze_format(FILE *f, const mfm_format_t *format, int step)
{
    mfm_analyze_format(test_worker(), test_input(f), format, step);
}

inline void mfm_read_ibmpc(mfm_disk_t *d, FILE *f, int ntracks)
{
    // Goes to the crew and not to one worker, so the count set by test_threads applies.
    mfm_read_ibmpc(test_crew(), d, test_input(f), ntracks);
}

inline void mfm_read_amiga(mfm_disk_t *d, FILE *f, int ntracks)
{
    mfm_read_amiga(test_crew(), d, test_input(f), ntracks);
}

inline void mfm_dump(FILE *f, int ntracks)
{
    mfm_dump(test_worker(), test_input(f), ntracks);
}

inline void mfm_write_ibmpc(const mfm_disk_t *d, FILE *fout, int skip_index_mark)
{
    mfm_write_ibmpc(test_run(), d, fout, skip_index_mark);
}

inline void mfm_write_amiga(const mfm_disk_t *d, FILE *fout)
{
    mfm_write_amiga(test_run(), d, fout);
}

inline int mfm_track_length_ibmpc(int nsectors_per_track, int skip_index_mark)
{
    // The gaps come from the run, so values set through the gap macros change the length returned.
    return mfm_track_length_ibmpc(&test_run()->gaps, nsectors_per_track, skip_index_mark);
}

inline void mfm_write_format_ibmpc(const mfm_disk_t *d, FILE *fout, const mfm_format_t *f,
                                   int hfe)
{
    mfm_write_format_ibmpc(test_run(), d, fout, f, hfe);
}

inline int mfm_read_raw(mfm_disk_t *d, FILE *fin, int nsectors_per_track, int nread = 0)
{
    // The reader is given just a report stream, no worker, so its refusal arrives as a status and
    // test_refused records it.
    return test_refused(mfm_read_raw(test_worker()->report, d, fin, nsectors_per_track, nread));
}

inline int mfm_read_track_hfe(const mfm_input_t *in, int t, unsigned char *cells, int max_cells,
                              int as_stored = 0)
{
    return mfm_read_track_hfe(test_worker(), in, t, cells, max_cells, as_stored);
}

inline int mfm_read_track_imd(const mfm_input_t *in, int t, mfm_imd_track_t *track)
{
    return mfm_read_track_imd(test_worker(), in, t, track);
}

inline int mfm_open_hfe(mfm_input_t *in)
{
    return mfm_open_hfe(test_worker(), in);
}

inline int mfm_open_scp(mfm_input_t *in)
{
    return mfm_open_scp(test_crew(), in);
}

inline int mfm_open_imd(mfm_input_t *in)
{
    return mfm_open_imd(test_worker(), in);
}

inline int mfm_check_kryoflux(const char *name, const unsigned char *bytes, size_t n, int notes)
{
    return mfm_check_kryoflux(test_worker(), name, bytes, n, notes);
}

inline int mfm_input_reads(FILE *f, const char *path)
{
    return mfm_input_reads(test_input(f), path);
}

// The SCP and KryoFlux readers as the tests call them: the request's
// fields one by one.
inline int mfm_read_track_scp(const mfm_input_t *in, int t, unsigned char *cells, int max_cells,
                              int *revolution_start, int max_revolutions, int *nrevolutions,
                              int first_only, int *cell_ns = nullptr, int pass = 0)
{
    // Room for the library's full number of revolutions, whatever smaller limit the caller gave.
    // Being static, it is shared by all calls of this function, which must not overlap.
    static int starts[MFM_MAX_REVOLUTIONS];
    // The last three fields start at 0; the revolution count and cell time are read back from the
    // request after the call.
    mfm_track_request_t rq = {test_worker(), t, pass, first_only, cells, max_cells, starts, 0, 0, 0};
    int n = mfm_read_track_scp(in, &rq);
    // Trimmed to the caller's array: with 5 revolutions found and room for 3, the first 3 starts
    // are copied and the count given is 3. A null revolution_start skips the copying but not the
    // count.
    int kept = rq.nrevolutions < max_revolutions ? rq.nrevolutions : max_revolutions;
    for (int r = 0; revolution_start && r < kept; r++)
        revolution_start[r] = starts[r];
    if (nrevolutions)
        *nrevolutions = kept;
    if (cell_ns)
        *cell_ns = rq.cell_ns;
    return n;
}

inline int mfm_decode_kryoflux(const mfm_input_t *in, const char *name, const unsigned char *bytes,
                               size_t n, unsigned char *cells, int max_cells, int *revolution_start,
                               int max_revolutions, int *nrevolutions, int first_only,
                               int *cell_ns = nullptr, int pass = 0, int t = -1)
{
    static int starts[MFM_MAX_REVOLUTIONS];
    // The same request as for SCP, but the stream's bytes are passed beside it and t is optional,
    // -1 unless given.
    mfm_track_request_t rq = {test_worker(), t, pass, first_only, cells, max_cells, starts, 0, 0, 0};
    int ncells = mfm_decode_kryoflux(in, name, bytes, n, &rq);
    int kept = rq.nrevolutions < max_revolutions ? rq.nrevolutions : max_revolutions;
    for (int r = 0; revolution_start && r < kept; r++)
        revolution_start[r] = starts[r];
    if (nrevolutions)
        *nrevolutions = kept;
    if (cell_ns)
        *cell_ns = rq.cell_ns;
    return ncells;
}

// HFE out as the tests write it: one file at a time, by its stream.
namespace run_support {
inline mfm_hfe_out_t *&hfe_being_written()
{
    // Returned by reference so that begin and end can replace the pointer itself.
    static mfm_hfe_out_t *hfe;
    return hfe;
}
}  // namespace run_support

inline int mfm_hfe_begin(FILE *out, int ntracks, const int *side_cells, int amiga,
                         int rate_kbps = 250, int rpm = 300)
{
    mfm_sink_setup_t setup = {ntracks, side_cells, amiga, rate_kbps, rpm, 0, 0, 0};
    // The one pointer is overwritten, so a file must be ended before the next is begun. A null
    // writer is reported as -1.
    run_support::hfe_being_written() = mfm_hfe_begin(out, &setup);
    return run_support::hfe_being_written() ? 0 : -1;
}

inline void mfm_hfe_write_track(FILE *, int t, const unsigned char *cells, int ncells)
{
    // The stream argument is ignored; cells go to the file last begun.
    mfm_hfe_write_track(run_support::hfe_being_written(), t, cells, ncells);
}

inline void mfm_hfe_end(FILE *)
{
    mfm_hfe_end(run_support::hfe_being_written());
    // Cleared so that no pointer to the ended writer stays behind.
    run_support::hfe_being_written() = nullptr;
}

inline FILE *mfm_open_stream_set(mfm_input_t *in, const char *operand)
{
    if (mfm_open_stream_set(test_crew(), in, operand) != 0)
        return nullptr;
    // The library opens the stream itself, so it is entered only now, under in->fd; later calls
    // with the returned stream then find this record. A failed open enters nothing.
    run_support::library().inputs[in->fd] = in;
    if (in->kept)
        run_support::library().kept.push_back(in->kept);
    return in->fd;
}
