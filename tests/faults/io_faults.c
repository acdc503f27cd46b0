// Preloaded into a program under test: makes the Nth file-system call of a
// chosen set fail with a chosen error, or counts the calls of that set.
//
//   KES_FAULT_UNDER=DIR[:DIR...]  only calls on paths below these folders, and
//                          on descriptors opened there, count; the rest
//                          (libraries, sockets, pipes, /proc) pass untouched
//   KES_FAULT_CALLS=a,b    families counted: open read write fsync rename link
//                          unlink mkdir clone copy truncate (or "all")
//   KES_FAULT_AT=N         the Nth counted call (from 1) fails; 0 or unset: none
//   KES_FAULT_ERROR=NAME   EIO ENOSPC EDQUOT EACCES EROFS, or "short": the Nth
//                          write writes half of what it was given and succeeds
//   KES_FAULT_REPORT=FILE  at exit, "CALLS INJECTED" appended: the calls counted
//                          and whether the fault was made
//
// Calls libc makes inside itself (fopen's open, remove's unlink) do not come
// through here, so their public entry points are wrapped too.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Takes the place of libc's file-system functions in the program it is loaded into, and passes
// each call on to the real one unless it is the call chosen to fail. setUp reads the settings
// before main; each wrapper then asks whether its path or descriptor is watched, and strike counts
// the call and decides. The open wrappers mark descriptors in tracked, which is how read, write
// and the others know theirs without a path. One counter serves all the chosen families and
// threads, so the Nth call is the Nth across them, and writeReport writes it out at exit.
enum {
    // One bit each, so that chosen can hold several families. Some cover more calls than their
    // name: link takes symlink, unlink takes rmdir and remove, fsync takes fdatasync and syncfs.
    f_open = 1 << 0, f_read = 1 << 1, f_write = 1 << 2, f_fsync = 1 << 3, f_rename = 1 << 4, f_link = 1 << 5,
    f_unlink = 1 << 6, f_mkdir = 1 << 7, f_clone = 1 << 8, f_copy = 1 << 9, f_truncate = 1 << 10,
};
static struct { char const* name; int bit; } const families[] = {
    {"open", f_open},     {"read", f_read},     {"write", f_write}, {"fsync", f_fsync},
    {"rename", f_rename}, {"link", f_link},     {"unlink", f_unlink}, {"mkdir", f_mkdir},
    {"clone", f_clone},   {"copy", f_copy},     {"truncate", f_truncate},
};

// Descriptors from this number up work as usual but are not watched.
#define MAX_FDS 65536
#define MAX_FOLDERS 4
static char under[MAX_FOLDERS][4096];
static size_t underLength[MAX_FOLDERS];
static int folders;
// 0 until KES_FAULT_CALLS names a known family; nothing is counted then.
static int chosen;
static long failAt;
// Stays EIO when KES_FAULT_ERROR is unset or not a known name.
static int error = EIO;
static int shortWrite;
static char report[4096];
// Atomic, because the program may make its calls from several threads.
static atomic_long counted;
static atomic_int injected;
// Starts at zero, so descriptors inherited from the parent, such as standard output, are not
// watched.
static atomic_char tracked[MAX_FDS];
static pid_t owner;

static void writeReport(void) {
    // A forked child inherits both the exit handler and a copy of the counts; without the test on
    // the process it would add a second line to the report.
    if (!report[0] || getpid() != owner) return;
    // Goes straight to the real functions: the report often lies in a watched folder, and must be
    // neither counted nor failed by the fault it describes.
    int (*real_open)(char const*, int, ...) = (int (*)(char const*, int, ...))dlsym(RTLD_NEXT, "open");
    ssize_t (*real_write)(int, void const*, size_t) = (ssize_t (*)(int, void const*, size_t))dlsym(RTLD_NEXT, "write");
    int fd = real_open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[64];
    int n = snprintf(line, sizeof line, "%ld %d\n", atomic_load(&counted), atomic_load(&injected));
    real_write(fd, line, (size_t)n);
    close(fd);
}

// Runs when the library is loaded. Calls made earlier, by other libraries starting up, find no
// folders set and pass through.
__attribute__((constructor)) static void setUp(void) {
    owner = getpid();
    char const* value = getenv("KES_FAULT_UNDER");
    if (value && *value) {
        char list[MAX_FOLDERS * 4096];
        snprintf(list, sizeof list, "%s", value);
        for (char* save = NULL, *word = strtok_r(list, ":", &save); word && folders < MAX_FOLDERS;
             word = strtok_r(NULL, ":", &save)) {
            snprintf(under[folders], sizeof under[folders], "%s", word);
            // Trailing slashes go, "/a/b/" becoming "/a/b", because watchedPath expects the
            // separator just after the stored length.
            size_t length = strlen(under[folders]);
            while (length > 1 && under[folders][length - 1] == '/') under[folders][--length] = 0;
            underLength[folders++] = length;
        }
    }
    if ((value = getenv("KES_FAULT_CALLS"))) {
        char list[512];
        snprintf(list, sizeof list, "%s", value);
        for (char* save = NULL, *word = strtok_r(list, ",", &save); word; word = strtok_r(NULL, ",", &save)) {
            if (!strcmp(word, "all")) chosen = ~0;
            for (size_t i = 0; i < sizeof families / sizeof *families; ++i)
                if (!strcmp(word, families[i].name)) chosen |= families[i].bit;
        }
    }
    if ((value = getenv("KES_FAULT_AT"))) failAt = atol(value);
    if ((value = getenv("KES_FAULT_ERROR"))) {
        static struct { char const* name; int code; } const errors[] = {
            {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EACCES", EACCES}, {"EROFS", EROFS}};
        if (!strcmp(value, "short")) shortWrite = 1;
        for (size_t i = 0; i < sizeof errors / sizeof *errors; ++i)
            if (!strcmp(value, errors[i].name)) error = errors[i].code;
    }
    if ((value = getenv("KES_FAULT_REPORT"))) snprintf(report, sizeof report, "%s", value);
    // Exit handlers run in reverse order, so one registered before main runs after those the
    // program registers, and the calls they make are counted too.
    atexit(writeReport);
}

// A path below KES_FAULT_UNDER (relative paths are taken from the working folder).
static int watchedPath(char const* path) {
    if (!folders || !path) return 0;
    char absolute[8192];
    if (path[0] != '/') {
        char here[4096];
        if (!getcwd(here, sizeof here)) return 0;
        snprintf(absolute, sizeof absolute, "%s/%s", here, path);
        path = absolute;
    }
    // The character after the prefix must be a slash or the end: "/w/case" covers itself and
    // "/w/case/x", but not "/w/case2".
    for (int i = 0; i < folders; ++i) {
        size_t const n = underLength[i];
        if (!strncmp(path, under[i], n) && (path[n] == '/' || path[n] == 0)) return 1;
    }
    return 0;
}
static int watchedAt(int dirfd, char const* path) {
    // The path of a folder descriptor is not known here, so a relative name is watched when that
    // descriptor was itself opened in a watched folder. An absolute path ignores dirfd, as the
    // system does.
    if (path && path[0] != '/' && dirfd != AT_FDCWD) return dirfd >= 0 && dirfd < MAX_FDS && tracked[dirfd];
    return watchedPath(path);
}
static int watchedFd(int fd) { return fd >= 0 && fd < MAX_FDS && tracked[fd]; }
// The range test also drops the -1 of a failed open. Storing 0 matters as much as storing 1, since
// the system reuses descriptor numbers.
static void track(int fd, int watched) {
    if (fd >= 0 && fd < MAX_FDS) tracked[fd] = (char)watched;
}

// 0: go on; 1: fail this call (errno set); 2: a short write.
static int strike(int family, int watched) {
    // Comes before the count, so a call that is not watched or not chosen does not shift the
    // numbering found by the dry run.
    if (!watched || !(chosen & family)) return 0;
    // The atomic add gives each call its own number even between threads: the first gets 0 + 1 =
    // 1. At most one call equals failAt, and none does when it is 0.
    long const n = atomic_fetch_add(&counted, 1) + 1;
    if (n != failAt) return 0;
    atomic_store(&injected, 1);
    if (shortWrite) return family == f_write ? 2 : 0;
    errno = error;
    return 1;
}

// Looks up the next definition of the name after this library, on the first call, and keeps it in
// a static of the wrapper. Calling the name directly would come back into the wrapper.
#define REAL(name) static __typeof__(name)* real_##name; if (!real_##name) real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

static int openCommon(char const* symbol, int dirfd, char const* path, int flags, mode_t mode) {
    int const watched = watchedAt(dirfd, path);
    // Decided before the real call, so a failed open neither creates the file nor empties it.
    if (strike(f_open, watched)) return -1;
    int fd;
    // The symbol is compared too, because openat may itself be given AT_FDCWD and takes one
    // argument more than open.
    if (dirfd == AT_FDCWD && strcmp(symbol, "openat") && strcmp(symbol, "openat64")) {
        int (*real)(char const*, int, ...) = (int (*)(char const*, int, ...))dlsym(RTLD_NEXT, symbol);
        fd = real(path, flags, mode);
    } else {
        int (*real)(int, char const*, int, ...) = (int (*)(int, char const*, int, ...))dlsym(RTLD_NEXT, symbol);
        fd = real(dirfd, path, flags, mode);
    }
    track(fd, watched);
    return fd;
}
// Callers pass a mode only with flags that can create a file; without them it stays 0.
#define MODE_ARG(flags) mode_t mode = 0; if ((flags) & (O_CREAT | O_TMPFILE)) { va_list a; va_start(a, flags); mode = va_arg(a, mode_t); va_end(a); }
int open(char const* path, int flags, ...) { MODE_ARG(flags) return openCommon("open", AT_FDCWD, path, flags, mode); }
int open64(char const* path, int flags, ...) { MODE_ARG(flags) return openCommon("open64", AT_FDCWD, path, flags, mode); }
int openat(int dirfd, char const* path, int flags, ...) { MODE_ARG(flags) return openCommon("openat", dirfd, path, flags, mode); }
int openat64(int dirfd, char const* path, int flags, ...) { MODE_ARG(flags) return openCommon("openat64", dirfd, path, flags, mode); }
// glibc's fortified headers send some opens to these names, which take no mode. Without these
// wrappers such opens would go uncounted and their descriptors unmarked.
int __open_2(char const* path, int flags) { return openCommon("open", AT_FDCWD, path, flags, 0); }
int __open64_2(char const* path, int flags) { return openCommon("open64", AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, char const* path, int flags) { return openCommon("openat", dirfd, path, flags, 0); }
int __openat64_2(int dirfd, char const* path, int flags) { return openCommon("openat64", dirfd, path, flags, 0); }
int creat(char const* path, mode_t mode) { return openCommon("open", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

// Counts as one open. The reads and writes stdio then makes inside libc are not counted, but the
// descriptor is marked for a program that uses it directly.
static FILE* fopenCommon(char const* symbol, char const* path, char const* how) {
    int const watched = watchedPath(path);
    if (strike(f_open, watched)) return NULL;
    FILE* (*real)(char const*, char const*) = (FILE * (*)(char const*, char const*)) dlsym(RTLD_NEXT, symbol);
    FILE* file = real(path, how);
    if (file) track(fileno(file), watched);
    return file;
}
FILE* fopen(char const* path, char const* how) { return fopenCommon("fopen", path, how); }
FILE* fopen64(char const* path, char const* how) { return fopenCommon("fopen64", path, how); }
int fclose(FILE* file) {
    REAL(fclose);
    // Must come before the real close: after it, fileno is no longer valid on the stream, and
    // another thread may already have been given the same number.
    if (file) track(fileno(file), 0);
    return real_fclose(file);
}
int close(int fd) {
    REAL(close);
    // Cleared first for the same reason: once closed, the number can belong to a file another
    // thread has just opened.
    track(fd, 0);
    return real_close(fd);
}
int dup(int fd) {
    REAL(dup);
    int const copy = real_dup(fd);
    // The copy refers to the same open file, so it takes over the mark; otherwise calls through it
    // would go uncounted.
    track(copy, watchedFd(fd));
    return copy;
}

ssize_t read(int fd, void* data, size_t length) {
    REAL(read);
    // Fails without touching the file, so its position does not move and a second try reads the
    // same bytes.
    if (strike(f_read, watchedFd(fd))) return -1;
    return real_read(fd, data, length);
}
ssize_t pread(int fd, void* data, size_t length, off_t offset) {
    REAL(pread);
    if (strike(f_read, watchedFd(fd))) return -1;
    return real_pread(fd, data, length, offset);
}
ssize_t pread64(int fd, void* data, size_t length, off_t offset) {
    REAL(pread64);
    if (strike(f_read, watchedFd(fd))) return -1;
    return real_pread64(fd, data, length, offset);
}
// Half, rounded down, but not less than one byte when there was one: 9001 gives 4500, and 1 stays
// 1. A write of 0 bytes could make a caller that loops wait for ever.
static size_t shortened(size_t length) { return length > 1 ? length / 2 : length; }
ssize_t write(int fd, void const* data, size_t length) {
    REAL(write);
    int const how = strike(f_write, watchedFd(fd));
    if (how == 1) return -1;
    // Returns the real count, so after a short write the caller sees fewer bytes than it asked for
    // and has to write the rest itself.
    return real_write(fd, data, how == 2 ? shortened(length) : length);
}
ssize_t pwrite(int fd, void const* data, size_t length, off_t offset) {
    REAL(pwrite);
    int const how = strike(f_write, watchedFd(fd));
    if (how == 1) return -1;
    return real_pwrite(fd, data, how == 2 ? shortened(length) : length, offset);
}
ssize_t pwrite64(int fd, void const* data, size_t length, off_t offset) {
    REAL(pwrite64);
    int const how = strike(f_write, watchedFd(fd));
    if (how == 1) return -1;
    return real_pwrite64(fd, data, how == 2 ? shortened(length) : length, offset);
}
int fsync(int fd) {
    REAL(fsync);
    // The real sync is not done when the fault strikes, but the data written before stays visible
    // in the file.
    if (strike(f_fsync, watchedFd(fd))) return -1;
    return real_fsync(fd);
}
int fdatasync(int fd) {
    REAL(fdatasync);
    if (strike(f_fsync, watchedFd(fd))) return -1;
    return real_fdatasync(fd);
}
int syncfs(int fd) {
    REAL(syncfs);
    if (strike(f_fsync, watchedFd(fd))) return -1;
    return real_syncfs(fd);
}
int rename(char const* from, char const* to) {
    REAL(rename);
    // One watched end is enough, so a move into or out of the folders counts, and it counts once
    // when both ends are watched.
    if (strike(f_rename, watchedPath(from) || watchedPath(to))) return -1;
    return real_rename(from, to);
}
int renameat(int fromDir, char const* from, int toDir, char const* to) {
    REAL(renameat);
    if (strike(f_rename, watchedAt(fromDir, from) || watchedAt(toDir, to))) return -1;
    return real_renameat(fromDir, from, toDir, to);
}
int renameat2(int fromDir, char const* from, int toDir, char const* to, unsigned flags) {
    REAL(renameat2);
    if (strike(f_rename, watchedAt(fromDir, from) || watchedAt(toDir, to))) return -1;
    return real_renameat2(fromDir, from, toDir, to, flags);
}
int link(char const* from, char const* to) {
    REAL(link);
    if (strike(f_link, watchedPath(from) || watchedPath(to))) return -1;
    return real_link(from, to);
}
int linkat(int fromDir, char const* from, int toDir, char const* to, int flags) {
    REAL(linkat);
    if (strike(f_link, watchedAt(fromDir, from) || watchedAt(toDir, to))) return -1;
    return real_linkat(fromDir, from, toDir, to, flags);
}
int symlink(char const* target, char const* path) {
    REAL(symlink);
    // Judged by the place of the link alone: the target is just text stored in it and need not
    // exist.
    if (strike(f_link, watchedPath(path))) return -1;
    return real_symlink(target, path);
}
int unlink(char const* path) {
    REAL(unlink);
    if (strike(f_unlink, watchedPath(path))) return -1;
    return real_unlink(path);
}
int unlinkat(int dirfd, char const* path, int flags) {
    REAL(unlinkat);
    // Also covers the removal of folders, which this call does when given AT_REMOVEDIR.
    if (strike(f_unlink, watchedAt(dirfd, path))) return -1;
    return real_unlinkat(dirfd, path, flags);
}
int rmdir(char const* path) {
    REAL(rmdir);
    if (strike(f_unlink, watchedPath(path))) return -1;
    return real_rmdir(path);
}
int remove(char const* path) {
    REAL(remove);
    // One call is counted, whether libc then removes a file or a folder.
    if (strike(f_unlink, watchedPath(path))) return -1;
    return real_remove(path);
}
int mkdir(char const* path, mode_t mode) {
    REAL(mkdir);
    if (strike(f_mkdir, watchedPath(path))) return -1;
    return real_mkdir(path, mode);
}
int mkdirat(int dirfd, char const* path, mode_t mode) {
    REAL(mkdirat);
    if (strike(f_mkdir, watchedAt(dirfd, path))) return -1;
    return real_mkdirat(dirfd, path, mode);
}
int ioctl(int fd, unsigned long request, ...) {
    REAL(ioctl);
    va_list a;
    va_start(a, request);
    // The optional argument is taken as a pointer and handed on unchanged, whatever the request.
    void* argument = va_arg(a, void*);
    va_end(a);
    // Of all the requests, only the clone of a file is counted. fd is the file that receives the
    // clone.
    if (request == FICLONE && strike(f_clone, watchedFd(fd))) return -1;
    return real_ioctl(fd, request, argument);
}
ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t length, unsigned flags) {
    REAL(copy_file_range);
    // Either end being watched is enough, as for rename. The fault strikes before any byte is
    // copied.
    if (strike(f_copy, watchedFd(in) || watchedFd(out))) return -1;
    return real_copy_file_range(in, inOffset, out, outOffset, length, flags);
}
int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    if (strike(f_truncate, watchedFd(fd))) return -1;
    return real_ftruncate(fd, length);
}
int ftruncate64(int fd, off_t length) {
    REAL(ftruncate64);
    if (strike(f_truncate, watchedFd(fd))) return -1;
    return real_ftruncate64(fd, length);
}
