/*
 * Runs a person's OAuth login for the mail and stores the refresh token in section OAuth of a
 * settings file. RunOAuthLoginCommand checks the file and its OAuth section, takes the endpoint
 * from the loaded options, then calls RunOAuthLogin with a shared TOAuthCancel. Two guards can
 * trigger that cancel: TSignalCancel, for Ctrl-C and SIGTERM, and a TStopCanceller. Both live only
 * in a block around the login, so they are gone before the token is written. The prompt callback
 * prints either a device code or a browser address, with an ssh port-forward hint taken from the
 * address.
 */
#include "app/quorvelctl/CtlOAuthLogin.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <thread>

#include "app/quorvelctl/CtlCommand.h"
#include "mail/OAuthLogin.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/ProgramStop.h"
#include "platform/SettingsAccessor.h"
#include "settings/OAuthSettings.h"

namespace {

// Ctrl-C and SIGTERM end the wait cleanly (the listener closed, nothing
// stored) instead of killing the process in the middle: the signals are
// blocked for the login and a thread of ours takes them.
class TSignalCancel {
public:
    explicit TSignalCancel(TOAuthCancel& cancel) : cancel_(cancel) {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        // The mask is set before the thread starts so the new thread inherits it. With the signals
        // blocked, sigtimedwait can take them instead of the default action ending the process.
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
        thread_ = std::thread([this] {
            // 200 ms wait slices mean done_ is checked at least that often. The destructor's join
            // therefore waits at most about one slice.
            const timespec slice {0, 200 * 1000 * 1000};
            while (!done_) {
                if (sigtimedwait(&set_, nullptr, &slice) > 0) {
                    std::cerr << "\n已取消登录\n";
                    // Each further signal calls Cancel again.
                    cancel_.Cancel();
                }
            }
        });
    }
    // Order matters: the loop is stopped and joined before the previous mask returns, so the
    // thread no longer waits once the signals are unblocked.
    ~TSignalCancel() {
        done_ = true;
        thread_.join();
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    TSignalCancel(const TSignalCancel&) = delete;
    TSignalCancel& operator=(const TSignalCancel&) = delete;

private:
    TOAuthCancel& cancel_;
    sigset_t set_ {};
    sigset_t previous_ {};
    std::atomic<bool> done_ {false};
    std::thread thread_;
};

std::string Minutes(std::chrono::seconds s) {
    // Rounds up to whole minutes: 90 s gives (90 + 59) / 60 = 2, 60 s gives 1, and 0 s gives 0.
    const auto minutes = (s.count() + 59) / 60;
    return std::to_string(minutes) + " 分钟";
}

void Prompt(const TOAuthLoginPrompt& prompt, int port) {
    if (prompt.Device) {
        std::cout << "请在任意设备的浏览器中打开 " << prompt.Address << "\n"
                  << "输入代码：" << prompt.UserCode << "\n";
        if (!prompt.CompleteAddress.empty()) std::cout << "(或直接打开 " << prompt.CompleteAddress << " )\n";
        std::cout << "然后用发件邮箱的账户登录并同意授权。等待登录完成（" << Minutes(prompt.ExpiresIn)
                  << "内有效，Ctrl-C 取消）……" << std::endl;
    } else {
        std::cout << "请在本机的浏览器中打开以下地址，用发件邮箱的账户登录并同意授权：\n"
                  << prompt.Address << "\n"
                  << "浏览器不在本机时，可先用 ssh -L " << port << ":127.0.0.1:" << port
                  << " 把此端口转发到浏览器所在的电脑。\n"
                  << "等待浏览器返回（" << Minutes(prompt.ExpiresIn) << "内有效，Ctrl-C 取消）……" << std::endl;
    }
}

// The port of the loopback address in an authorization address, for the
// ssh hint ("redirect_uri=http%3A%2F%2F127.0.0.1%3A<port>%2F").
int RedirectPort(const std::string& address) {
    const std::string marker = "127.0.0.1%3A";
    const auto at = address.find(marker);
    return at == std::string::npos ? 0 : std::atoi(address.c_str() + at + marker.size());
}

} // namespace

int RunOAuthLoginCommand(const std::vector<std::string>& args) {
    if (args.size() != 2) throw ECtlUsage("config oauth-login: wrong number of arguments");
    const std::string& file = args[1];
    // A missing file would read as no OAuth section at all.
    if (!FileExists(file))
        throw Exception(Format("Cannot open file \"%s\". No such file or directory", Utf8ToAnsiLenient(file).c_str()));
    TSettingsAccessor settings;
    settings.Path = file;
    const TOAuthSettings oauth(settings);
    const TOAuthOptions options = oauth.Load();
    if (!options.Enabled())
        throw Exception("section OAuth of " + Utf8ToAnsiLenient(file) +
                        " has no Provider: set Provider (microsoft, google or custom), ClientId and, for a "
                        "confidential client, the secret (config set-oauth-secret) first");
    // A client-credentials flow is refused here, since there is no refresh token to obtain.
    if (options.Flow == TOAuthFlow::ClientCredentials)
        throw Exception("Flow=client_credentials needs no login: the application's own secret (config "
                        "set-oauth-secret) is enough; a login is for Flow=refresh_token");
    const TOAuthEndpoint endpoint = TOAuthSettings::Endpoint(options);

    TOAuthCancel cancel;
    TOAuthTokens tokens;
    {
        TSignalCancel signals(cancel);
        const TStopCanceller stop([&cancel] { cancel.Cancel(); });
        tokens = RunOAuthLogin(
            endpoint, [](const TOAuthLoginPrompt& prompt) { Prompt(prompt, RedirectPort(prompt.Address)); }, cancel);
    }
    // Reached only when RunOAuthLogin returned normally.
    oauth.SetRefreshToken(tokens.RefreshToken);
    std::cout << "登录成功，刷新令牌已加密保存到 " << file << " 的 [OAuth] RefreshToken" << std::endl;
    return 0;
}
