#pragma once

#include "config/IConfigEvents.h"
#include "hosting/CSharingServices.h"
#include "http/IServerEvents.h"
#include "tray/IOVPropertiesEvents.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

#include <functional>
#include <map>
#include <memory>

class Apartment;
class CAccessAsker;
class CAccessGate;
class COVPropSheet;
class CRendererMenu;
class ISelectorFrame;
class QAction;
class QMenu;

// The program's icons in every size we ship ("orvella", "orvella-idle", "orvella-streaming").
QIcon TrayIcon(const QString& name);

// The tray controller: starts and stops sharing, owns the tray icon with its menu and
// balloons, follows renderers as they connect and leave, takes files handed over for
// sharing, and ends the program. It never shows a window of its own.
//
// Threads: everything runs on the UI thread, except OnClientConnected and
// OnClientDisconnected (HTTP connection threads) and OnConfigChanged (any thread that
// notifies), which only queue their work onto the UI thread.
class COVAppDlg : public QObject,
                  public IServerEvents,
                  public IOVPropertiesEvents,
                  public IConfigEvents {
    Q_OBJECT
public:
    static constexpr const char* kListenerName = "COVAppDlg";
    static constexpr int kBalloonMs = 10000;

    struct Options {
        bool plainstart = true; // started without arguments: share at once
        CSharingServices::Options services;
        // How long to wait for a tray at start (the panel often starts after us at login).
        int trayWaitMs = 10000;
        // Shows an error to the user; default: a message box with the error icon.
        std::function<void(const QString&)> showError;
    };

    COVAppDlg(Apartment& apartment, Options options);
    ~COVAppDlg() override;

    // Start: listener, selector, then sharing (or the options sheet when started with an
    // argument). A failure has been reported and has asked the application to end with 100.
    void Initialize();
    // The selector frame (owned from now on), or null with the reason why none can work
    // on this desktop (shown beside "Select Screen Portion").
    void SetSelector(std::unique_ptr<ISelectorFrame> selector, const QString& unavailableWhy = {});

    // --- IServerEvents (connection threads) ---
    void OnClientConnected(const char* clientAddress, const char* profileName,
                           uint32_t threadId) override;
    void OnClientDisconnected(uint32_t threadId) override;

    // --- IOVPropertiesEvents (UI thread) ---
    void ShowSelector(bool show, bool applyaspect, bool videomode) override;
    void StartSharing() override;
    void StopStreaming() override;
    void ExitProgram() override;
    bool IsStreaming() override { return !clientaddress_.isEmpty(); }
    bool IsSharing() override { return running_; }

    // --- IConfigEvents (any thread) ---
    void OnConfigChanged() override;

    // Menu commands and other entry points (UI thread).
    void OnOptions();
    void OnFullScreen();
    void OnOptimizeForVideo();
    void OnUseAudio();
    void OnUseDisplay();
    void OnStopStreaming();
    // Saves the settings, withdraws the device, stops the server and ends the application
    // with status 0. Safe to call more than once.
    void OnExit();
    // Another program hands over a file to share (already checked by the caller).
    void HandOverFile(const QString& path);
    // Shows `text` as an error; with `end`, shuts down and ends the application with `code`.
    void FatalError(const QString& text, bool end, int code);

    // State, for the options sheet and tests.
    QMenu* menu() const { return menu_.get(); }
    QAction* optionsAction() const { return optionsAction_; }
    QAction* fullScreenAction() const { return fullScreenAction_; }
    QAction* optimizeAction() const { return optimizeAction_; }
    QAction* audioAction() const { return audioAction_; }
    QAction* displayAction() const { return displayAction_; }
    QAction* stopStreamingAction() const { return stopStreamingAction_; }
    QAction* exitAction() const { return exitAction_; }
    QSystemTrayIcon* trayIcon() const { return trayIcon_.get(); }
    COVPropSheet* sheet() const;
    // The "Play on" part of the menu while sharing with the UPnP side; null otherwise.
    CRendererMenu* rendererMenu() const { return rendererMenu_.get(); }
    CSharingServices& services() { return *services_; }
    CAccessGate& accessGate() { return *gate_; }
    CAccessAsker& accessAsker() { return *asker_; }
    int clientCount() const { return clientcount_; }
    const QString& clientName() const { return clientname_; }
    bool streamingIcon() const { return streamingIcon_; }
    bool hasEnded() const { return ended_; }

signals:
    // Every balloon, as shown (tests and the debug channel follow it).
    void balloonShown(const QString& title, const QString& text);
    // The controller is done: the application should end with `status`.
    void finished(int status);

private:
    enum class IconOp { Add, Change, Delete };
    void BuildMenu();
    void ApplyMenuState();
    void SetTrayIcon(IconOp op, bool streaming, const QString& title = {}, const QString& text = {},
                     bool replaceIcon = false, const QString& tooltipName = {});
    void ShowBalloon(const QString& title, const QString& text);
    void ClientConnected(uint32_t id, const QString& address, const QString& profile);
    void ClientDisconnected(uint32_t id);
    void ShareFile();
    void Shutdown();
    void CloseSheet();
    void SheetClosed();
    void WarnHighResolution();
    void WaitForTray();
    void StartRendererMenu();
    void PlayOnLastTv();
    QString Tooltip() const;

    Apartment& apartment_;
    Options options_;
    // Before services_: its connection threads ask the gate until it is gone.
    std::unique_ptr<CAccessGate> gate_;
    std::unique_ptr<CAccessAsker> asker_;
    std::unique_ptr<CSharingServices> services_;
    std::unique_ptr<ISelectorFrame> selector_;
    QString selectorWhy_;
    bool trayMissing_ = false;
    QPointer<COVPropSheet> sheet_;
    std::unique_ptr<CRendererMenu> rendererMenu_; // goes before the services it uses
    QString playingOn_;                           // the renderer Orvella plays on, if any

    QString clientaddress_;
    QString clientname_;
    QStringList pendingFiles_; // handed over, not yet shared: each timer shot takes one
    int clientcount_ = 0;      // renderers watching: the size of renderers_
    // The renderers the server reported, by the id it gave each (ids only grow).
    struct Renderer {
        QString address;
        QString profile;
    };
    std::map<uint32_t, Renderer> renderers_;
    bool running_ = false;
    bool ended_ = false;
    bool listening_ = false;
    bool streamingIcon_ = false;

    QIcon idleIcon_;
    QIcon streamingIconImage_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    QAction* optionsAction_ = nullptr;
    QAction* fullScreenAction_ = nullptr;
    QAction* optimizeAction_ = nullptr;
    QAction* audioAction_ = nullptr;
    QAction* displayAction_ = nullptr;
    QAction* stopStreamingAction_ = nullptr;
    QAction* exitAction_ = nullptr;
};
