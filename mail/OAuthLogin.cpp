/*
 * Runs one interactive OAuth login and returns its tokens. With a device endpoint it requests a
 * device code, shows it once through `prompt` and polls for the tokens. Otherwise it opens a
 * loopback listener, shows an authorization address with a PKCE challenge, waits for the code and
 * exchanges it. Either way, a response without a refresh token raises EOAuthError.
 */
#include "mail/OAuthLogin.h"

TOAuthTokens RunOAuthLogin(const TOAuthEndpoint& endpoint, const std::function<void(const TOAuthLoginPrompt&)>& prompt,
                           TOAuthCancel& cancel, std::chrono::seconds loopbackWait) {
    TOAuthTokens tokens;
    if (!endpoint.DeviceURL.empty()) {
        const TDeviceAuthorization device = RequestDeviceAuthorization(endpoint, &cancel);
        TOAuthLoginPrompt shown;
        shown.Device = true;
        shown.Address = device.VerificationUri;
        shown.CompleteAddress = device.VerificationUriComplete;
        shown.UserCode = device.UserCode;
        shown.ExpiresIn = device.ExpiresIn;
        prompt(shown);
        tokens = PollDeviceToken(endpoint, device, cancel);
    } else {
        // The listener first: its port is part of the address the person opens.
        TLoopbackListener listener;
        const TPkce pkce = TPkce::Make();
        TOAuthLoginPrompt shown;
        shown.Address = AuthorizationAddress(endpoint, pkce, listener.RedirectUri());
        shown.ExpiresIn = loopbackWait;
        prompt(shown);
        const std::string code = listener.WaitForCode(pkce.State, loopbackWait, cancel);
        // The redirect URI and the verifier sent here are the same ones used to build the shown
        // address, so the exchange matches the request that produced the code.
        tokens = RequestAuthorizationCode(endpoint, code, pkce.Verifier, listener.RedirectUri(), &cancel);
    }
    // Without a refresh token the login is good for one hour only.
    if (tokens.RefreshToken.empty())
        throw EOAuthError("no_refresh_token", "the server issued no refresh token; the scope must allow offline access "
                                              "(Microsoft: offline_access; Google: https://mail.google.com/)");
    return tokens;
}
