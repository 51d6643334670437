// The raw dump: every track's data bits, or its cells, as digits.
#include "container/container.h"
#include "disk/report.h"
#include "mfm.h"
#include "workers.h"

#include <cerrno>
#include <cstring>

// One track's digits, 64 to a line: 102,400 cells make 1,600 lines of 65
// characters, and the closing empty line fits in the rest; a longer track
// of a container takes more.
constexpr size_t DUMP_TEXT_BYTES = MFM_MAX_TRACK_CELLS / 64 * 65 + 64;

// The digits of the 8 cells, or of the 4 data bits, of every stream byte.
struct dump_digits_t {
    char cells[256][8];
    char bits[256][4];
};

static constexpr dump_digits_t make_dump_digits()
{
    dump_digits_t tab{};
    for (int b = 0; b < 256; b++) {
        for (int k = 0; k < 8; k++)
            tab.cells[b][k] = (char)('0' + ((b >> (7 - k)) & 1));
        for (int k = 0; k < 4; k++)
            tab.bits[b][k] = (char)('0' + ((b >> (6 - 2 * k)) & 1));
    }
    return tab;
}

static constexpr dump_digits_t dump_digits = make_dump_digits();

// The dump reads every track from its first cell without shifting the
// pairing, so each stream byte gives 8 cells or 4 whole data bits: a track
// is the reader's block and its text one block write. Past the end of the
// file every cell reads as 1, as the reader fills the block with FF. A
// track of a container whose length is not a whole number of lines ends
// with a shorter one.
void mfm_dump(mfm_worker_t *w, const mfm_input_t *in, int ntracks)
{
    mfm_reader_t *reader = mfm_worker_reader(w);
    char *text = static_cast<char *>(mfm_worker_buffer(w, MFM_BUFFER_DUMP, DUMP_TEXT_BYTES));
    if (!reader || !text) {
        mfm_worker_fail(w, "kadrix", ENOMEM);
        return;
    }
    for (int t = 0; t < ntracks; t++) {
        if (mfm_worker_failed(w))
            return;
        mfm_read_seek(reader, in, t);
        const unsigned char *track = reader->cells;
        int nbytes = reader->ncells / 8;
        fprintf(w->report, "Track %d/%d:\n", t >> 1, t & 1);
        char *out = text;
        int per_line = w->verbose ? 8 : 16;  // stream bytes of 64 cells, or of 64 data bits
        for (int i = 0; i < nbytes; i += per_line) {
            int n = nbytes - i < per_line ? nbytes - i : per_line;
            if (w->verbose) {
                for (int j = 0; j < n; j++, out += 8)
                    memcpy(out, dump_digits.cells[track[i + j]], 8);
            } else {
                for (int j = 0; j < n; j++, out += 4)
                    memcpy(out, dump_digits.bits[track[i + j]], 4);
            }
            *out++ = '\n';
        }
        *out++ = '\n';
        fwrite(text, 1, (size_t)(out - text), w->report);
    }
}
