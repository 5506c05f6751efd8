#pragma once
// A person's device login at the test authorization server, done as the login
// command does it, the person's part (entering the code, approving) played
// by the server's browser: the refresh token a test then stores.
#include <stdexcept>
#include <string>
#include <thread>

#include "mail/OAuthClient.h"
#include "tests/peers/OAuthPeer.h"

inline std::string DeviceLogin(TOAuthPeer& peer) {
    TOAuthEndpoint endpoint;
    endpoint.TokenURL = peer.TokenURL();
    endpoint.DeviceURL = peer.DeviceURL();
    endpoint.Scope = peer.Scope() + " offline_access";
    endpoint.ClientId = TOAuthPeer::DeviceClientId();
    endpoint.CAFile = peer.CAFile();
    const TDeviceAuthorization device = RequestDeviceAuthorization(endpoint);
    std::string approveError;
    std::thread person([&] {
        try {
            peer.ApproveDevice(device.UserCode);
        } catch (const std::exception& e) {
            approveError = e.what();
        }
    });
    TOAuthCancel cancel;
    TOAuthTokens tokens;
    try {
        tokens = PollDeviceToken(endpoint, device, cancel);
    } catch (...) {
        person.join();
        throw;
    }
    person.join();
    if (!approveError.empty()) throw std::runtime_error(approveError);
    return tokens.RefreshToken;
}
