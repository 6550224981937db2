// Preloaded into the server by an end-to-end test: every fsync and fdatasync is noted in the file named
// by CORVANTA_SYNC_WATCH, one line per call: "hub" for a call made on the thread named hub, "other" for
// the rest (which shows the watch was in place).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void note() {
    const char* path = std::getenv("CORVANTA_SYNC_WATCH");
    if (path == nullptr) return;
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const char* line = std::strcmp(name, "hub") == 0 ? "hub\n" : "other\n";
    (void)!::write(fd, line, std::strlen(line));
    ::close(fd);
}

using SyncCall = int (*)(int);

SyncCall next(const char* symbol) {
    return reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" int fsync(int fd) {
    note();
    return next("fsync")(fd);
}

extern "C" int fdatasync(int fd) {
    note();
    return next("fdatasync")(fd);
}
