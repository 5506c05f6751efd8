/*
 * Builds and runs the mail settings dialog. The constructor lays out four groups of boxes (SMTP,
 * archive password, OAuth and object storage), wires the buttons, sets rzrgnfl1's path and then
 * fills every box through FormCreate. FillOAuth and FillStorage snapshot the filled boxes into
 * FOAuthShown and FStorageShown. btnOkClick compares the current boxes against those snapshots, so
 * sections OAuth and Storage are checked and written only when edited, while section Option is
 * written on every OK. The test buttons build settings from the unsaved boxes. A refresh token
 * from a login window, or one rotated during a test mail, is held in FOAuthRefreshToken until OK.
 */
#include "settings/forms/ConfigForm.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/ExceptionReport.h"
#include "platform/Files.h"
#include "platform/MessageBox.h"
#include "platform/qt/QtText.h"
#include "settings/MailSettings.h"
#include "settings/SmtpSetup.h"
#include "settings/StorageCheck.h"
#include "settings/forms/OAuthLoginWindow.h"

namespace {
// Wraps Utf8Text so the UTF-8 literals used as captions and tooltips here become QStrings.
QString Q(const char* utf8) { return Utf8Text(utf8); }

// The caption is shown to the user and the stored INI value is kept as item data. ShowStored looks
// items up by that data with findData, and the *BoxValues methods read it back with currentData,
// so the captions can change without touching the file format.
QComboBox* Choices(QWidget* owner, std::initializer_list<std::pair<const char*, const char*>> items) {
    auto* box = new QComboBox(owner);
    for (const auto& [text, value] : items) box->addItem(Q(text), QString::fromLatin1(value));
    return box;
}

// Shows the entry of a stored value (any letter case; empty: the first). A
// value the list does not know gets an entry of its own, so that saving keeps it.
void ShowStored(QComboBox* box, const AnsiString& stored) {
    // Trimming and lowercasing apply to the lookup only. For example, a stored " Virtual " becomes
    // "virtual" and selects index 2 of cbAddressStyle.
    const QString value = AnsiToQString(AnsiString(Trim(std::string_view(stored)))).toLower();
    if (value.isEmpty()) {
        box->setCurrentIndex(0);
        return;
    }
    int index = box->findData(value);
    if (index < 0) {
        // The added entry uses the stored text untrimmed and in its original case as both caption
        // and data, so the *BoxValues methods read back exactly what the file held.
        box->addItem(AnsiToQString(stored), AnsiToQString(stored));
        index = box->count() - 1;
    }
    box->setCurrentIndex(index);
}

// A line edit that masks its text. It is used for the OAuth client secret and the storage secret
// key; the SMTP and archive password boxes set the same two properties inline.
QLineEdit* SecretBox(QWidget* owner) {
    auto* box = new QLineEdit(owner);
    box->setEchoMode(QLineEdit::Password);
    box->setStyleSheet("lineedit-password-character: 42;"); // "*"
    return box;
}
} // namespace

// Every widget is created with this dialog or a group box as parent, so Qt frees them with the
// dialog. All boxes must exist before FormCreate runs at the end of the constructor.
TconfigForm::TconfigForm(QWidget* owner, std::string configPath) : QDialog(owner) {
    setWindowTitle(Q("邮件服务器参数设置"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    grpSmtp = new QGroupBox(Q("SMTP服务器设置"), this);
    edtSmtpServer = new QLineEdit(grpSmtp);
    edtSmtpServer->setToolTip(Q("SMTP服务器的地址(如：smtp.example.com)"));
    edtSmtpPort = new QLineEdit(grpSmtp);
    edtSmtpPort->setToolTip(Q("SMTP服务器端口，一般是25"));
    edtSmtpName = new QLineEdit(grpSmtp);
    edtSmtpName->setToolTip(Q("在SMTP服务器上注册的发送邮箱地址，如：backup@example.com\n"
                              "写成 客服中心<backup@example.com> 时，收件人看到的发件人是中文名称“客服中心”"));
    edtSmtpUser = new QLineEdit(grpSmtp);
    edtSmtpUser->setToolTip(Q("注册邮箱的用户名"));
    edtSmtpPass = new QLineEdit(grpSmtp);
    edtSmtpPass->setToolTip(Q("注册邮箱的密码"));
    edtSmtpPass->setEchoMode(QLineEdit::Password);
    edtSmtpPass->setStyleSheet("lineedit-password-character: 42;"); // "*"

    cbSmtpSecurity = new QComboBox(grpSmtp);
    // As in Choices, the caption is shown and the stored value is the data. This order makes
    // "auto" index 0, which FormCreate falls back to when the stored text is not recognised.
    for (const auto& [text, value] : {std::pair{"自动", "auto"}, std::pair{"STARTTLS", "starttls"},
                                      std::pair{"SSL/TLS", "tls"}, std::pair{"不加密", "none"}})
        cbSmtpSecurity->addItem(Q(text), QString::fromLatin1(value));
    cbSmtpSecurity->setToolTip(Q("自动：服务器支持时使用加密连接"));

    auto* grid = new QGridLayout(grpSmtp);
    // Label and widget pairs placed row by row in this order. This order is only visual; the
    // keyboard order is set separately further down.
    const std::pair<const char*, QWidget*> rows[] = {
        {"SMTP服务器地址：", edtSmtpServer}, {"SMTP服务器端口：", edtSmtpPort}, {"连接加密：", cbSmtpSecurity},
        {"SMTP邮箱地址：", edtSmtpName},     {"登录用户名：", edtSmtpUser},     {"登录密码：", edtSmtpPass},
    };
    int row = 0;
    for (const auto& [text, box] : rows) {
        grid->addWidget(new QLabel(Q(text), grpSmtp), row, 0);
        grid->addWidget(box, row, 1);
        ++row;
    }

    grpArchive = new QGroupBox(Q("备份压缩包"), this);
    edtArchivePass = new QLineEdit(grpArchive);
    edtArchivePass->setToolTip(Q("设置后备份压缩包将加密(AES-256)，收件人需用此密码解压"));
    edtArchivePass->setEchoMode(QLineEdit::Password);
    edtArchivePass->setStyleSheet("lineedit-password-character: 42;"); // "*"
    auto* archiveGrid = new QGridLayout(grpArchive);
    archiveGrid->addWidget(new QLabel(Q("压缩包密码："), grpArchive), 0, 0);
    archiveGrid->addWidget(edtArchivePass, 0, 1);

    grpOAuth = new QGroupBox(Q("OAuth 登录"), this);
    cbOAuthProvider = Choices(grpOAuth, {{"不使用(用户名和密码登录)", ""}, {"Microsoft 365", "microsoft"},
                                         {"Gmail", "google"}, {"其他", "custom"}});
    cbOAuthProvider->setToolTip(Q("选择后，发送邮件时用 OAuth 令牌(XOAUTH2/OAUTHBEARER)登录，不再使用登录密码"));
    edtOAuthTenant = new QLineEdit(grpOAuth);
    edtOAuthTenant->setToolTip(Q("Microsoft 365 的租户 ID 或域名，不填为 organizations"));
    cbOAuthFlow = Choices(grpOAuth, {{"用户登录(刷新令牌)", "refresh_token"}, {"应用密钥(客户端凭据)", "client_credentials"}});
    cbOAuthFlow->setToolTip(Q("用户登录：点“登录...”用发件邮箱的账户登录一次；应用密钥：只用应用的客户端密钥(Microsoft 365)"));
    edtOAuthClientId = new QLineEdit(grpOAuth);
    edtOAuthClientId->setToolTip(Q("在 Microsoft Entra ID 或 Google Cloud 中注册的应用的客户端 ID"));
    edtOAuthClientSecret = SecretBox(grpOAuth);
    edtOAuthClientSecret->setToolTip(Q("应用的客户端密钥，加密保存；公共客户端可不填"));
    lblOAuthState = new QLabel(grpOAuth);
    btnOAuthLogin = new QPushButton(Q("登录..."), grpOAuth);
    btnOAuthLogin->setToolTip(Q("用上面的设置登录发件邮箱的账户，取得的刷新令牌在按“确定”时加密保存"));
    auto* oauthGrid = new QGridLayout(grpOAuth);
    const std::pair<const char*, QWidget*> oauthRows[] = {
        {"提供方：", cbOAuthProvider},   {"租户：", edtOAuthTenant},          {"授权方式：", cbOAuthFlow},
        {"客户端 ID：", edtOAuthClientId}, {"客户端密钥：", edtOAuthClientSecret},
    };
    row = 0;
    for (const auto& [text, box] : oauthRows) {
        oauthGrid->addWidget(new QLabel(Q(text), grpOAuth), row, 0);
        oauthGrid->addWidget(box, row, 1);
        ++row;
    }
    // The state label and the login button share the row below the last OAuth row, in column 1,
    // and the label takes the stretch.
    auto* loginRow = new QHBoxLayout;
    loginRow->addWidget(lblOAuthState, 1);
    loginRow->addWidget(btnOAuthLogin);
    oauthGrid->addLayout(loginRow, row, 1);

    grpStorage = new QGroupBox(Q("对象存储"), this);
    edtBucket = new QLineEdit(grpStorage);
    edtBucket->setToolTip(Q("S3兼容对象存储的存储桶名称；不填则不上传，备份只通过邮件发送"));
    edtEndpoint = new QLineEdit(grpStorage);
    edtEndpoint->setToolTip(Q("对象存储服务地址，如：https://s3.example.com 或 https://oss-cn-hangzhou.aliyuncs.com"));
    edtRegion = new QLineEdit(grpStorage);
    edtRegion->setToolTip(Q("签名所用的区域，一般是 us-east-1"));
    edtPrefix = new QLineEdit(grpStorage);
    edtPrefix->setToolTip(Q("备份保存为 <前缀><任务名>/<压缩包文件名>"));
    edtAccessKey = new QLineEdit(grpStorage);
    edtAccessKey->setToolTip(Q("访问密钥 ID (Access Key)"));
    edtSecretKey = SecretBox(grpStorage);
    edtSecretKey->setToolTip(Q("访问密钥 (Secret Key)，加密保存"));
    cbAddressStyle = Choices(grpStorage, {{"自动", "auto"}, {"路径(path)", "path"}, {"虚拟主机(virtual)", "virtual"}});
    cbAddressStyle->setToolTip(Q("自动：amazonaws.com 用虚拟主机方式，其他用路径方式"));
    edtKeep = new QLineEdit(grpStorage);
    edtKeep->setToolTip(Q("每个任务在存储桶中保留的备份个数，0 表示全部保留"));
    edtLinkDays = new QLineEdit(grpStorage);
    edtLinkDays->setToolTip(Q("邮件中下载链接的有效天数(0-7)，0 表示不附链接"));
    cbMailArchive = Choices(grpStorage, {{"不超过邮件大小限制时附带", "fits"}, {"总是附带(必要时分卷)", "always"},
                                         {"不附带，只通知", "never"}});
    cbMailArchive->setToolTip(Q("压缩包上传到对象存储后，邮件是否还附带压缩包"));
    btnTestStorage = new QPushButton(Q("测试"), grpStorage);
    btnTestStorage->setToolTip(Q("用上面的设置写入、读回、列出并删除一个测试对象"));

    auto* storageGrid = new QGridLayout(grpStorage);
    const std::pair<const char*, QWidget*> storageRows[] = {
        {"存储桶名称：", edtBucket},   {"服务地址：", edtEndpoint},       {"区域：", edtRegion},
        {"对象前缀：", edtPrefix},     {"Access Key：", edtAccessKey},   {"Secret Key：", edtSecretKey},
        {"寻址方式：", cbAddressStyle}, {"保留备份个数：", edtKeep},      {"链接有效天数：", edtLinkDays},
        {"邮件附带压缩包：", cbMailArchive},
    };
    row = 0;
    for (const auto& [text, box] : storageRows) {
        storageGrid->addWidget(new QLabel(Q(text), grpStorage), row, 0);
        storageGrid->addWidget(box, row, 1);
        ++row;
    }
    // Here row is 10, one past the last storage row, so the test button sits alone under the
    // boxes, aligned right.
    storageGrid->addWidget(btnTestStorage, row, 1, Qt::AlignRight);

    btnOk = new QPushButton(Q("确定"), this);
    btnOk->setDefault(true);
    btnCancel = new QPushButton(Q("取消"), this);
    btnTestMail = new QPushButton(Q("发送测试邮件"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnTestMail);
    buttons->addStretch();
    buttons->addWidget(btnOk);
    buttons->addWidget(btnCancel);
    auto* main = new QVBoxLayout(this);
    main->addWidget(grpSmtp);
    main->addWidget(grpArchive);
    main->addWidget(grpOAuth);
    main->addWidget(grpStorage);
    main->addLayout(buttons);
    setMinimumWidth(380);

    // The tab order differs from the visual order: user and password come before the sender
    // address. The chain then runs through the archive, OAuth and storage boxes to OK, Cancel and
    // finally the test mail button.
    QWidget::setTabOrder(edtSmtpServer, edtSmtpPort);
    QWidget::setTabOrder(edtSmtpPort, cbSmtpSecurity);
    QWidget::setTabOrder(cbSmtpSecurity, edtSmtpUser);
    QWidget::setTabOrder(edtSmtpUser, edtSmtpPass);
    QWidget::setTabOrder(edtSmtpPass, edtSmtpName);
    QWidget::setTabOrder(edtSmtpName, edtArchivePass);
    QWidget* storageOrder[] = {edtArchivePass, cbOAuthProvider, edtOAuthTenant, cbOAuthFlow, edtOAuthClientId,
                               edtOAuthClientSecret, btnOAuthLogin, edtBucket,     edtEndpoint, edtRegion,     edtPrefix,
                               edtAccessKey,   edtSecretKey,  cbAddressStyle, edtKeep,    edtLinkDays,
                               cbMailArchive,  btnTestStorage, btnOk};
    // Links each entry to the next. The 19 entries give 18 calls, from edtArchivePass through to
    // btnOk.
    for (std::size_t i = 0; i + 1 < std::size(storageOrder); ++i)
        QWidget::setTabOrder(storageOrder[i], storageOrder[i + 1]);
    QWidget::setTabOrder(btnOk, btnCancel);
    QWidget::setTabOrder(btnCancel, btnTestMail);

    // OK and login go through RunReportingErrors, and a throw from a check or save in btnOkClick
    // happens before accept(), so the dialog stays open. The two test handlers catch
    // std::exception themselves.
    connect(btnOk, &QPushButton::clicked, this, [this] { RunReportingErrors([this] { btnOkClick(); }); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
    connect(btnTestMail, &QPushButton::clicked, this, [this] { btnTestMailClick(); });
    connect(btnTestStorage, &QPushButton::clicked, this, [this] { btnTestStorageClick(); });
    connect(btnOAuthLogin, &QPushButton::clicked, this, [this] { RunReportingErrors([this] { btnOAuthLoginClick(); }); });
    // Only a choice of the user changes the port, never the filling of the dialog.
    connect(cbSmtpSecurity, &QComboBox::activated, this, [this](int index) { cbSmtpSecurityChange(index); });

    // The path must be set before FormCreate, because every section is read through rzrgnfl1. An
    // empty configPath becomes config.ini in ExeFolder(); otherwise the argument is moved in.
    rzrgnfl1.Path = configPath.empty() ? ExeFolder() + "config.ini" : std::move(configPath);
    RunReportingErrors([this] { FormCreate(); });
}

// Loads section Option into values and holds any exception until the OAuth and storage boxes are
// also filled. Only one error is rethrown: a load failure takes precedence over an undecipherable
// storage secret.
void TconfigForm::FormCreate() {
    TMailServerSettings values;
    auto fill = [&] {
        edtSmtpServer->setText(AnsiToQString(values.SmtpServer));
        edtSmtpName->setText(AnsiToQString(values.SmtpName));
        edtSmtpPort->setText(AnsiToQString(values.SmtpPort));
        edtSmtpUser->setText(AnsiToQString(values.SmtpUser));
        edtSmtpPass->setText(AnsiToQString(values.SmtpPass));
        edtArchivePass->setText(AnsiToQString(values.ArchivePass));
        // The raw stored text is kept so BoxValues can write it back unchanged until the user
        // picks an entry.
        FStoredSecurity = values.SmtpSecurity;
        TSmtpSecurity security = ssAuto;
        int index = 0;
        // A text that SmtpSecurityFromText rejects leaves index 0 ("auto") shown. A name missing
        // from the list gives findData -1, which max clamps to 0.
        if (SmtpSecurityFromText(values.SmtpSecurity, security))
            index = std::max(0, cbSmtpSecurity->findData(QString::fromLatin1(SmtpSecurityName(security))));
        cbSmtpSecurity->setCurrentIndex(index);
        // Reset after setCurrentIndex so filling the box never counts as a user's choice. Only the
        // activated signal sets this flag.
        FSecurityChosen = false;
    };
    // Every box is filled even when a stored password cannot be read: only
    // its own box stays empty.
    std::exception_ptr failure;
    try {
        TMailSettings(rzrgnfl1).Load(values);
    } catch (...) {
        failure = std::current_exception();
    }
    fill();
    FillOAuth();
    // FillStorage always fills its boxes first. Its undecipherable-secret error is raised only
    // when section Option loaded without failure.
    if (!FillStorage() && !failure)
        failure = std::make_exception_ptr(ESettingsError(
            "SecretKey in section Storage cannot be deciphered; enter the secret key again"));
    if (failure) std::rethrow_exception(failure);
}

// The snapshot is taken from the filled boxes, not from the stored values. A stored "Google" shows
// the entry with data "google", the snapshot holds "google", and an untouched OK then finds no
// change.
void TconfigForm::FillOAuth() {
    const TOAuthValues stored = TOAuthSettings(rzrgnfl1).ReadValues();
    ShowStored(cbOAuthProvider, stored.Provider);
    edtOAuthTenant->setText(AnsiToQString(stored.Tenant));
    ShowStored(cbOAuthFlow, stored.Flow);
    edtOAuthClientId->setText(AnsiToQString(stored.ClientId));
    edtOAuthClientSecret->setText(AnsiToQString(stored.ClientSecret));
    FOAuthShown = OAuthBoxValues();
    ShowOAuthState();
}

// A token obtained in this session wins. Otherwise the file is read again on each call, so the
// label follows whatever token the file holds at that moment.
void TconfigForm::ShowOAuthState() {
    if (FOAuthRefreshToken) lblOAuthState->setText(Q("已登录，按“确定”保存"));
    else if (TOAuthSettings(rzrgnfl1).ReadValues().RefreshToken.empty()) lblOAuthState->setText(Q("未登录"));
    else lblOAuthState->setText(Q("已登录"));
}

// Starts from the file's section so keys without a box pass through, then overlays the box values.
// The refresh token is replaced only when this dialog has obtained one.
TOAuthValues TconfigForm::OAuthBoxValues() const {
    TOAuthValues values = TOAuthSettings(rzrgnfl1).ReadValues();
    values.ClientSecretUnreadable = false; // the box's text is the secret now
    values.Provider = QStringToAnsiStrict(cbOAuthProvider->currentData().toString());
    values.Tenant = QStringToAnsiStrict(edtOAuthTenant->text());
    values.Flow = QStringToAnsiStrict(cbOAuthFlow->currentData().toString());
    values.ClientId = QStringToAnsiStrict(edtOAuthClientId->text());
    values.ClientSecret = QStringToAnsiStrict(edtOAuthClientSecret->text());
    if (FOAuthRefreshToken) {
        values.RefreshToken = *FOAuthRefreshToken;
        values.RefreshTokenUnreadable = false;
    }
    return values;
}

void TconfigForm::btnOAuthLoginClick() {
    const AnsiString caption = QStringToAnsiStrict(windowTitle());
    // Check runs on the current, unsaved boxes. A throw from it goes to the RunReportingErrors
    // wrapper set up in the constructor.
    const TOAuthOptions options = TOAuthSettings::Check(OAuthBoxValues());
    if (!options.Enabled()) {
        ShowMessageBox(Utf8ToAnsi("请先选择 OAuth 提供方"), caption, MB_OK | MB_ICONINFORMATION);
        return;
    }
    if (options.Flow == TOAuthFlow::ClientCredentials) {
        ShowMessageBox(Utf8ToAnsi("应用密钥(客户端凭据)方式不需要登录，填写客户端密钥即可"), caption,
                       MB_OK | MB_ICONINFORMATION);
        return;
    }
    delete FOAuthLogin; // an earlier login's window: its login ends with it
    // Finished in the login window invokes this callback on the UI thread. It only stores the
    // token and updates the label; nothing reaches the file until OK.
    FOAuthLogin = new TOAuthLoginWindow(this, TOAuthSettings::Endpoint(options), [this](const TOAuthTokens& tokens) {
        FOAuthRefreshToken = tokens.RefreshToken;
        ShowOAuthState();
    });
    FOAuthLogin->open(); // window-modal, without a loop of its own
}

// Empty Region, Keep and LinkDays show the TStorageOptions defaults. A missing Prefix (nullopt)
// shows the default prefix, but a stored empty prefix stays empty. The snapshot is taken after the
// defaults are shown, so a shown default alone is not a change and does not trigger a write.
bool TconfigForm::FillStorage() {
    const TStorageValues stored = TStorageSettings(rzrgnfl1).ReadValues();
    const TStorageOptions defaults;
    auto orDefault = [](const AnsiString& value, const std::string& fallback) {
        return AnsiToQString(Trim(std::string_view(value)).empty() ? AnsiString(fallback) : value);
    };
    edtBucket->setText(AnsiToQString(stored.Bucket));
    edtEndpoint->setText(AnsiToQString(stored.Endpoint));
    edtRegion->setText(orDefault(stored.Region, defaults.Connection.Region));
    edtPrefix->setText(AnsiToQString(stored.Prefix.value_or(defaults.Prefix)));
    edtAccessKey->setText(AnsiToQString(stored.AccessKey));
    edtSecretKey->setText(AnsiToQString(stored.SecretKey));
    ShowStored(cbAddressStyle, stored.AddressStyle);
    edtKeep->setText(orDefault(stored.Keep, std::to_string(defaults.Keep)));
    edtLinkDays->setText(orDefault(stored.LinkDays, std::to_string(defaults.LinkDays)));
    ShowStored(cbMailArchive, stored.MailArchive);
    FStorageShown = StorageBoxValues();
    // The boxes are filled either way. The caller decides how to report an undecipherable secret.
    return !stored.SecretUnreadable;
}

TMailServerSettings TconfigForm::BoxValues() const {
    TMailServerSettings values;
    values.SmtpServer = QStringToAnsiStrict(edtSmtpServer->text());
    values.SmtpName = QStringToAnsiStrict(edtSmtpName->text());
    values.SmtpPort = QStringToAnsiStrict(edtSmtpPort->text());
    values.SmtpUser = QStringToAnsiStrict(edtSmtpUser->text());
    values.SmtpPass = QStringToAnsiStrict(edtSmtpPass->text());
    values.ArchivePass = QStringToAnsiStrict(edtArchivePass->text());
    // Until the user activates an entry, the stored text goes back unchanged. After that, the item
    // data is used, which is always one of the four ASCII values added in the constructor.
    values.SmtpSecurity = FSecurityChosen ? AnsiString(cbSmtpSecurity->currentData().toString().toStdString())
                                          : AnsiString(FStoredSecurity);
    const TMailSettings file(rzrgnfl1);
    values.SmtpVerify = file.SmtpVerify();
    values.SmtpCAFile = file.SmtpCAFile();
    return values;
}

// Also used by FillStorage for the snapshot and by btnTestStorageClick, so all three see the same
// set of keys.
TStorageValues TconfigForm::StorageBoxValues() const {
    TStorageValues values = TStorageSettings(rzrgnfl1).ReadValues();
    values.SecretUnreadable = false; // the box's text is the secret now
    values.Bucket = QStringToAnsiStrict(edtBucket->text());
    values.Endpoint = QStringToAnsiStrict(edtEndpoint->text());
    values.Region = QStringToAnsiStrict(edtRegion->text());
    values.Prefix = QStringToAnsiStrict(edtPrefix->text());
    values.AccessKey = QStringToAnsiStrict(edtAccessKey->text());
    values.SecretKey = QStringToAnsiStrict(edtSecretKey->text());
    values.AddressStyle = QStringToAnsiStrict(cbAddressStyle->currentData().toString());
    values.Keep = QStringToAnsiStrict(edtKeep->text());
    values.LinkDays = QStringToAnsiStrict(edtLinkDays->text());
    values.MailArchive = QStringToAnsiStrict(cbMailArchive->currentData().toString());
    return values;
}

// Changes are found by comparing the boxes with the snapshots taken when filling. Untouched
// sections skip both Check and Save, so a stored section that Check would refuse never blocks OK
// unless the user edits it.
void TconfigForm::btnOkClick() {
    const TStorageValues storage = StorageBoxValues();
    const bool storageChanged = !(storage == FStorageShown);
    const TOAuthValues oauth = OAuthBoxValues();
    const bool oauthChanged = !(oauth == FOAuthShown);
    // Refused before anything is written: a cycle could not use them.
    if (storageChanged) (void)TStorageSettings::Check(storage);
    if (oauthChanged) (void)TOAuthSettings::Check(oauth);
    // Section Option is saved on every OK; OAuth and Storage follow only when changed. A throw
    // from any Save skips the later saves and accept(), so the dialog stays open.
    TMailSettings(rzrgnfl1).Save(BoxValues());
    if (oauthChanged) TOAuthSettings(rzrgnfl1).Save(oauth);
    if (storageChanged) TStorageSettings(rzrgnfl1).Save(storage);
    accept();
}

// The choice is marked first so BoxValues uses the picked entry even when the port is left alone.
// The port changes only when it is exactly 25 after trimming. For example, " 25 " with SSL/TLS
// becomes 465, 2525 stays, and choosing auto or none leaves any port as it is.
void TconfigForm::cbSmtpSecurityChange(int index) {
    FSecurityChosen = true;
    const QString value = cbSmtpSecurity->itemData(index).toString();
    if (edtSmtpPort->text().trimmed() != "25") return;
    if (value == "tls") edtSmtpPort->setText("465");
    else if (value == "starttls") edtSmtpPort->setText("587");
}

void TconfigForm::btnTestMailClick() {
    AnsiString sentTo;
    AnsiString error;
    bool failed = false;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const TOAuthSettings file(rzrgnfl1);
    // The file's token before the send, compared with the file again after the send.
    const std::string storedToken = file.ReadValues().RefreshToken;
    try {
        const TOAuthOptions oauth = TOAuthSettings::Check(OAuthBoxValues());
        // Uses the unsaved boxes. A bearer source is passed only when the OAuth provider box
        // selects a provider; otherwise nullptr is passed.
        sentTo = SendTestMail(BoxValues(), AnsiString(), TestMailTimeoutMs, {},
                              oauth.Enabled() ? MakeBearerSource(oauth, rzrgnfl1) : nullptr);
    } catch (const std::exception& e) {
        error = ExceptionMessage(e);
        failed = true;
    }
    // A refresh token the server rotated during the test is saved at once;
    // the dialog must write that one, as the one it held is used up.
    const std::string rotated = file.ReadValues().RefreshToken;
    if (rotated != storedToken && !rotated.empty()) {
        FOAuthRefreshToken = rotated;
        // Setting FOAuthShown as well keeps the rotation from counting as a user edit.
        // FOAuthRefreshToken makes OAuthBoxValues carry the new token, so a later OK writes
        // section OAuth only if another OAuth box changed.
        FOAuthShown.RefreshToken = rotated;
    }
    // The wait cursor covers the send and the token re-read. It is restored before any message box
    // appears.
    QApplication::restoreOverrideCursor();
    const AnsiString caption = QStringToAnsiStrict(windowTitle());
    if (!failed) {
        AnsiString text = Utf8ToAnsi("测试邮件已发送到 ");
        text.append(sentTo);
        ShowMessageBox(text, caption, MB_OK | MB_ICONINFORMATION);
    } else {
        ShowMessageBox(error, caption, MB_OK | MB_ICONERROR);
    }
}

void TconfigForm::btnTestStorageClick() {
    const AnsiString caption = QStringToAnsiStrict(windowTitle());
    TStorageCheckResult result;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        // Check runs on the unsaved boxes. An empty bucket is not enabled and gets a fixed reason
        // instead of a network check. Reasons are stored as UTF-8 and converted to ANSI only for
        // the message box.
        const TStorageOptions options = TStorageSettings::Check(StorageBoxValues());
        if (options.Enabled()) result = CheckStorage(options);
        else result.Reason = "请填写存储桶名称";
    } catch (const std::exception& e) {
        result.Reason = AnsiToUtf8Lenient(ExceptionMessage(e));
    }
    QApplication::restoreOverrideCursor();
    ShowMessageBox(Utf8ToAnsiLenient(StorageCheckText(result)), caption,
                   MB_OK | (result.Ok ? MB_ICONINFORMATION : MB_ICONERROR));
}

void TconfigForm::btnCancelClick() { reject(); }
