/*
 * Builds the station's settings dialog in code and moves values between its widgets and a
 * StationSettings. Widgets are found again by object name, so loadFrom, storeTo and applyDefaults
 * share nothing with the constructor but those names. Saved secrets take a side path: the dialog
 * keeps the real value, shows a mask or a placeholder, and storeTo puts the kept value back unless
 * the operator typed a new one. Confirming first corrects a few fields, then runs the login check
 * as an exchange, and its answer comes back to finishConfirm, which alone marks the dialog
 * confirmed. The settings themselves change only when storeTo is called.
 */
#include "station/TFrmConfig_lanecam.h"

#include "station/Prompts.h"
#include "util/IniFile.h"
#include "util/RtspAddress.h"
#include "util/StationPaths.h"
#include "util/TextUtils.h"
#include "util/WeightFormat.h"
#include "workflow/LaneTask.h"
#include "workflow/StationContext.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace station {

namespace {

// For addresses, names and account fields, where blanks at either end are typing slips: " abc "
// gives "abc". The result is UTF-8, so Chinese printer or site names survive.
std::string trimmed(const QLineEdit* edit)
{
    return edit->text().trimmed().toStdString();
}

// Keeps the text exactly as it stands in the box, blanks included; storeTo uses it for the number
// fields and the MQTT password.
std::string asShown(const QLineEdit* edit)
{
    return edit->text().toStdString();
}

// Reads the string as UTF-8, the counterpart of toStdString in the two helpers above.
QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The video boxes in the order of m_keptVideo.
constexpr const char* kVideoEdits[] = {"edt_arrivalPlateVideo", "edt_arrivalPanoramaVideo", "edt_leavePlateVideo",
                                       "edt_leavePanoramaVideo"};

// Runs parallel to kVideoEdits and m_keptVideo: index 0 is the arrival plate camera in all three.
// Reordering one without the others would store an address under the wrong camera.
std::string StationSettings::*const kVideoKeys[] = {&StationSettings::arrivalPlateVideo,
                                                    &StationSettings::arrivalPanoramaVideo,
                                                    &StationSettings::leavePlateVideo,
                                                    &StationSettings::leavePanoramaVideo};

} // namespace

// The object names given here are the keys by which the other methods look widgets up, and they
// use the result at once without a null test. A renamed or removed widget must therefore change in
// loadFrom, storeTo and applyDefaults too, and keep its class, since the lookup also asks for
// QLineEdit or QCheckBox.
TFrmConfig_lanecam::TFrmConfig_lanecam(Prompts& prompts, LoginCheck login, QWidget* parent)
    : QDialog(parent)
    , m_prompts(prompts)
    , m_login(std::move(login))
    , m_exchanges(&inlineExchanges())
    , m_defaultsFile(stationFolder() / "DefaultSettings.ini")
{
    setObjectName(QStringLiteral("FrmConfig_lanecam"));
    setWindowTitle(QStringLiteral("系统设置"));
    QFont dialogFont = font();
    dialogFont.setPixelSize(16);
    setFont(dialogFont);
    // The size cannot follow the content, so anything added must fit in this space; that is why
    // the later groups share a tab widget.
    setFixedSize(794, 637);

    auto* outer = new QVBoxLayout(this);
    auto* groups = new QHBoxLayout;
    outer->addLayout(groups);

    auto* arrival = new QGroupBox(QStringLiteral("车辆入口设置"), this);
    auto* arrivalGrid = new QGridLayout(arrival);
    addEdit(arrivalGrid, 0, "edt_input", QStringLiteral("车牌摄像头"));
    addEdit(arrivalGrid, 1, "edt_input2", QStringLiteral("全景摄像头"));
    addEdit(arrivalGrid, 2, "edt_raster11", QStringLiteral("入向光栅1"));
    // The pointer is kept because this row is hidden once both lane groups are built.
    QLineEdit* raster12 = addEdit(arrivalGrid, 3, "edt_raster12", QStringLiteral("走向光栅2"));
    addEdit(arrivalGrid, 4, "edt_weight11", QStringLiteral("入口地磅 "));
    arrivalGrid->addWidget(addCheck("ckb_inputLike", QStringLiteral("入场支持模糊"), arrival), 5, 1);
    addEdit(arrivalGrid, 6, "edt_weighNumber11", QStringLiteral("地磅台号"));
    addEdit(arrivalGrid, 7, "edt_inputTimer", QStringLiteral("模糊循环次数"));
    QLineEdit* inputPrinter = addEdit(arrivalGrid, 8, "edt_inputPrinter", QStringLiteral("入口打印机"));
    auto* inputPrinterButton = new QPushButton(QStringLiteral("设置打印机"), arrival);
    inputPrinterButton->setObjectName(QStringLiteral("Btn_inputPrinter"));
    // Enter walks through the fields; it must never press a button by the way.
    inputPrinterButton->setAutoDefault(false);
    arrivalGrid->addWidget(inputPrinterButton, 9, 1);
    groups->addWidget(arrival);

    auto* leave = new QGroupBox(QStringLiteral("车辆出口设置"), this);
    auto* leaveGrid = new QGridLayout(leave);
    // The last argument paints this label red.
    addEdit(leaveGrid, 0, "edt_output", QStringLiteral("车牌摄像头"), true);
    addEdit(leaveGrid, 1, "edt_output2", QStringLiteral("全景摄像头"));
    addEdit(leaveGrid, 2, "edt_raster21", QStringLiteral("出向光栅1"));
    QLineEdit* raster22 = addEdit(leaveGrid, 3, "edt_raster22", QStringLiteral("走向光栅2"));
    addEdit(leaveGrid, 4, "edt_weight22", QStringLiteral("出口地磅 "));
    auto* leaveChecks = new QHBoxLayout;
    leaveChecks->addWidget(addCheck("ckb_outputLike", QStringLiteral("离场支持模糊"), leave));
    leaveChecks->addWidget(addCheck("ckb_outputOpenGate", QStringLiteral("打印完自动抬杆"), leave));
    leaveGrid->addLayout(leaveChecks, 5, 1);
    addEdit(leaveGrid, 6, "edt_weighNumber22", QStringLiteral("地磅台号"));
    addEdit(leaveGrid, 7, "edt_outputTimer", QStringLiteral("称重单次时间"));
    QLineEdit* outputPrinter = addEdit(leaveGrid, 8, "edt_outputPrinter", QStringLiteral("出口打印机"));
    auto* outputPrinterButton = new QPushButton(QStringLiteral("设置打印机"), leave);
    outputPrinterButton->setObjectName(QStringLiteral("btn_outputPrinter"));
    outputPrinterButton->setAutoDefault(false);
    leaveGrid->addWidget(outputPrinterButton, 9, 1);
    groups->addWidget(leave);

    // The second curtains are carried through but not offered.
    for (QLineEdit* hidden : {raster12, raster22}) {
        // Hiding the box alone would leave its label standing, so the label is looked up in the
        // same grid row and hidden as well.
        hidden->hide();
        // addEdit makes the box a child of the dialog, but adding it to the grid hands it to the
        // group box, so its parent's layout is the lane's grid.
        if (auto* grid = qobject_cast<QGridLayout*>(hidden->parentWidget()->layout())) {
            const int index = grid->indexOf(hidden);
            int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
            grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
            // Labels stand in column 0 and boxes in column 1: edt_raster12 is found at row 3,
            // column 1, so its label is the item at row 3, column 0.
            if (QLayoutItem* label = grid->itemAtPosition(row, 0); label && label->widget())
                label->widget()->hide();
        }
    }

    auto* common = new QGridLayout;
    addEdit(common, 0, "edt_serverIp", QStringLiteral("后台地址"));
    addEdit(common, 1, "edt_userNo", QStringLiteral("登录账号"));
    QLineEdit* password = addEdit(common, 2, "edt_password", QStringLiteral("密码"));
    password->setEchoMode(QLineEdit::Password);
    // Qt takes the number as a character code; 42 is the asterisk.
    password->setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    addEdit(common, 3, "edt_imageUrl", QStringLiteral("图片地址"));
    auto* checks = new QHBoxLayout;
    checks->addSpacing(70);
    checks->addWidget(addCheck("ckb_inputBagPrint", QStringLiteral("装货单只打印袋装"), this));
    checks->addWidget(addCheck("ckb_outputNoBagPrint", QStringLiteral("销售出库只打印散装皮重"), this));
    QCheckBox* handWork = addCheck("ckb_handWorkArrive", QStringLiteral("开启手工称皮重"), this);
    handWork->setStyleSheet(QStringLiteral("color: red;"));
    checks->addWidget(handWork);
    checks->addWidget(addCheck("ckb_autoStart", QStringLiteral("开机自动启动"), this));
    checks->addStretch();
    // The later groups stand two by two beside the account fields, so the lane groups keep
    // their room.
    // The later groups share one place beside the account fields, a page each, so the
    // dialog keeps its size and the lane groups their room.
    auto* middle = new QHBoxLayout;
    // The factors 3 and 2 give the account fields three fifths of the spare width and the tabs two
    // fifths.
    middle->addLayout(common, 3);
    auto* later = new QTabWidget(this);
    later->setObjectName(QStringLiteral("tab_later"));
    middle->addWidget(later, 2);
    outer->addLayout(middle);
    outer->addLayout(checks);

    // Weighing as soon as the truck stands still; off, the decision interval weighs as ever.
    auto* stable = new QGroupBox(QStringLiteral("稳定称重"), this);
    auto* stableGrid = new QGridLayout(stable);
    stableGrid->addWidget(addCheck("ckb_stableWeigh", QStringLiteral("车辆停稳后立即称重"), stable), 0, 1);
    addEdit(stableGrid, 1, "edt_stableSeconds", QStringLiteral("稳定时长(秒)"));
    addEdit(stableGrid, 2, "edt_stableKg", QStringLiteral("允许波动(公斤)"));
    later->addTab(stable, stable->title());

    // What the station keeps, and where a monitoring server may ask how it is.
    auto* keeping = new QGroupBox(QStringLiteral("记录与清理"), this);
    auto* keepingGrid = new QGridLayout(keeping);
    addEdit(keepingGrid, 0, "edt_journalDays", QStringLiteral("车道记录保留(天)"));
    addEdit(keepingGrid, 1, "edt_journalMaxMb", QStringLiteral("车道记录上限(MB)"));
    addEdit(keepingGrid, 2, "edt_retentionDays", QStringLiteral("日志图片保留(天)"));
    addEdit(keepingGrid, 3, "edt_minFreeGb", QStringLiteral("磁盘最少剩余(GB)"));
    addEdit(keepingGrid, 4, "edt_metricsAddress", QStringLiteral("监控地址"));
    later->addTab(keeping, keeping->title());

    // Live pictures of the lanes from the cameras' own video streams.
    auto* video = new QGroupBox(QStringLiteral("实时视频"), this);
    auto* videoGrid = new QGridLayout(video);
    addEdit(videoGrid, 0, "edt_arrivalPlateVideo", QStringLiteral("入口车牌视频"));
    addEdit(videoGrid, 1, "edt_arrivalPanoramaVideo", QStringLiteral("入口全景视频"));
    addEdit(videoGrid, 2, "edt_leavePlateVideo", QStringLiteral("出口车牌视频"));
    addEdit(videoGrid, 3, "edt_leavePanoramaVideo", QStringLiteral("出口全景视频"));
    videoGrid->addWidget(addCheck("ckb_videoUdp", QStringLiteral("视频使用UDP传输"), video), 4, 1);
    later->addTab(video, video->title());

    // Checks against a scale made to lie; an empty field leaves the check off.
    auto* checksPage = new QGroupBox(QStringLiteral("称重防作弊"), this);
    auto* checksGrid = new QGridLayout(checksPage);
    addEdit(checksGrid, 0, "edt_zeroKg", QStringLiteral("归零允许(公斤)"));
    addEdit(checksGrid, 1, "edt_tareCheckPercent", QStringLiteral("皮重偏差(%)"));
    addEdit(checksGrid, 2, "edt_jumpKg", QStringLiteral("称重突变(公斤)"));
    later->addTab(checksPage, checksPage->title());

    // The central room over MQTT; an empty address leaves the station on its own.
    auto* central = new QGroupBox(QStringLiteral("集中监控"), this);
    auto* centralGrid = new QGridLayout(central);
    addEdit(centralGrid, 0, "edt_mqttAddress", QStringLiteral("MQTT服务器"));
    addEdit(centralGrid, 1, "edt_mqttUser", QStringLiteral("MQTT用户"));
    QLineEdit* mqttPassword = addEdit(centralGrid, 2, "edt_mqttPassword", QStringLiteral("MQTT密码"));
    mqttPassword->setEchoMode(QLineEdit::Password);
    addEdit(centralGrid, 3, "edt_mqttCa", QStringLiteral("CA证书文件"));
    addEdit(centralGrid, 4, "edt_siteName", QStringLiteral("厂区名称"));
    addEdit(centralGrid, 5, "edt_stationName", QStringLiteral("磅站名称"));
    centralGrid->addWidget(addCheck("ckb_mqttCommands", QStringLiteral("允许远程指令"), central), 6, 1);
    later->addTab(central, central->title());
    // textEdited comes only from the operator's typing, not from setText, so filling the boxes in
    // loadFrom does not count as typing. The loop must follow the addEdit calls above, because
    // findChild finds only boxes that already exist.
    for (std::size_t i = 0; i < m_keptVideo.size(); ++i)
        connect(findChild<QLineEdit*>(QString::fromLatin1(kVideoEdits[i])), &QLineEdit::textEdited, this,
                [this, i] { m_videoTyped[i] = true; });

    // Carried through for the record; the operator has no use for them.
    for (const char* name : {"edt_printFlag", "edt_printImage", "edt_printModel"}) {
        const QString caption = QString::fromUtf8(name) == QLatin1String("edt_printFlag")    ? QStringLiteral("出门时直接离场")
                                : QString::fromUtf8(name) == QLatin1String("edt_printImage") ? QStringLiteral("图片填充打印")
                                                                                              : QStringLiteral("图片横向打印");
        // These are check boxes in spite of their edt_ names, and loadFrom and storeTo look them
        // up as such. They belong to no layout, so without hide() they would appear in the
        // dialog's top left corner.
        addCheck(name, caption, this)->hide();
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* confirmButton = new QPushButton(QStringLiteral("确认"), this);
    confirmButton->setObjectName(QStringLiteral("BtnThree"));
    auto* defaultButton = new QPushButton(QStringLiteral("默认配置"), this);
    defaultButton->setObjectName(QStringLiteral("BtnDefault"));
    auto* cancelButton = new QPushButton(QStringLiteral("取消"), this);
    cancelButton->setObjectName(QStringLiteral("BtnCancle"));
    for (QPushButton* button : {confirmButton, defaultButton, cancelButton}) {
        // In a dialog a push button is an auto-default one unless told otherwise, and Enter in a
        // field would then press it and could start the login check.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    outer->addLayout(buttons);

    auto* status = new QStatusBar(this);
    // A grip would be pointless on a dialog of fixed size.
    status->setSizeGripEnabled(false);
    auto* hint = new QLabel(QStringLiteral("注意  后台地址例子 http://weigh.kelvora.example:12520/\n"
                                           "      图片地址例子 http://weigh.kelvora.example:8888/uploads"),
                            status);
    hint->setObjectName(QStringLiteral("lbl_hint"));
    auto* fuzzyHint = new QLabel(QStringLiteral("模糊的定时循环一次10秒"), status);
    status->addWidget(hint, 1);
    status->addWidget(fuzzyHint);
    outer->addWidget(status);

    // Only confirm can lead to accept(); the default button just refills fields, and cancel closes
    // the dialog with m_confirmed still false.
    connect(confirmButton, &QPushButton::clicked, this, &TFrmConfig_lanecam::confirm);
    connect(defaultButton, &QPushButton::clicked, this, &TFrmConfig_lanecam::applyDefaults);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    // The captured boxes are children of the dialog, as the buttons are, so the pointers hold for
    // as long as a click can arrive.
    connect(inputPrinterButton, &QPushButton::clicked, this, [this, inputPrinter] { choosePrinter(inputPrinter); });
    connect(outputPrinterButton, &QPushButton::clicked, this, [this, outputPrinter] { choosePrinter(outputPrinter); });
    // As with the video boxes, clear() and setText() do not raise this signal, so only real typing
    // replaces the kept password.
    connect(password, &QLineEdit::textEdited, this, [this] { m_passwordTyped = true; });
}

// Makes a labelled box in one grid row, label in column 0 and box in column 1; the hiding of the
// second curtains relies on these columns. The box is returned for callers that need more than its
// name.
QLineEdit* TFrmConfig_lanecam::addEdit(QGridLayout* grid, int row, const char* name, const QString& label, bool red)
{
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromUtf8(name));
    auto* caption = new QLabel(label, this);
    // The buddy ties the label to its box, so a shortcut in the label text would move the focus
    // there.
    caption->setBuddy(edit);
    if (red)
        caption->setStyleSheet(QStringLiteral("color: red;"));
    grid->addWidget(caption, row, 0);
    grid->addWidget(edit, row, 1);
    // Enter walks through the fields as the operator fills them in.
    connect(edit, &QLineEdit::returnPressed, this, [this] { focusNextChild(); });
    return edit;
}

// Placing the box is left to the caller, since some go into a grid, some into a row and some into
// no layout at all.
QCheckBox* TFrmConfig_lanecam::addCheck(const char* name, const QString& caption, QWidget* parent)
{
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(QString::fromUtf8(name));
    return box;
}

void TFrmConfig_lanecam::showEvent(QShowEvent* event)
{
    // The same dialog object can be shown more than once; without this a confirmation from an
    // earlier showing would still count after a later cancel.
    m_confirmed = false;
    QDialog::showEvent(event);
}

// Fills every field from the settings and starts afresh with the kept secrets and the typed flags.
// It has to run before storeTo, which otherwise would write back kept values that do not belong to
// these settings.
void TFrmConfig_lanecam::loadFrom(const StationSettings& s, bool withHandWorkArrive)
{
    auto set = [this](const char* name, const std::string& value) {
        findChild<QLineEdit*>(QString::fromUtf8(name))->setText(q(value));
    };
    auto tick = [this](const char* name, bool on) { findChild<QCheckBox*>(QString::fromUtf8(name))->setChecked(on); };
    set("edt_input", s.inputIp);
    set("edt_input2", s.inputIp2);
    set("edt_raster11", s.raster11);
    set("edt_raster12", s.raster12);
    set("edt_weight11", s.weight11);
    // Settings held as text count as on only when they are exactly "1". Since storeTo writes just
    // "1" or "0", any other text turns into "0" when the dialog is stored.
    tick("ckb_inputLike", s.inputLike == "1");
    set("edt_weighNumber11", s.weighNumber11);
    set("edt_inputTimer", s.inputTimer);
    set("edt_inputPrinter", s.inputPrinter);
    set("edt_output", s.outputIp);
    set("edt_output2", s.outputIp2);
    set("edt_raster21", s.raster21);
    set("edt_raster22", s.raster22);
    set("edt_weight22", s.weight22);
    tick("ckb_outputLike", s.outputLike == "1");
    tick("ckb_outputOpenGate", s.outputOpenGate);
    set("edt_weighNumber22", s.weighNumber22);
    set("edt_outputTimer", s.outputTimer);
    set("edt_outputPrinter", s.outputPrinter);
    set("edt_serverIp", s.serverIp);
    set("edt_userNo", s.userNo);
    set("edt_imageUrl", s.imageUrl);
    tick("ckb_inputBagPrint", s.inputBagPrint);
    tick("ckb_outputNoBagPrint", s.outputNoBagPrint);
    tick("ckb_handWorkArrive", s.handWorkArrive);
    tick("ckb_stableWeigh", s.stableWeigh);
    set("edt_stableSeconds", s.stableSeconds);
    set("edt_stableKg", s.stableKg);
    set("edt_journalDays", s.journalDays);
    set("edt_journalMaxMb", s.journalMaxMb);
    set("edt_retentionDays", s.retentionDays);
    set("edt_minFreeGb", s.minFreeGb);
    set("edt_metricsAddress", s.metricsAddress);
    // The full address stays in m_keptVideo and the box gets the masked form. Clearing the typed
    // flag matters on a second load: a flag left from earlier would make storeTo work from the
    // mask although nobody touched the box.
    for (std::size_t i = 0; i < m_keptVideo.size(); ++i) {
        m_keptVideo[i] = s.*kVideoKeys[i];
        m_videoTyped[i] = false;
        set(kVideoEdits[i], maskedAddress(m_keptVideo[i]));
        // The start says which camera it is; the end of a long address can wait.
        findChild<QLineEdit*>(QString::fromLatin1(kVideoEdits[i]))->setCursorPosition(0);
    }
    tick("ckb_videoUdp", s.videoUdp);
    tick("ckb_autoStart", s.autoStart);
    set("edt_zeroKg", s.zeroKg);
    set("edt_tareCheckPercent", s.tareCheckPercent);
    set("edt_jumpKg", s.jumpKg);
    set("edt_mqttAddress", s.mqttAddress);
    set("edt_mqttUser", s.mqttUser);
    // There is no typed flag for this password; storeTo hands the box's text and this kept value
    // to unmaskedPassword together.
    m_keptMqttPassword = s.mqttPassword;
    set("edt_mqttPassword", maskedPassword(s.mqttPassword));
    set("edt_mqttCa", s.mqttCa);
    set("edt_siteName", s.siteName);
    set("edt_stationName", s.stationName);
    tick("ckb_mqttCommands", s.mqttCommands);
    tick("edt_printFlag", s.printFlag == "1");
    tick("edt_printImage", s.printImage == "1");
    tick("edt_printModel", s.printModel == "1");

    // The login password is not shown even masked: the box stays empty and a placeholder tells
    // that one is saved. An empty box therefore means "unchanged" as long as m_passwordTyped is
    // false.
    auto* password = findChild<QLineEdit*>(QStringLiteral("edt_password"));
    password->clear();
    m_keptPassword = s.password;
    m_passwordTyped = false;
    password->setPlaceholderText(s.password.empty() ? QString() : QStringLiteral("(已保存)"));

    // The arrival build has no manual tare setting at all.
    auto* handWork = findChild<QCheckBox*>(QStringLiteral("ckb_handWorkArrive"));
    // The disabled state is more than looks: storeTo tests it and then leaves handWorkArrive as it
    // was.
    if (!withHandWorkArrive) {
        handWork->hide();
        handWork->setEnabled(false);
    }
}

// Overwrites only the members named here, so the caller should pass the current settings rather
// than a fresh object, or the rest would be lost. It checks nothing; the corrections to timers and
// addresses are made in the fields beforehand by confirm and finishConfirm.
void TFrmConfig_lanecam::storeTo(StationSettings& s) const
{
    auto text = [this](const char* name) { return trimmed(findChild<QLineEdit*>(QString::fromUtf8(name))); };
    // Number fields go back unparsed and untrimmed, so an empty box stays an empty string and is
    // not turned into 0.
    auto raw = [this](const char* name) { return asShown(findChild<QLineEdit*>(QString::fromUtf8(name))); };
    auto ticked = [this](const char* name) { return findChild<QCheckBox*>(QString::fromUtf8(name))->isChecked(); };
    // For settings kept as "1" or "0" text; those kept as bool use ticked directly.
    auto flag = [&](const char* name) { return std::string(ticked(name) ? "1" : "0"); };
    s.inputIp = text("edt_input");
    s.inputIp2 = text("edt_input2");
    s.raster11 = text("edt_raster11");
    s.raster12 = text("edt_raster12");
    s.weight11 = text("edt_weight11");
    s.inputLike = flag("ckb_inputLike");
    s.weighNumber11 = raw("edt_weighNumber11");
    s.inputTimer = raw("edt_inputTimer");
    s.inputPrinter = text("edt_inputPrinter");
    s.outputIp = text("edt_output");
    s.outputIp2 = text("edt_output2");
    s.raster21 = text("edt_raster21");
    s.raster22 = text("edt_raster22");
    s.weight22 = text("edt_weight22");
    s.outputLike = flag("ckb_outputLike");
    s.outputOpenGate = ticked("ckb_outputOpenGate");
    s.weighNumber22 = raw("edt_weighNumber22");
    s.outputTimer = raw("edt_outputTimer");
    s.outputPrinter = text("edt_outputPrinter");
    s.serverIp = text("edt_serverIp");
    s.userNo = text("edt_userNo");
    s.imageUrl = text("edt_imageUrl");
    s.inputBagPrint = ticked("ckb_inputBagPrint");
    s.outputNoBagPrint = ticked("ckb_outputNoBagPrint");
    // isEnabled is also false when a parent is disabled, so disabling the whole dialog before
    // calling storeTo would skip this setting as well.
    if (findChild<QCheckBox*>(QStringLiteral("ckb_handWorkArrive"))->isEnabled())
        s.handWorkArrive = ticked("ckb_handWorkArrive");
    s.stableWeigh = ticked("ckb_stableWeigh");
    s.stableSeconds = raw("edt_stableSeconds");
    s.stableKg = raw("edt_stableKg");
    s.journalDays = raw("edt_journalDays");
    s.journalMaxMb = raw("edt_journalMaxMb");
    s.retentionDays = raw("edt_retentionDays");
    s.minFreeGb = raw("edt_minFreeGb");
    s.metricsAddress = text("edt_metricsAddress");
    // An untouched box gives back the kept address, never its masked text. For an edited one, the
    // kept address is passed along so that masked parts can be resolved against it.
    for (std::size_t i = 0; i < m_keptVideo.size(); ++i)
        s.*kVideoKeys[i] = m_videoTyped[i] ? unmaskedAddress(text(kVideoEdits[i]), m_keptVideo[i]) : m_keptVideo[i];
    s.videoUdp = ticked("ckb_videoUdp");
    s.autoStart = ticked("ckb_autoStart");
    s.zeroKg = raw("edt_zeroKg");
    s.tareCheckPercent = raw("edt_tareCheckPercent");
    s.jumpKg = raw("edt_jumpKg");
    s.mqttAddress = text("edt_mqttAddress");
    s.mqttUser = text("edt_mqttUser");
    // Taken raw because blanks at the ends may belong to the password.
    s.mqttPassword = unmaskedPassword(raw("edt_mqttPassword"), m_keptMqttPassword);
    s.mqttCa = text("edt_mqttCa");
    s.siteName = text("edt_siteName");
    s.stationName = text("edt_stationName");
    s.mqttCommands = ticked("ckb_mqttCommands");
    s.printFlag = flag("edt_printFlag");
    s.printImage = flag("edt_printImage");
    s.printModel = flag("edt_printModel");
    // Once the operator has typed in the box its text counts, even if it was emptied again;
    // otherwise the loaded or default password goes back.
    s.password = m_passwordTyped ? text("edt_password") : m_keptPassword;
}

// Picks the password by the same rule as storeTo, so the login check tests the very password that
// would be stored.
std::string TFrmConfig_lanecam::passwordDigest() const
{
    StationSettings probe;
    probe.password = m_passwordTyped ? trimmed(findChild<QLineEdit*>(QStringLiteral("edt_password"))) : m_keptPassword;
    // The qualifier is needed: inside the class the bare name means this method, not the free
    // function that takes settings.
    return station::passwordDigest(probe);
}

// Changes only the dialog's fields and the kept password; nothing is saved until the operator
// confirms and storeTo runs. Fields not named here, such as printers, video and MQTT, keep what
// they show.
void TFrmConfig_lanecam::applyDefaults()
{
    // A station folder set apart from the program (LANECAM_HOME) may not carry its own
    // copy; the one shipped with the program (beside it, or in the installed data folder)
    // then serves.
    std::filesystem::path file = m_defaultsFile;
    if (!std::filesystem::exists(file))
        file = programDataFolder() / "DefaultSettings.ini";
    IniFile defaults(file);
    if (!defaults.load()) {
        // Without the file every deployment value would come out empty and the kept password
        // would be lost; the operator keeps what the dialog shows.
        m_prompts.message(this, windowTitle(), QStringLiteral("没有找到默认配置文件 DefaultSettings.ini！"),
                          Prompts::Icon::Warning);
        // Leaves before the first field is touched, so a failed load changes nothing.
        return;
    }
    // A key absent from the file gives an empty string, which clears the field instead of leaving
    // the old value.
    auto deployed = [&](const char* key) { return q(defaults.value("DEFAULTS", key).value_or(std::string())); };
    auto set = [this](const char* name, const QString& value) {
        findChild<QLineEdit*>(QString::fromUtf8(name))->setText(value);
    };
    set("edt_serverIp", deployed("serverIp"));
    set("edt_userNo", deployed("userNo"));
    set("edt_imageUrl", deployed("imageUrl"));
    auto* password = findChild<QLineEdit*>(QStringLiteral("edt_password"));
    password->clear();
    // The default password goes where a loaded one would, with the typed flag cleared, so
    // passwordDigest and storeTo use it without its ever being displayed.
    m_keptPassword = deployed("password").toStdString();
    m_passwordTyped = false;
    password->setPlaceholderText(m_keptPassword.empty() ? QString() : QStringLiteral("(默认密码)"));

    set("edt_weight11", QStringLiteral("http://127.0.0.1:44444/getcomm"));
    set("edt_weight22", QStringLiteral("http://127.0.0.1:44444/getcomm2"));
    set("edt_weighNumber11", QStringLiteral("1"));
    set("edt_weighNumber22", QStringLiteral("2"));
    findChild<QCheckBox*>(QStringLiteral("ckb_inputLike"))->setChecked(false);
    findChild<QCheckBox*>(QStringLiteral("ckb_outputLike"))->setChecked(false);
    set("edt_inputTimer", QStringLiteral("0"));
    // Camera and curtain addresses differ from station to station, so they are emptied for the
    // operator to fill in.
    for (const char* name : {"edt_input", "edt_input2", "edt_output", "edt_output2", "edt_raster11", "edt_raster12",
                             "edt_raster21", "edt_raster22"})
        set(name, QString());
}

// The chooser gets the present name and may change it; the box takes the new name only if the
// chooser returns true. Without a chooser the button does nothing.
void TFrmConfig_lanecam::choosePrinter(QLineEdit* edit)
{
    if (!m_choosePrinter)
        return;
    QString name = edit->text();
    if (m_choosePrinter(this, name))
        edit->setText(name);
}

// Corrects the fields, then starts the login check and returns; the outcome arrives in
// finishConfirm. The corrections are written into the boxes, so the operator sees them and they
// remain even if the login fails.
void TFrmConfig_lanecam::confirm()
{
    // The window may stay responsive while the check runs, so a second click is dropped here
    // instead of starting a second login.
    if (m_checking)
        return;
    auto* inputTimer = findChild<QLineEdit*>(QStringLiteral("edt_inputTimer"));
    // 45 becomes 60, while 60 and above stay. The 0 written by applyDefaults is raised to 60 here
    // too. Text that parseInteger cannot read is left alone.
    if (const auto rounds = parseInteger(trimmed(inputTimer)); rounds && *rounds < 60)
        inputTimer->setText(QStringLiteral("60"));

    auto* outputTimer = findChild<QLineEdit*>(QStringLiteral("edt_outputTimer"));
    // Values from 3 to 59 pass both tests: 2 becomes 10 and 60 becomes 30, while 3 and 59 stay.
    // The box is read again for the upper limit, and the 10 just written passes it.
    if (const auto seconds = parseInteger(trimmed(outputTimer)); seconds && *seconds <= 2)
        outputTimer->setText(QStringLiteral("10"));
    if (const auto seconds = parseInteger(trimmed(outputTimer)); seconds && *seconds >= 60)
        outputTimer->setText(QStringLiteral("30"));

    auto* serverIp = findChild<QLineEdit*>(QStringLiteral("edt_serverIp"));
    const QString base = serverIp->text().trimmed();
    if (!base.endsWith(QLatin1Char('/')))
        serverIp->setText(base + QLatin1Char('/'));

    // Tested before the exchange starts, so m_checking and the busy cursor are not yet set and
    // this return has nothing to undo.
    const std::string user = trimmed(findChild<QLineEdit*>(QStringLiteral("edt_userNo")));
    if (user.empty()) {
        m_prompts.message(this, windowTitle(), QStringLiteral("登录账号 不能为空！"), Prompts::Icon::Warning);
        return;
    }
    // With no login check supplied the dialog cannot be confirmed: this goes the same way as a
    // refused login.
    if (!m_login) {
        finishConfirm(false);
        return;
    }
    // Set before run: should the exchange finish inside that call, finishConfirm has already
    // cleared the flag, and setting it afterwards would block every later click.
    m_checking = true;
    setCursor(Qt::BusyCursor);
    // Carries the answer from the work step to the done step; shared ownership keeps it alive even
    // if the dialog goes in between.
    auto loggedIn = std::make_shared<bool>(false);
    // The work step may run on another thread, so it gets copies of the login function and of all
    // texts, read from the widgets here. The done step touches the dialog, through a QPointer that
    // turns null once the dialog is deleted.
    m_exchanges->run(
        kDialogExchanges,
        [login = m_login, base = trimmed(serverIp), user, digest = passwordDigest(), loggedIn] {
            *loggedIn = login(base, user, digest);
        },
        [dialog = QPointer<TFrmConfig_lanecam>(this), loggedIn] {
            // A dialog closed meanwhile takes nothing over.
            if (dialog)
                dialog->finishConfirm(*loggedIn);
        });
}

void TFrmConfig_lanecam::finishConfirm(bool loggedIn)
{
    // Both are reset before the answer is looked at, so that after a failure the operator can
    // correct the password and confirm again.
    m_checking = false;
    unsetCursor();
    if (!loggedIn) {
        m_prompts.message(this, windowTitle(), QStringLiteral("登录失败！"), Prompts::Icon::Error);
        findChild<QLineEdit*>(QStringLiteral("edt_password"))->setFocus();
        return;
    }

    auto* imageUrl = findChild<QLineEdit*>(QStringLiteral("edt_imageUrl"));
    const QString picture = imageUrl->text().trimmed();
    // The opposite of the server address, which must end in a slash: here one trailing slash is
    // removed, so "host/uploads/" becomes "host/uploads".
    if (picture.endsWith(QLatin1Char('/')))
        imageUrl->setText(picture.left(picture.size() - 1));

    // Set before accept(), which closes the dialog and lets a waiting caller go on, so the flag is
    // already right when it is read.
    m_confirmed = true;
    accept();
}

} // namespace station
