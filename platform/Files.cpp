/*
 * Finds the program's own folder and the temporary folder, reads files whole, and creates or
 * replaces files so that other processes never see a half-written one. NewFileMode picks the mode
 * for every new file or folder: 0660 inside a group-writable set-group-ID folder, 0600 elsewhere.
 * ReplaceFileContent writes the whole content to a temporary "path.XXXXXX" beside the target and
 * renames it over the target, and RemoveStaleTemporaries deletes such temporaries that an
 * interrupted replace left behind. Paths that are links are followed by hand through ResolveLinks,
 * so the work lands on the link's target.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {
// Guards overriddenFolder, which OverrideExeFolder may change while another thread reads it in
// ExeFolder.
std::mutex folderMutex;
std::string overriddenFolder;

// readlink does not add a terminating zero, so the string is built from the returned length; a
// path longer than 4095 bytes comes back cut short. Empty when the link cannot be read.
std::string SelfPath() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

// Closes the descriptor when the scope ends, so each early return below still releases it; a
// negative fd is left alone.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};
} // namespace

// Returns the folder with its trailing slash: the override when one is set, otherwise the folder
// of /proc/self/exe, or "./" when that has no slash.
std::string ExeFolder() {
    {
        std::lock_guard lock(folderMutex);
        if (!overriddenFolder.empty()) return overriddenFolder;
    }
    std::string self = SelfPath();
    auto slash = self.rfind('/');
    return slash == std::string::npos ? std::string("./") : self.substr(0, slash + 1);
}

std::string ExeName() {
    std::string self = SelfPath();
    auto slash = self.rfind('/');
    return slash == std::string::npos ? self : self.substr(slash + 1);
}

std::string ExePath() {
    return SelfPath();
}

// The slash is added here so that ExeFolder can hand back the override as it is; an empty folder
// clears the override.
void OverrideExeFolder(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::lock_guard lock(folderMutex);
    overriddenFolder = std::move(folder);
}

std::string TempFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = (tmp && *tmp) ? tmp : "/tmp";
    if (folder.back() != '/') folder += '/';
    return folder;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Fails with errno set; a directory gives EISDIR. content is cleared only once the file is open
// and checked, so a failed open leaves it untouched, but a failed read leaves what was read so
// far.
bool ReadWholeFile(const std::string& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    content.clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Returns an empty string on success, otherwise a message. The size is checked against the stat
// result first: with maxBytes 100, a file of 150 bytes gives "File too large (150 bytes; at most
// 100)".
std::string ReadRegularFile(const std::string& path, std::string& content, std::uint64_t maxBytes) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return ErrnoText(errno);
    FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ErrnoText(errno);
    // FIFOs, devices and directories are refused here, before anything is read from them.
    if (!S_ISREG(st.st_mode)) return "Not a regular file";
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
        return "File too large (" + std::to_string(st.st_size) + " bytes; at most " + std::to_string(maxBytes) + ")";
    content.clear();
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrnoText(errno);
        }
        if (n == 0) break;
        // A file that grows while it is read is still held to the bound.
        if (content.size() + static_cast<std::size_t>(n) > maxBytes)
            return "File too large (more than " + std::to_string(maxBytes) + " bytes)";
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
}

// A relative link target is joined to the folder of the link: "/a/b" pointing to "c" becomes
// "/a/c". A path that is not a link, or cannot be read as one, is returned as it is.
std::string ResolveLinks(const std::string& path) {
    std::string current = path;
    // As the kernel does, give up on a loop after 40 links.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        char buffer[4096];
        ssize_t n = ::readlink(current.c_str(), buffer, sizeof buffer - 1);
        if (n <= 0) return current;
        std::string target(buffer, static_cast<std::size_t>(n));
        if (target.front() != '/') {
            auto slash = current.rfind('/');
            if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
        }
        current = target;
    }
    return current;
}

// Looks at the folder holding the link's target: "a.txt" is looked up in ".", "/x" in "/". A
// folder with mode 02770 has both bits and gives 0660; a folder with 0755 gives 0600.
mode_t NewFileMode(const std::string& path) {
    const std::string target = ResolveLinks(path);
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWGRP) && (st.st_mode & S_ISGID))
        return 0660;
    return 0600;
}

// Returns an open descriptor or -1 with errno set. A file that is created gets the mode again
// through fchmod, because the umask narrowed it at creation.
int OpenOwnFile(const std::string& path, int flags) {
    const mode_t mode = NewFileMode(path);
    // Tried a few times: between the attempts another process may create or
    // remove the file.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            if (::fchmod(fd, mode) != 0) {
                const int error = errno;
                ::close(fd);
                ::unlink(path.c_str());
                errno = error;
                return -1;
            }
            return fd;
        }
        // When the caller passed O_EXCL, an existing file is the failure it asked for; otherwise
        // the existing file is opened instead.
        if (errno != EEXIST || (flags & O_EXCL)) return -1;
        fd = ::open(path.c_str(), flags & ~O_CREAT, 0);
        // ENOENT here means the file vanished after the EEXIST, so the loop tries again, or the
        // path is a dangling link, which O_EXCL counts as existing.
        if (fd >= 0 || errno != ENOENT) return fd;
        // A link to a file not there yet: created through the link, as open
        // with O_CREAT does.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !(flags & O_NOFOLLOW))
            return OpenOwnFile(ResolveLinks(path), flags);
    }
    // After eight attempts the file is opened without O_EXCL, with the same mode.
    return ::open(path.c_str(), flags | O_CREAT, mode);
}

// Trailing slashes are dropped, leaving "/" as it is. An existing folder counts as success, and so
// does a racing mkdir that sees EEXIST.
bool CreateOwnFolder(const std::string& path) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (DirectoryExists(folder)) return true;
    // Outside a shared folder the missing parents are created too; in a shared folder mkdir
    // creates only the last component.
    if (NewFileMode(folder) == 0600) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) errno = ec.value();
        return !ec;
    }
    // In a shared folder the set-group-ID bit comes from the parent by itself
    // (the unit's sandbox refuses to set it with chmod); the umask (the unit's
    // is 0077) would take the group's bits, so it is narrowed for this call.
    const mode_t umaskBefore = ::umask(0007);
    const int rc = ::mkdir(folder.c_str(), 0770);
    const int error = errno;
    ::umask(umaskBefore);
    if (rc != 0 && error != EEXIST) {
        errno = error;
        return false;
    }
    return true;
}

// True only for the path, a dot, then exactly six ASCII letters or digits: for "log.txt",
// "log.txt.a1B2c3" matches and "log.txt.a1B2c" does not.
bool IsTemporaryNameOf(const std::string& path, const std::string& candidate) {
    const std::string prefix = path + ".";
    if (candidate.size() != prefix.size() + 6 || candidate.compare(0, prefix.size(), prefix) != 0) return false;
    for (std::size_t i = prefix.size(); i < candidate.size(); ++i) {
        const char c = candidate[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Only regular files owned by the effective user are removed; lstat keeps links from being
// followed. A folder that cannot be listed is silently skipped.
void RemoveStaleTemporaries(const std::string& path) {
    const std::string target = ResolveLinks(path);
    auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!IsTemporaryNameOf(name, entry)) continue;
        const std::string full = (slash == std::string::npos ? std::string() : folder) + entry;
        struct stat st {};
        if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlink(full.c_str());
    }
}

// Returns 0 or an errno value. An existing file keeps its permission bits; newFileMode applies
// only when the file is new. Writing to the same folder keeps the rename within one file system.
int ReplaceFileContent(const std::string& requestedPath, std::string_view content, mode_t newFileMode) {
    const std::string path = ResolveLinks(requestedPath);
    mode_t mode = newFileMode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        mode = st.st_mode & 07777;
    }
    std::string temp = path + ".XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return errno;
    int error = 0;
    {
        FdCloser closer{fd};
        const char* p = content.data();
        std::size_t left = content.size();
        while (left > 0 && error == 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0) {
                if (errno != EINTR) error = errno;
                continue;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
        // The data reaches the disk before the rename makes the name point to it, so a crash
        // leaves either the old or the new content.
        if (error == 0 && ::fsync(fd) != 0) error = errno;
    }
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    // On any failure the temporary is removed and the target keeps its old content.
    if (error != 0) ::unlink(temp.c_str());
    return error;
}

std::string ErrnoText(int error) { return std::strerror(error); }
