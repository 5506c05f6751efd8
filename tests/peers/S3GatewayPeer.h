#pragma once
// The S3 gateway of the test run (tests/peers/ceph_s3, started once per run by
// the CTest fixture ceph_s3) as its folder describes it: endpoint, bucket and
// keys in peer.env, an s3cmd configuration in s3cfg. Tests that need it skip
// with the reason the script left when it could not start it.
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "platform/Files.h"

#ifndef QUORVEL_S3_PEER_DIR
#error "QUORVEL_S3_PEER_DIR names the gateway's folder"
#endif

struct TS3GatewayPeer {
    std::string Folder = QUORVEL_S3_PEER_DIR;
    std::map<std::string, std::string> Values;

    // Empty when the gateway runs; otherwise why a test cannot use it.
    std::string SkipReason() {
        std::string reason;
        if (ReadRegularFile(Folder + "/skip", reason, 4096).empty()) return reason;
        if (::geteuid() != 0) return "needs root: the S3 gateway (Ceph) runs as root";
        std::ifstream in(Folder + "/peer.env");
        for (std::string line; std::getline(in, line);)
            if (const auto equals = line.find('='); equals != std::string::npos)
                Values[line.substr(0, equals)] = line.substr(equals + 1);
        if (!Values.count("endpoint") || !Values.count("secret_key"))
            return "the gateway did not start: see " + Folder + "/log";
        return {};
    }
    const std::string& Endpoint() const { return Values.at("endpoint"); }
    const std::string& Bucket() const { return Values.at("bucket"); }
    const std::string& AccessKey() const { return Values.at("access_key"); }
    const std::string& SecretKey() const { return Values.at("secret_key"); }
    std::string S3cmdConfig() const { return Folder + "/s3cfg"; }
};
