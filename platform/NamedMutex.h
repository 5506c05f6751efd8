#pragma once
// The single-instance lock, the stand-in for a named mutex created as its
// initial owner: an exclusive flock on a lock file in the program's own folder.
// One instance runs per installation, whoever starts it: the root service and
// a desktop user both lock the same file. The file holds nothing but the lock,
// so it is made 0644 and a user who may not write it locks it through a
// read-only descriptor. The kernel releases the lock when the process ends in
// any way (also on a crash), so a lock file left behind never blocks a start.
#include <string>

class TNamedMutex {
public:
    // Tries to take the lock "name": the file "<name>.lock" in `folder` (empty:
    // the executable's folder), or `name` itself when it holds a "/". Never
    // throws: a lock file that cannot be created, opened or locked leaves
    // Owned() false and Error() naming the file and the system's reason.
    explicit TNamedMutex(const std::string& name, const std::string& folder = {});
    ~TNamedMutex();
    TNamedMutex(const TNamedMutex&) = delete;
    TNamedMutex& operator=(const TNamedMutex&) = delete;

    // Another process holds the lock (ERROR_ALREADY_EXISTS).
    bool AlreadyExists() const { return alreadyExists_; }
    bool Owned() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }
    // Why the lock could not be had although nobody else holds it; empty
    // otherwise. The program must not run then.
    const std::string& Error() const { return error_; }

    static std::string LockPathOf(const std::string& name, const std::string& folder = {});

private:
    int fd_ = -1;
    bool alreadyExists_ = false;
    std::string path_;
    std::string error_;
};
