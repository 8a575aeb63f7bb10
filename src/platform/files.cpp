// Linux implementation of the file wrappers: POSIX open/read/write/fsync/
// rename/unlink, /proc/self/exe for the executable's directory.
#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace plx {

namespace {

std::string ErrorText(int code) {
    return std::strerror(code);
}

// Builds the shared wording "error [N] of <what> file "<path>": <system text>"; for example code
// 2, what "deleting" and path "/x" give "error [2] of deleting file "/x": " followed by the C
// library's message. Being noreturn, it can end a branch with nothing after it.
[[noreturn]] void RaiseFileError(int code, std::string_view what, const std::string& path) {
    throw EPLXFileError(code, "error [" + std::to_string(code) + "] of " + std::string(what) +
                                  " file \"" + path + "\": " + ErrorText(code));
}

// Closes a descriptor on scope exit unless released.
class TFdGuard {
public:
    // Takes the descriptor even when it is negative, as after a failed OpenRetry; a negative value
    // is never closed, so callers wrap first and test Get() afterwards.
    explicit TFdGuard(int fd) : f_Fd(fd) {}
    ~TFdGuard() {
        if (f_Fd >= 0)
            ::close(f_Fd);
    }
    TFdGuard(const TFdGuard&) = delete;
    TFdGuard& operator=(const TFdGuard&) = delete;
    int Get() const { return f_Fd; }
    // Hands the descriptor out and leaves -1 behind, so the destructor closes nothing; used where
    // the descriptor must outlive the guard or be closed with its result checked.
    int Release() { return std::exchange(f_Fd, -1); }

private:
    int f_Fd;
};

// Retries only while open is interrupted by a signal; any other failure returns -1 with errno set.
// O_CLOEXEC is added to every open so programs started later do not inherit these descriptors.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// write may accept fewer bytes than asked, so the view is advanced by each result until it is
// empty; EINTR retries, any other error raises. Empty data writes nothing.
void WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseFileError(errno, "writing", path);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void SyncDirectory(const std::string& dir) {
    TFdGuard fd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.Get() < 0)
        RaiseFileError(errno, "opening directory of", dir);
    // EINVAL, which fsync gives for a descriptor that does not support synchronisation, is
    // tolerated; any other failure raises.
    if (::fsync(fd.Get()) != 0 && errno != EINVAL)
        RaiseFileError(errno, "flushing directory of", dir);
}

} // namespace

bool plxFileExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is true; a failed stat is false.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool plxDirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int plxDirectoryWritableError(const std::string& path) {
    // A path that exists but is no directory gives ENOTDIR, a path that does not exist at all
    // gives ENOENT.
    if (!plxDirectoryExists(path))
        return ::access(path.c_str(), F_OK) == 0 ? ENOTDIR : ENOENT;
    // Creating files needs both write (add entries) and search (reach them) permission on the
    // directory.
    return ::access(path.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

std::string plxReadWholeFile(const std::string& path) {
    std::string content;
    // The largest 64-bit value as the limit means neither size check can trigger.
    plxReadFilePieces(path, std::numeric_limits<std::uint64_t>::max(),
                      [&content](std::string_view aPiece) { content.append(aPiece); });
    return content;
}

void plxReadFilePieces(const std::string& path, std::uint64_t maxBytes,
                       const std::function<void(std::string_view)>& piece) {
    TFdGuard fd(OpenRetry(path.c_str(), O_RDONLY));
    if (fd.Get() < 0)
        RaiseFileError(errno, "opening or creating", path);
    const std::string limitText = "more than the limit of " + std::to_string(maxBytes) + " bytes";
    struct stat st {};
    // The early check is made only for regular files, whose st_size is meaningful; for a pipe, or
    // when fstat fails, only the running total below guards the limit.
    if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > maxBytes)
        throw EPLXFileError(EFBIG, "error [" + std::to_string(EFBIG) + "] of reading file \"" +
                                       path + "\": " + std::to_string(st.st_size) + " bytes, " +
                                       limitText);
    std::uint64_t total = 0;
    // Each piece is at most 64 KiB and points into this buffer, which the next read overwrites.
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            RaiseFileError(errno, "reading", path);
        // End of file; an empty file returns here without calling `piece`.
        if (n == 0)
            return;
        total += static_cast<std::uint64_t>(n);
        // Checked before `piece` is called, so the crossing block is never delivered: with a limit
        // of 100000 and two 65536-byte reads, the total 131072 raises and the caller has seen one
        // block only.
        if (total > maxBytes)
            throw EPLXFileError(EFBIG, "error [" + std::to_string(EFBIG) + "] of reading file \"" +
                                           path + "\": it grew to " + limitText);
        piece(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

bool plxGetFileMode(const std::string& path, unsigned& mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    mode = st.st_mode & 07777;
    return true;
}

bool plxGetFileOwner(const std::string& path, std::uint32_t& uid) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    uid = st.st_uid;
    return true;
}

void plxWriteFileSync(const std::string& path, std::string_view data, unsigned mode) {
    // The mode given to open applies only to a new file and is reduced by the umask; the fchmod
    // below sets the exact bits for new and existing files alike.
    TFdGuard fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (fd.Get() < 0)
        RaiseFileError(errno, "opening or creating", path);
    try {
        if (::fchmod(fd.Get(), mode) != 0)
            RaiseFileError(errno, "setting the mode of", path);
        WriteAll(fd.Get(), data, path);
        if (::fsync(fd.Get()) != 0)
            RaiseFileError(errno, "flushing", path);
        // Released first so the guard does not close it again; close's own result is checked
        // because a write error can surface only then.
        if (::close(fd.Release()) != 0)
            RaiseFileError(errno, "closing", path);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

TPLXLockFile::~TPLXLockFile() {
    if (f_Fd < 0)
        return;
    // Unlinked before the close, so the file disappears while the lock is still held; the close
    // then drops the lock.
    if (f_DeleteOnRelease)
        ::unlink(f_Path.c_str());
    ::close(f_Fd);
}

bool TPLXLockFile::TryLock(const std::string& path, std::string_view content, std::string& holder) {
    // Refused so that the descriptor already held is not replaced.
    if (f_Fd >= 0)
        throw EPLXFileError(EBUSY, "file \"" + f_Path + "\" is already locked by this object");
    TFdGuard fd(OpenRetry(path.c_str(), O_RDWR | O_CREAT, 0644));
    if (fd.Get() < 0)
        RaiseFileError(errno, "opening or creating", path);
    int rc;
    do {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting.
        rc = ::flock(fd.Get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) {
        holder = plxReadWholeFile(path);
        return false;
    }
    if (rc != 0)
        RaiseFileError(errno, "locking", path);
    // Truncated only after the lock is won, so a caller that loses never disturbs the holder's
    // text.
    if (::ftruncate(fd.Get(), 0) != 0)
        RaiseFileError(errno, "truncating", path);
    WriteAll(fd.Get(), content, path);
    // The object takes the descriptor only on success; on any raise above the guard closes it and
    // the lock goes with it.
    f_Fd = fd.Release();
    f_Path = path;
    return true;
}

void plxReplaceFileAtomic(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) {
        // errno is saved before the message is built, since the string operations may change it.
        int code = errno;
        throw EPLXFileError(code, "error [" + std::to_string(code) + "] of renaming file \"" +
                                      source + "\" to \"" + target + "\": " + ErrorText(code));
    }
    SyncDirectory(plxExtractFileDir(target));
}

void plxDeleteFile(const std::string& path) {
    // ENOENT is ignored, so deleting the same path twice is harmless.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        RaiseFileError(errno, "deleting", path);
}

std::string plxExecutableDir() {
    char buf[PATH_MAX + 1];
    // readlink does not terminate the text, so its count is used as the length; on failure the
    // working directory stands in.
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return plxCurrentDir();
    // For example "/opt/srv/bin/server" gives "/opt/srv/bin".
    return plxExtractFileDir(std::string_view(buf, static_cast<std::size_t>(n)));
}

std::string plxCurrentDir() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string(".") : p.string();
}

std::string plxResolvePath(std::string_view path, std::string_view baseDir) {
    std::filesystem::path p{std::string(path)};
    if (p.is_relative())
        p = std::filesystem::path(std::string(baseDir)) / p;
    // For example "logs/../data/" with base "/srv" normalises to "/srv/data/", and the loop trims
    // it to "/srv/data"; a lone "/" is kept by the size test.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

std::string plxExtractFileDir(std::string_view path) {
    // "a/b/c.txt" gives "a/b", "/c.txt" gives "/", "c.txt" gives ".".
    auto pos = path.find_last_of('/');
    if (pos == std::string_view::npos)
        return ".";
    if (pos == 0)
        return "/";
    return std::string(path.substr(0, pos));
}

std::string plxExtractFileName(std::string_view path) {
    auto pos = path.find_last_of('/');
    // A path ending in "/" gives an empty name.
    return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

namespace {

[[noreturn]] void RaiseDirectoryError(int code, const std::string& path) {
    throw EPLXFileError(code, "error [" + std::to_string(code) + "] of creating directory \"" +
                                  path + "\": " + ErrorText(code));
}

} // namespace

bool plxCreateDirectory(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), mode) == 0)
        return true;
    // EEXIST returns false whatever kind of entry holds the name.
    if (errno == EEXIST)
        return false;
    RaiseDirectoryError(errno, path);
}

void plxForceDirectories(const std::string& path) {
    if (plxDirectoryExists(path))
        return;
    std::error_code ec;
    // The error_code form reports failure as a code instead of throwing; its value becomes Code()
    // of the raised error.
    std::filesystem::create_directories(path, ec);
    if (ec)
        RaiseDirectoryError(ec.value(), path);
}

void plxRenamePath(const std::string& source, const std::string& target) {
    if (::rename(source.c_str(), target.c_str()) == 0)
        return;
    const int code = errno;
    throw EPLXFileError(code, "error [" + std::to_string(code) + "] of renaming \"" + source +
                                  "\" to \"" + target + "\": " + ErrorText(code));
}

void plxLinkFile(const std::string& source, const std::string& target) {
    // Unlike rename, link fails when `target` already exists.
    if (::link(source.c_str(), target.c_str()) == 0)
        return;
    const int code = errno;
    throw EPLXFileError(code, "error [" + std::to_string(code) + "] of linking \"" + source +
                                  "\" to \"" + target + "\": " + ErrorText(code));
}

void plxCopyFileSync(const std::string& source, const std::string& target) {
    unsigned mode = 0644;
    // When the source's mode cannot be read, 0644 stays; the whole file is held in memory for the
    // copy.
    plxGetFileMode(source, mode);
    plxWriteFileSync(target, plxReadWholeFile(source), mode);
}

void plxCopyTreeSync(const std::string& source, const std::string& target) {
    // The result is ignored, so an existing target directory is copied into; a new one gets the
    // default 0700.
    plxCreateDirectory(target);
    for (const std::string& name : plxListDirectory(source)) {
        const std::string from = source + "/" + name;
        const std::string to = target + "/" + name;
        // plxDirectoryExists follows links, so a link to a directory is copied as a tree; every
        // other entry is copied as a file.
        if (plxDirectoryExists(from))
            plxCopyTreeSync(from, to);
        else
            plxCopyFileSync(from, to);
    }
    // Synced after its entries are written so that they persist.
    SyncDirectory(target);
}

void plxSyncDirectory(const std::string& dir) {
    SyncDirectory(dir);
}

void plxSetFileMode(const std::string& path, unsigned mode) {
    if (::chmod(path.c_str(), mode) != 0)
        RaiseFileError(errno, "setting the mode of", path);
}

bool plxRemoveTree(const std::string& path) noexcept {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

std::vector<std::string> plxListDirectory(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // Stops quietly at the first error and returns the names gathered so far, none when the
    // directory cannot be opened.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

long long plxPathAgeSeconds(const std::string& path) {
    struct stat st {};
    // lstat gives the age of a link itself, not of its target.
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    const long long age = static_cast<long long>(::time(nullptr)) - st.st_mtime;
    // A modification time in the future gives 0.
    return age < 0 ? 0 : age;
}

std::string plxSystemTempDir() {
    // Only the first variable that is set counts: when it names no directory, the executable's
    // directory is used even if a later one is valid. A relative value is resolved against the
    // working directory.
    for (const char* name : {"TEMP", "TMP", "TMPDIR", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value == nullptr)
            continue;
        const std::string dir = plxResolvePath(value, plxCurrentDir());
        return plxDirectoryExists(dir) ? dir : plxExecutableDir();
    }
    return plxExecutableDir();
}

bool plxPathExists(const std::string& path) {
    struct stat st {};
    // lstat makes a dangling link count as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace plx
