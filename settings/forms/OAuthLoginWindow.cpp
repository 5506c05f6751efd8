/*
 * Shows a window that runs an OAuth login on a worker thread. The thread calls RunOAuthLogin,
 * which reports a prompt (a device code or an address for this machine's browser) and then returns
 * tokens or throws. Both the prompt and the result reach the UI thread as queued calls to Shown
 * and Finished, and a successful result goes to the owner's callback. Closing or destroying the
 * window cancels the login through FCancel, and the destructor joins the thread.
 */
#include "settings/forms/OAuthLoginWindow.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/ExceptionReport.h"
#include "platform/qt/QtText.h"

namespace {
QString Q(const char* utf8) { return Utf8Text(utf8); }
// Takes text already in UTF-8, such as the prompt fields and the error converted with
// AnsiToUtf8Lenient.
QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }
} // namespace

TOAuthLoginWindow::TOAuthLoginWindow(QWidget* owner, const TOAuthEndpoint& endpoint,
                                     std::function<void(const TOAuthTokens&)> onTokens)
    : QDialog(owner), FOnTokens(std::move(onTokens)) {
    setWindowTitle(Q("OAuth 登录"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    lblPrompt = new QLabel(Q("正在连接授权服务器……"), this);
    lblPrompt->setWordWrap(true);
    lblPrompt->setTextInteractionFlags(Qt::TextSelectableByMouse);
    edtAddress = new QLineEdit(this);
    edtAddress->setReadOnly(true);
    edtCode = new QLineEdit(this);
    edtCode->setReadOnly(true);
    QFont big = edtCode->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    edtCode->setFont(big);
    btnOpen = new QPushButton(Q("在浏览器中打开"), this);
    // Stays disabled until Shown has put an address in edtAddress, so the button never opens an
    // empty URL.
    btnOpen->setEnabled(false);
    btnClose = new QPushButton(Q("取消"), this);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(Q("地址："), this), 0, 0);
    grid->addWidget(edtAddress, 0, 1);
    grid->addWidget(new QLabel(Q("代码："), this), 1, 0);
    grid->addWidget(edtCode, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnOpen);
    buttons->addStretch();
    buttons->addWidget(btnClose);
    auto* main = new QVBoxLayout(this);
    main->addWidget(lblPrompt);
    main->addLayout(grid);
    main->addLayout(buttons);
    setMinimumWidth(480);

    connect(btnOpen, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(QUrl(edtAddress->text())); });
    connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });
    // Closing the window in any way ends a login that still runs.
    connect(this, &QDialog::finished, this, [this] { FCancel.Cancel(); });

    // The results travel to the UI thread as queued calls on this window; the
    // destructor joins the thread first, so none arrives after it is gone.
    FThread = std::thread([this, endpoint] {
        bool ok = false;
        TOAuthTokens tokens;
        std::string error;
        try {
            tokens = RunOAuthLogin(endpoint, [this](const TOAuthLoginPrompt& prompt) {
                // prompt is copied into the queued lambda, because the call runs later on the UI
                // thread.
                QMetaObject::invokeMethod(this, [this, prompt] { Shown(prompt); }, Qt::QueuedConnection);
            }, FCancel);
            ok = true;
        } catch (const std::exception& e) {
            error = AnsiToUtf8Lenient(ExceptionMessage(e));
        }
        // ok, tokens and error are copied into the lambda, because the thread's locals end before
        // the queued call runs.
        QMetaObject::invokeMethod(this, [this, ok, tokens, error] { Finished(ok, tokens, error); }, Qt::QueuedConnection);
    });
}

TOAuthLoginWindow::~TOAuthLoginWindow() {
    // Cancel comes before join; otherwise join would wait until the login ended by itself.
    FCancel.Cancel();
    if (FThread.joinable()) FThread.join();
}

void TOAuthLoginWindow::Shown(const TOAuthLoginPrompt& prompt) {
    // Rounds seconds up to whole minutes: 600 gives 10, 601 gives 11 and 59 gives 1.
    const QString minutes = QString::number((prompt.ExpiresIn.count() + 59) / 60);
    if (prompt.Device) {
        lblPrompt->setText(Q("请在任意设备的浏览器中打开下面的地址，输入代码，然后用发件邮箱的账户登录并同意授权。") +
                           Q("代码 ") + minutes + Q(" 分钟内有效。"));
        // CompleteAddress is shown when it is non-empty; otherwise Address is shown.
        edtAddress->setText(Q(prompt.CompleteAddress.empty() ? prompt.Address : prompt.CompleteAddress));
        edtCode->setText(Q(prompt.UserCode));
    } else {
        lblPrompt->setText(Q("请在本机的浏览器中打开下面的地址，用发件邮箱的账户登录并同意授权。") + Q("等待 ") + minutes +
                           Q(" 分钟。"));
        edtAddress->setText(Q(prompt.Address));
        // In the browser flow there is no code to enter, so the code box is disabled.
        edtCode->setEnabled(false);
    }
    edtAddress->setCursorPosition(0);
    btnOpen->setEnabled(true);
}

void TOAuthLoginWindow::Finished(bool ok, const TOAuthTokens& tokens, const std::string& error) {
    // After the result arrives there is nothing to open, and the remaining button only closes the
    // window.
    btnOpen->setEnabled(false);
    btnClose->setText(Q("关闭"));
    if (ok) {
        FState = TState::Succeeded;
        lblPrompt->setText(Q("登录成功。按“确定”保存设置后，邮件将使用此登录发送。"));
        // The callback can be empty, so it is tested before it is called. It runs only on success.
        if (FOnTokens) FOnTokens(tokens);
    } else {
        FState = TState::Failed;
        lblPrompt->setText(Q("登录失败：") + Q(error));
    }
}
