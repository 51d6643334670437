// kadrix: the containers a track file can come in, besides the native one:
// HFE cell images (versions 1 and 3), SCP flux captures, sets of KryoFlux
// stream files, the sector containers ImageDisk and Teledisk, and DMK. Each
// is told apart by its first bytes (a stream set by its names, DMK by its
// header's consistency), checked whole when it is opened, and read one
// track at a time into cells in the native order (first cell in bit 7),
// which the decoders then read as they read a native track.
#pragma once

#include "mfm.h"
#include "workers.h"

#include <cstdint>
#include <cstdio>

// The kinds of input. Every switch over them names each kind and has no
// default, so that a kind added and left out anywhere fails to build.
enum class mfm_container_t {
    native,    // a track file: no header
    hfe,       // "HXCPICFE"
    hfe3,      // "HXCHFEV3"
    scp,       // "SCP"
    imd,       // "IMD ": ImageDisk, a sector container (container/imd.h)
    kryoflux,  // 0D and an OOB type: one file of a stream set
    teledisk,  // "TD" or "td" and a sound header checksum: a sector container
    dmk,       // no signature: a header whose tracks fill the file exactly
};

// A file that bears the signature of a kind kadrix does not read.
enum class mfm_foreign_t {
    none,
    hxc_mfm,   // "HXCMFM": HxC's MFM image, not a native track file
    f86,       // "86BF": 86Box's 86F
    pri,       // "PRI ": PCE's PRI
    psi,       // "PSI ": PCE's PSI
    ipf,       // "CAPS": the SPS IPF
    woz,       // "WOZ1", "WOZ2"
    a2r,       // "A2R2", "A2R3"
    zip,       // "PK\3\4": an archive, such as IMZ
    cpc_dsk,   // "MV - CPC" or "EXTENDED CPC DSK"
    d88,       // a D88 header whose size field is the file's size
};

constexpr int MFM_HFE_MAX_CYLINDERS = 81;  // entries past cylinder 80 are not read
constexpr int MFM_SCP_MAX_TRACKS = 168;    // entries of an SCP track table
constexpr int MFM_IMD_MAX_TRACKS = MFM_MAX_TRACKS;  // ImageDisk records past cylinder 80 are not read
constexpr int MFM_PREFIX_MAX = 256;        // of the name prefix of its files

// A set of KryoFlux stream files: PREFIXCC.H.raw in one folder, one file
// per cylinder CC and side H, track CC x 2 + H.
struct mfm_stream_set_t {
    char folder[MFM_PATH_MAX];    // as the operand gives it: "" or ending in '/'
    char prefix[MFM_PREFIX_MAX];
    unsigned char present[MFM_MAX_TRACKS];  // track t's file is in the set
    long long largest;                   // bytes of its largest file, when opened
    // Each file's size and time of change when the set was opened: a file
    // changed since is another capture than the one checked.
    long long size[MFM_MAX_TRACKS];
    long long changed_ns[MFM_MAX_TRACKS];
};

// The largest stream file a worker of the pool reads, into a buffer of its
// own: a set with a larger one is read on one thread.
constexpr size_t MFM_KRYOFLUX_WORKER_BYTES = 512u << 10;

struct mfm_teledisk_t;  // container/teledisk.h
struct mfm_dmk_t;       // container/dmk.h

// One opened input: its container and where its tracks live, checked
// against the file's size when it was opened.
struct mfm_input_t {
    FILE *fd;
    const char *name;       // the operand as given, for messages
    mfm_container_t container;
    long long size;         // bytes of the file
    int whole;              // SCP, KryoFlux: a track is every revolution (extract)
    unsigned char cut_noted[MFM_SCP_MAX_TRACKS];  // a track's cut said once a run
    // The last flux track the run's own worker decoded, kept: finding the
    // layout, a sector and the sector count each load track 0. Made at open.
    struct mfm_kept_track_t *kept;

    // HFE
    int hfe_cylinders;      // cylinders read, at most 80
    int hfe_sides;          // 1 or 2
    int hfe_encoding;       // as in the header: 1 is Amiga MFM
    int hfe_rate;           // as in the header: kbit/s, cells a second / 2,000
    uint32_t hfe_offset[MFM_HFE_MAX_CYLINDERS];  // byte offset of each cylinder's data
    uint32_t hfe_length[MFM_HFE_MAX_CYLINDERS];  // bytes of both sides together

    // SCP
    int scp_revolutions;    // revolutions per track, from the header
    int scp_index_cued;     // flags bit 0
    int scp_tick_ps;        // one tick in picoseconds: 25,000 x (resolution + 1)
    int scp_cell_ns;        // SCP and KryoFlux: the nominal cell time set by hand, 0:
                            // found from the capture
    uint32_t scp_offset[MFM_SCP_MAX_TRACKS];     // track header offsets, 0: no track

    // ImageDisk
    long long imd_offset[MFM_IMD_MAX_TRACKS];    // where each track's record begins, 0: none

    // Teledisk and DMK: the file read whole at open (DMK keeps it; Teledisk
    // keeps its records expanded and frees it), and the opened file.
    unsigned char *bytes;
    size_t nbytes;
    mfm_teledisk_t *teledisk;
    mfm_dmk_t *dmk;

    // KryoFlux
    mfm_stream_set_t set;
};

// Little-endian fields of the containers' headers and blocks.
inline uint32_t mfm_le16(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

inline uint32_t mfm_le32(const unsigned char *p)
{
    return mfm_le16(p) | mfm_le16(p + 2) << 16;
}

// The bytes at offset into buf: true. A short read is an error of the input
// itself, since the structure was checked against the size at open: the
// failure is the worker's (mfm_worker_fail), buf holds zeros, and false.
bool mfm_read_at(mfm_worker_t *w, const mfm_input_t *in, long long offset, unsigned char *buf,
                 size_t n);

// What a reader of a track asks of its container, and what it is told.
struct mfm_track_request_t {
    mfm_worker_t *worker;   // whose buffers, and where a failure goes
    int track;
    int pass;               // the flux loop's setting (flux/flux.h)
    int first_only;         // HFE out: a flux track's first revolution, an HFE track as stored
    unsigned char *cells;   // native order
    int max_cells;
    int *revolution_start;  // where each revolution begins, MFM_MAX_REVOLUTIONS entries
    int nrevolutions;       // told: revolutions read
    int cell_ns;            // told: the cell time the track was read with, in ns
    int repeat_at;          // told: where a short track's first cells start again; 0: nowhere
};

// The longest HFE side, read and written alike.
constexpr int MFM_HFE_MAX_SIDE_BYTES = 65535 / 2;  // both sides' bytes fit the 16-bit length
constexpr int MFM_HFE_MAX_CELLS = 8 * MFM_HFE_MAX_SIDE_BYTES;

// Every byte with its bits in the other order: HFE stores the first cell of
// a byte in bit 0, the native track file in bit 7.
struct mfm_bit_reversal_t {
    unsigned char of[256];
};

constexpr mfm_bit_reversal_t mfm_make_bit_reversal()
{
    mfm_bit_reversal_t r{};
    for (int v = 0; v < 256; v++)
        for (int i = 0; i < 8; i++)
            if (v >> i & 1)
                r.of[v] = (unsigned char)(r.of[v] | 0x80 >> i);
    return r;
}

inline constexpr mfm_bit_reversal_t mfm_reversed_bits = mfm_make_bit_reversal();
static_assert(mfm_reversed_bits.of[0x80] == 0x01 && mfm_reversed_bits.of[0x92] == 0x49);

// The container that the first bytes of a file name; native for anything
// else, including a file shorter than a signature. DMK, which has no
// signature, is taken after every signature when the header agrees with
// the file's size (size < 0: not known, never DMK) and the first track's
// pointer table is sound.
mfm_container_t mfm_detect_container(const unsigned char *head, size_t n, long long size = -1);

// The kind kadrix does not read that the first bytes (n of them, of a file
// of size bytes, -1 unknown) name; none for anything else.
mfm_foreign_t mfm_detect_foreign(const unsigned char *head, size_t n, long long size);
// What it is, for the one line that refuses it.
const char *mfm_foreign_name(mfm_foreign_t kind);
// Of a file's start, to tell its kind: DMK's header and first pointer
// table, 16 + 128 bytes, are the most any kind needs.
constexpr size_t MFM_SIGNATURE_BYTES = 144;

// Read the header and the track list or table of an HFE or SCP file (in->fd
// positioned anywhere, in->size set) and check them against the file's size.
// 0 when sound; on a damaged structure, one line on standard error,
// "kadrix: NAME: what is wrong" or "kadrix: NAME: track T: what is wrong",
// and -1. Notes on sound files (a wrong SCP checksum, cylinders past 80)
// go to standard error as one line each, "kadrix: NAME: ...", and reading
// goes on.
// The crew's workers sum an SCP file's bytes.
int mfm_open_hfe(mfm_worker_t *w, mfm_input_t *in);
int mfm_open_scp(mfm_crew_t *crew, mfm_input_t *in);

// ---- KryoFlux stream sets (kryoflux.cpp) --------------------------------------

// True when name is PREFIXCC.H.raw (two digits, side 0 or 1), its base
// name taken.
int mfm_is_stream_file_name(const char *name);

// True when operand names a stream set: a folder, or a file named
// PREFIXCC.H.raw that bears no other container's signature.
int mfm_names_stream_set(const char *operand);

// Finds the set operand names (a folder's one prefix, or the named file's
// prefix in its folder) and checks every file of it, as mfm_open_scp
// checks a capture: 0, or -1 after one line. Notes (cylinders past 80, a
// file cut short, a stream end that was not clean) go to standard error.
int mfm_open_kryoflux(mfm_worker_t *w, mfm_input_t *in, const char *operand);

// The path of track t's file into path (MFM_PATH_MAX bytes).
void mfm_stream_file_path(const mfm_input_t *in, int t, char *path);

// One stream file's bytes checked: 0 when sound; -1 after the one line
// "kadrix: NAME: what is wrong" for a damaged structure. With notes, a
// file cut short and a stream end that was not clean give one note each.
int mfm_check_kryoflux(mfm_worker_t *w, const char *name, const unsigned char *bytes, size_t n,
                       int notes);

// One stream file's flux through the loop, by the rules of
// mfm_read_track_scp (in->whole, in->scp_cell_ns), revolutions running
// from index to index, the flux before the first index left out; with
// cell_ns, the cell time the track was read with, in nanoseconds. The file
// is checked again first: -1 after the one line of a damaged structure.
// pass picks the loop's setting, as for SCP.
// rq->track < 0: the file's track is not known.
int mfm_decode_kryoflux(const mfm_input_t *in, const char *name, const unsigned char *bytes,
                        size_t n, mfm_track_request_t *rq);

// Track rq->track of a set: its file read, checked and decoded; 0 cells
// when the set has no file of the track.
int mfm_read_track_kryoflux(const mfm_input_t *in, mfm_track_request_t *rq);

// The cells of track t (cylinder t >> 1, head t & 1) in native order into
// cells, at most max_cells of them; the number of cells, 0 when the file
// does not hold the track. A track longer than max_cells is cut there, with
// its note (mfm_note_cut).
//
// HFE: the side's cells as stored, repeated from the track's first cell up
// to 102,400 cells when shorter.
// With as_stored (HFE out), the track as long as it was stored, without
// the repeat. *repeat_at (when given): the cell where the repeat begins, 0
// for none.
int mfm_read_track_hfe(mfm_worker_t *w, const mfm_input_t *in, int t, unsigned char *cells,
                       int max_cells, int as_stored = 0, int *repeat_at = nullptr);

// SCP: the track's flux through the loop. With in->whole, every revolution
// one after another from the first flux value; otherwise 102,400 cells from
// the first index (repeated from there when fewer are held). The cell where
// each revolution starts goes to rq->revolution_start[0 ..], their count to
// rq->nrevolutions; revolutions past MFM_MAX_REVOLUTIONS are not read, so
// that every cell lies in a revolution whose start is known. With
// first_only (HFE out) just the first revolution from the index.
int mfm_read_track_scp(const mfm_input_t *in, mfm_track_request_t *rq);

// What SCP and KryoFlux share. The cells a flux track is read up to: with
// whole (every revolution) or first_only, max_cells; else 102,400 cells
// from the index (twice that at a high-density cell time of cell_ns, four
// times at extra density), or max_cells when fewer.
int mfm_flux_track_limit(int max_cells, int whole, int first_only, int cell_ns = 0);

// The end of a flux track's reading: a cut that fell short of what was
// asked noted (mfm_note_cut, under name; t < 0: the track is not known);
// no cells, no revolutions; a track of info or dump shorter than its
// 102,400 cells (at rq->cell_ns, as above) repeated up to them. Its cells.
int mfm_finish_flux_track(const mfm_input_t *in, const char *name, mfm_track_request_t *rq,
                          int ncells, int cut, int whole);

// The note of track t of an opened input cut at max_cells, "kadrix: NAME:
// track T: cut at N cells" on standard error: once per track, however
// often a run reads it; "kadrix: NAME: cut at N cells" at every read when t
// is not known (< 0). Opening the input again forgets what was noted.
void mfm_note_cut(mfm_worker_t *w, const mfm_input_t *in, const char *name, int t,
                  int max_cells);

// Cells [0, held) again from cell held on, up to total cells: a short
// recording goes on with its own first cells, as the turning disk would.
void mfm_repeat_cells(unsigned char *cells, int held, int total);

// ---- Teledisk and DMK at the seam (whole.cpp) ---------------------------------

// The most bytes of a Teledisk or DMK file read: a DMK file is at most
// 16 + 510 x 16,384 bytes (8.4 MB) and a Teledisk file's records expand to
// at most 11.5 MB (MFM_TELEDISK_MAX_BODY), which no compression stores in
// several times their size; 64 MiB is room for either and bounds the run.
constexpr long long MFM_WHOLE_FILE_CAP = 64LL << 20;

// The whole file read into memory and checked by its reader, the opened
// file recorded in in: 0, or -1 after the one line "kadrix: NAME: what is
// wrong". Notes on a sound file (tracks past cylinder 79, tracks that
// cannot be given as double-density MFM, FM tracks of DMK) go to standard
// error as one line each.
int mfm_open_teledisk_input(mfm_worker_t *w, mfm_input_t *in);
int mfm_open_dmk_input(mfm_worker_t *w, mfm_input_t *in);

// Track t's cells: Teledisk's record laid out as ImageDisk's are
// (mfm_imd_record_cells, its cell time into *cell_ns), DMK's track bytes at
// their density, a track longer than max_cells cut there with its note
// (mfm_note_cut). 0 when the file holds no such track.
int mfm_read_track_cells_teledisk(mfm_worker_t *w, const mfm_input_t *in, int t,
                                  unsigned char *cells, int max_cells, int *cell_ns = nullptr);
int mfm_read_track_cells_dmk(mfm_worker_t *w, const mfm_input_t *in, int t,
                             unsigned char *cells, int max_cells);

// What the open of a Teledisk or DMK file holds, freed.
void mfm_close_whole_file(mfm_input_t *in);

// ---- The input seam (input.cpp) ---------------------------------------------

// Tells the container of fin by its first bytes, checks its structure and
// records it in, so that mfm_read_seek reads its tracks; 0, or -1 for a
// damaged structure (reported as mfm_open_hfe and mfm_open_scp report it),
// a KryoFlux stream, which is read only as a file of a set, by its name, or
// a file of a kind kadrix does not read, each with its one line. A file
// named .td0 or .dmk (any case) that its first bytes do not tell as
// Teledisk or DMK is opened as that kind all the same, so that its
// reader's line says what is wrong with it.
int mfm_open_container(mfm_crew_t *crew, mfm_input_t *in, FILE *fin, const char *name);

// The stream set operand names (mfm_names_stream_set), opened with
// mfm_open_kryoflux and recorded in with a stream on its folder, which the
// caller closes at the end of the run; 0, or -1 after one line.
int mfm_open_stream_set(mfm_crew_t *crew, mfm_input_t *in, const char *operand);

// What an open input holds besides its record: freed at the end of the run.
void mfm_close_container(mfm_input_t *in);

// True when the file at path is one that in reads: its own file, or, of a
// stream set, any file of the set.
int mfm_input_reads(const mfm_input_t *in, const char *path);

// The tracks the input holds: of a native file, as many as its size begins
// (160 for a stream whose size is unknown); of an HFE, its cylinders' sides;
// of an SCP, up to the last track in its table; of a stream set, up to
// its last track's file; of ImageDisk, Teledisk and DMK, up to the last
// track below 160 the file holds.
int mfm_count_tracks(const mfm_input_t *in);

// Loads track t of the input into the reader: whatever the container, the
// reader then holds cells in the native order and their count. A read that
// fails is the reader's worker's failure, the track then read as absent.
void mfm_read_seek(mfm_reader_t *reader, const mfm_input_t *in, int t);

// For an HFE output: an SCP track's first revolution from the index alone,
// an HFE track as stored; cut with a note past MFM_HFE_MAX_CELLS.
void mfm_read_seek_first_revolution(mfm_reader_t *reader, const mfm_input_t *in, int t);

// The passes a track of the input can be decoded in: a flux capture's loop
// has MFM_PLL_PASSES settings, any other container 1. Pass 0 is what
// mfm_read_seek loads; mfm_read_seek_pass loads the track as the given
// pass decodes it (the same cells as pass 0 for a container of cells).
int mfm_count_passes(const mfm_input_t *in);
void mfm_read_seek_pass(mfm_reader_t *reader, const mfm_input_t *in, int t, int pass);

// The workers (workers.h) that the tracks of these inputs are read on: the
// crew's threads when one is a flux capture (SCP, stream set), worth them,
// and every one is read with buffers of each worker's own (SCP, HFE, a
// track file, an ImageDisk or Teledisk file, a DMK file, a stream set whose
// files fit a worker's buffer); else 1.
int mfm_choose_workers(const mfm_crew_t *crew, const mfm_input_t *const *ins, int n);

// ---- HFE out ----------------------------------------------------------------

constexpr int MFM_HFE_MAX_TRACKS = 2 * 255;        // the cylinder count is one byte

// True when the name ends in ".hfe", in any case.
int mfm_is_hfe_name(const char *name);

// ---- The track sink (sink.cpp) and HFE out (hfe_write.cpp) -----------------

// The kinds of track output. A switch over them names each and has no
// default.
enum class mfm_sink_kind_t {
    native,  // a track file: 12,800 bytes a track
    hfe,     // an HFE version 1 file
};

// What a sink is begun with. HFE: 2 sides, the bit rate and rotation given
// (250 kbit/s, 300 rpm for a double-density track file), encoding 0 and
// interface 0, or with amiga encoding 1 and interface 4. side_cells[t] is
// the cell count of track t (0 to ntracks - 1), known before the header is
// written, so that the track list can be. A cylinder is as long as its
// longer side; the shorter one, a track never given, and side 1 of the
// last cylinder of an odd ntracks are gap fill (MFM of 4E bytes).
struct mfm_sink_setup_t {
    int ntracks;
    const int *side_cells;
    int amiga;
    int rate_kbps;
    int rpm;
    // A disk format's recording, for HFE's header: every track FM (encoding
    // ISO/IBM FM), high density (interface IBM PC HD), and the sides of
    // track 0 that are FM on a disk of MFM (bit 0 side 0, bit 1 side 1: the
    // header's alternate encoding for them).
    int fm;
    int hd;
    int fm_track0;
};

struct mfm_hfe_out_t;

struct mfm_track_sink_t {
    mfm_sink_kind_t kind;
    FILE *out;
    int ntracks;
    mfm_hfe_out_t *hfe;  // HFE's state, made by begin
};

// 0; -1 (errno set: EINVAL when ntracks or a count is out of range) with
// nothing written. Tracks come in order; a track file's each as 12,800
// bytes (cells of 1 past a shorter one).
int mfm_sink_begin(mfm_track_sink_t *sink, mfm_sink_kind_t kind, FILE *out,
                   const mfm_sink_setup_t *setup);
void mfm_sink_write_track(mfm_track_sink_t *sink, int t, const unsigned char *cells, int ncells);
void mfm_sink_end(mfm_track_sink_t *sink);

// HFE's own part of the sink.
mfm_hfe_out_t *mfm_hfe_begin(FILE *out, const mfm_sink_setup_t *setup);
void mfm_hfe_write_track(mfm_hfe_out_t *hfe, int t, const unsigned char *cells, int ncells);
void mfm_hfe_end(mfm_hfe_out_t *hfe);

// A stream that takes native track bytes (12,800 a track, as the track
// writers write them) and writes them to out as HFE of ntracks tracks;
// closed with fclose, which writes what is left and fails when out has
// failed. Null (errno set) when it cannot be made.
FILE *mfm_open_hfe_stream(FILE *out, int ntracks, int amiga);
