// Named outputs, replaced whole or not at all, and the signals that end a
// run. The writers only see the stream; the name is this unit's business.
//
//   regular file or new name: NAME's final target T (links followed);
//     write to DIR(T)/.BASE(T).kadrix-XXXXXX (O_EXCL, never a link), then
//     fflush, fsync, close, rename over T, fsync DIR(T)
//   "-", a pipe, a device: written directly, never renamed over
#include "mfm.h"
#include "cli/output.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr int MAX_LINKS = 40;        // as the system's own limit on a path
constexpr int TEMP_BASE_CHARS = 64;  // keeps the temporary name under NAME_MAX
constexpr int TEMP_TRIES = 100;

// The outputs opened and not finished, for the signal handler. Changed
// only with the ending signals blocked, so the handler sees it whole.
static mfm_output_t *volatile registered[MFM_MAX_OUTPUTS];
static volatile sig_atomic_t nregistered;
static volatile sig_atomic_t nfinished;  // since the last output was opened

static void block_ending_signals(sigset_t *saved)
{
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    sigprocmask(SIG_BLOCK, &ending, saved);
}

static void restore_signals(const sigset_t *saved)
{
    sigprocmask(SIG_SETMASK, saved, nullptr);
}

static void register_output(mfm_output_t *out)
{
    for (int i = 0; i < nregistered; i++)
        if (registered[i] == out)
            return;
    if (nregistered < MFM_MAX_OUTPUTS) {
        registered[nregistered] = out;
        nregistered = nregistered + 1;
    }
}

static void unregister_output(mfm_output_t *out)
{
    for (int i = 0; i < nregistered; i++)
        if (registered[i] == out) {
            registered[i] = registered[nregistered - 1];
            nregistered = nregistered - 1;
            return;
        }
}

// Length of the directory part of path, its last slash included.
static size_t directory_length(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? (size_t)(slash - path + 1) : 0;
}

// out->target: the name with every symbolic link of its last component
// followed; a dangling link gives the name its target would have.
static void resolve_links(mfm_output_t *out)
{
    if (strlen(out->name) >= sizeof out->target)
        mfm_fail(out->name, ENAMETOOLONG);
    strcpy(out->target, out->name);
    for (int hops = 0; hops <= MAX_LINKS; hops++) {
        char link[MFM_PATH_MAX];
        ssize_t n = readlink(out->target, link, sizeof link - 1);
        if (n < 0)
            return;  // not a link, or no such name: the open reports the rest
        link[n] = 0;
        size_t keep = link[0] == '/' ? 0 : directory_length(out->target);
        if (keep + (size_t)n >= sizeof out->target)
            mfm_fail(out->name, ENAMETOOLONG);
        memcpy(out->target + keep, link, (size_t)n + 1);
    }
    mfm_fail(out->name, ELOOP);
}

// Creates the temporary file beside the target and registers the output,
// with the ending signals blocked, so a signal never leaves it behind.
static int create_temp(mfm_output_t *out)
{
    size_t dir_len = directory_length(out->target);
    const char *base = out->target + dir_len;
    static unsigned counter;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned seed = (unsigned)getpid() * 2654435761u ^ (unsigned)now.tv_nsec;
    for (int tries = 0; tries < TEMP_TRIES; tries++) {
        unsigned tag = (seed + counter++ * 40503u) & 0xFFFFFF;
        int len = snprintf(out->temp, sizeof out->temp, "%.*s.%.*s.kadrix-%06x", (int)dir_len,
                           out->target, TEMP_BASE_CHARS, base, tag);
        if (len < 0 || (size_t)len >= sizeof out->temp) {
            out->temp[0] = 0;
            mfm_fail(out->name, ENAMETOOLONG);
        }
        sigset_t saved;
        block_ending_signals(&saved);
        int fd = open(out->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        int err = errno;
        if (fd >= 0)
            register_output(out);
        else
            out->temp[0] = 0;
        restore_signals(&saved);
        if (fd >= 0)
            return fd;
        if (err != EEXIST)
            mfm_fail(out->name, err);
    }
    mfm_fail(out->name, EEXIST);
}

// The rename is done: a failed sync of the directory cannot undo it, and
// some file systems cannot sync a directory at all.
static void sync_directory(const char *target)
{
    char dir[MFM_PATH_MAX];
    size_t len = directory_length(target);
    if (len == 0)
        strcpy(dir, ".");
    else
        snprintf(dir, sizeof dir, "%.*s", (int)len, target);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

static void open_directly(mfm_output_t *out)
{
    out->fd = fopen(out->name, "wb");
    if (!out->fd)
        mfm_fail(out->name, errno);
    setvbuf(out->fd, out->buffer, _IOFBF, sizeof out->buffer);
    sigset_t saved;
    block_ending_signals(&saved);
    register_output(out);
    restore_signals(&saved);
}

void mfm_open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, as those below it are open.
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            if (null >= 0)
                close(null);
            mfm_fatal();  // nowhere safe to say so
        }
    }
}

FILE *mfm_open_output(mfm_output_t *out, const char *name)
{
    // A run that ended fatally leaves its stream open; the file is gone.
    if (out->fd && out->fd != stdout)
        fclose(out->fd);
    out->fd = nullptr;
    out->name = name;
    out->replace = 0;
    out->temp[0] = 0;
    nfinished = 0;
    if (strcmp(name, "-") == 0) {
        mfm_err = stderr;
        out->fd = stdout;
        strcpy(out->target, name);
        register_output(out);
        return stdout;
    }
    resolve_links(out);
    struct stat st;
    int exists = stat(out->target, &st) == 0;
    if (!exists && errno != ENOENT)
        mfm_fail(name, errno);
    if (exists && S_ISDIR(st.st_mode))
        mfm_fail(name, EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        open_directly(out);
        return out->fd;
    }
    // The temporary file could be written where the target cannot: refuse
    // as the plain open would have.
    if (exists && faccessat(AT_FDCWD, out->target, W_OK, AT_EACCESS) != 0)
        mfm_fail(name, errno);
    int fd = create_temp(out);
    if (exists) {
        // Owner and group only where the run may give them; the bits after
        // them, since a change of owner clears set-user-ID.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        }
        fchmod(fd, st.st_mode & 07777);
    }
    out->replace = 1;
    out->fd = fdopen(fd, "wb");
    if (!out->fd) {
        int err = errno;
        close(fd);
        mfm_abandon_output(out);
        mfm_fail(name, err);
    }
    setvbuf(out->fd, out->buffer, _IOFBF, sizeof out->buffer);
    return out->fd;
}

void mfm_flush_output(mfm_output_t *out)
{
    FILE *f = out->fd;
    int err = 0;
    if (fflush(f) != 0 || ferror(f))
        err = errno ? errno : EIO;
    if (out->replace && !err && fsync(fileno(f)) != 0)
        err = errno;
    // A stream of its own is closed here, where its last error shows; the
    // temporary file stays registered until it is renamed.
    if (f != stdout) {
        if (fclose(f) != 0 && !err)
            err = errno;
        out->fd = nullptr;
    }
    if (err) {
        mfm_abandon_output(out);
        mfm_fail(out->name, err);
    }
}

void mfm_commit_output(mfm_output_t *out)
{
    sigset_t saved;
    block_ending_signals(&saved);
    int err = 0;
    if (out->replace && rename(out->temp, out->target) != 0) {
        err = errno;
        unlink(out->temp);
    }
    out->temp[0] = 0;
    unregister_output(out);
    if (!err)
        nfinished = nfinished + 1;
    restore_signals(&saved);
    if (err)
        mfm_fail(out->name, err);
    if (out->replace)
        sync_directory(out->target);
}

void mfm_abandon_output(mfm_output_t *out)
{
    if (out->temp[0])
        unlink(out->temp);
    out->temp[0] = 0;
    unregister_output(out);
}

void mfm_abandon_outputs()
{
    while (nregistered > 0)
        mfm_abandon_output(registered[nregistered - 1]);
}

// Only async-signal-safe calls: unlink, write, _exit.
static void end_interrupted(int)
{
    if (nregistered == 0 && nfinished > 0)
        return;  // every output is in place: the run has succeeded
    mfm_abandon_outputs();
    static const char text[] = "kadrix: interrupted\n";
    if (write(STDERR_FILENO, text, sizeof text - 1) < 0) {
    }
    _exit(255);
}

void mfm_catch_signals()
{
    struct sigaction action = {};
    action.sa_handler = end_interrupted;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // A reader that went away, a file-size limit: failed writes, reported
    // with status 255 and the temporary file removed, not a death by signal.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}
