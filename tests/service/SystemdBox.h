#pragma once
// tests/peers/systemd_box driven from a test: a real systemd booted in its own
// namespaces over a throw-away view of this machine, with a state folder of
// this object's own, powered off by the destructor whatever happened.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

struct TBoxRun {
    int Exit = -1; // -1: still running at the limit (then killed)
    std::string Out, Err;
};

class TSystemdBox {
public:
    // Boots the box; raises std::runtime_error with the script's words when
    // it does not come up.
    TSystemdBox();
    ~TSystemdBox();
    TSystemdBox(const TSystemdBox&) = delete;
    TSystemdBox& operator=(const TSystemdBox&) = delete;

    // Runs a command inside, as root, and waits for it.
    TBoxRun Exec(const std::vector<std::string>& argv,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // Where a path of the box is seen from here (through /proc/PID/root).
    std::filesystem::path Outside(const std::filesystem::path& inside) const;

private:
    TBoxRun Script(std::vector<std::string> args, std::chrono::milliseconds limit) const;

    std::filesystem::path state_;
    std::filesystem::path root_;
};
