// Files and folders under the application directory, with the injectable
// free-space provider.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/util/util.h"

namespace fs = std::filesystem;

namespace tlx {

// Paths, whole-file reads and writes, and disk queries are wrapped so that failed system calls
// show up as return values such as false, -1 or an empty string. The application folder is worked
// out on the first call and kept: TLX_APP_DIR without trailing slashes, else the executable's
// folder, else the current one. Atomic writing builds on write_all and sync_folder, while the
// free-space query asks an installed provider before the system.
const std::string& app_dir() {
    static const std::string* dir = [] {
        const char* env = getenv("TLX_APP_DIR");
        if (env && *env) {
            std::string d(env);
            while (d.size() > 1 && d.back() == '/') d.pop_back();
            return new std::string(d);
        }
        char buf[4096];
        // readlink writes no terminating zero, so n sets the string's length.
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        std::string exe = n > 0 ? std::string(buf, n) : std::string(".");
        std::string d = dir_part(exe);
        return new std::string(d.empty() ? "." : d);
    }();
    return *dir;
}

std::string path_join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string dir_part(const std::string& path) {
    size_t pos = path.rfind('/');
    if (pos == std::string::npos) return std::string();
    // "/a" must give "/", because an empty result means the path has no folder part.
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool folder_exists(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int make_folders(const std::string& path) {
    if (path.empty()) return -1;
    std::error_code ec;
    fs::create_directories(path, ec);
    if (!ec) return 0;
    struct stat st;
    // An existing entry of either kind counts as success.
    return stat(path.c_str(), &st) == 0 ? 0 : -1;
}

bool delete_file(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

bool move_path(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    // rename cannot cross file systems; only that failure is answered with a copy followed by
    // removal of the source.
    if (errno != EXDEV) return false;
    std::error_code ec;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::remove_all(from, ec);
    return true;
}

bool copy_file(const std::string& from, const std::string& to) {
    std::error_code ec;
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

bool delete_tree(const std::string& path) {
    std::error_code ec;
    // A path that does not exist is no error to remove_all, so the result is then true.
    fs::remove_all(path, ec);
    return !ec;
}

bool read_regular_file(const std::string& path, std::string* out) {
    out->clear();
    // Opened without blocking and checked on the open descriptor: a FIFO, a
    // device or a folder at the path can neither hold the caller nor feed it
    // bytes without end.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        log("read_file: %s is not a regular file, unreadable", path.c_str());
        return false;
    }
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            log("read_file: %s unreadable (errno %d)", path.c_str(), errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!ok) out->clear();
    return ok;
}

std::string read_whole_file(const std::string& path) {
    std::string out;
    read_regular_file(path, &out);
    return out;
}

bool write_whole_file(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        size_t n = fwrite(bytes.data() + done, 1, bytes.size() - done, f);
        if (n == 0) break;
        done += n;
    }
    // fclose flushes buffered bytes and can still fail, so its result counts; it stands first so
    // that the file is closed after a short write too.
    bool ok = fclose(f) == 0 && done == bytes.size();
    return ok;
}

namespace {

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take only part: if 4 of 10 bytes go out, the next round starts at byte 4
        // with 6 left.
        done += static_cast<size_t>(n);
    }
    return true;
}

// A rename is durable once the folder that holds the name is flushed.
void sync_folder(const std::string& path) {
    std::string dir = dir_part(path);
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

bool write_file_atomically(const std::string& path, const std::string& bytes) {
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the target in one step.
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The data is flushed before the rename; otherwise a crash could leave the final name on
    // incomplete contents.
    bool ok = write_all(fd, bytes) && fsync(fd) == 0;
    // close comes before ok in the condition so that the descriptor is released after a failed
    // write as well.
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    sync_folder(path);
    return true;
}

int64_t file_size(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool file_mtime(const std::string& path, int64_t* seconds) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    *seconds = static_cast<int64_t>(st.st_mtime);
    return true;
}

namespace {
std::mutex& provider_mu() {
    static auto* m = new std::mutex;
    return *m;
}
FreeSpaceProvider& provider() {
    static auto* p = new FreeSpaceProvider;
    return *p;
}
}  // namespace

int64_t free_space_mb(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(provider_mu());
        // The provider runs with the lock held, so it must not call free_space_mb or
        // set_free_space_provider itself.
        if (provider()) return provider()(folder);
    }
    struct statvfs sv;
    if (statvfs(folder.c_str(), &sv) != 0) return -1;
    // A zero reading is a full disk (0 MB), not a failed query.
    unsigned long long bytes = static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize;
    // The division rounds down: 1000000 free blocks of 4096 bytes give 3906.
    return static_cast<int64_t>(bytes / (1024 * 1024));
}

void set_free_space_provider(FreeSpaceProvider p) {
    std::lock_guard<std::mutex> lock(provider_mu());
    provider() = std::move(p);
}

ExclusiveFileLock::~ExclusiveFileLock() {
    release();
}

ExclusiveFileLock::Result ExclusiveFileLock::take(const std::string& path, long* holder_pid) {
    if (holder_pid != nullptr) *holder_pid = 0;
    release();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return kError;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK && holder_pid != nullptr) {
            char text[32] = {};
            ssize_t n = pread(fd, text, sizeof text - 1, 0);
            if (n > 0) *holder_pid = strtol(text, nullptr, 10);
        }
        close(fd);
        errno = err;
        return err == EWOULDBLOCK ? kHeld : kError;
    }
    // The pid is for the next one who finds the lock held; a failed write
    // leaves the lock itself intact.
    std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // Nothing to do: the lock holds without the text.
    }
    fd_ = fd;
    return kTaken;
}

void ExclusiveFileLock::release() {
    if (fd_ < 0) return;
    close(fd_);  // ends the flock
    fd_ = -1;
}

}  // namespace tlx
