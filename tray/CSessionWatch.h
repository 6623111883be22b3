#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <QDBusObjectPath>
#include <QVariantMap>

// Follows this program's login session through logind on the system bus and says when it
// has ended for us: the session was removed (logout), or it stopped being the active
// session of its seat and stayed so for `graceMs` (another user took the seat). A brief
// switch away and back does not count. Without a system bus or logind it stays silent.
class CSessionWatch : public QObject {
    Q_OBJECT
public:
    static constexpr int kGraceMs = 5000;

    explicit CSessionWatch(int graceMs = kGraceMs, QObject* parent = nullptr);
    // Finds the session (XDG_SESSION_ID, else the one of this process) and subscribes;
    // false when there is nothing to watch.
    bool Start();
    const QString& SessionPath() const { return sessionPath_; }

signals:
    void sessionEnded();

private slots:
    void OnSessionRemoved(const QString& id, const QDBusObjectPath& path);
    void OnPropertiesChanged(const QString& interface, const QVariantMap& changed,
                             const QStringList& invalidated);

private:
    void CheckActive(bool active);
    void QueryActive();

    int graceMs_;
    QString sessionPath_;
    QTimer inactive_;
};
