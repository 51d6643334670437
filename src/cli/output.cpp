// Named outputs, replaced whole or not at all, and the signals that end a
// run. The writers only see the stream; the name is this unit's business.
//
//   regular file or new name: NAME's final target T (links followed);
//     write to DIR(T)/.BASE(T).kadrix-XXXXXX (O_EXCL, never a link), then
//     fflush, fsync, close, rename over T, fsync DIR(T)
//   "-", a pipe, a device: written directly, never renamed over
#include "mfm.h"
#include "cli/output.h"
#include "cli/cli.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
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

// The directory part of path, "." when it has none.
static void directory_of(const char *path, char *dir)
{
    size_t len = directory_length(path);
    if (len == 0)
        strcpy(dir, ".");
    else
        snprintf(dir, MFM_PATH_MAX, "%.*s", (int)len, path);
}

// The descriptor that a name of the system's own stands for:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N and
// /proc/PID/fd/N of this process; -1 for any other path. Such a name is a
// link whose text is no path to write to: a pipe, a socket, a deleted file.
static int descriptor_named(const char *path)
{
    static const char *const standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    for (int fd = 0; fd < 3; fd++)
        if (strcmp(path, standard[fd]) == 0)
            return fd;
    const char *rest = nullptr;
    if (strncmp(path, "/dev/fd/", 8) == 0) {
        rest = path + 8;
    } else if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        rest = path + 14;
    } else if (strncmp(path, "/proc/", 6) == 0) {
        char own[32];
        int n = snprintf(own, sizeof own, "/proc/%d/fd/", (int)getpid());
        if (strncmp(path, own, (size_t)n) == 0)
            rest = path + n;
    }
    if (!rest || !*rest)
        return -1;
    long fd = 0;
    for (; *rest; rest++) {
        if (*rest < '0' || *rest > '9' || fd > 1000000)
            return -1;
        fd = fd * 10 + (*rest - '0');
    }
    return (int)fd;
}

// target: name with every symbolic link of its last component followed; a
// dangling link gives the name its target would have. The descriptor when
// the name, or a link on the way, names one (target then undefined), else -1.
static int resolve_links(const char *name, char *target)
{
    if (strcmp(name, "-") == 0)
        return 1;
    if (strlen(name) >= MFM_PATH_MAX)
        mfm_fail_run(name, ENAMETOOLONG);
    strcpy(target, name);
    for (int hops = 0; hops <= MAX_LINKS; hops++) {
        int fd = descriptor_named(target);
        if (fd >= 0)
            return fd;
        char link[MFM_PATH_MAX];
        ssize_t n = readlink(target, link, sizeof link - 1);
        if (n < 0)
            return -1;  // not a link, or no such name: the open reports the rest
        link[n] = 0;
        size_t keep = link[0] == '/' ? 0 : directory_length(target);
        if (keep + (size_t)n >= MFM_PATH_MAX)
            mfm_fail_run(name, ENAMETOOLONG);
        memcpy(target + keep, link, (size_t)n + 1);
    }
    mfm_fail_run(name, ELOOP);
}

int mfm_output_descriptor(const char *name)
{
    char target[MFM_PATH_MAX];
    return resolve_links(name, target);
}

// What an output name stands for: a descriptor, or a file that exists (its
// device and inode) or would be made (its directory's, and its last name).
struct output_identity_t {
    int fd;
    int exists;
    dev_t dev;
    ino_t ino;
    int dir_known;
    dev_t dir_dev;
    ino_t dir_ino;
    char target[MFM_PATH_MAX];
};

static void identify(const char *name, output_identity_t *id)
{
    struct stat st;
    id->fd = resolve_links(name, id->target);
    id->exists = id->fd >= 0 ? fstat(id->fd, &st) == 0 : stat(id->target, &st) == 0;
    if (id->exists) {
        id->dev = st.st_dev;
        id->ino = st.st_ino;
    }
    id->dir_known = 0;
    if (id->fd >= 0)
        return;
    char dir[MFM_PATH_MAX];
    directory_of(id->target, dir);
    if (stat(dir, &st) == 0) {
        id->dir_known = 1;
        id->dir_dev = st.st_dev;
        id->dir_ino = st.st_ino;
    }
}

bool mfm_same_output_name(const char *a, const char *b)
{
    if (strcmp(a, b) == 0)
        return true;
    output_identity_t ia, ib;
    identify(a, &ia);
    identify(b, &ib);
    if (ia.fd >= 0 && ia.fd == ib.fd)
        return true;
    if (ia.exists && ib.exists)
        return ia.dev == ib.dev && ia.ino == ib.ino;
    // A name not made yet: the same directory and the same last name.
    return !ia.exists && !ib.exists && ia.dir_known && ib.dir_known &&
           ia.dir_dev == ib.dir_dev && ia.dir_ino == ib.dir_ino &&
           strcmp(ia.target + directory_length(ia.target),
                  ib.target + directory_length(ib.target)) == 0;
}

// Creates the temporary file beside the target and registers the output,
// with the ending signals blocked, so a signal never leaves it behind.
static int create_temp(mfm_output_t *out)
{
    size_t dir_len = directory_length(out->target);
    const char *base = out->target + dir_len;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // The output's record tells two outputs of one run apart.
    unsigned seed = (unsigned)getpid() * 2654435761u ^ (unsigned)now.tv_nsec ^
                    (unsigned)(uintptr_t)out;
    for (int tries = 0; tries < TEMP_TRIES; tries++) {
        unsigned tag = (seed + (unsigned)tries * 40503u) & 0xFFFFFF;
        int len = snprintf(out->temp, sizeof out->temp, "%.*s.%.*s.kadrix-%06x", (int)dir_len,
                           out->target, TEMP_BASE_CHARS, base, tag);
        if (len < 0 || (size_t)len >= sizeof out->temp) {
            out->temp[0] = 0;
            mfm_fail_run(out->name, ENAMETOOLONG);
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
            mfm_fail_run(out->name, err);
    }
    mfm_fail_run(out->name, EEXIST);
}

// The rename is done: a failed sync of the directory cannot undo it, and
// some file systems cannot sync a directory at all.
static void sync_directory(const char *target)
{
    char dir[MFM_PATH_MAX];
    directory_of(target, dir);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

// An output written directly, its stream open: buffered and registered.
static void take_direct(mfm_output_t *out)
{
    setvbuf(out->fd, out->buffer, _IOFBF, sizeof out->buffer);
    sigset_t saved;
    block_ending_signals(&saved);
    register_output(out);
    restore_signals(&saved);
}

static void open_directly(mfm_output_t *out)
{
    out->fd = fopen(out->name, "wb");
    if (!out->fd)
        mfm_fail_run(out->name, errno);
    take_direct(out);
}

int mfm_open_standard_descriptors()
{
    int closed = 0;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number: fd itself, as those below it are open.
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            if (null >= 0)
                close(null);
            mfm_end_run();  // nowhere safe to say so
        }
        closed |= 1 << fd;
    }
    return closed;
}

// A descriptor other than standard output, written through a copy of its
// own, at the place and in the mode it was opened with (>> appends).
static void open_descriptor(mfm_output_t *out, int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        mfm_fail_run(out->name, EBADF);
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        mfm_fail_run(out->name, errno);
    out->fd = fdopen(copy, "wb");
    if (!out->fd) {
        int err = errno;
        close(copy);
        mfm_fail_run(out->name, err);
    }
    take_direct(out);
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
    int named = resolve_links(name, out->target);
    if (named == STDOUT_FILENO) {
        out->fd = stdout;
        strcpy(out->target, "-");
        register_output(out);
        return stdout;
    }
    if (named >= 0) {
        open_descriptor(out, named);
        return out->fd;
    }
    struct stat st;
    int exists = stat(out->target, &st) == 0;
    if (!exists && errno != ENOENT)
        mfm_fail_run(name, errno);
    if (exists && S_ISDIR(st.st_mode))
        mfm_fail_run(name, EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        open_directly(out);
        return out->fd;
    }
    // The temporary file could be written where the target cannot: refuse
    // as the plain open would have.
    if (exists && faccessat(AT_FDCWD, out->target, W_OK, AT_EACCESS) != 0)
        mfm_fail_run(name, errno);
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
        mfm_fail_run(name, err);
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
        mfm_fail_run(out->name, err);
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
        mfm_fail_run(out->name, err);
    if (out->replace)
        sync_directory(out->target);
}

void mfm_commit_outputs(mfm_output_t *first, mfm_output_t *second)
{
    // Held from the first rename to the last: a signal between them would
    // leave one output new and the other old. It comes once both are in
    // place, when it changes nothing.
    sigset_t saved;
    block_ending_signals(&saved);
    mfm_commit_output(first);
    if (second)
        mfm_commit_output(second);
    restore_signals(&saved);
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
