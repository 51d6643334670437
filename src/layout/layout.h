// kadrix: the built-in track layouts: the IBM PC and BK-0010 mark scanner,
// sector decoder, track report and track writer (ibmpc.cpp), and the Amiga
// sector decoder, its detection and its writer (amiga.cpp).
#pragma once

#include "mfm.h"
#include "track/track.h"

#include <cstdint>
#include <cstdio>

struct mfm_input_t;
struct mfm_format_t;

// ---- IBM PC and BK-0010 --------------------------------------------------
int mfm_scan_ibmpc(mfm_reader_t *reader, int *nbits_read);
// sound, when given, is set to 1 if both the ID and the data checksum held.
// With by_size_code (a disk format), the data field is 128 << N bytes of the
// ID's size code N (up to 8,192: data must hold that many), any size code
// and head byte pass, and the result is the ID's sector number itself.
int mfm_read_sector_ibmpc(mfm_reader_t *reader, unsigned char *data,
                          int *sector_gap, int *data_gap, int *sound = nullptr,
                          mfm_sector_info_t *info = nullptr, int by_size_code = 0);
// The track report of info on the worker's report stream: 0, or -1 after
// the line of a sector past the layout's slots ("aborted.").
int mfm_analyze_ibmpc(mfm_worker_t *w, const mfm_input_t *in, int ntracks);
void mfm_write_ibmpc(const mfm_run_t *run, const mfm_disk_t *d, FILE *fout, int skip_index_mark);

// Data bytes that mfm_write_ibmpc puts on one track before the fill, with
// the gap settings g; a track holds MFM_TRACK_BYTES / 2 of them.
int mfm_track_length_ibmpc(const mfm_gap_settings_t *g, int nsectors_per_track,
                           int skip_index_mark);

// ---- Amiga and layout detection ------------------------------------------
int mfm_scan_amiga(mfm_reader_t *reader);
// sound, when given, is set to 1 if the data checksum held.
int mfm_read_sector_amiga(mfm_reader_t *reader, unsigned char *data, int *sound = nullptr,
                          mfm_sector_info_t *info = nullptr);
uint32_t mfm_sum_data_amiga(const unsigned char *data);
// The one line of info on an Amiga disk; with the high-density format,
// naming it.
void mfm_analyze_amiga(mfm_worker_t *w, const mfm_format_t *format = nullptr);
void mfm_write_amiga(const mfm_run_t *run, const mfm_disk_t *d, FILE *fout);
// 1 when the first track that shows a pattern shows the Amiga sync, 0 the
// IBM PC one, -1 when none does.
int mfm_detect_amiga(mfm_worker_t *w, const mfm_input_t *in);

// The high-density Amiga format (amiga.amigados_hd), 22 sectors a track:
// tracks of 200,000 cells, which HFE holds and a native track file does
// not. 0, or -1 with one line in error (no newline) for any output but HFE.
int mfm_check_tracks_amiga(const mfm_format_t *f, int hfe, char *error, size_t size);
// Its tracks from the format's image in d->bytes, as HFE at 500 kbit/s,
// each track one revolution: 0, or -1 (errno set) when the output could not
// be begun.
int mfm_write_format_amiga(const mfm_run_t *run, const mfm_disk_t *d, FILE *fout,
                           const mfm_format_t *f);
