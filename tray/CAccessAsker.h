#pragma once

#include "http/CAccessGate.h"

#include <QObject>
#include <QString>

#include <map>

// Asks the user whether a new device may watch: a desktop notice with Allow and Block
// where the notification service takes actions, else a small dialog whose default is
// Block. An unanswered question lapses with the gate's; the device is then asked about
// again on its next request.
//
// Threads: AskAbout on any thread (it only queues); everything else on the UI thread.
class CAccessAsker : public QObject, public IAccessQuestions {
    Q_OBJECT
public:
    CAccessAsker(CAccessGate& gate, QObject* parent = nullptr);
    ~CAccessAsker() override;

    void AskAbout(const DeviceIdentity& device) override;

    // "<name> (<address>) wants to watch your screen".
    static QString NoticeText(const DeviceIdentity& device);
    // The user's answer, however given (notice, dialog, tests).
    void Answer(const DeviceIdentity& device, bool allow);

signals:
    // A question went out: as a notice (true) or a dialog (false).
    void asked(const QString& text, bool notice);
    void answered(const QString& address, bool allow);

private slots:
    void OnActionInvoked(uint id, const QString& key);
    void OnNotificationClosed(uint id, uint reason);

private:
    void Ask(const DeviceIdentity& device);
    bool NoticeTakesActions();
    void AskWithDialog(const DeviceIdentity& device, const QString& text);

    CAccessGate& gate_;
    std::map<uint, DeviceIdentity> notices_; // open notices by their id
};
