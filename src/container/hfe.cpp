// HFE cell images, versions 1 and 3: the header and track list checked at
// open, and one side of a cylinder read into cells in the native order.
//
// A file of 512-byte blocks; multi-byte fields little-endian.
//   block 0, header:  0  8  "HXCPICFE" (version 1) or "HXCHFEV3" (version 3)
//                     8  1  revision        9  1  cylinders   10  1  sides (1, 2)
//                    11  1  encoding       12  2  bit rate    14  2  rpm
//                    16  1  interface      17  1  reserved    18  2  track list block
//   track list:       4 bytes per cylinder: 2 data block, 2 bytes of both sides
//   cylinder data:    per 512-byte block 256 bytes of side 0, then 256 of side 1
//   cells:            8 per byte, the first in bit 0
//   version 3:        each byte bit-reversed; a reversed byte Fx is an opcode:
//                     F0 nothing, F1 index, F2 n (cell time), F3 n b (the low
//                     8 - n bits of b; 8 - n weak cells when b is F4),
//                     F4 8 weak cells (read as 0), F5..FF undefined
#include "container/container.h"
#include "mfm.h"
#include "workers.h"

#include <cstring>

constexpr int HFE_BLOCK = 512;
constexpr int HFE_HALF = 256;  // bytes of one side in a block
constexpr int HFE_HEADER_FIELDS = 26;
// One cylinder's blocks as read, and one side's bytes gathered from them:
// a worker's own, as the pool's workers read tracks at the same time.
struct hfe_buffers_t {
    unsigned char cylinder_bytes[(MFM_HFE_MAX_SIDE_BYTES / HFE_HALF + 1) * HFE_BLOCK];
    unsigned char side_bytes[MFM_HFE_MAX_SIDE_BYTES + 1];
};

static hfe_buffers_t *buffers_of(mfm_worker_t *w)
{
    return static_cast<hfe_buffers_t *>(mfm_worker_buffer(w, MFM_BUFFER_HFE, sizeof(hfe_buffers_t)));
}


// Bytes of one side of cylinder c, and the file bytes its data spans: up
// to the end of that side's half in the last block.
static int side_length(const mfm_input_t *in, int c)
{
    return (int)(in->hfe_length[c] / 2);
}

static long long side_end(const mfm_input_t *in, int c, int s)
{
    int n = side_length(in, c);
    if (n == 0)
        return 0;
    int last_block = (n - 1) / HFE_HALF;
    return (long long)in->hfe_offset[c] + (long long)last_block * HFE_BLOCK + s * HFE_HALF +
           (n - last_block * HFE_HALF);
}

// Gathers the bytes of side s of cylinder c into the worker's side_bytes;
// their count, 0 when the read failed.
static int gather_side(mfm_worker_t *w, const mfm_input_t *in, int c, int s)
{
    int n = side_length(in, c);
    hfe_buffers_t *b = buffers_of(w);
    if (n == 0 || !b)
        return 0;
    long long span = side_end(in, c, s) - in->hfe_offset[c];
    unsigned char *cylinder_bytes = b->cylinder_bytes, *side_bytes = b->side_bytes;
    if (!mfm_read_at(w, in, in->hfe_offset[c], cylinder_bytes, (size_t)span))
        return 0;
    for (int done = 0; done < n; done += HFE_HALF) {
        int k = n - done < HFE_HALF ? n - done : HFE_HALF;
        memcpy(side_bytes + done, cylinder_bytes + (done / HFE_HALF) * HFE_BLOCK + s * HFE_HALF,
               (size_t)k);
    }
    return n;
}

// Writes cells MSB first into a buffer of max cells; counts those past it.
struct cell_sink_t {
    unsigned char *cells;
    int n;
    int max;
};

// The top m cells (1 to 8) of b at the sink's end.
static void put_cells(cell_sink_t *sink, unsigned b, int m)
{
    if (sink->n + m > sink->max) {
        int fit = sink->max - sink->n;
        if (fit > 0)
            put_cells(sink, b, fit);
        sink->n += m - (fit > 0 ? fit : 0);
        return;
    }
    b &= 0xFF00u >> m & 0xFF;
    int at = sink->n >> 3, k = sink->n & 7;
    sink->cells[at] = (unsigned char)((sink->cells[at] & ~(0xFFu >> k)) | b >> k);
    if (k + m > 8)
        sink->cells[at + 1] = (unsigned char)(b << (8 - k));
    sink->n += m;
}

// The version 3 stream of one side into the sink, or, with sink null, only
// its check: -1 with the position and value of an undefined opcode.
static int decode_v3(const unsigned char *bytes, int n, cell_sink_t *sink, int *bad_at, int *bad_op)
{
    for (int i = 0; i < n; i++) {
        unsigned b = mfm_reversed_bits.of[bytes[i]];
        if ((b & 0xF0) != 0xF0) {
            if (sink)
                put_cells(sink, b, 8);
            continue;
        }
        switch (b) {
        case 0xF0:  // no operation
        case 0xF1:  // index
            break;
        case 0xF2:  // the cell time: cells are cells, it is passed over
            i++;
            break;
        case 0xF3: {
            if (i + 2 >= n) {  // cut short at the end of the track: nothing to take
                i = n;
                break;
            }
            int skip = (int)mfm_reversed_bits.of[bytes[i + 1]];
            unsigned data = mfm_reversed_bits.of[bytes[i + 2]];
            i += 2;
            int keep = skip >= 8 ? 0 : 8 - skip;
            if (sink && keep > 0)
                put_cells(sink, data == 0xF4 ? 0 : data << (8 - keep), keep);
            break;
        }
        case 0xF4:  // weak cells
            if (sink)
                put_cells(sink, 0, 8);
            break;
        default:
            *bad_at = i;
            *bad_op = (int)b;
            return -1;
        }
    }
    return 0;
}

int mfm_open_hfe(mfm_worker_t *w, mfm_input_t *in)
{
    unsigned char header[HFE_HEADER_FIELDS];
    if (in->size < HFE_HEADER_FIELDS) {
        fprintf(stderr, "kadrix: %s: header cut short\n", in->name);
        return -1;
    }
    if (!mfm_read_at(w, in, 0, header, sizeof header))
        return -1;
    int cylinders = header[9];
    int sides = header[10];
    if (cylinders == 0) {
        fprintf(stderr, "kadrix: %s: no cylinders\n", in->name);
        return -1;
    }
    if (sides != 1 && sides != 2) {
        fprintf(stderr, "kadrix: %s: %d sides, a file has 1 or 2\n", in->name, sides);
        return -1;
    }
    int nread = cylinders < MFM_HFE_MAX_CYLINDERS ? cylinders : MFM_HFE_MAX_CYLINDERS;
    long long list = (long long)mfm_le16(header + 18) * HFE_BLOCK;
    if (list + 4LL * nread > in->size) {
        fprintf(stderr, "kadrix: %s: track list past the end of the file\n", in->name);
        return -1;
    }
    unsigned char entries[4 * MFM_HFE_MAX_CYLINDERS];
    if (!mfm_read_at(w, in, list, entries, (size_t)(4 * nread)))
        return -1;
    in->hfe_cylinders = nread;
    in->hfe_sides = sides;
    in->hfe_encoding = header[11];
    in->hfe_rate = (int)mfm_le16(header + 12);
    for (int c = 0; c < nread; c++) {
        in->hfe_offset[c] = mfm_le16(entries + 4 * c) * (uint32_t)HFE_BLOCK;
        in->hfe_length[c] = mfm_le16(entries + 4 * c + 2);
        for (int s = 0; s < sides; s++)
            if (side_end(in, c, s) > in->size) {
                fprintf(stderr, "kadrix: %s: track %d: track data past the end of the file\n",
                        in->name, c * 2 + s);
                return -1;
            }
    }
    // Every cylinder has blocks of its own. A version 3 track is decoded
    // opcode by opcode, at open and at every read: blocks that cylinders
    // share would make a small file cost the work of a large one.
    if (in->container == mfm_container_t::hfe3)
        for (int c = 0; c < nread; c++)
            for (int d = 0; d < c; d++) {
                long long c_end = side_end(in, c, sides - 1), d_end = side_end(in, d, sides - 1);
                if (c_end && d_end && in->hfe_offset[c] < d_end && in->hfe_offset[d] < c_end) {
                    fprintf(stderr, "kadrix: %s: track %d: track data shared with track %d\n",
                            in->name, 2 * c, 2 * d);
                    return -1;
                }
            }
    // An undefined opcode is a damaged structure: found here, so that the
    // run refuses the file before any output exists.
    if (in->container == mfm_container_t::hfe3)
        for (int c = 0; c < nread; c++)
            for (int s = 0; s < sides; s++) {
                int n = gather_side(w, in, c, s), bad_at = 0, bad_op = 0;
                if (mfm_worker_failed(w))
                    return -1;
                if (decode_v3(buffers_of(w)->side_bytes, n, nullptr, &bad_at, &bad_op) != 0) {
                    fprintf(stderr, "kadrix: %s: track %d: undefined opcode %02X at byte %d\n",
                            in->name, c * 2 + s, bad_op, bad_at);
                    return -1;
                }
            }
    if (cylinders > MFM_HFE_MAX_CYLINDERS)
        fprintf(stderr, "kadrix: %s: %d cylinders, those past %d are not read\n", in->name,
                cylinders, MFM_HFE_MAX_CYLINDERS - 1);
    return 0;
}

int mfm_read_track_hfe(mfm_worker_t *w, const mfm_input_t *in, int t, unsigned char *cells,
                       int max_cells, int as_stored, int *repeat_at)
{
    if (repeat_at)
        *repeat_at = 0;
    int c = t >> 1, s = t & 1;
    if (t < 0 || c >= in->hfe_cylinders || s >= in->hfe_sides || max_cells <= 0)
        return 0;
    int n = gather_side(w, in, c, s);
    if (n == 0)
        return 0;
    const unsigned char *side_bytes = buffers_of(w)->side_bytes;
    cell_sink_t sink = {cells, 0, max_cells};
    if (in->container == mfm_container_t::hfe3) {
        int bad_at, bad_op;
        decode_v3(side_bytes, n, &sink, &bad_at, &bad_op);
    } else {
        int fit = n < max_cells / 8 ? n : max_cells / 8;
        for (int i = 0; i < fit; i++)
            cells[i] = mfm_reversed_bits.of[side_bytes[i]];
        sink.n = fit * 8;
        for (int i = fit; i < n; i++)
            put_cells(&sink, mfm_reversed_bits.of[side_bytes[i]], 8);
    }
    int held = sink.n;  // cells of the track, with those past max_cells
    if (held == 0)
        return 0;
    // A short track goes on with its own first cells, as a longer recording
    // of the turning disk would.
    int total = held > MFM_TRACK_HALFBITS || as_stored ? held : MFM_TRACK_HALFBITS;
    if (total > max_cells) {
        mfm_note_cut(w, in, in->name, t, max_cells);
        total = max_cells;
    }
    mfm_repeat_cells(cells, held < total ? held : total, total);
    if (repeat_at && held < total)
        *repeat_at = held;
    return total;
}

void mfm_repeat_cells(unsigned char *cells, int held, int total)
{
    for (int at = held; at < total;) {
        int k = total - at < held ? total - at : held;
        // Cells [0, k) again from at on: k <= held <= at, so the copy never
        // reads a cell it wrote, and the cells of at's byte before at stay.
        cell_sink_t sink = {cells, at, at + k};
        for (int i = 0; i < k; i += 8)
            put_cells(&sink, cells[i >> 3], k - i < 8 ? k - i : 8);
        at += k;
    }
    if (total & 7)
        cells[total >> 3] = (unsigned char)(cells[total >> 3] & (0xFF00u >> (total & 7)));
}
