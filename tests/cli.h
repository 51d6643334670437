// Helpers for tests that run the built kadrix binary: a scratch folder per
// test, files in and out of it, and one run with its status and both
// streams captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace cli {

using bytes = std::vector<unsigned char>;

inline bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string &path)
{
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

inline void write_file(const std::string &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
}

// Bytes of a seeded generator: the same seed, the same bytes.
inline bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (unsigned char &c : b)
        c = (unsigned char)rng();
    return b;
}

inline bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Quotes a word for /bin/sh.
inline std::string quote(const std::string &word)
{
    std::string q = "'";
    for (char c : word)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct result {
    int status;
    std::string out;
    std::string err;
    std::string command;  // the shell command that repeats the run
};

// A scratch folder, removed after the test.
class scratch : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/kadrix-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + quote(dir);
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << dir;
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Runs kadrix with args in the scratch folder. stdin_shell is a shell
    // redirection or pipe source for standard input ("< file", or empty for
    // /dev/null); prefix is put in front of the command (e.g. "cat x |").
    result run(const std::vector<std::string> &args, const std::string &stdin_redirect = "",
               const std::string &prefix = "", const std::string &stdout_redirect = "")
    {
        // KADRIX_TEST_WRAPPER, when set, runs the binary under a tool (valgrind).
        const char *wrapper = getenv("KADRIX_TEST_WRAPPER");
        std::string cmd = "cd " + quote(dir) + " && " + prefix + " " +
                          (wrapper ? std::string(wrapper) + " " : "") + quote(KADRIX_BIN);
        // KADRIX_TEST_THREADS, when set, is given as --threads: CI runs the
        // tests with one thread and with several.
        const char *threads = getenv("KADRIX_TEST_THREADS");
        if (threads && *threads)
            cmd.append(" --threads ").append(quote(threads));
        // Appended piece by piece: g++ 12 warns (wrongly) of an overlap in
        // the temporary strings of " " + text at -O2.
        for (const std::string &a : args)
            cmd.append(" ").append(quote(a));
        std::string out = path(".stdout"), err = path(".stderr");
        cmd.append(" ").append(stdin_redirect.empty() ? "</dev/null" : stdin_redirect);
        cmd.append(" ").append(stdout_redirect.empty() ? ">" + quote(out) : stdout_redirect);
        cmd.append(" 2>").append(quote(err));
        int raw = system(cmd.c_str());
        result r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_text(out);
        r.err = read_text(err);
        r.command = cmd;
        unlink(out.c_str());
        unlink(err.c_str());
        return r;
    }

    // The image size that the format list gives for name; 0 when the list
    // has no such format.
    size_t listed_image_size(const std::string &name)
    {
        result list = run({"--format", "list"});
        size_t at = list.out.find(name + ":");
        if (at == std::string::npos)
            return 0;
        std::string row = list.out.substr(at, list.out.find('\n', at) - at);
        size_t image_at = row.find("image ");
        return image_at == std::string::npos ? 0 : std::stoul(row.substr(image_at + 6));
    }
};

}  // namespace cli
