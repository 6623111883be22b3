#pragma once

#include "platform/upnp/RendererControl.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QAction;
class QCheckBox;
class QMenu;
class QSlider;
class QWidgetAction;

// The tray's part of playing on a TV: the "Play on" submenu (renderers by name and model, the
// one playing checked, "Search again"), "Stop on <name>", and while playing a volume control
// for that renderer (hidden when it has none or refuses it). Requests from D-Bus and the
// command line come through PlayOn and StopOn.
//
// Threads: the UI thread, except the IRendererListener calls (the UPnP thread), which only
// queue their work onto it. `control` must outlive this object.
class CRendererMenu : public QObject, public IRendererListener {
    Q_OBJECT
public:
    static constexpr int kMaxNameLength = 256; // a D-Bus or command-line name, in bytes

    explicit CRendererMenu(IRendererControl& control, QObject* parent = nullptr);
    ~CRendererMenu() override;

    // Puts the submenu, the stop entry and the volume control into `menu` before `before`.
    void AddTo(QMenu* menu, QAction* before);

    // Empty when started, else why not. `nameOrUdn` as FindRenderer takes it.
    QString PlayOn(const QString& nameOrUdn);
    // Empty when stopped, else why not (nothing plays there).
    QString StopOn(const QString& nameOrUdn);
    // "name\tmodel\tudn\taddress" per renderer, the playing one marked by a trailing "\tplaying".
    QStringList List() const;

    // The "When Orvella starts, play on the last TV" entry of the submenu.
    void SetPlayOnLast(bool on);

    const PlaybackStatus& Status() const { return status_; }
    QMenu* playOnMenu() const { return playOn_.get(); }
    QAction* stopAction() const { return stop_; }
    QWidgetAction* volumeAction() const { return volume_; }
    QSlider* volumeSlider() const { return slider_; }

    // --- IRendererListener (UPnP thread) ---
    void OnRenderersChanged(const std::vector<RendererInfo>& renderers) override;
    void OnPlaybackChanged(const PlaybackStatus& status) override;

signals:
    void balloon(const QString& title, const QString& text);
    // Orvella started or stopped playing on a renderer (`name` empty: on none).
    void playingOnChanged(const QString& name);
    // A renderer Orvella played on reached PLAYING (for "play on the last TV").
    void playedOn(const QString& udn);
    void playOnLastToggled(bool on);

private:
    void RenderersChanged(std::vector<RendererInfo> renderers);
    void PlaybackChanged(const PlaybackStatus& status);
    void Rebuild();
    bool IsActive() const;

    IRendererControl& control_;
    std::vector<RendererInfo> renderers_;
    PlaybackStatus status_;
    std::unique_ptr<QMenu> playOn_;
    QAction* stop_ = nullptr;
    QAction* playOnLast_ = nullptr; // kept across rebuilds of the submenu
    QWidgetAction* volume_ = nullptr;
    QSlider* slider_ = nullptr;
    QCheckBox* mute_ = nullptr;
};
