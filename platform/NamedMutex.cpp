#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"

namespace {

// Everybody who may start the program sees the lock; in a folder shared by a
// group, that group alone (it may not be read through the folder by others).
mode_t LockFileMode(const std::string& path) { return NewFileMode(path) == 0600 ? 0644 : 0660; }
constexpr int OpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;

} // namespace

std::string TNamedMutex::LockPathOf(const std::string& name, const std::string& folder) {
    if (name.find('/') != std::string::npos) return name;
    std::string base = folder.empty() ? ExeFolder() : folder;
    if (base.back() != '/') base += '/';
    return base + name + ".lock";
}

TNamedMutex::TNamedMutex(const std::string& name, const std::string& folder) : path_(LockPathOf(name, folder)) {
    const mode_t lockMode = LockFileMode(path_);
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | OpenFlags, lockMode);
    if (fd >= 0) {
        // Whatever the umask or an older version made of it, every user who
        // may start the program here must be able to see the lock.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != lockMode)
            ::fchmod(fd, lockMode);
    } else {
        int error = errno;
        bool missing = false;
        // Another account's lock file (the root service's, for a desktop
        // user): flock takes a read-only descriptor just as well.
        if (error == EACCES || error == EPERM || error == EROFS) {
            fd = ::open(path_.c_str(), O_RDONLY | OpenFlags);
            // Not there: it is the creation that was refused, for that reason.
            missing = fd < 0 && errno == ENOENT;
            if (fd < 0 && !missing) error = errno;
        }
        if (fd < 0) {
            error_ = (missing ? "cannot create the single-instance lock " : "cannot open the single-instance lock ") + path_ + ": " + ErrnoText(error);
            return;
        }
    }
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        fd_ = fd;
        return;
    }
    alreadyExists_ = errno == EWOULDBLOCK;
    if (!alreadyExists_) error_ = "cannot lock the single-instance lock " + path_ + ": " + ErrnoText(errno);
    ::close(fd);
}

TNamedMutex::~TNamedMutex() {
    if (fd_ >= 0) ::close(fd_);
}
