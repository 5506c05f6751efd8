// The modes of the files the program makes in its folder: 0660 in a folder
// shared by a group (group-writable and set-group-ID, as the package's
// /opt/quorvel), 0600 (the lock 0644) everywhere else, whatever the umask
// (the unit's is 0077).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pipeline/RunHistory.h"
#include "platform/Files.h"
#include "platform/NamedMutex.h"
#include "platform/SettingsAccessor.h"
#include "tasks/TaskFile.h"
#include "tasks/TaskTable.h"
#include "tests/support/TaskBuilder.h"

namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class TUmaskScope {
public:
    explicit TUmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~TUmaskScope() { ::umask(old_); }
    TUmaskScope(const TUmaskScope&) = delete;
    TUmaskScope& operator=(const TUmaskScope&) = delete;

private:
    mode_t old_;
};

class SharedFolderMode : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("quorvel-mode-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        fs::create_directories(base_);
    }
    void TearDown() override { fs::remove_all(base_); }

    // A folder with `mode` (set-group-ID included), whatever the umask.
    std::string Folder(const std::string& name, mode_t mode) {
        const fs::path folder = base_ / name;
        fs::create_directory(folder);
        EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
        return folder.string() + "/";
    }

    fs::path base_;
};

// What makes a file of the program, given its folder; returns the file's path.
struct TCreator {
    const char* Name;
    std::function<std::string(const std::string& folder)> Create;
    mode_t Private; // the mode outside a shared folder
};

const std::vector<TCreator>& Creators() {
    static const std::vector<TCreator> creators = {
        {"TaskFile",
         [](const std::string& folder) {
             TTaskTable table;
             StoreTestTask(table, TestTask());
             SaveToFile(table, folder + "task.ini");
             return folder + "task.ini";
         },
         0600},
        {"TaskFileLock",
         [](const std::string& folder) {
             const TTaskFileLock lock(folder + "task.ini");
             return TTaskFileLock::LockPathOf(folder + "task.ini");
         },
         0600},
        {"Settings",
         [](const std::string& folder) {
             TSettingsAccessor settings;
             settings.Path = folder + "config.ini";
             settings.WriteString("Option", "Host", "mail.example.com");
             return settings.Path;
         },
         0600},
        {"History",
         [](const std::string& folder) {
             TRunRecord record;
             record.TaskName = "T";
             TRunHistory(folder + "history.jsonl").Append(record);
             return folder + "history.jsonl";
         },
         0600},
        {"InstanceLock",
         [](const std::string& folder) {
             const TNamedMutex lock("quorvel", folder);
             EXPECT_TRUE(lock.Owned()) << lock.Error();
             return lock.Path();
         },
         0644},
        {"OwnFile",
         [](const std::string& folder) {
             const int fd = OpenOwnFile(folder + "Keldor.log", O_WRONLY | O_APPEND | O_CLOEXEC);
             EXPECT_GE(fd, 0) << ErrnoText(errno);
             ::close(fd);
             return folder + "Keldor.log";
         },
         0600},
    };
    return creators;
}

TEST_F(SharedFolderMode, NewFilesFollowTheFolder) {
    // Only a folder both group-writable and set-group-ID is shared.
    struct TFolderCase {
        const char* Name;
        mode_t Mode;
        bool Shared;
    };
    const TFolderCase folders[] = {
        {"shared", 02770, true},
        {"groupWritableOnly", 0770, false},
        {"setGidOnly", 02750, false},
        {"private", 0700, false},
    };
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        const TUmaskScope umaskScope(mask);
        for (const TFolderCase& f : folders) {
            const std::string folder = Folder(std::string(f.Name) + std::to_string(mask), f.Mode);
            EXPECT_EQ(NewFileMode(folder + "any"), f.Shared ? 0660u : 0600u) << f.Name;
            for (const TCreator& c : Creators()) {
                const std::string path = c.Create(folder);
                EXPECT_EQ(ModeOf(path), f.Shared ? 0660u : c.Private)
                    << c.Name << " in " << f.Name << " under umask 0" << std::oct << mask;
            }
        }
    }
}

TEST_F(SharedFolderMode, OwnFoldersAreSharedInASharedFolder) {
    // The archive folder bak/ under the umask of the unit: the group keeps
    // its way into it only where the program's folder is shared.
    const TUmaskScope umaskScope(077);
    struct TCase {
        mode_t Parent, Made;
    };
    int n = 0;
    for (const TCase& c : {TCase {02770, 02770}, TCase {0700, 0700}, TCase {0770, 0700}}) {
        const std::string folder = Folder("folder" + std::to_string(n++), c.Parent);
        ASSERT_TRUE(CreateOwnFolder(folder + "bak/")) << ErrnoText(errno);
        EXPECT_EQ(ModeOf(folder + "bak"), c.Made) << "in a 0" << std::oct << c.Parent << " folder";
        // Made again: nothing changes, no failure.
        EXPECT_TRUE(CreateOwnFolder(folder + "bak/"));
        // A file there follows the new folder.
        EXPECT_EQ(NewFileMode(folder + "bak/x.zip"), c.Made == 02770 ? 0660u : 0600u);
    }
    const std::string file = Folder("hasFile", 0700) + "plain";
    ASSERT_EQ(ReplaceFileContent(file, "", 0600), 0);
    EXPECT_FALSE(CreateOwnFolder(file + "/bak"));
}

TEST_F(SharedFolderMode, ExistingFilesKeepOrNarrowTheirMode) {
    // A settings file or a history others can read is narrowed to the folder's
    // mode before it is written; one already narrower keeps its mode.
    struct TExisting {
        const char* Name;
        std::function<void(const std::string& path)> Write;
        const char* File;
    };
    const TExisting files[] = {
        {"Settings",
         [](const std::string& path) {
             TSettingsAccessor settings;
             settings.Path = path;
             settings.WriteString("Option", "Port", "25");
         },
         "config.ini"},
        {"History",
         [](const std::string& path) {
             TRunRecord record;
             record.TaskName = "T";
             TRunHistory(path).Append(record);
         },
         "history.jsonl"},
    };
    struct TModeCase {
        mode_t FolderMode, Before, After;
    };
    const TModeCase cases[] = {
        {02770, 0644, 0660},
        {02770, 0600, 0600},
        {0700, 0644, 0600},
        {0700, 0660, 0600},
    };
    int n = 0;
    for (const TExisting& file : files)
        for (const TModeCase& c : cases) {
            const std::string folder = Folder("existing" + std::to_string(n++), c.FolderMode);
            const std::string path = folder + file.File;
            ASSERT_EQ(ReplaceFileContent(path, "", c.Before), 0);
            ASSERT_EQ(ModeOf(path), c.Before);
            file.Write(path);
            EXPECT_EQ(ModeOf(path), c.After) << file.Name << " 0" << std::oct << c.Before << " in a 0" << c.FolderMode
                                              << " folder";
        }
}

TEST_F(SharedFolderMode, OwnFileOpensWhatIsThere) {
    // An existing file is opened as it is: its content and mode stay.
    const std::string folder = Folder("existingOwn", 02770);
    ASSERT_EQ(ReplaceFileContent(folder + "Keldor.log", "kept\n", 0640), 0);
    const int fd = OpenOwnFile(folder + "Keldor.log", O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more\n", 5), 5);
    ::close(fd);
    std::string content;
    ASSERT_TRUE(ReadWholeFile(folder + "Keldor.log", content));
    EXPECT_EQ(content, "kept\nmore\n");
    EXPECT_EQ(ModeOf(folder + "Keldor.log"), 0640u);
    // O_EXCL keeps its meaning.
    errno = 0;
    EXPECT_EQ(OpenOwnFile(folder + "Keldor.log", O_WRONLY | O_EXCL | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EEXIST);
    // A folder that is not there: the system's reason.
    EXPECT_EQ(OpenOwnFile(folder + "missing/x", O_WRONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
