// The single-instance lock: a flock on a lock file in the program's folder
// that every user who may start the program there can see.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "platform/Files.h"
#include "platform/NamedMutex.h"

namespace fs = std::filesystem;

namespace {

class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = TempFolder() + "quorvel-mutex-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(NamedMutexTest, OneOwnerAtATimeInTheGivenFolder) {
    {
        TNamedMutex first("quorvel", dir_);
        EXPECT_TRUE(first.Owned());
        EXPECT_EQ(first.Path(), dir_ + "quorvel.lock");
        struct stat st {};
        ASSERT_EQ(::stat(first.Path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << "it holds no secret";
        // Another process of the same installation.
        const pid_t child = ::fork();
        if (child == 0) {
            TNamedMutex second("quorvel", dir_);
            ::_exit(second.AlreadyExists() && !second.Owned() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second process got the lock";
        TNamedMutex other("quorvel", dir_ + "other/");
        EXPECT_FALSE(other.Owned()) << "no such folder";
        EXPECT_FALSE(other.AlreadyExists());
        EXPECT_EQ(other.Error(), "cannot open the single-instance lock " + dir_ + "other/quorvel.lock: No such file or directory");
    }
    TNamedMutex again("quorvel", dir_);
    EXPECT_TRUE(again.Owned()) << "released with its owner";
    // A name with a "/" is the lock file itself.
    TNamedMutex byPath(dir_ + "mine.lock");
    EXPECT_TRUE(byPath.Owned());
    EXPECT_EQ(byPath.Path(), dir_ + "mine.lock");
}

// Whatever the umask and whatever an older version left, the owner's lock
// file ends up 0644, so that other users' instances see the lock.
TEST_F(NamedMutexTest, TheLockFileIsMadeReadableByAll) {
    struct TCase {
        const char* Name;
        int Before; // the file's mode before, or -1: no file
        mode_t Umask;
    };
    const TCase cases[] = {
        {"CreatedUnderAStrictUmask", -1, 077},
        {"LeftPrivateByAnOlderVersion", 0600, 022},
        {"LeftWritableByAll", 0666, 022},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir_ + "quorvel.lock";
        ::unlink(path.c_str());
        if (c.Before >= 0) {
            ASSERT_EQ(ReplaceFileContent(path, "", 0600), 0);
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.Before)), 0);
        }
        const mode_t previous = ::umask(c.Umask);
        {
            TNamedMutex lock("quorvel", dir_);
            EXPECT_TRUE(lock.Owned()) << lock.Error();
        }
        ::umask(previous);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

// Any user could bind an abstract socket name; a lock file of ours is out of their reach.
TEST_F(NamedMutexTest, AnAbstractSocketOfTheSameNameBlocksNothing) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "quorvel-mutex:quorvel";
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0;
    TNamedMutex lock("quorvel", dir_);
    EXPECT_TRUE(lock.Owned());
    EXPECT_FALSE(lock.AlreadyExists());
    ::close(fd);
    if (!bound) GTEST_SKIP() << "an instance of the program holds the socket name on this machine";
}

// ---------------------------------------------------------------- two accounts, one lock
// The root service and a desktop user start the program from the same folder:
// each must see the other's lock, and one who cannot take it at all is told
// why instead of running without it. Each attempt is a process of its own
// (forked, then switched to its account), as two programs would be.

struct TAccount {
    uid_t Uid;
    gid_t Gid;
};

TAccount Root() {
    return {0, 0};
}

// The everyday account that owns nothing: nobody.
std::optional<TAccount> Nobody() {
    const passwd* user = ::getpwnam("nobody");
    if (!user) return std::nullopt;
    return TAccount {user->pw_uid, user->pw_gid};
}

bool BecomeAccount(const TAccount& account) {
    if (account.Uid == ::geteuid()) return true;
    return ::setgroups(0, nullptr) == 0 && ::setresgid(account.Gid, account.Gid, account.Gid) == 0 &&
           ::setresuid(account.Uid, account.Uid, account.Uid) == 0;
}

// What one attempt to take the lock came to: "owned", "held by another" or
// the error's text.
std::string DescribeLock(const TNamedMutex& lock) {
    if (lock.Owned()) return "owned";
    if (lock.AlreadyExists()) return "held by another";
    return lock.Error();
}

// A child process of `account` that tries to take the lock; one that `Keeps`
// it holds it until destroyed, the others end at once.
class THolder {
public:
    THolder(const TAccount& account, const std::string& folder, bool keeps = false) {
        int report[2], release[2];
        if (::pipe(report) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(release[1]);
            std::string result = "cannot become the account";
            if (BecomeAccount(account)) {
                TNamedMutex lock("quorvel", folder);
                result = DescribeLock(lock);
                WriteAll(report[1], result);
                ::close(report[1]);
                char byte;
                while (keeps && ::read(release[0], &byte, 1) > 0) {
                }
                ::_exit(0);
            }
            WriteAll(report[1], result);
            ::_exit(1);
        }
        ::close(report[1]);
        ::close(release[0]);
        release_ = release[1];
        Result = ReadAll(report[0]);
        ::close(report[0]);
    }
    ~THolder() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    THolder(const THolder&) = delete;
    THolder& operator=(const THolder&) = delete;

    static void WriteAll(int fd, const std::string& text) {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    static std::string ReadAll(int fd) {
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    std::string Result;

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

struct TTwoAccountCase {
    const char* Name;
    bool FolderOfNobody;  // the folder belongs to nobody (else to root, 0755)
    int FileBefore;       // a lock file root left with this mode, or -1: none
    const char* Holder;   // "root", "nobody" or "": who holds the lock meanwhile
    const char* Taker;    // "root" or "nobody": who tries to take it then
    const char* Expected; // the taker's result; {path} stands for the lock file
};
void PrintTo(const TTwoAccountCase& c, std::ostream* os) {
    *os << c.Name;
}

const TTwoAccountCase TwoAccountCases[] = {
    {"TheServiceHoldsItAUserSeesIt", false, -1, "root", "nobody", "held by another"},
    {"AUserHoldsItReadOnlyTheServiceSeesIt", false, 0644, "nobody", "root", "held by another"},
    {"AUserHoldsItInItsOwnFolderTheServiceSeesIt", true, -1, "nobody", "root", "held by another"},
    {"AUserAloneTakesItThroughAReadOnlyDescriptor", false, 0644, "", "nobody", "owned"},
    {"AUserWhoCannotCreateItIsToldWhy", false, -1, "", "nobody",
     "cannot create the single-instance lock {path}: Permission denied"},
    {"AFileLeftUnreadableByAnOlderVersionIsAnError", false, 0600, "", "nobody",
     "cannot open the single-instance lock {path}: Permission denied"},
};

class NamedMutexTwoAccounts : public NamedMutexTest, public testing::WithParamInterface<TTwoAccountCase> {};

TEST_P(NamedMutexTwoAccounts, EachSeesTheOthersLock) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the lock is tried as root and as another user";
    }
    const std::optional<TAccount> nobody = Nobody();
    if (!nobody) {
        GTEST_SKIP() << "no account named nobody on this machine";
    }
    const TTwoAccountCase& c = GetParam();
    const auto account = [&](std::string_view name) { return name == "root" ? Root() : *nobody; };
    const std::string path = dir_ + "quorvel.lock";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    if (c.FolderOfNobody) {
        ASSERT_EQ(::chown(dir_.c_str(), nobody->Uid, nobody->Gid), 0);
    }
    if (c.FileBefore >= 0) {
        ASSERT_EQ(ReplaceFileContent(path, "", 0600), 0);
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.FileBefore)), 0);
    }
    std::optional<THolder> holder;
    if (*c.Holder) {
        holder.emplace(account(c.Holder), dir_, true);
        ASSERT_EQ(holder->Result, "owned");
    }
    const THolder taker(account(c.Taker), dir_);
    std::string expected = c.Expected;
    if (const std::size_t at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
    EXPECT_EQ(taker.Result, expected);
    holder.reset();
    // Once the holder has ended, the taker's side gets it.
    if (*c.Holder) {
        EXPECT_EQ(THolder(account(c.Taker), dir_).Result, "owned");
    }
}

INSTANTIATE_TEST_SUITE_P(NamedMutex, NamedMutexTwoAccounts, testing::ValuesIn(TwoAccountCases),
                         [](const auto& test) { return std::string(test.param.Name); });

} // namespace
