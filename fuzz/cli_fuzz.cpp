// Fuzz target: arbitrary command lines through the whole front end. The
// input is the argument words, each ended by a zero byte (the last one may
// run to the end). Each run happens in an empty folder of its own with
// standard input at its end, so that every name it opens is one of its
// operands; a fatal end comes back here as a jump.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz.h"

// An empty folder for the runs, made once; emptied after every run.
static const char *run_folder()
{
    static char folder[] = "/tmp/kadrix-cli-fuzz-XXXXXX";
    static bool made = false;
    if (!made) {
        if (!mkdtemp(folder) || chdir(folder) != 0)
            abort();
        made = true;
    }
    return folder;
}

// Removes what the run left, and says whether each of it is named by an
// operand: no run may create a file under a name it was not given.
static bool only_operands_made(const std::vector<std::string> &words)
{
    DIR *dir = opendir(".");
    if (!dir)
        abort();
    bool ok = true;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        bool named = false;
        for (size_t i = 1; i < words.size(); i++)
            named = named || words[i] == e->d_name || words[i] == std::string("./") + e->d_name;
        ok = ok && named;
        unlink(e->d_name);
        rmdir(e->d_name);
    }
    closedir(dir);
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run_folder();
    constexpr size_t MAX_WORDS = 24;
    std::vector<std::string> words{"kadrix"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < MAX_WORDS; i++) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += (char)data[i];
        }
    }
    if (!word.empty() && words.size() < MAX_WORDS)
        words.push_back(word);
    // Paths outside the folder are not the fuzzer's to touch.
    for (const std::string &w : words)
        if (w.find('/') != std::string::npos && w.rfind("./", 0) != 0)
            return 0;
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int null_in = open("/dev/null", O_RDONLY);
    if (null_in < 0 || dup2(null_in, 0) < 0)
        abort();
    close(null_in);
    clearerr(stdin);
    optind = 0;  // a full restart of getopt_long for every command line
    mfm_verbose = 0;
    mfm_index_gap = mfm_sector_gap = mfm_data_gap = 0;
    mfm_err = report_sink();

    int status = -1;
    if (ends_fatal([&] { status = mfm_run((int)words.size(), argv.data()); }))
        status = 255;
    fflush(stdout);
    if (status != 0 && status != 255)
        abort();
    if (!only_operands_made(words))
        abort();
    return 0;
}
