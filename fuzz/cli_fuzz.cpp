// Fuzz target: arbitrary command lines through the whole front end. The
// input is the argument words, each ended by a zero byte (the last one may
// run to the end). Each run happens in a folder of its own that holds two
// small inputs, t.mfm (one IBM PC track) and i.img (one track of sectors),
// with standard input at its end, so that every name it opens is one of
// its operands; a fatal end comes back here as a jump.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fuzz.h"

static unsigned char track_file[MFM_TRACK_BYTES];
static unsigned char image_file[9 * MFM_SECTOR_SIZE];

static void put_file(const char *name, const unsigned char *data, size_t size)
{
    FILE *f = fopen(name, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
}

static char folder[] = "/tmp/kadrix-cli-fuzz-XXXXXX";

static void remove_folder()
{
    unlink("t.mfm");
    unlink("i.img");
    rmdir(folder);
}

// The folder for the runs, made once with the two inputs, which every run
// gets back as they were.
static void run_folder()
{
    static bool made = false;
    if (!made) {
        if (!mkdtemp(folder) || chdir(folder) != 0)
            abort();
        atexit(remove_folder);
        for (size_t i = 0; i < sizeof image_file; i++)
            image_file[i] = (unsigned char)(i * 7 + (i >> 9));
        static mfm_disk_t one_track;
        FILE *img = fmemopen(image_file, sizeof image_file, "rb");
        FILE *mfm = fmemopen(track_file, sizeof track_file, "wb");
        if (!img || !mfm)
            abort();
        // fmemopen streams have no descriptor to measure: the sectors by hand.
        one_track.ntracks = 1;
        one_track.nsectors_per_track = 9;
        memcpy(one_track.block[0], image_file, sizeof image_file);
        mfm_index_gap = 42;
        mfm_data_gap = 22;
        mfm_sector_gap = 80;
        mfm_write_ibmpc(&one_track, mfm, 0);
        fclose(mfm);
        fclose(img);
        made = true;
    }
    put_file("t.mfm", track_file, sizeof track_file);
    put_file("i.img", image_file, sizeof image_file);
}

static bool fixture(const char *name)
{
    return strcmp(name, "t.mfm") == 0 || strcmp(name, "i.img") == 0;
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
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || fixture(e->d_name))
            continue;
        // As a word, or as the argument of a long option (--map=NAME),
        // however the path is spelt: the same file as the entry.
        struct stat entry;
        bool named = false;
        if (lstat(e->d_name, &entry) == 0)
            for (size_t i = 1; i < words.size() && !named; i++) {
                std::string w = words[i];
                size_t eq = w.rfind("--", 0) == 0 ? w.find('=') : std::string::npos;
                for (const std::string &p : {w, eq == std::string::npos ? w : w.substr(eq + 1)}) {
                    struct stat st;
                    named = named || (lstat(p.c_str(), &st) == 0 && st.st_dev == entry.st_dev &&
                                      st.st_ino == entry.st_ino);
                }
            }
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
        if ((w.find('/') != std::string::npos && w.rfind("./", 0) != 0) ||
            w.find("..") != std::string::npos)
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
    // The run's report goes to standard output: nowhere, here.
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    if (!quiet)
        abort();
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
