#pragma once
// The bearer tokens of the mail server's OAuth login: fetched from the token
// endpoint with the client's own credentials or with the stored refresh token,
// and kept in memory, shared by every client of the process, until shortly
// before they expire. A refresh token the server rotates is handed to the
// owner's save function at once.
#include <chrono>
#include <functional>
#include <string>

#include "mail/IdSMTP.h"
#include "mail/OAuthClient.h"
#include "platform/Exception.h"

// What to tell a person whose stored login no longer works.
inline constexpr const char* OAuthLoginHint = "run quorvelctl config oauth-login again";
// How every error begins that only a person can mend (a refresh token that is
// missing, expired or revoked; a token the mail server keeps refusing).
inline constexpr const char* OAuthLoginFailedText = "OAuth login to the mail server failed";

// The login needs a person: the text says why and what to do.
class EOAuthLoginNeeded : public Exception {
public:
    using Exception::Exception;
};

// Whether an error's text (as a cycle's record keeps it) is about an OAuth
// login that a person must mend.
bool IsOAuthLoginFailure(std::string_view errorText);

enum class TOAuthGrant { ClientCredentials, RefreshToken };

class TOAuthTokenSource : public TIdBearerSource {
public:
    // `saveRefreshToken` stores a rotated refresh token (it may raise; the
    // save is then tried again on the next use). `refreshToken`: the stored
    // one, for TOAuthGrant::RefreshToken.
    TOAuthTokenSource(TOAuthEndpoint endpoint, TOAuthGrant grant, std::string refreshToken,
                      std::function<void(const std::string&)> saveRefreshToken);

    std::string Token() override;
    std::string Renew(const std::string& refused) override;

    // A token is used until this long before it expires (at most half its life).
    static constexpr std::chrono::seconds ExpiryMargin {60};
    // Forgets every cached token of the process.
    static void ClearCache();

private:
    std::string Fetch(struct TCachedToken& entry);

    TOAuthEndpoint endpoint_;
    TOAuthGrant grant_;
    std::string refreshToken_;
    std::function<void(const std::string&)> save_;
};
