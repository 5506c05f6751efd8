// quorvelctl storage: the bucket of section Storage from the shell - the check
// that it works, the archives it holds, and the first step of a restore (the
// newest or a named archive downloaded and its SHA-256 checked).
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "app/quorvelctl/CtlCommand.h"
#include "pipeline/RunStatus.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/SettingsAccessor.h"
#include "settings/StorageCheck.h"
#include "settings/StorageSettings.h"

namespace {

// Runs the three storage sub-commands of quorvelctl: test, list and get. RunStorage picks the
// sub-command from the first word. Each sub-command parses its own options with ParseOptions and
// loads and checks section Storage through LoadStorage. For list and get it then talks to the
// bucket through a TS3Client built from that section's connection. ArchivesUnder gives list and
// get the same ordered view of a task's objects, and LocalStamp turns the server's times into
// local ones for the listing. Usage faults are thrown as ECtlUsage and other failures as
// Exception, and both are left for the caller to report.
struct TOptions {
    std::vector<std::string> Positional;
    std::string ConfigPath;
    std::string ToFolder;
};

// Splits the arguments into options and positional words. --to is an option only when takesTo is
// set; otherwise it is rejected as unknown. A lone "-" counts as positional, because only words
// longer than one character that start with '-' are options. A later --config or --to overrides an
// earlier one.
TOptions ParseOptions(const std::string& command, const std::vector<std::string>& args, bool takesTo) {
    TOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            // The lambda moves i past the value it returns, so the loop does not read that value
            // again as an argument; an option given as the last word is a usage error.
            if (i + 1 >= args.size()) throw ECtlUsage(command + ": " + a + " needs a value");
            return args[++i];
        };
        if (a == "--config") o.ConfigPath = value();
        else if (a == "--to" && takesTo) o.ToFolder = value();
        else if (a.size() > 1 && a[0] == '-') throw ECtlUsage(command + ": unknown option '" + a + "'");
        else o.Positional.push_back(a);
    }
    // Without --config, the file config.ini in the executable's folder is used.
    if (o.ConfigPath.empty()) o.ConfigPath = ExeFolder() + "config.ini";
    return o;
}

// Section Storage of the file, checked; a file without a bucket is an error
// here, as every storage command needs one.
TStorageOptions LoadStorage(const std::string& path) {
    // A missing file would read as "no bucket", which hides the typo.
    if (!FileExists(path))
        throw Exception(Format("Cannot open file \"%s\". No such file or directory", Utf8ToAnsiLenient(path).c_str()));
    TSettingsAccessor accessor;
    accessor.Path = path;
    TStorageOptions options = TStorageSettings(accessor).Load();
    // A section without a Bucket reads as not enabled; the error names the file so the user sees
    // which one was read.
    if (!options.Enabled())
        throw Exception(Utf8ToAnsiLenient("No object storage is set up: section Storage of " + path +
                                          " has no Bucket"));
    return options;
}

// The objects directly under `prefix` (not those of a task whose name goes on
// with "/"), oldest first: by the server's date, then by name.
std::vector<TS3Object> ArchivesUnder(TS3Client& client, const std::string& prefix, bool directOnly) {
    // With directOnly, a key such as prefix + "a/b.zip" is dropped because a '/' follows the
    // prefix, while prefix + "b.zip" stays.
    std::vector<TS3Object> objects = client.List(prefix);
    if (directOnly)
        std::erase_if(objects, [&](const TS3Object& o) { return o.Key.find('/', prefix.size()) != std::string::npos; });
    // LastModified is compared as text, and equal times fall back to the key; stable_sort keeps
    // the listed order only for objects equal in both.
    std::stable_sort(objects.begin(), objects.end(), [](const TS3Object& a, const TS3Object& b) {
        return std::tie(a.LastModified, a.Key) < std::tie(b.LastModified, b.Key);
    });
    return objects;
}

// The server's ISO 8601 UTC time as local "yyyy-MM-dd hh:mm:ss"; the text as
// given when it is no such time.
std::string LocalStamp(const std::string& iso) {
    std::tm utc {};
    int used = 0;
    // All six fields must be read. Anything after the seconds, such as fractions or a zone letter,
    // is ignored, and the fields are then treated as UTC.
    if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
                    &utc.tm_min, &utc.tm_sec, &used) != 6)
        return iso;
    // std::tm counts years from 1900 and months from 0, so 2026-12-01 becomes tm_year 126 and
    // tm_mon 11.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    // timegm reads the fields as UTC, whereas mktime would read them as local time.
    const std::time_t seconds = ::timegm(&utc);
    if (seconds == -1) return iso;
    const TLocalDateTime t = ToLocal(std::chrono::system_clock::from_time_t(seconds));
    char text[32];
    // The modulo keeps each field within its printed width, so the text always fits the 32-byte
    // buffer.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.Year % 10000, t.Month % 100, t.Day % 100,
                  t.Hour % 100, t.Minute % 100, t.Second % 100);
    return text;
}

// Exit status 0 when the check passes. Otherwise the status is 1 and the check's text goes to
// stderr after the program name.
int Test(const std::vector<std::string>& args) {
    const TOptions o = ParseOptions("storage test", args, false);
    if (!o.Positional.empty()) throw ECtlUsage("storage test: too many arguments");
    const TStorageCheckResult result = CheckStorage(LoadStorage(o.ConfigPath));
    if (!result.Ok) {
        std::cerr << "quorvelctl: " << StorageCheckText(result) << "\n";
        return 1;
    }
    std::cout << StorageCheckText(result) << "\n";
    return 0;
}

// With TASKNAME, only that task's direct archives are listed; without it, every object under the
// configured prefix is listed, nested ones included.
int List(const std::vector<std::string>& args) {
    const TOptions o = ParseOptions("storage list", args, false);
    if (o.Positional.size() > 1) throw ECtlUsage("storage list: too many arguments");
    const TStorageOptions options = LoadStorage(o.ConfigPath);
    TS3Client client(options.Connection);
    const bool oneTask = !o.Positional.empty();
    const std::string prefix = oneTask ? TStorageSettings::TaskPrefix(options.Prefix, Utf8ToAnsi(o.Positional[0]))
                                       : AnsiToUtf8(options.Prefix);
    const std::vector<TS3Object> objects = ArchivesUnder(client, prefix, oneTask);
    // An empty listing is not an error: the note goes to stderr and the status is 0.
    if (objects.empty()) {
        std::cerr << "quorvelctl: no archives under " << client.ObjectUri(prefix) << "\n";
        return 0;
    }
    std::vector<std::vector<std::string>> rows {{"STORED", "BYTES", "SHA-256", "KEY"}};
    for (const TS3Object& object : objects) {
        // One Head request per object fetches its stored SHA-256. An object whose Head returns
        // nothing, or whose hash is empty, shows "-".
        const std::optional<TS3ObjectHead> head = client.Head(object.Key);
        const std::string sha = head && !head->Sha256.empty() ? head->Sha256 : "-";
        rows.push_back({LocalStamp(object.LastModified), std::to_string(object.Size), sha, object.Key});
    }
    // The key last, as it may hold blanks; the sizes right-aligned.
    std::vector<std::size_t> widths(3, 0);
    // Only the first three columns are measured, using DisplayWidth rather than byte counts.
    for (const auto& row : rows)
        for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            // For example, a BYTES header of width 5 against a widest size "1048576" of width 7
            // gets two blanks on its left. The other columns are padded on the right instead.
            const std::string pad(widths[i] - DisplayWidth(row[i]), ' ');
            line += (i == 1 ? pad + row[i] : row[i] + pad) + "  ";
        }
        std::cout << line << row[3] << "\n";
    }
    return 0;
}

// Downloads one archive of a task into a folder and prints its path on stdout; the check result
// goes to stderr.
int Get(const std::vector<std::string>& args) {
    const TOptions o = ParseOptions("storage get", args, true);
    if (o.Positional.empty()) throw ECtlUsage("storage get: expected TASKNAME [ARCHIVE]");
    if (o.Positional.size() > 2) throw ECtlUsage("storage get: too many arguments");
    const std::string folder = o.ToFolder.empty() ? std::string(".") : o.ToFolder;
    // The folder is checked before the configuration or the bucket is touched, so a wrong --to
    // fails at once.
    if (!DirectoryExists(folder)) throw Exception(Utf8ToAnsiLenient("No such folder: " + folder));
    const TStorageOptions options = LoadStorage(o.ConfigPath);
    TS3Client client(options.Connection);
    const std::string prefix = TStorageSettings::TaskPrefix(options.Prefix, Utf8ToAnsi(o.Positional[0]));

    std::string key;
    if (o.Positional.size() == 2) {
        const std::string& name = o.Positional[1];
        // ARCHIVE must be a single file name, because a '/', "." or ".." would carry both the key
        // and the local path out of the task's folder.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            throw ECtlUsage("storage get: ARCHIVE is a file name as storage list shows it after the task's folder");
        key = prefix + name;
        // Head confirms the named archive exists before anything else happens.
        if (!client.Head(key)) throw Exception(Utf8ToAnsiLenient("No archive " + client.ObjectUri(key)));
    } else {
        std::vector<TS3Object> objects = ArchivesUnder(client, prefix, true);
        if (objects.empty()) throw Exception(Utf8ToAnsiLenient("No archives under " + client.ObjectUri(prefix)));
        // Archives are named by their date and time, as the retention reads them too.
        key = std::max_element(objects.begin(), objects.end(), [](const TS3Object& a, const TS3Object& b) {
                  return a.Key < b.Key;
              })->Key;
    }
    // The local name is the key with the task prefix cut off. With no --to and a key of prefix +
    // "20261201203001.zip", the path is "./20261201203001.zip".
    const std::string path = (folder.back() == '/' ? folder : folder + "/") + key.substr(prefix.size());
    // A restore never overwrites what is already there.
    if (FileExists(path)) throw Exception(Utf8ToAnsiLenient(path + " exists already; remove it or choose --to DIR"));

    // Head is asked again, so both the named and the newest archive report whether a SHA-256 was
    // stored; that decides which message follows the download.
    const std::optional<TS3ObjectHead> head = client.Head(key);
    TS3Download download;
    try {
        download = client.DownloadFile(key, path);
    } catch (const ES3Error& e) {
        // Only a BadDigest error becomes a plain Exception; every other S3 error is rethrown
        // unchanged.
        if (e.Code != "BadDigest") throw;
        throw Exception(Utf8ToAnsiLenient("SHA-256 mismatch, the download was deleted: " + e.ServerMessage));
    }
    if (head && !head->Sha256.empty())
        std::cerr << "quorvelctl: " << client.ObjectUri(key) << " (" << download.Size << " bytes), SHA-256 "
                  << download.Sha256 << " checked\n";
    else
        std::cerr << "quorvelctl: warning: " << client.ObjectUri(key)
                  << " carries no SHA-256 (x-amz-meta-sha256), so the download could not be checked; its SHA-256 is "
                  << download.Sha256 << "\n";
    // Only the path goes to stdout, so a script can capture it apart from the messages on stderr.
    std::cout << path << "\n";
    return 0;
}

// The first word chooses the sub-command, and the rest is passed on without it; no word at all is
// a usage error.
int RunStorage(const std::vector<std::string>& args) {
    if (args.empty()) throw ECtlUsage("storage: missing sub-command");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "test") return Test(rest);
    if (args[0] == "list") return List(rest);
    if (args[0] == "get") return Get(rest);
    throw ECtlUsage("storage: unknown sub-command '" + args[0] + "'");
}

// The command name, its help text and RunStorage are handed over together, so the usage that
// --help prints sits beside the code it describes.
const TCtlRegistration registration{{"storage",
                                     "  quorvelctl storage test [--config FILE]\n"
                                     "      writes, reads back, lists and deletes a small object in the bucket\n"
                                     "      of section Storage; exit status 0, or 1 with the reason\n"
                                     "  quorvelctl storage list [TASKNAME] [--config FILE]\n"
                                     "      the archives in the bucket, newest last (date, bytes, SHA-256, key)\n"
                                     "  quorvelctl storage get TASKNAME [ARCHIVE] [--to DIR] [--config FILE]\n"
                                     "      downloads the task's newest (or the named) archive into DIR (default:\n"
                                     "      the current folder), checks its SHA-256 and prints its path\n",
                                     RunStorage}};

} // namespace
