/*
 * Lets the operator edit the broker login and the operator's name, working on a copy of the
 * settings. The constructor fills the boxes, with a mask in place of a stored password, and
 * accept() checks what was typed. A failed check shows a message and leaves the dialog open, so
 * settings() returns new values only after a successful accept.
 */
#include "central/CentralSettingsDialog.h"

#include "central/CentralPrompts.h"
#include "services/MqttClient.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

namespace station::central {

namespace {

constexpr const char* kKept = "***";

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Reduces an address to host:port so that accept() can compare brokers. An address that does not
// parse is compared as typed.
std::string brokerOf(const std::string& address)
{
    const auto parsed = parseMqttAddress(address);
    return parsed ? parsed.value().host + ":" + std::to_string(parsed.value().port) : address;
}

} // namespace

CentralSettingsDialog::CentralSettingsDialog(const CentralSettings& settings, CentralPrompts& prompts, QWidget* parent)
    : QDialog(parent)
    , m_settings(settings)
    , m_prompts(prompts)
{
    setObjectName(QStringLiteral("FrmConfig_central"));
    setWindowTitle(QStringLiteral("设置"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    // Qt's default tab order follows creation, so the boxes are made in the order of the form's
    // rows.
    const auto edit = [&](const char* name, const std::string& value) {
        auto* line = new QLineEdit(fromUtf8(value), this);
        line->setObjectName(QString::fromLatin1(name));
        line->setMinimumWidth(320);
        return line;
    };
    m_address = edit("edt_mqttAddress", settings.mqttAddress);
    m_address->setPlaceholderText(QStringLiteral("mqtts://主机:8883"));
    m_user = edit("edt_mqttUser", settings.mqttUser);
    // The mask appears only when a password is stored; an empty box means there is none.
    m_password = edit("edt_mqttPassword", settings.mqttPassword.empty() ? std::string() : std::string(kKept));
    m_password->setEchoMode(QLineEdit::Password);
    m_ca = edit("edt_mqttCa", settings.mqttCa);
    m_operator = edit("edt_operatorName", settings.operatorName);
    form->addRow(QStringLiteral("服务器地址:"), m_address);
    form->addRow(QStringLiteral("用户名:"), m_user);
    form->addRow(QStringLiteral("密码:"), m_password);
    form->addRow(QStringLiteral("CA证书:"), m_ca);
    form->addRow(QStringLiteral("操作员:"), m_operator);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &CentralSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CentralSettingsDialog::reject);
    layout->addWidget(buttons);
}

void CentralSettingsDialog::accept()
{
    CentralSettings next;
    next.mqttAddress = m_address->text().trimmed().toStdString();
    next.mqttUser = m_user->text().trimmed().toStdString();
    next.mqttCa = m_ca->text().trimmed().toStdString();
    next.operatorName = m_operator->text().trimmed().toStdString();
    // The password is not trimmed like the other fields, as spaces may belong to it.
    const std::string password = m_password->text().toStdString();
    // An empty address is allowed and means the console stays unconnected.
    if (!next.mqttAddress.empty() && !parseMqttAddress(next.mqttAddress)) {
        m_prompts.message(this, QStringLiteral("提示"), QStringLiteral("服务器地址错误！"));
        return;
    }
    if (!next.mqttCa.empty() && !std::filesystem::is_regular_file(next.mqttCa)) {
        m_prompts.message(this, QStringLiteral("提示"), QStringLiteral("CA证书文件不存在！"));
        return;
    }
    if (password == kKept) {
        if (brokerOf(next.mqttAddress) != brokerOf(m_settings.mqttAddress) && !m_settings.mqttPassword.empty()) {
            m_prompts.message(this, QStringLiteral("提示"), QStringLiteral("服务器地址已改, 请重新输入密码！"));
            return;
        }
        next.mqttPassword = m_settings.mqttPassword;
    } else {
        // Any other text is taken as the new password, and a box that was cleared removes the
        // stored one.
        next.mqttPassword = password;
    }
    // Replaced only after all checks, so a refused or cancelled dialog still returns the settings
    // it was opened with.
    m_settings = std::move(next);
    QDialog::accept();
}

} // namespace station::central
