// The track sink: where create and convert put their tracks, whatever the
// output's kind, and a stream that takes native track bytes (as the track
// writers write them) into a sink.
#include "container/container.h"
#include "mfm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int mfm_sink_begin(mfm_track_sink_t *sink, mfm_sink_kind_t kind, FILE *out,
                   const mfm_sink_setup_t *setup)
{
    *sink = {kind, out, setup->ntracks, nullptr};
    switch (kind) {
    case mfm_sink_kind_t::native: return 0;
    case mfm_sink_kind_t::hfe:
        sink->hfe = mfm_hfe_begin(out, setup);
        return sink->hfe ? 0 : -1;
    }
    return -1;
}

void mfm_sink_write_track(mfm_track_sink_t *sink, int t, const unsigned char *cells, int ncells)
{
    switch (sink->kind) {
    case mfm_sink_kind_t::native:
        // A native track is 12,800 bytes whatever it was given: cells of 1
        // past a shorter one, as past the end of a track file.
        if (ncells >= MFM_TRACK_HALFBITS) {
            fwrite(cells, 1, MFM_TRACK_BYTES, sink->out);
        } else {
            int whole = ncells / 8;
            fwrite(cells, 1, (size_t)whole, sink->out);
            if (ncells % 8)
                putc(cells[whole] | 0xFF >> (ncells % 8), sink->out), whole++;
            for (int i = whole; i < MFM_TRACK_BYTES; i++)
                putc(0xFF, sink->out);
        }
        return;
    case mfm_sink_kind_t::hfe: mfm_hfe_write_track(sink->hfe, t, cells, ncells); return;
    }
}

void mfm_sink_end(mfm_track_sink_t *sink)
{
    switch (sink->kind) {
    case mfm_sink_kind_t::native: break;
    case mfm_sink_kind_t::hfe: mfm_hfe_end(sink->hfe); break;
    }
    sink->hfe = nullptr;
}

// ---- The stream of native track bytes -----------------------------------------

struct track_stream_t {
    mfm_track_sink_t sink;
    int track;  // the track being filled
    int fill;   // its bytes so far
    unsigned char bytes[MFM_TRACK_BYTES];
    char buffer[1 << 16];
};

static ssize_t write_native(void *cookie, const char *data, size_t size)
{
    track_stream_t *stream = static_cast<track_stream_t *>(cookie);
    for (size_t done = 0; done < size;) {
        if (stream->track >= stream->sink.ntracks) {
            errno = EFBIG;  // more tracks than the header announced
            return -1;
        }
        size_t n = size - done;
        if (n > (size_t)(MFM_TRACK_BYTES - stream->fill))
            n = (size_t)(MFM_TRACK_BYTES - stream->fill);
        memcpy(stream->bytes + stream->fill, data + done, n);
        stream->fill += (int)n;
        done += n;
        if (stream->fill == MFM_TRACK_BYTES) {
            mfm_sink_write_track(&stream->sink, stream->track++, stream->bytes,
                                 MFM_TRACK_HALFBITS);
            stream->fill = 0;
        }
    }
    return ferror(stream->sink.out) ? -1 : (ssize_t)size;
}

static int close_native(void *cookie)
{
    track_stream_t *stream = static_cast<track_stream_t *>(cookie);
    if (stream->fill > 0)
        mfm_sink_write_track(&stream->sink, stream->track++, stream->bytes, stream->fill * 8);
    mfm_sink_end(&stream->sink);
    int failed = ferror(stream->sink.out);
    free(stream);
    return failed ? -1 : 0;
}

FILE *mfm_open_hfe_stream(FILE *out, int ntracks, int amiga)
{
    if (ntracks < 0 || ntracks > MFM_HFE_MAX_TRACKS) {
        errno = EINVAL;
        return nullptr;
    }
    track_stream_t *stream = static_cast<track_stream_t *>(calloc(1, sizeof *stream));
    if (!stream)
        return nullptr;
    int side_cells[MFM_HFE_MAX_TRACKS];
    for (int t = 0; t < ntracks; t++)
        side_cells[t] = MFM_TRACK_HALFBITS;
    mfm_sink_setup_t setup = {ntracks, side_cells, amiga, 250, 300, 0, 0, 0};
    cookie_io_functions_t io = {nullptr, write_native, nullptr, close_native};
    FILE *f = fopencookie(stream, "wb", io);
    if (!f || mfm_sink_begin(&stream->sink, mfm_sink_kind_t::hfe, out, &setup) != 0) {
        if (f)
            fclose(f);  // frees the stream
        else
            free(stream);
        return nullptr;
    }
    setvbuf(f, stream->buffer, _IOFBF, sizeof stream->buffer);
    return f;
}
