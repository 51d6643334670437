// The MFM track stream: the run settings, the multi-byte writes of the cell
// writer, and the raw dump. The single-cell reader and writer are inline in
// mfm.h.
#include "mfm.h"

#include <cstdlib>

FILE *mfm_err = stdout;
int mfm_verbose;
int mfm_gap_byte = 0x4E;
int mfm_index_gap;
int mfm_sector_gap;
int mfm_data_gap;

// Weak, so that a fuzz target can catch a fatal end instead of exiting.
__attribute__((weak)) void mfm_fatal()
{
    exit(255);
}

void mfm_write(mfm_writer_t *writer, const unsigned char *data, int nbytes)
{
    for (int i = 0; i < nbytes; i++)
        mfm_write_byte(writer, data[i]);
}

void mfm_write_gap(mfm_writer_t *writer, int nbytes, int val)
{
    for (int i = 0; i < nbytes; i++)
        mfm_write_byte(writer, val);
}

// Whole fill bytes up to the cap; a track left at an odd group of eight
// cells ends with the first half of one.
void mfm_fill_track(mfm_writer_t *writer, int val)
{
    while (writer->halfbit < MFM_TRACK_HALFBITS)
        mfm_write_byte(writer, val);
}

// One track's digits, 64 to a line: 102,400 cells make 1,600 lines of 65
// characters, and the header and the closing empty line fit in the rest.
static char dump_text[MFM_TRACK_HALFBITS / 64 * 65 + 64];

void mfm_dump(FILE *fin, int ntracks)
{
    mfm_reader_t reader;
    for (int t = 0; t < ntracks; t++) {
        mfm_read_seek(&reader, fin, t);
        fprintf(mfm_err, "Track %d/%d:\n", t >> 1, t & 1);
        char *out = dump_text;
        for (int i = 0;; i++) {
            int b = mfm_verbose ? mfm_read_halfbit(&reader) : mfm_read_bit(&reader);
            if (b < 0)
                break;
            *out++ = (char)('0' + b);
            if ((i & 63) == 63)
                *out++ = '\n';
        }
        *out++ = '\n';
        fwrite(dump_text, 1, (size_t)(out - dump_text), mfm_err);
    }
}
