/*
 * Runs the systemd_box script from the peers folder, one box per object. The constructor makes a
 * fresh state folder with mkdtemp, starts the box and asks for its pid, and the destructor stops
 * the box and deletes the folder. Script passes that folder with -d before every verb, so all
 * calls reach the same box. Outside maps box paths under /proc/PID/root for the pid read at start.
 */
#include "tests/service/SystemdBox.h"

#include <cstdlib>
#include <stdexcept>

#include "tests/support/ChildProcess.h"

namespace fs = std::filesystem;

namespace {

const std::string ScriptPath = std::string(QUORVEL_PEERS_DIR) + "/systemd_box";

// Removes only trailing newlines and spaces, which turns the script's pid output into the bare
// text the /proc path needs.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

TSystemdBox::TSystemdBox() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-box-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make the box's state folder");
    state_ = pattern;
    const TBoxRun start = Script({"start"}, std::chrono::seconds(90));
    // A failed start skips the pid query, and the default TBoxRun has Exit -1, so either failure
    // takes the branch below. That branch stops the box and deletes the folder itself, because the
    // destructor does not run when a constructor throws.
    const TBoxRun pid = start.Exit == 0 ? Script({"pid"}, std::chrono::seconds(10)) : TBoxRun {};
    if (pid.Exit != 0) {
        Script({"stop"}, std::chrono::seconds(60));
        std::error_code ignored;
        fs::remove_all(state_, ignored);
        throw std::runtime_error("the systemd box did not start: " + start.Out + start.Err);
    }
    root_ = "/proc/" + Trimmed(pid.Out) + "/root";
}

TSystemdBox::~TSystemdBox() {
    Script({"stop"}, std::chrono::seconds(60));
    std::error_code ignored;
    fs::remove_all(state_, ignored);
}

TBoxRun TSystemdBox::Exec(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
    std::vector<std::string> args {"exec"};
    args.insert(args.end(), argv.begin(), argv.end());
    return Script(args, limit);
}

fs::path TSystemdBox::Outside(const fs::path& inside) const {
    return root_ / inside.relative_path();
}

TBoxRun TSystemdBox::Script(std::vector<std::string> args, std::chrono::milliseconds limit) const {
    TChildOptions options;
    options.Argv = {ScriptPath, "-d", state_.string()};
    options.Argv.insert(options.Argv.end(), args.begin(), args.end());
    options.CaptureErr = true;
    options.NoInput = true;
    options.Folder = "/";
    TChildProcess child(options);
    TBoxRun run;
    run.Exit = child.Wait(limit);
    run.Out = child.Out;
    run.Err = child.Err;
    return run;
}
