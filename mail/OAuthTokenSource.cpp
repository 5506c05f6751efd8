#include "mail/OAuthTokenSource.h"

#include <map>
#include <mutex>

#include "platform/ExceptionReport.h"

struct TCachedToken {
    std::string AccessToken;
    std::chrono::steady_clock::time_point UseUntil {};
    // The credential the entry was made with (the stored refresh token or the
    // client secret), and the refresh token to use now (rotated since, maybe).
    std::string Origin;
    std::string RefreshToken;
    bool RefreshTokenUnsaved = false;
};

namespace {

// One lock for the cache and the requests: two refreshes at once with a
// rotating server would leave one of them holding a refresh token already spent.
std::mutex& CacheMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, TCachedToken>& Cache() {
    static std::map<std::string, TCachedToken> cache;
    return cache;
}

} // namespace

bool IsOAuthLoginFailure(std::string_view errorText) {
    return errorText.find(OAuthLoginFailedText) != std::string_view::npos ||
           errorText.find(OAuthRefusedText) != std::string_view::npos;
}

TOAuthTokenSource::TOAuthTokenSource(TOAuthEndpoint endpoint, TOAuthGrant grant, std::string refreshToken,
                                     std::function<void(const std::string&)> saveRefreshToken)
    : endpoint_(std::move(endpoint)), grant_(grant), refreshToken_(std::move(refreshToken)),
      save_(std::move(saveRefreshToken)) {}

void TOAuthTokenSource::ClearCache() {
    std::lock_guard lock(CacheMutex());
    Cache().clear();
}

namespace {

std::string CacheKey(const TOAuthEndpoint& endpoint, TOAuthGrant grant) {
    return std::string(grant == TOAuthGrant::ClientCredentials ? "cc" : "rt") + '\n' + endpoint.TokenURL + '\n' +
           endpoint.ClientId + '\n' + endpoint.Scope;
}

// The entry for this source, emptied when the stored credential changed
// since it was made (a new login, a new secret).
TCachedToken& EntryFor(const TOAuthEndpoint& endpoint, TOAuthGrant grant, const std::string& refreshToken) {
    TCachedToken& entry = Cache()[CacheKey(endpoint, grant)];
    const std::string& credential = grant == TOAuthGrant::ClientCredentials ? endpoint.ClientSecret : refreshToken;
    const bool same = entry.Origin == credential || (grant == TOAuthGrant::RefreshToken && !entry.RefreshToken.empty() &&
                                                      entry.RefreshToken == credential);
    if (!same) {
        entry = TCachedToken{};
        entry.Origin = credential;
        entry.RefreshToken = grant == TOAuthGrant::RefreshToken ? credential : std::string();
    }
    return entry;
}

void SaveRotated(TCachedToken& entry, const std::function<void(const std::string&)>& save) {
    if (!entry.RefreshTokenUnsaved || !save) return;
    try {
        save(entry.RefreshToken);
    } catch (const std::exception& e) {
        // Kept in memory and tried again on the next use: the old token in
        // the file may be spent already, so this one must not be lost.
        throw Exception(std::string("The mail server's new OAuth refresh token could not be saved: ") +
                        ExceptionMessage(e));
    }
    entry.RefreshTokenUnsaved = false;
}

} // namespace

std::string TOAuthTokenSource::Fetch(TCachedToken& entry) {
    entry.AccessToken.clear();
    TOAuthTokens tokens;
    if (grant_ == TOAuthGrant::RefreshToken && entry.RefreshToken.empty())
        throw EOAuthLoginNeeded(std::string(OAuthLoginFailedText) +
                                ": no refresh token is stored; run quorvelctl config oauth-login");
    try {
        tokens = grant_ == TOAuthGrant::ClientCredentials ? RequestClientCredentials(endpoint_)
                                                           : RequestRefresh(endpoint_, entry.RefreshToken);
    } catch (const EOAuthError& e) {
        if (grant_ == TOAuthGrant::RefreshToken && e.NeedsLogin())
            throw EOAuthLoginNeeded(std::string(OAuthLoginFailedText) + ": " + e.Message + "; " + OAuthLoginHint);
        if (grant_ == TOAuthGrant::ClientCredentials && (e.Error == "invalid_client" || e.Error == "unauthorized_client"))
            throw EOAuthLoginNeeded(std::string(OAuthLoginFailedText) + ": " + e.Message +
                                    "; check ClientId and set the secret again with quorvelctl config set-oauth-secret");
        throw;
    }
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::seconds life = tokens.ExpiresIn;
    // Without a lifetime the token serves this login only.
    entry.UseUntil = life.count() > 0 ? now + life - std::min(ExpiryMargin, life / 2) : now;
    entry.AccessToken = tokens.AccessToken;
    if (!tokens.RefreshToken.empty() && tokens.RefreshToken != entry.RefreshToken) {
        entry.RefreshToken = tokens.RefreshToken;
        entry.RefreshTokenUnsaved = true;
    }
    std::string token = entry.AccessToken;
    SaveRotated(entry, save_);
    return token;
}

std::string TOAuthTokenSource::Token() {
    std::lock_guard lock(CacheMutex());
    TCachedToken& entry = EntryFor(endpoint_, grant_, refreshToken_);
    SaveRotated(entry, save_);
    if (!entry.AccessToken.empty() && std::chrono::steady_clock::now() < entry.UseUntil) return entry.AccessToken;
    return Fetch(entry);
}

std::string TOAuthTokenSource::Renew(const std::string& refused) {
    std::lock_guard lock(CacheMutex());
    TCachedToken& entry = EntryFor(endpoint_, grant_, refreshToken_);
    // Another client of the process may have renewed it meanwhile.
    if (!entry.AccessToken.empty() && entry.AccessToken != refused &&
        std::chrono::steady_clock::now() < entry.UseUntil)
        return entry.AccessToken;
    return Fetch(entry);
}
