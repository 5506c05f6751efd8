// The built-in archiver run as a real process; its archives are read back by
// readers that share nothing with it (Python's zipfile, 7-Zip).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/archiver/ArchiverRun.h"

namespace fs = std::filesystem;

namespace {

// Path of the archiver program, set by the build.
const std::string Zip = QUORVEL_ZIP;
const std::string GbkName = "\xCA\xFD\xBE\xDD\xBF\xE2.bak"; // 数据库.bak in GBK: not UTF-8
// The same name in two encodings; the GBK one sits at the top and the UTF-8 one under sub.
const std::string Utf8Name = "\xE6\x95\xB0\xE6\x8D\xAE\xE5\xBA\x93.bak"; // 数据库.bak in UTF-8

// A folder under /tmp removed with everything in it.
class TScratch {
public:
    // mkdtemp replaces the X's in place and creates the folder, so it needs the string's writable
    // data; a failure throws before any test body runs.
    TScratch() {
        std::string pattern = (fs::temp_directory_path() / "quorvel-archiver-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        Root = pattern;
    }
    ~TScratch() {
        std::error_code ignored;
        // Folders without permissions cannot be listed, so they are reopened before remove_all,
        // whose errors are ignored so the destructor never throws.
        Unlock(Root);
        fs::remove_all(Root, ignored);
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;
    fs::path Root;

private:
    // Folders a test made unreadable are opened again, so everything can go.
    static void Unlock(const fs::path& folder) {
        std::error_code ignored;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        // Symlinks to folders are not followed, so nothing outside the scratch folder has its
        // permissions changed.
        for (const auto& entry : fs::directory_iterator(folder, ignored))
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) Unlock(entry.path());
    }
};

void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // call returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Backup-like bytes: 8 KiB pages with a header and repeated rows, a little varied.
std::string Pages(std::size_t count) {
    std::string bytes;
    for (std::size_t page = 0; page < count; ++page) {
        // Each row's number is (page × 31 + length so far) mod 977, varied yet repetitive; each
        // page is cut to exactly 8192 bytes, so 400 pages are 3,276,800 bytes.
        std::string p = "PAGE " + std::to_string(page) + " ";
        while (p.size() < 8192) p += "row " + std::to_string((page * 31 + p.size()) % 977) + " customer;";
        p.resize(8192);
        bytes += p;
    }
    return bytes;
}

// Relative path -> contents ("/" for a folder), the names' exact bytes.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), root).string();
        // Folders map to "/" so empty folders count; names are kept as their bytes, so two trees
        // match only with the same names, layout and contents.
        tree[name] = it->is_directory() ? "/" : ReadFile(it->path());
    }
    return tree;
}

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    // Sorted so that lists compare regardless of directory order; the folder must exist.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Lowercase hex, two digits per byte ("a" becomes "61"), so names that are not UTF-8 can be keys
// matching what read_zip.py prints.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The tree every archive test packs: nested folders, an empty file and folder,
// a file larger than the archiver's read buffers, names in UTF-8 and in GBK.
void MakeSourceTree(const fs::path& source) {
    WriteFile(source / "master.bak", Pages(400)); // 3.2 MiB
    WriteFile(source / "empty.bak", "");
    WriteFile(source / "sub" / "deeper" / "log.trn", "transaction log\n");
    WriteFile(source / "sub" / Utf8Name, "utf-8 name");
    WriteFile(source / GbkName, "gbk name");
    fs::create_directories(source / "emptyfolder");
}

// A large sparse file keeps the archiver busy for a while without using the disk.
void MakeSlowSource(const fs::path& source) {
    // Seeking to 6 GiB minus one and writing one byte gives a 6 GiB file with almost nothing on
    // disk.
    std::ofstream big(source / "huge.bak", std::ios::binary);
    big.seekp((6LL << 30) - 1);
    big.put('\0');
}

struct TFixture : ::testing::Test {
    // Scratch must be declared first: Source and Bak are built from its Root, and members are
    // initialized in declaration order.
    TScratch Scratch;
    fs::path Source = Scratch.Root / "source";
    fs::path Bak = Scratch.Root / "bak";
    void SetUp() override {
        fs::create_directories(Source);
        fs::create_directories(Bak);
    }
    // Runs the archiver with the batch file's operands at a fixed instant.
    // `wrapper` runs it under another program (prlimit, setpriv).
    TRunResult Pack(TRunOptions options = {}, std::vector<std::string> args = {},
                    std::vector<std::string> wrapper = {}) {
        // The default is the batch file's command: add (a), recursive (-r), archive named by date
        // (-ag) in Bak, from Source's contents; the trailing slash leaves out the folder's own
        // name.
        if (args.empty()) args = {"a", "-r", "-ag", Bak.string() + "/", Source.string() + "/"};
        args.insert(args.begin(), Zip);
        // The archiver goes in front of its arguments, then the wrapper in front of both, as in
        // prlimit --fsize=65536 -- archiver a ...
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        // emplace keeps keys the caller already set, so a test's own time, zone or password wins;
        // otherwise the instant is fixed at 2026-12-10 09:08:07 UTC and both password variables
        // get no value.
        options.Env.emplace("QUORVEL_TEST_NOW", "2026-12-10 09:08:07");
        options.Env.emplace("TZ", "UTC");
        options.Env.emplace("QUORVEL_ARCHIVE_PASSWORD", std::nullopt);
        options.Env.emplace("QUORVEL_ARCHIVE_PASSWORD_FD", std::nullopt);
        return RunProgram(args, options);
    }
    // The name that fixed instant gives under -ag.
    fs::path Archive() const { return Bak / "20261210090807.zip"; }
};

struct TReadBack {
    std::map<std::string, std::pair<bool, long long>> Entries; // name bytes -> (UTF-8 flag, size)
    std::string Test;
};

TReadBack ReadWithZipfile(const fs::path& archive, const fs::path& dest) {
    // read_zip.py extracts into dest and prints a TEST line with the archive test's result, then
    // one line per entry: name in hex, UTF-8 flag as 0 or 1, and size.
    TRunResult r = RunProgram({QUORVEL_PYTHON, std::string(QUORVEL_ARCHIVER_TESTS_DIR) + "/read_zip.py",
                               archive.string(), dest.string()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    TReadBack back;
    std::istringstream lines(r.Out);
    std::string kind;
    while (lines >> kind) {
        if (kind == "TEST") {
            std::getline(lines, back.Test);
            // getline keeps the space after "TEST", which substr drops.
            back.Test = back.Test.substr(1);
            continue;
        }
        std::string hex;
        int utf8 = 0;
        long long size = 0;
        lines >> hex >> utf8 >> size;
        back.Entries[hex] = {utf8 == 1, size};
    }
    return back;
}

TEST_F(TFixture, PlainArchiveReadsBackWholeWithPythonsZipfile) {
    MakeSourceTree(Source);
    TRunResult r = Pack();
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // On success the archiver prints just the archive's path.
    EXPECT_EQ(r.Out, Archive().string() + "\n");
    // Only the finished archive: no temporary file is left beside it.
    EXPECT_EQ(Names(Bak), std::vector<std::string>{"20261210090807.zip"});
    // It holds whole databases: nobody else may read it.
    struct stat st {};
    ASSERT_EQ(::stat(Archive().c_str(), &st), 0);
    // Only the owner may read or write: mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::path out = Scratch.Root / "out";
    TReadBack back = ReadWithZipfile(Archive(), out);
    EXPECT_EQ(back.Test, "OK");
    EXPECT_EQ(Tree(out), Tree(Source));
    // The UTF-8 name carries the UTF-8 flag; the GBK one is kept as its bytes without it.
    ASSERT_TRUE(back.Entries.count(Hex("sub/" + Utf8Name)));
    EXPECT_TRUE(back.Entries[Hex("sub/" + Utf8Name)].first);
    ASSERT_TRUE(back.Entries.count(Hex(GbkName)));
    EXPECT_FALSE(back.Entries[Hex(GbkName)].first);
    EXPECT_FALSE(back.Entries[Hex("master.bak")].first);
    // 400 × 8192 = 3,276,800 bytes, the full size.
    EXPECT_EQ(back.Entries[Hex("master.bak")].second, 400 * 8192);
    EXPECT_TRUE(back.Entries.count(Hex("emptyfolder/")));
    // Compressed: backup pages shrink a lot.
    EXPECT_LT(fs::file_size(Archive()), fs::file_size(Source / "master.bak") / 4);
}

TEST_F(TFixture, WithoutRecursionOnlyTheTopFolderIsPacked) {
    MakeSourceTree(Source);
    // Without -r the sub and emptyfolder folders and everything in them stay out; only the three
    // top-level files go in.
    TRunResult r = Pack({}, {"a", "-ag", Bak.string() + "/", Source.string() + "/"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    TReadBack back = ReadWithZipfile(Archive(), Scratch.Root / "out");
    std::set<std::string> names;
    for (const auto& [hex, info] : back.Entries) names.insert(hex);
    EXPECT_EQ(names, (std::set<std::string>{Hex("empty.bak"), Hex("master.bak"), Hex(GbkName)}));
}

TEST_F(TFixture, FolderOperandWithoutSlashIsPackedUnderItsName) {
    WriteFile(Source / "a.bak", "a");
    // Without the trailing slash the folder itself is packed, so entries begin with its name.
    TRunResult r = Pack({}, {"a", "-r", "-ag", Bak.string() + "/", Source.string()});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    TReadBack back = ReadWithZipfile(Archive(), Scratch.Root / "out");
    EXPECT_TRUE(back.Entries.count(Hex("source/a.bak")));
}

struct TNowCase {
    const char* Name;
    const char* Now;
    const char* Tz;
    const char* Archive; // empty: refused
};

class TArchiveName : public TFixture, public ::testing::WithParamInterface<TNowCase> {};

TEST_P(TArchiveName, IsTheLocalDateAndTimeOfTheInstant) {
    const TNowCase& c = GetParam();
    WriteFile(Source / "a.bak", "a");
    TRunOptions options;
    // Set before Pack, so Pack's defaults leave them alone.
    options.Env["QUORVEL_TEST_NOW"] = c.Now;
    options.Env["TZ"] = c.Tz;
    TRunResult r = Pack(options);
    if (*c.Archive) {
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(Names(Bak), std::vector<std::string>{c.Archive});
    } else {
        // A value that is no valid instant ends with status 7, a message naming the variable, and
        // nothing in Bak.
        EXPECT_EQ(r.ExitCode, 7);
        EXPECT_NE(r.Err.find("QUORVEL_TEST_NOW"), std::string::npos) << r.Err;
        EXPECT_TRUE(Names(Bak).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Instants, TArchiveName,
    ::testing::Values(TNowCase{"DateAndTime", "2026-12-10 09:08:07", "UTC", "20261210090807.zip"},
                      TNowCase{"IsoSeparator", "2026-12-31T23:59:59", "UTC", "20261231235959.zip"},
                      TNowCase{"LocalTimeElsewhere", "2026-01-02 03:04:05", "Asia/Shanghai", "20260102030405.zip"},
                      TNowCase{"EpochSecondsInUtc", "0", "UTC", "19700101000000.zip"},
                      TNowCase{"EpochSecondsInShanghai", "1781000000", "Asia/Shanghai", "20260609181320.zip"},
                      TNowCase{"NotADate", "yesterday", "UTC", ""},
                      TNowCase{"NoSuchDay", "2026-02-30 10:00:00", "UTC", ""},
                      TNowCase{"NoSuchHour", "2026-02-03 24:00:00", "UTC", ""},
                      TNowCase{"TrailingText", "2026-02-03 10:00:00x", "UTC", ""}),
    [](const auto& test) { return std::string(test.param.Name); });

struct TPasswordCase {
    const char* Name;
    bool ThroughFd;
    const char* Password;
};

class TEncryptedArchive : public TFixture, public ::testing::WithParamInterface<TPasswordCase> {};

TEST_P(TEncryptedArchive, OpensInSevenZipOnlyWithThePassword) {
    const TPasswordCase& c = GetParam();
    WriteFile(Source / "master.bak", Pages(200));
    WriteFile(Source / "sub" / Utf8Name, "utf-8 name");
    WriteFile(Source / "empty.bak", "");
    TRunOptions options;
    if (c.ThroughFd) {
        // The password arrives on descriptor 3; the archiver must drop the trailing newline, since
        // 7-Zip is given the password without it.
        options.Env["QUORVEL_ARCHIVE_PASSWORD_FD"] = "3";
        options.Fd3 = std::string(c.Password) + "\n"; // as `echo` leaves it
    } else {
        options.Env["QUORVEL_ARCHIVE_PASSWORD"] = c.Password;
    }
    TRunResult r = Pack(options);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;

    // 7zz t tests the archive: it must pass with the right password and fail with a wrong one.
    TRunResult right = RunProgram({"7zz", "t", std::string("-p") + c.Password, Archive().string()});
    EXPECT_EQ(right.ExitCode, 0) << right.Out << right.Err;
    TRunResult wrong = RunProgram({"7zz", "t", "-pnot the password", Archive().string()});
    EXPECT_NE(wrong.ExitCode, 0) << wrong.Out;
    // Without any password 7-Zip gets nothing out either.
    TRunResult none = RunProgram({"7zz", "x", "-p", "-o" + (Scratch.Root / "none").string(), Archive().string()});
    EXPECT_NE(none.ExitCode, 0);

    fs::path out = Scratch.Root / "out";
    TRunResult x = RunProgram({"7zz", "x", std::string("-p") + c.Password, "-o" + out.string(), Archive().string()});
    ASSERT_EQ(x.ExitCode, 0) << x.Out << x.Err;
    EXPECT_EQ(Tree(out), Tree(Source));
    TRunResult listing = RunProgram({"7zz", "l", "-slt", std::string("-p") + c.Password, Archive().string()});
    // The technical listing names the encryption method, which must be AES-256.
    EXPECT_NE(listing.Out.find("AES-256"), std::string::npos) << listing.Out;
}

INSTANTIATE_TEST_SUITE_P(Channels, TEncryptedArchive,
                         ::testing::Values(TPasswordCase{"Environment", false, "s3cret pass"},
                                           TPasswordCase{"Descriptor", true, "fd-Pass#2"}),
                         [](const auto& test) { return std::string(test.param.Name); });

TEST_F(TFixture, EmptyPasswordMeansAPlainArchive) {
    WriteFile(Source / "a.bak", "plain");
    TRunOptions options;
    // An empty password counts as none: Python's zipfile, given no password, reads the archive.
    options.Env["QUORVEL_ARCHIVE_PASSWORD"] = "";
    ASSERT_EQ(Pack(options).ExitCode, 0);
    TReadBack back = ReadWithZipfile(Archive(), Scratch.Root / "out");
    EXPECT_EQ(back.Test, "OK");
    EXPECT_EQ(ReadFile(Scratch.Root / "out" / "a.bak"), "plain");
}

// Each failure: its exit status, a message naming the cause, nothing under the
// final name and no temporary file left in the archive folder.
struct TFailureCase {
    const char* Name;
    std::function<std::vector<std::string>(TFixture&)> Prepare; // returns the arguments
    // Statuses in the cases below: 10 for source problems, 9 when the archive cannot be created, 6
    // for unreadable input, 5 for failed writes, 7 for usage errors.
    int ExitCode;
    const char* Message;
};

class TArchiverFailure : public TFixture, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(TArchiverFailure, ExitsNonZeroAndLeavesNoArchive) {
    const TFailureCase& c = GetParam();
    // Prepare may put markers before the arguments, "@threads=N" first, then "@limit" or
    // "@nobody"; each is removed before the archiver runs.
    std::vector<std::string> args = c.Prepare(*this);
    std::vector<std::string> wrapper;
    TRunOptions options;
    if (!args.empty() && args.front().rfind("@threads=", 0) == 0) {
        // substr(9) drops the nine characters of "@threads=", leaving the count.
        options.Env["QUORVEL_ZIP_THREADS"] = args.front().substr(9);
        args.erase(args.begin());
    }
    if (!args.empty() && args.front() == "@limit") {
        // A file size limit turns the archive's writes into failures, as a full disk does.
        args.erase(args.begin());
        // 65,536 bytes is far below the 1 MiB of noise that case packs, so the archive's writes
        // must fail.
        wrapper = {"prlimit", "--fsize=65536", "--"};
    } else if (!args.empty() && args.front() == "@nobody") {
        // Permissions do not stop root; the archiver then runs as nobody.
        args.erase(args.begin());
        // Only root needs the switch: the scratch and Bak folders are opened to all so uid and gid
        // 65534 can reach them, while the unreadable file or folder stays closed; others run the
        // archiver directly.
        if (::geteuid() == 0) {
            fs::permissions(Scratch.Root, fs::perms::all);
            fs::permissions(Bak, fs::perms::all);
            wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        }
    }
    TRunResult r = Pack(options, args, wrapper);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Err;
    EXPECT_NE(r.Err.find(c.Message), std::string::npos) << r.Err;
    // Every message begins with the program's name.
    EXPECT_EQ(r.Err.rfind("quorvelzip: ", 0), 0u) << r.Err;
    EXPECT_FALSE(fs::exists(Archive()));
    // MissingArchiveFolder removes Bak, so it is listed only if present; a ".part" name would be a
    // temporary archive left behind.
    if (fs::exists(Bak)) {
        for (const std::string& name : Names(Bak)) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    }
}

// The same arguments as Pack's default.
std::vector<std::string> Standard(TFixture& f) { return {"a", "-r", "-ag", f.Bak.string() + "/", f.Source.string() + "/"}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, TArchiverFailure,
    ::testing::Values(
        TFailureCase{"MissingSourceFolder",
                     [](TFixture& f) {
                         fs::remove_all(f.Source);
                         return Standard(f);
                     },
                     10, "cannot find"},
        TFailureCase{"SourceIsAFile",
                     [](TFixture& f) {
                         fs::remove_all(f.Source);
                         WriteFile(f.Source, "x");
                         return Standard(f);
                     },
                     10, "is not a folder"},
        TFailureCase{"EmptySourceFolder", [](TFixture& f) { return Standard(f); }, 10, "no files to add"},
        TFailureCase{"MissingArchiveFolder",
                     [](TFixture& f) {
                         WriteFile(f.Source / "a.bak", "a");
                         fs::remove_all(f.Bak);
                         return Standard(f);
                     },
                     9, "cannot create the archive"},
        TFailureCase{"UnreadableFile",
                     [](TFixture& f) {
                         WriteFile(f.Source / "a.bak", "a");
                         WriteFile(f.Source / "b.bak", Pages(300));
                         WriteFile(f.Source / "c.bak", "c");
                         // With no permissions, the archiver running as a user other than root
                         // cannot open b.bak.
                         fs::permissions(f.Source / "b.bak", fs::perms::none);
                         std::vector<std::string> args = Standard(f);
                         args.insert(args.begin(), "@nobody");
                         return args;
                     },
                     6, "b.bak: Permission denied"},
        TFailureCase{"UnreadableSubfolder",
                     [](TFixture& f) {
                         WriteFile(f.Source / "sub" / "a.bak", "a");
                         // The folder itself is closed, so its contents cannot be listed.
                         fs::permissions(f.Source / "sub", fs::perms::none);
                         std::vector<std::string> args = Standard(f);
                         args.insert(args.begin(), "@nobody");
                         return args;
                     },
                     6, "Permission denied"},
        TFailureCase{"DiskFull",
                     [](TFixture& f) {
                         // Random-looking bytes stay large when compressed.
                         std::string noise;
                         // One multiply-and-add step per byte, keeping bits 24 to 31: 1 MiB that
                         // deflate cannot shrink under the 64 KiB limit.
                         unsigned x = 12345;
                         for (int i = 0; i < 1 << 20; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
                         WriteFile(f.Source / "a.bak", noise);
                         std::vector<std::string> args = Standard(f);
                         args.insert(args.begin(), "@limit");
                         return args;
                     },
                     5, "cannot write"},
        TFailureCase{"UnknownCommand", [](TFixture& f) { return std::vector<std::string>{"x", f.Bak.string() + "/", f.Source.string() + "/"}; },
                     7, "unknown command"},
        TFailureCase{"UnknownSwitch",
                     [](TFixture& f) {
                         WriteFile(f.Source / "a.bak", "a");
                         return std::vector<std::string>{"a", "-r", "-ag", "-zz", f.Bak.string() + "/", f.Source.string() + "/"};
                     },
                     7, "unknown switch '-zz'"},
        TFailureCase{"PasswordOnCommandLine",
                     [](TFixture& f) {
                         WriteFile(f.Source / "a.bak", "a");
                         // A password given as a -p switch is refused with status 7.
                         return std::vector<std::string>{"a", "-r", "-ag", "-psecret", f.Bak.string() + "/", f.Source.string() + "/"};
                     },
                     7, "not taken on the command line"},
        TFailureCase{"NoSourceOperand", [](TFixture& f) { return std::vector<std::string>{"a", "-r", "-ag", f.Bak.string() + "/"}; }, 7,
                     "no files to add given"},
        TFailureCase{"FolderWithoutDateSwitch",
                     [](TFixture& f) {
                         WriteFile(f.Source / "a.bak", "a");
                         // Without -ag, a folder given as the archive operand is refused.
                         return std::vector<std::string>{"a", "-r", f.Bak.string() + "/", f.Source.string() + "/"};
                     },
                     7, "is a folder"},
        TFailureCase{"BadThreadCount",
                     [](TFixture& f) {
                         WriteFile(f.Source / "a.bak", "a");
                         std::vector<std::string> args = Standard(f);
                         // Zero threads lies outside the allowed 1 to 64.
                         args.insert(args.begin(), "@threads=0");
                         return args;
                     },
                     7, "QUORVEL_ZIP_THREADS '0' is not a number from 1 to 64"}),
    [](const auto& test) { return std::string(test.param.Name); });

TEST_F(TFixture, AnArchiveOfTheSameNameIsNeverReplaced) {
    WriteFile(Source / "a.bak", "new");
    // An archive with the name this instant gives is already in Bak.
    WriteFile(Archive(), "an archive not mailed yet");
    TRunResult r = Pack();
    // Status 9, the old bytes untouched, and no second file such as a .part beside it.
    EXPECT_EQ(r.ExitCode, 9);
    EXPECT_NE(r.Err.find("already exists"), std::string::npos) << r.Err;
    EXPECT_EQ(ReadFile(Archive()), "an archive not mailed yet");
    EXPECT_EQ(Names(Bak).size(), 1u);
}

TEST_F(TFixture, APipeInTheSourceIsSkippedWithAWarningInsteadOfBlocking) {
    WriteFile(Source / "a.bak", "a");
    // Opening a FIFO for reading waits for a writer; none comes, so an archiver that opened it
    // would hang.
    ASSERT_EQ(::mkfifo((Source / "pipe").c_str(), 0600), 0);
    TRunOptions options;
    // Sixty seconds turns a hang into TimedOut rather than a stuck run.
    options.LimitMs = 60000;
    TRunResult r = Pack(options);
    EXPECT_FALSE(r.TimedOut);
    // Status 1 marks success with a warning; the archive holds a.bak alone.
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_NE(r.Err.find("skipped"), std::string::npos) << r.Err;
    TReadBack back = ReadWithZipfile(Archive(), Scratch.Root / "out");
    EXPECT_EQ(back.Entries.size(), 1u);
    EXPECT_TRUE(back.Entries.count(Hex("a.bak")));
}

TEST_F(TFixture, ASymlinkToAFileStoresTheFilesBytes) {
    WriteFile(Scratch.Root / "elsewhere.bak", "linked bytes");
    // The link points outside Source; its entry holds the target's bytes under the link's name.
    fs::create_symlink(Scratch.Root / "elsewhere.bak", Source / "link.bak");
    ASSERT_EQ(Pack().ExitCode, 0);
    ReadWithZipfile(Archive(), Scratch.Root / "out");
    EXPECT_EQ(ReadFile(Scratch.Root / "out" / "link.bak"), "linked bytes");
}

TEST_F(TFixture, AnArchiveFolderInsideTheSourceDoesNotPackTheArchiveIntoItself) {
    WriteFile(Source / "a.bak", Pages(200));
    fs::path inner = Source / "bak";
    fs::create_directories(inner);
    // The archive folder sits inside Source and is packed only as the empty entry "bak/", without
    // the archive or temporary file being written in it.
    TRunResult r = Pack({}, {"a", "-r", "-ag", inner.string() + "/", Source.string() + "/"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    TReadBack back = ReadWithZipfile(inner / "20261210090807.zip", Scratch.Root / "out");
    EXPECT_EQ(back.Test, "OK");
    std::set<std::string> names;
    for (const auto& [hex, info] : back.Entries) names.insert(hex);
    EXPECT_EQ(names, (std::set<std::string>{Hex("a.bak"), Hex("bak/")}));
}

// ---- blocks compressed on several threads

// Random-looking bytes (a backup the server compressed or encrypted).
std::string Noise(std::size_t size, unsigned seed) {
    // A 64-bit xorshift keeping the top byte of each step; the start is seed times a constant plus
    // one, so seed 0 starts at 1, since xorshift would stay at zero forever.
    std::string bytes(size, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 56);
    }
    return bytes;
}

struct TZipInfoLine {
    long long Size{}, Compressed{};
    std::string Method; // "stor", "defN", ...
};

// zipinfo -l (Info-ZIP): name -> size, compressed size and method.
std::map<std::string, TZipInfoLine> ZipInfo(const fs::path& archive) {
    // Lines without the nine leading fields, such as the header and totals, fail to parse and are
    // skipped; the rest of an entry's line, past leading blanks, is its name.
    TRunResult r = RunProgram({"zipinfo", "-l", archive.string()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    std::map<std::string, TZipInfoLine> lines;
    std::istringstream in(r.Out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string mode, version, system, flags, date, time, name;
        TZipInfoLine info;
        if (!(fields >> mode >> version >> system >> info.Size >> flags >> info.Compressed >> info.Method >> date >> time))
            continue;
        std::getline(fields >> std::ws, name);
        lines[name] = info;
    }
    return lines;
}

// 131,072 bytes.
constexpr std::size_t Block = 128 * 1024; // the compressor's block

// Files around the block size and the reader's 1 MiB buffers, random files
// (stored) and a file of rows with random stretches (deflated, its random
// blocks stored inside the deflate stream).
void MakeBlockTree(const fs::path& source) {
    const std::string pages = Pages(400); // 3.2 MiB: several buffers of the reader
    WriteFile(source / "empty.bak", "");
    // Exactly one block, then one block and a byte, whose last block holds a single byte.
    WriteFile(source / "one-block.bak", pages.substr(0, Block));
    WriteFile(source / "one-block-and-a-byte.bak", pages.substr(0, Block + 1));
    WriteFile(source / "sub" / "pages.bak", pages);
    // Starts inside a page and ends 7 bytes short of three blocks.
    WriteFile(source / "sub" / Utf8Name, pages.substr(5000, 3 * Block - 7));
    // Three blocks plus 12,345 bytes of noise, which must be stored as is.
    WriteFile(source / "compressed.bak", Noise(3 * Block + 12345, 1));
    WriteFile(source / "small-noise.bak", Noise(3000, 2));
    // Twelve blocks: four of rows, six of noise, two of rows.
    WriteFile(source / "mixed.bak", pages.substr(0, 4 * Block) + Noise(6 * Block, 3) + pages.substr(0, 2 * Block));
}

class TThreadedArchive : public TFixture, public ::testing::WithParamInterface<int> {};

TEST_P(TThreadedArchive, ExtractsToTheSameBytesWithEveryReader) {
    MakeBlockTree(Source);
    TRunOptions options;
    options.Env["QUORVEL_ZIP_THREADS"] = std::to_string(GetParam());
    TRunResult r = Pack(options);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const std::map<std::string, std::string> expected = Tree(Source);

    TReadBack back = ReadWithZipfile(Archive(), Scratch.Root / "zipfile");
    EXPECT_EQ(back.Test, "OK");
    EXPECT_EQ(Tree(Scratch.Root / "zipfile"), expected);
    // Info-ZIP's unzip and 7-Zip must both extract the same bytes that Python did.
    TRunResult unzip = RunProgram({"unzip", "-q", Archive().string(), "-d", (Scratch.Root / "unzip").string()});
    EXPECT_EQ(unzip.ExitCode, 0) << unzip.Out << unzip.Err;
    EXPECT_EQ(Tree(Scratch.Root / "unzip"), expected);
    TRunResult sevenZip = RunProgram({"7zz", "x", "-o" + (Scratch.Root / "7zz").string(), Archive().string()});
    EXPECT_EQ(sevenZip.ExitCode, 0) << sevenZip.Out << sevenZip.Err;
    EXPECT_EQ(Tree(Scratch.Root / "7zz"), expected);

    // Random bytes are stored as they are; rows are deflated, and the random
    // blocks among them cost next to nothing.
    std::map<std::string, TZipInfoLine> info = ZipInfo(Archive());
    EXPECT_EQ(info["compressed.bak"].Method, "stor");
    // Stored: the compressed size equals the size.
    EXPECT_EQ(info["compressed.bak"].Compressed, info["compressed.bak"].Size);
    EXPECT_EQ(info["sub/pages.bak"].Method, "defN");
    EXPECT_LT(info["sub/pages.bak"].Compressed, info["sub/pages.bak"].Size / 4);
    EXPECT_EQ(info["mixed.bak"].Method, "defN");
    const long long noise = 6 * Block;
    // Six noise blocks, 786,432 bytes, with at most 0.1% (786 bytes) over, plus under a quarter of
    // the six row blocks, 196,608: the entry must stay below 983,826 bytes.
    EXPECT_LT(info["mixed.bak"].Compressed, noise + noise / 1000 + (6 * Block) / 4);
    EXPECT_EQ(info["one-block.bak"].Method, "defN");
    // An empty file is stored, not deflated.
    EXPECT_EQ(info["empty.bak"].Method, "stor");
}

TEST_P(TThreadedArchive, EncryptedArchiveOpensInSevenZip) {
    MakeBlockTree(Source);
    TRunOptions options;
    options.Env["QUORVEL_ZIP_THREADS"] = std::to_string(GetParam());
    options.Env["QUORVEL_ARCHIVE_PASSWORD_FD"] = "3";
    // No trailing newline this time, unlike the descriptor case above.
    options.Fd3 = "threaded pass";
    TRunResult r = Pack(options);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    fs::path out = Scratch.Root / "out";
    TRunResult x = RunProgram({"7zz", "x", "-pthreaded pass", "-o" + out.string(), Archive().string()});
    ASSERT_EQ(x.ExitCode, 0) << x.Out << x.Err;
    EXPECT_EQ(Tree(out), Tree(Source));
    TRunResult wrong = RunProgram({"7zz", "t", "-pnot it", Archive().string()});
    EXPECT_NE(wrong.ExitCode, 0) << wrong.Out;
}

INSTANTIATE_TEST_SUITE_P(Threads, TThreadedArchive, ::testing::Values(1, 2, 4),
                         [](const auto& test) { return std::to_string(test.param) + "Threads"; });

TEST_F(TFixture, TheThreadCountDoesNotChangeTheArchive) {
    // Each block's bytes depend on the block alone, so any number of threads
    // writes the same archive: the blocks are put back in order.
    MakeBlockTree(Source);
    std::vector<std::string> archives;
    for (const char* threads : {"1", "4", "13"}) {
        // Bak is emptied each round because an archive of the same name is never replaced.
        fs::remove_all(Bak);
        fs::create_directories(Bak);
        TRunOptions options;
        options.Env["QUORVEL_ZIP_THREADS"] = threads;
        ASSERT_EQ(Pack(options).ExitCode, 0) << threads;
        // The archive's whole bytes are kept: with the instant fixed, any difference could only
        // come from the thread count.
        archives.push_back(ReadFile(Archive()));
    }
    EXPECT_EQ(archives[0], archives[1]);
    EXPECT_EQ(archives[0], archives[2]);
}

TEST_F(TFixture, AFileOver4GiBGetsZip64Records) {
    // A sparse file: 4 GiB and a bit of zeros cost no disk and deflate quickly.
    const long long big = (4LL << 30) + 100;
    {
        // big is 4 GiB + 100 = 4,294,967,396 bytes, more than a 32-bit size field holds; only the
        // last byte is written.
        std::ofstream file(Source / "a-big.bak", std::ios::binary);
        file.seekp(big - 1);
        file.put('\x01');
    }
    WriteFile(Source / "b-after.bak", "after the big one");
    TRunOptions slow;
    // Ten minutes for packing and for 7-Zip's test, and two threads.
    slow.LimitMs = 600000;
    slow.Env["QUORVEL_ZIP_THREADS"] = "2";
    TRunResult r = Pack(slow);
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    TRunResult test = RunProgram({"7zz", "t", Archive().string()}, slow);
    EXPECT_EQ(test.ExitCode, 0) << test.Out << test.Err;
    EXPECT_NE(test.Out.find("Everything is Ok"), std::string::npos) << test.Out;
    // Python takes the sizes from the zip64 fields and finds the next entry after it.
    TRunResult py = RunProgram({QUORVEL_PYTHON, "-c",
                                "import sys, zipfile\n"
                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                "for i in z.infolist(): print(i.filename, i.file_size)\n"
                                "print(z.read('b-after.bak').decode())\n",
                                Archive().string()});
    EXPECT_EQ(py.ExitCode, 0) << py.Err;
    // Sizes 4,294,967,396 and 17, the length of "after the big one", must come back, and the
    // second entry must be found past the big one.
    EXPECT_EQ(py.Out, "a-big.bak " + std::to_string(big) + "\nb-after.bak 17\nafter the big one\n");
}

TEST_F(TFixture, TerminatedMidwayLeavesNothingBehind) {
    MakeSlowSource(Source);
    TRunOptions options;
    bool sent = false;
    // Called while the archiver runs; once a ".part" file is in Bak the archiver is writing, and
    // SIGTERM goes then.
    options.WhileRunning = [&](pid_t pid) {
        for (const std::string& name : Names(Bak))
            if (name.find(".part") != std::string::npos) {
                ::kill(pid, SIGTERM);
                sent = true;
                return false;
            }
        return true;
    };
    TRunResult r = Pack(options);
    ASSERT_TRUE(sent) << "the archiver ended before it could be stopped: " << r.Err;
    // 255 after SIGTERM, with the temporary file gone from Bak.
    EXPECT_EQ(r.ExitCode, 255) << r.Err;
    EXPECT_TRUE(Names(Bak).empty());
}

TEST_F(TFixture, ThePasswordIsNeitherInTheCommandLineNorInTheEnvironmentWhileItRuns) {
    MakeSlowSource(Source);
    const std::string password = "never-visible-7f3a";
    TRunOptions options;
    options.Env["QUORVEL_ARCHIVE_PASSWORD"] = password;
    bool looked = false;
    std::string environment, commandLine;
    options.WhileRunning = [&](pid_t pid) {
        // Once the temporary archive exists the password has been taken.
        for (const std::string& name : Names(Bak))
            if (name.find(".part") != std::string::npos) {
                // /proc shows the running process's environment and arguments as NUL-separated
                // bytes.
                environment = ReadFile("/proc/" + std::to_string(pid) + "/environ");
                commandLine = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
                looked = true;
                ::kill(pid, SIGTERM);
                return false;
            }
        return true;
    };
    TRunResult r = Pack(options);
    ASSERT_TRUE(looked) << r.Err;
    // Finding QUORVEL_TEST_NOW proves the read worked, so an empty read cannot pass the checks
    // below.
    EXPECT_NE(environment.find("QUORVEL_TEST_NOW="), std::string::npos); // the environment was readable
    // The password was given through the environment yet is absent from it while the archive is
    // written.
    EXPECT_EQ(environment.find(password), std::string::npos);
    EXPECT_EQ(commandLine.find(password), std::string::npos);
    EXPECT_EQ(r.ExitCode, 255) << r.Err;
}

} // namespace
