// What the builders' tests share: a byte vector as a FILE for the library
// routines, and the report stream captured in memory.
#pragma once

#include "mfm.h"
#include "run_support.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace support {

// A FILE holding the bytes, for the library routines; closed by the caller.
inline FILE *open_bytes(const std::vector<unsigned char> &b)
{
    FILE *f = tmpfile();
    if (!f)
        abort();
    if (!b.empty())
        fwrite(b.data(), 1, b.size(), f);
    fflush(f);
    rewind(f);
    return f;
}

// Sends the report stream to memory for one test, with a verbosity.
struct capture {
    char *buf = nullptr;
    size_t len = 0;
    FILE *saved_err;
    int saved_verbose;
    FILE *stream;

    explicit capture(int verbose = 0)
    {
        saved_err = mfm_err;
        saved_verbose = mfm_verbose;
        stream = open_memstream(&buf, &len);
        mfm_err = stream;
        mfm_verbose = verbose;
    }
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;
    std::string text()
    {
        fflush(stream);
        return std::string(buf, len);
    }
    ~capture()
    {
        fclose(stream);
        free(buf);
        mfm_err = saved_err;
        mfm_verbose = saved_verbose;
    }
};

}  // namespace support
