/*
 * Finds this program's login session over the system bus and subscribes to its removal and to
 * changes of its Active property, turning both into sessionEnded. Start must succeed before either
 * D-Bus handler can run. A report of inactivity only starts a single-shot grace timer, and the
 * session becoming active again stops it, so a brief switch away and back ends nothing.
 */
#include "tray/CSessionWatch.h"

#include "platform/DebugOutput.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <unistd.h>

namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr int kCallTimeoutMs = 2000;

} // namespace

// Single-shot, so one inactive spell ends in at most one sessionEnded.
CSessionWatch::CSessionWatch(int graceMs, QObject* parent) : QObject(parent), graceMs_(graceMs) {
    inactive_.setSingleShot(true);
    connect(&inactive_, &QTimer::timeout, this, [this] {
        DebugOutput("The login session is no longer active: ending\n");
        emit sessionEnded();
    });
}

bool CSessionWatch::Start() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        DebugOutput("No system bus: the login session is not watched\n");
        return false;
    }
    // Plain calls, no introspection: logind's interface is fixed and well known.
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    // With XDG_SESSION_ID set the session is looked up by id; otherwise by this process id, sent
    // as an unsigned integer.
    QDBusMessage call = QDBusMessage::createMethodCall(
        kLogin, kManagerPath, kManager, id.isEmpty() ? "GetSessionByPID" : "GetSession");
    call.setArguments({id.isEmpty() ? QVariant(static_cast<uint>(::getpid())) : QVariant(id)});
    // Blocks for at most two seconds; an error or a timeout gives an invalid reply, and then
    // nothing is subscribed.
    QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (!reply.isValid()) {
        DebugOutput("No login session found: the login session is not watched\n");
        return false;
    }
    sessionPath_ = reply.value().path();
    // SessionRemoved is broadcast for every session, so the handler compares the path with ours.
    bus.connect(kLogin, kManagerPath, kManager, "SessionRemoved", this,
                SLOT(OnSessionRemoved(QString, QDBusObjectPath)));
    bus.connect(kLogin, sessionPath_, kProperties, "PropertiesChanged", this,
                SLOT(OnPropertiesChanged(QString, QVariantMap, QStringList)));
    return true;
}

void CSessionWatch::OnSessionRemoved(const QString& /*id*/, const QDBusObjectPath& path) {
    if (path.path() == sessionPath_) {
        DebugOutput("The login session was removed: ending\n");
        emit sessionEnded();
    }
}

void CSessionWatch::OnPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                        const QStringList& invalidated) {
    // PropertiesChanged on the session path also reports other interfaces, whose Active is not the
    // session's.
    if (interface != kSession) {
        return;
    }
    if (changed.contains("Active")) {
        CheckActive(changed.value("Active").toBool());
    } else if (invalidated.contains("Active")) {
        QueryActive();
    }
}

void CSessionWatch::QueryActive() {
    QDBusMessage call = QDBusMessage::createMethodCall(kLogin, sessionPath_, kProperties, "Get");
    call.setArguments({QString(kSession), QString("Active")});
    QDBusReply<QDBusVariant> reply =
        QDBusConnection::systemBus().call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.isValid()) {
        CheckActive(reply.value().variant().toBool());
    }
}

// A repeated inactive report does not restart the timer, so the grace counts from the first one:
// inactive at 0 s and again at 3 s still ends at 5 s with the default grace.
void CSessionWatch::CheckActive(bool active) {
    if (active) {
        inactive_.stop();
    } else if (!inactive_.isActive()) {
        inactive_.start(graceMs_);
    }
}
