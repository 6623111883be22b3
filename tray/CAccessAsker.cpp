/*
 * Puts a new device's request to watch to the user and hands the answer to the access gate.
 * AskAbout only queues Ask onto this object's thread. Ask queries the session notification service
 * over D-Bus and, when the service supports actions, posts a critical notice with Allow and Block
 * and keeps its id in notices_. Otherwise, or when posting fails, it opens a message box. Answers
 * come back through the ActionInvoked signal or the box's buttons and meet in Answer, which stores
 * the verdict in the gate and emits answered. A closed notice only drops its entry.
 */
#include "tray/CAccessAsker.h"

#include "platform/DebugOutput.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVariantMap>

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kAllowKey = "allow";
constexpr const char* kBlockKey = "block";
// D-Bus calls to the notification service answer at once or not at all.
constexpr int kCallTimeoutMs = 3000;
// This is the gate's question lapse in whole milliseconds. It serves as both the notice's expiry
// and the box's close timer, so neither outlasts the question.
constexpr int kLapseMs =
    static_cast<int>(std::chrono::milliseconds(CAccessGate::kQuestionLapse).count());

} // namespace

// The two signals are broadcast for notices of any program on the bus, so the slots act only on
// ids found in notices_.
CAccessAsker::CAccessAsker(CAccessGate& gate, QObject* parent) : QObject(parent), gate_(gate) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                SLOT(OnActionInvoked(uint, QString)));
    bus.connect(kService, kPath, kInterface, "NotificationClosed", this,
                SLOT(OnNotificationClosed(uint, uint)));
}

CAccessAsker::~CAccessAsker() = default;

void CAccessAsker::AskAbout(const DeviceIdentity& device) {
    // The device is copied into the lambda and posted as a queued call, so Ask runs on this
    // object's thread even when AskAbout is called from a connection thread.
    QMetaObject::invokeMethod(
        this, [this, device] { Ask(device); }, Qt::QueuedConnection);
}

QString CAccessAsker::NoticeText(const DeviceIdentity& device) {
    // The text falls back from the name to the agent, then to a fixed phrase when both are blank
    // or only spaces. For example, an empty name with agent "Player 2" gives "Player 2 (address)
    // wants to watch your screen". The label is cut to 80 characters.
    QString name = QString::fromStdString(!device.name.empty() ? device.name : device.agent);
    if (name.trimmed().isEmpty()) {
        name = QStringLiteral("A device");
    }
    return QStringLiteral("%1 (%2) wants to watch your screen")
        .arg(name.left(80), QString::fromStdString(device.address));
}

// The service is queried for each question. An unreachable service, a failed call or a list
// without "actions" all count as no.
bool CAccessAsker::NoticeTakesActions() {
    QDBusInterface notifier(kService, kPath, kInterface, QDBusConnection::sessionBus());
    if (!notifier.isValid()) {
        return false;
    }
    notifier.setTimeout(kCallTimeoutMs);
    QDBusReply<QStringList> caps = notifier.call("GetCapabilities");
    return caps.isValid() && caps.value().contains("actions");
}

void CAccessAsker::Ask(const DeviceIdentity& device) {
    const QString text = NoticeText(device);
    if (NoticeTakesActions()) {
        QDBusInterface notifier(kService, kPath, kInterface, QDBusConnection::sessionBus());
        notifier.setTimeout(kCallTimeoutMs);
        // The action keys and labels alternate as key, label pairs; the keys come back in
        // ActionInvoked.
        const QStringList actions = {kAllowKey, QStringLiteral("Allow"), kBlockKey,
                                     QStringLiteral("Block")};
        QVariantMap hints;
        hints["urgency"] = QVariant::fromValue<uchar>(2); // critical: stays until answered
        // The arguments are the application name, replaces-id 0 for a new notice, the icon, the
        // summary, the body, the actions, the hints and an expiry of kLapseMs.
        QDBusReply<uint> id =
            notifier.call("Notify", QStringLiteral("Orvella"), uint(0), QStringLiteral("orvella"),
                          QStringLiteral("Orvella"), text, actions, hints, kLapseMs);
        if (id.isValid()) {
            // The id is mapped to the device so that OnActionInvoked can find who was asked about.
            notices_[id.value()] = device;
            emit asked(text, true);
            return;
        }
        DebugOutput("Access: the notice could not be shown; asking with a dialog\n");
    }
    AskWithDialog(device, text);
}

void CAccessAsker::AskWithDialog(const DeviceIdentity& device, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Orvella"), text);
    // The box deletes itself once closed, whether by a button or by the lapse timer, so nothing
    // else needs to own it.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* allow = box->addButton(QStringLiteral("&Allow"), QMessageBox::AcceptRole);
    QPushButton* block = box->addButton(QStringLiteral("&Block"), QMessageBox::RejectRole);
    // Block is the default, so pressing Enter refuses.
    box->setDefaultButton(block);
    box->setObjectName(QStringLiteral("accessQuestion"));
    // The button pointers are captured, and any other button the box reports is ignored.
    connect(box, &QMessageBox::buttonClicked, this, [this, device, allow, block](auto* button) {
        if (button == allow || button == block) {
            Answer(device, button == allow);
        }
    });
    // The question lapses with the gate's; the box goes with it.
    QTimer::singleShot(kLapseMs, box, &QMessageBox::close);
    box->show();
    emit asked(text, false);
}

// answered is emitted even when the gate could not save the verdict; the failure is only logged.
void CAccessAsker::Answer(const DeviceIdentity& device, bool allow) {
    if (!gate_.Answer(device, allow)) {
        DebugOutput("Access: the answer could not be saved\n");
    }
    emit answered(QString::fromStdString(device.address), allow);
}

void CAccessAsker::OnActionInvoked(uint id, const QString& key) {
    auto it = notices_.find(id);
    // Ids of other notices and keys other than allow and block, such as a default click, are
    // ignored.
    if (it == notices_.end() || (key != kAllowKey && key != kBlockKey)) {
        return;
    }
    // The device is copied before erase, because erase invalidates the iterator and the value it
    // points to.
    const DeviceIdentity device = it->second;
    notices_.erase(it);
    Answer(device, key == kAllowKey);
}

// The close reason is ignored. After an answered action the entry is already gone, and erasing an
// absent id does nothing.
void CAccessAsker::OnNotificationClosed(uint id, uint /*reason*/) {
    // Dismissed without an answer: the question lapses in the gate.
    notices_.erase(id);
}
