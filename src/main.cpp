// kadrix: the program. The front end is a function of the library.
#include "cli/cli.h"
#include "cli/output.h"

int main(int argc, char **argv)
{
    // Here, not in the front end: the tests and fuzz targets that run it
    // keep their own handlers.
    mfm_catch_signals();
    return mfm_run(argc, argv);
}
