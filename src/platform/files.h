// Thin file-system wrappers: the only place outside the socket layer where the
// server touches files and directories directly.
//
// Everything here is synchronous and thread-agnostic; each call stands alone.
// Failures raise EPLXFileError whose text follows the server's file-error
// wording ("error [%d] of opening or creating file \"%s\": %s" and the like),
// so callers can log it as it stands.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plx {

// A failed file operation. `Code` is the operating system's error number.
class EPLXFileError : public std::runtime_error {
public:
    EPLXFileError(int code, const std::string& text) : std::runtime_error(text), f_Code(code) {}
    int Code() const { return f_Code; }

private:
    int f_Code;
};

// True when `path` names an existing regular file (or a link to one).
bool plxFileExists(const std::string& path);

// True when `path` names an existing directory.
bool plxDirectoryExists(const std::string& path);
// 0 when this process may create files in the directory, else the errno of
// the check (ENOENT, ENOTDIR, EACCES, EROFS, ...).
int plxDirectoryWritableError(const std::string& path);

// The whole content of a file. Raises EPLXFileError when it cannot be opened
// or read.
std::string plxReadWholeFile(const std::string& path);

// Reads a file block by block: `piece` gets each block as it is read, a view
// that is valid during the call only, so that a caller that keeps no more
// than it needs never holds the whole file. A file of more than `maxBytes`
// raises EPLXFileError with the code EFBIG, naming its size and the limit,
// before anything is read; a file that grows past the limit while it is read
// raises the same when it does. Any other failure raises as plxReadWholeFile
// does.
void plxReadFilePieces(const std::string& path, std::uint64_t maxBytes,
                       const std::function<void(std::string_view)>& piece);

// Creates or truncates `path` with the permission bits `mode`, writes `data`,
// flushes it to the disk (fsync) and closes it. Raises EPLXFileError; a partly
// written file is removed.
void plxWriteFileSync(const std::string& path, std::string_view data, unsigned mode = 0644);

// The permission bits of an existing file; false when it cannot be examined.
bool plxGetFileMode(const std::string& path, unsigned& mode);
// The user ID owning a file; false when it cannot be read.
bool plxGetFileOwner(const std::string& path, std::uint32_t& uid);

// Replaces `target` by `source` with one rename() and then flushes the
// directory of `target`, so that after a crash the target is either the old
// or the new file, whole. Raises EPLXFileError.
void plxReplaceFileAtomic(const std::string& source, const std::string& target);

// Deletes a file; a file that does not exist is not an error. Raises
// EPLXFileError for every other failure.
void plxDeleteFile(const std::string& path);

// An exclusive lock on a file, held from a successful TryLock until the
// object ends (or the process does: the system drops the lock with it). The
// file holds the text given to TryLock, so that whoever finds it locked can
// name the holder. Owned by one thread.
class TPLXLockFile {
public:
    TPLXLockFile() = default;
    ~TPLXLockFile();
    TPLXLockFile(const TPLXLockFile&) = delete;
    TPLXLockFile& operator=(const TPLXLockFile&) = delete;

    // Creates `path` when missing and locks it; on success replaces its
    // content with `content` and returns true. Returns false, with
    // `holder` set to the file's content, when another process holds the
    // lock. Raises EPLXFileError for any other failure.
    bool TryLock(const std::string& path, std::string_view content, std::string& holder);
    // Deletes the file at the end while still holding the lock.
    void DeleteOnRelease() { f_DeleteOnRelease = true; }
    bool Locked() const { return f_Fd >= 0; }

private:
    int f_Fd = -1;
    std::string f_Path;
    bool f_DeleteOnRelease = false;
};

// The directory of the running executable (from /proc/self/exe), without a
// trailing delimiter.
std::string plxExecutableDir();

// The current working directory, without a trailing delimiter.
std::string plxCurrentDir();

// Resolves `path` against `baseDir`: a relative path is joined to the base
// with one delimiter between and normalised ("." and ".." folded); an
// absolute path is normalised as well. An empty path gives the base itself.
std::string plxResolvePath(std::string_view path, std::string_view baseDir);

// The directory part of `path` ("." when it has none) and the file-name part.
std::string plxExtractFileDir(std::string_view path);
std::string plxExtractFileName(std::string_view path);

// --- Directory and replacement steps of the file mover ---------------------
// Each raises EPLXFileError with the system's error text unless it says
// otherwise.

// Creates one directory; false (no error) when something of that name
// already exists.
bool plxCreateDirectory(const std::string& path, unsigned mode = 0700);
// Creates a directory and its missing parents.
void plxForceDirectories(const std::string& path);
// rename(2): replaces `target` when it exists. Code() is EXDEV across file
// systems.
void plxRenamePath(const std::string& source, const std::string& target);
// A hard link `target` to the existing file `source`.
void plxLinkFile(const std::string& source, const std::string& target);
// Copies a regular file (its permission bits too) and flushes the copy.
void plxCopyFileSync(const std::string& source, const std::string& target);
// Copies a directory tree of regular files, flushing every file and
// directory.
void plxCopyTreeSync(const std::string& source, const std::string& target);
// Flushes a directory (after a rename or link in it).
void plxSyncDirectory(const std::string& dir);
// Sets the permission bits of a path.
void plxSetFileMode(const std::string& path, unsigned mode);
// Deletes a file or a whole directory tree; false when it could not be
// deleted completely (never raises). A missing path is not an error.
bool plxRemoveTree(const std::string& path) noexcept;
// The names in a directory (without "." and ".."); empty when it cannot be
// read.
std::vector<std::string> plxListDirectory(const std::string& dir);
// Seconds since the last change of a path; -1 when it cannot be examined.
long long plxPathAgeSeconds(const std::string& path);
// The system's temporary directory: the first of the environment variables
// TEMP, TMP, TMPDIR and TEMPDIR that is set, made absolute, when it names an
// existing directory; otherwise the executable's directory.
std::string plxSystemTempDir();
// True when `path` exists as anything (file, directory, link).
bool plxPathExists(const std::string& path);

} // namespace plx
