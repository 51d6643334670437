// Fuzz target: arbitrary command lines through the front end's option
// parsing and operand checks. The input is the argument words, each ended
// by a zero byte (the last one may run to the end). The front end is
// compiled in here with its exits and its opening of streams turned into
// jumps back to the target, so a run stops at the first stream it would
// open and no file is ever opened.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz.h"

enum { ENDED_BY_EXIT = 1, ENDED_AT_OPEN = 2 };

static jmp_buf front_end_jump;
static int exit_status;
static const char *opened;     // the name of the stream it would open first
static FILE *front_end_output; // standard output and error of the run
static char output_text[1 << 14];

[[noreturn]] static void front_end_exit(int status)
{
    exit_status = status;
    longjmp(front_end_jump, ENDED_BY_EXIT);
}

[[noreturn]] static FILE *front_end_open(const char *name, const char *)
{
    opened = name;
    longjmp(front_end_jump, ENDED_AT_OPEN);
}

[[noreturn]] static FILE *front_end_stdin()
{
    opened = "-";
    longjmp(front_end_jump, ENDED_AT_OPEN);
}

#define main kadrix_main
#define exit front_end_exit
#define fopen front_end_open
#define printf(...) fprintf(front_end_output, __VA_ARGS__)
#undef stdin
#define stdin front_end_stdin()
#undef stdout
#define stdout front_end_output
#undef stderr
#define stderr front_end_output
#include "../src/main.cpp"
#undef main
#undef exit
#undef fopen
#undef printf
#undef stdin
#undef stdout
#undef stderr

static bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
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
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    std::vector<char *> original = argv;  // getopt_long permutes argv
    argv.push_back(nullptr);

    memset(output_text, 0, sizeof output_text);
    front_end_output = fmemopen(output_text, sizeof output_text - 1, "w");
    if (!front_end_output)
        abort();
    optind = 0;  // a full restart of getopt_long for every command line
    mfm_verbose = 0;
    mfm_index_gap = mfm_sector_gap = mfm_data_gap = 0;
    mfm_err = front_end_output;
    opened = nullptr;
    exit_status = -1;

    int ended = setjmp(front_end_jump);
    if (ended == 0)
        exit_status = kadrix_main((int)words.size(), argv.data());
    fclose(front_end_output);

    if (ended == ENDED_AT_OPEN) {
        // Only an operand, or "-" for standard input, is ever opened.
        bool operand = strcmp(opened, "-") == 0;
        for (char *w : original)
            operand = operand || (w == opened && w != original[0]);
        if (!operand)
            abort();
        return 0;
    }
    if (exit_status == 0) {
        if (strcmp(output_text, "Version: 0.1\n") != 0)
            abort();
        return 0;
    }
    // Every other end is a refusal with status 255 and a line that says why.
    if (exit_status != 255)
        abort();
    if (!starts_with(output_text, "kadrix utility, version 0.1\n\nUsage:\n") &&
        !starts_with(output_text, "kadrix: "))
        abort();
    return 0;
}
