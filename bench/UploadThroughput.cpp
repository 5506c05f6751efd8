// The client's side of bench/upload_throughput: one upload of a file to the
// gateway the benchmark started, or the check (HEAD) and removal of an object
// any contender uploaded. The gateway's endpoint and keys come from the
// 0600 file the peer script wrote, never from the command line.
//
//   upload_throughput_bench upload PEER_DIR FILE KEY   prints "seconds parts sha256"
//   upload_throughput_bench check PEER_DIR KEY SIZE     exit 0 when the object has SIZE bytes; deletes it
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "storage/S3Client.h"

namespace {

TS3Config GatewayConfig(const std::string& folder) {
    std::map<std::string, std::string> values;
    std::ifstream in(folder + "/peer.env");
    for (std::string line; std::getline(in, line);)
        if (const auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    TS3Config config;
    config.Endpoint = values["endpoint"];
    config.Bucket = values["bucket"];
    config.AccessKey = values["access_key"];
    config.SecretKey = values["secret_key"];
    return config;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "upload" && argc == 5) {
            TS3Client client(GatewayConfig(argv[2]));
            const auto start = std::chrono::steady_clock::now();
            const TS3UploadResult result = client.UploadFile(argv[3], argv[4]);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            std::printf("%.3f %u %s\n", took.count(), result.Parts, result.Sha256.c_str());
            return 0;
        }
        if (mode == "check" && argc == 5) {
            TS3Client client(GatewayConfig(argv[2]));
            const auto head = client.Head(argv[3]);
            client.DeleteObject(argv[3]);
            if (!head) std::fprintf(stderr, "%s is missing\n", argv[3]);
            else if (std::to_string(head->Size) != argv[4])
                std::fprintf(stderr, "%s has %llu bytes, not %s\n", argv[3], static_cast<unsigned long long>(head->Size), argv[4]);
            return head && std::to_string(head->Size) == argv[4] ? 0 : 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "upload_throughput_bench: %s\n", error.what());
        return 1;
    }
    std::fprintf(stderr, "usage: upload_throughput_bench upload PEER_DIR FILE KEY | check PEER_DIR KEY SIZE\n");
    return 2;
}
