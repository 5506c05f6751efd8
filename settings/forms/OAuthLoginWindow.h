#pragma once
// The window of a person's OAuth login from the settings dialog: it runs the
// login (device code or browser with PKCE) on a thread of its own, so the
// desktop stays responsive while it polls or waits for the browser, and shows
// the address to open and the code to type. Closing it cancels the login.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "mail/OAuthLogin.h"

class TOAuthLoginWindow : public QDialog {
public:
    // `onTokens` runs on the UI thread once the login succeeded.
    TOAuthLoginWindow(QWidget* owner, const TOAuthEndpoint& endpoint, std::function<void(const TOAuthTokens&)> onTokens);
    ~TOAuthLoginWindow() override;

    enum class TState { Running, Succeeded, Failed };
    TState State() const { return FState; }

    QLabel* lblPrompt;     // what to do, then the outcome
    QLineEdit* edtAddress; // the address to open (selectable, for copying)
    QLineEdit* edtCode;    // the code to type (device login); hidden otherwise
    QPushButton* btnOpen;  // opens the address in this desktop's browser
    QPushButton* btnClose; // "取消" while the login runs, then "关闭"

private:
    void Shown(const TOAuthLoginPrompt& prompt);
    void Finished(bool ok, const TOAuthTokens& tokens, const std::string& error);

    std::function<void(const TOAuthTokens&)> FOnTokens;
    TOAuthCancel FCancel;
    TState FState = TState::Running;
    std::thread FThread; // last: started when everything it uses exists
};
