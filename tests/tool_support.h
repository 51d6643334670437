// For the tests that check an output with a well-kept outside tool (Python's
// json module, xmllint, rsvg-convert): whether the tool is there, and one
// run of a shell command with its status and output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace tools {

inline bool have(const std::string &name)
{
    std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

struct run_result {
    int status;
    std::string output;  // standard output and standard error together
};

inline run_result run(const std::string &command)
{
    run_result r{-1, ""};
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.output.append(buf, n);
    int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// Writes text to a file; false on failure.
inline bool write_text(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

}  // namespace tools
