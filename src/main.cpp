// kadrix: the program. The front end is a function of the library.
#include "mfm.h"

int main(int argc, char **argv)
{
    return mfm_run(argc, argv);
}
