#pragma once
// A person's OAuth login, once, to obtain the refresh token the mail uses
// from then on: the device authorization grant where the provider has a
// device endpoint (the person types a code on any device), else the
// authorization code grant with PKCE, whose redirect comes back to a
// listener on 127.0.0.1 (the person opens an address in any browser on this
// machine). Shared by quorvelctl config oauth-login and the settings dialog.
#include <chrono>
#include <functional>
#include <string>

#include "mail/OAuthClient.h"

struct TOAuthLoginPrompt {
    bool Device = false;         // true: open Address anywhere and type UserCode
    std::string Address;         // the verification page, or the authorization address
    std::string CompleteAddress; // device: the page with the code filled in; may be empty
    std::string UserCode;        // device only
    std::chrono::seconds ExpiresIn {0}; // how long the person has
};

// How long the loopback login waits for the browser.
inline constexpr std::chrono::seconds OAuthLoopbackWait {5 * 60};

// Runs the login on the calling thread. `prompt` is called once, on this
// thread, when the person has to act. Raises EOAuthError on refusal, expiry,
// timeout, cancel, or when the server hands out no refresh token.
TOAuthTokens RunOAuthLogin(const TOAuthEndpoint& endpoint, const std::function<void(const TOAuthLoginPrompt&)>& prompt,
                           TOAuthCancel& cancel, std::chrono::seconds loopbackWait = OAuthLoopbackWait);
