// A reader that closes the pipe early: the write failure is reported and
// the status is 255, as for any other failed write.
#include "cli.h"

namespace {

class ClosedPipe : public cli::scratch {};

TEST_F(ClosedPipe, DumpIntoAnEarlyClosedPipeFailsWithTheSystemText)
{
    cli::write_file(path("empty.mfm"), {});
    std::string cmd = "cd " + cli::quote(dir) + " && ( " + cli::quote(KADRIX_BIN) +
                      " -d empty.mfm 2>err; echo $? >status ) | head -c 10 >/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(cli::read_text(path("status")), "255\n") << cmd;
    EXPECT_EQ(cli::read_text(path("err")), "standard output: Broken pipe\n") << cmd;
}

}  // namespace
