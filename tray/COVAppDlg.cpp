/*
 * Runs the tray side of the program: the tray icon, its menu, the options sheet and the sharing
 * services, all on the UI thread. Initialize registers as a settings listener, then either opens
 * the options alone or calls StartSharing, which starts the services and builds the icon, the menu
 * and the renderer submenu. Connection threads report renderers through OnClientConnected and
 * OnClientDisconnected. These queue the work to the UI thread, where renderers_ is kept by thread
 * id and the icon and balloons follow it. OnExit and FatalError both set ended_, close the sheet
 * and call Shutdown, which stops the services and destroys the settings.
 */
#include "tray/COVAppDlg.h"

#include "config/CConfig.h"
#include "platform/DebugOutput.h"
#include "platform/UserNotice.h"
#include "tray/CAccessAsker.h"
#include "tray/CGeneralPropPage.h"
#include "tray/COVPropSheet.h"
#include "tray/CRendererMenu.h"
#include "tray/ISelectorFrame.h"
#include "tray/TrayTexts.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

// "Play on the last TV": how long, and how often, the TV is looked for after start.
constexpr int kPlayOnLastWaitMs = 30000;
// 30000 ms at one try every 500 ms gives about 60 attempts before the failure balloon.
constexpr int kPlayOnLastPollMs = 500;

// How often WaitForTray looks again for a system tray.
constexpr int kTrayPollMs = 250;
// A picture taller than this brings the high-resolution warning in WarnHighResolution.
constexpr int kMaxPictureHeight = 1080;

} // namespace

// The icons live in this static library's resources, which the linker keeps only when
// something names them.
static void InitTrayResources() {
    Q_INIT_RESOURCE(tray);
}

QIcon TrayIcon(const QString& name) {
    // Called before the paths below, so the resource files are registered when QIcon reads them.
    InitTrayResources();
    QIcon icon;
    // One file per size, e.g. ":/icons/orvella-22.png" for name "orvella" at 22, lets the tray
    // pick the size nearest to what it draws.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        icon.addFile(QString(":/icons/%1-%2.png").arg(name).arg(size), QSize(size, size));
    }
    return icon;
}

COVAppDlg::COVAppDlg(Apartment& apartment, Options options)
    : apartment_(apartment), options_(std::move(options)), idleIcon_(TrayIcon("orvella-idle")),
      streamingIconImage_(TrayIcon("orvella-streaming")) {
    // Without a handler from the caller, errors are shown in a critical message box.
    if (!options_.showError) {
        options_.showError = [](const QString& text) {
            QMessageBox::critical(nullptr, texts::kProgram, text);
        };
    }
    CSharingServices::Options services = options_.services;
    if (!services.showError) {
        // The services' errors reach the same handler as the controller's own; the lambda holds
        // `this`, and services_ is owned by the controller.
        services.showError = [this](const std::string& text) {
            options_.showError(QString::fromStdString(text));
        };
    }
    // A settings file without <Access> asks about each new device: someone is here to
    // answer, and the screen may show mail and passwords.
    gate_ = std::make_unique<CAccessGate>(AccessMode::Ask);
    asker_ = std::make_unique<CAccessAsker>(*gate_);
    // The gate asks its questions through the asker; both exist before services_ is created, so
    // the services get a ready gate.
    gate_->questions = asker_.get();
    services.accessGate = gate_.get();
    services_ = std::make_unique<CSharingServices>(apartment_, std::move(services));
}

COVAppDlg::~COVAppDlg() {
    // The notice listener holds `this`; clearing it first stops notices from being queued for a
    // destroyed object.
    SetUserNoticeListener({});
    // After OnExit or FatalError, the listeners and services are already gone and nothing more is
    // done.
    if (!ended_) {
        if (listening_) {
            GetConfig()->RemoveListener(kListenerName);
        }
        Shutdown();
    }
}

COVPropSheet* COVAppDlg::sheet() const {
    return sheet_.data();
}

void COVAppDlg::SetSelector(std::unique_ptr<ISelectorFrame> selector,
                            const QString& unavailableWhy) {
    selector_ = std::move(selector);
    selectorWhy_ = unavailableWhy;
}

void COVAppDlg::Initialize() {
    GetConfig()->AddListener(kListenerName, this);
    listening_ = true;
    // What the streaming side has to tell the person at the screen (no sound, the desktop
    // refused sharing), raised on its threads: shown as a notice by the UI thread.
    SetUserNoticeListener([this](const std::string& text) {
        const QString notice = QString::fromStdString(text);
        QMetaObject::invokeMethod(
            this, [this, notice] { ShowBalloon(texts::kProgram, notice); }, Qt::QueuedConnection);
    });
    try {
        // With the options alone no services start; closing the sheet then ends the program in
        // SheetClosed.
        if (!options_.plainstart) {
            OnOptions(); // started with an argument: the options only, sharing waits
            return;
        }
        StartSharing();
        if (running_ && GetConfig()->showoptions) {
            // Queued, so the sheet opens once the event loop runs, after the tray icon is up.
            QMetaObject::invokeMethod(this, &COVAppDlg::OnOptions, Qt::QueuedConnection);
        }
    } catch (const std::exception& e) {
        DebugOutputF("Start failed: %s\n", e.what());
        FatalError(texts::kStartFailed, true, texts::kStartFailedId);
    } catch (...) {
        FatalError(texts::kStartFailed, true, texts::kStartFailedId);
    }
}

void COVAppDlg::StartSharing() {
    if (running_ || ended_) {
        return;
    }
    // The services receive this controller, whose OnClientConnected and OnClientDisconnected are
    // called from connection threads.
    const CSharingServices::StartResult started = services_->Start(this);
    // Only these two results stop the start; any other result goes on to build the tray.
    if (started == CSharingServices::StartResult::ServerFailed ||
        started == CSharingServices::StartResult::PublishFailed) {
        FatalError(texts::kStartFailed, true, texts::kStartFailedId);
        return;
    }
    // The icon is added before the menu, so BuildMenu finds it and attaches the menu.
    SetTrayIcon(IconOp::Add, false);
    BuildMenu();
    WarnHighResolution();
    // "Stop streaming" stays disabled until the first renderer connects.
    stopStreamingAction_->setEnabled(false);
    StartRendererMenu();
    ApplyMenuState();
    // running_ is set last: it marks a completed start, which OnStopStreaming and Shutdown check.
    running_ = true;
    if (sheet_) {
        sheet_->page()->UpdateButtons();
    }
    WaitForTray();
}

void COVAppDlg::WarnHighResolution() {
    CConfig* config = GetConfig();
    int64_t height =
        config->full ? config->GetScreenRect().Height() : config->GetSelectRect().Height();
    if (config->scale) {
        // Example: a 1000-pixel selection with scale on and scaleheight 60 gives 1000 + 120 =
        // 1120, above 1080, so the warning appears; int64_t keeps the sum from overflowing.
        height += 2 * static_cast<int64_t>(config->scaleheight.load());
    }
    if (height > kMaxPictureHeight) {
        // replaceIcon is false, so only a balloon appears, and it has no icon because its title is
        // the high-resolution one.
        SetTrayIcon(IconOp::Change, false, texts::kHighResolutionTitle, texts::kHighResolution);
    }
}

void COVAppDlg::WaitForTray() {
    // A tray is already there: the icon StartSharing added is visible and nothing waits.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    // At login the panel often starts after us: give it a while before falling back to a
    // plain window, so the user is never left with an invisible program.
    auto* timer = new QTimer(this);
    // Shared, so every copy of the lambda reads the same start time.
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    connect(timer, &QTimer::timeout, this, [this, timer, elapsed] {
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            timer->deleteLater();
            if (trayIcon_) {
                // The icon was created before the tray existed; show() is called again now that
                // there is a tray for it to appear in.
                trayIcon_->show();
            }
            return;
        }
        // After options_.trayWaitMs the options open as a plain window, and trayMissing_ makes
        // SheetClosed ask before the program is left without a visible window.
        if (elapsed->elapsed() >= options_.trayWaitMs) {
            timer->deleteLater();
            DebugOutput("No system tray: showing the options as a window\n");
            trayMissing_ = true;
            OnOptions();
        }
    });
    timer->start(kTrayPollMs);
}

void COVAppDlg::BuildMenu() {
    menu_ = std::make_unique<QMenu>();
    optionsAction_ = menu_->addAction(texts::kMenuOptions, this, &COVAppDlg::OnOptions);
    menu_->setDefaultAction(optionsAction_); // drawn bold
    fullScreenAction_ = menu_->addAction(texts::kMenuFullScreen, this, &COVAppDlg::OnFullScreen);
    optimizeAction_ = menu_->addAction(texts::kMenuOptimize, this, &COVAppDlg::OnOptimizeForVideo);
    audioAction_ = menu_->addAction(texts::kMenuAudio, this, &COVAppDlg::OnUseAudio);
    displayAction_ = menu_->addAction(texts::kMenuDisplay, this, &COVAppDlg::OnUseDisplay);
    // These four show a setting's state with a check mark, which ApplyMenuState sets.
    for (QAction* a : {fullScreenAction_, optimizeAction_, audioAction_, displayAction_}) {
        a->setCheckable(true);
    }
    menu_->addSeparator();
    stopStreamingAction_ =
        menu_->addAction(texts::kMenuStopStreaming, this, &COVAppDlg::OnStopStreaming);
    menu_->addSeparator();
    exitAction_ = menu_->addAction(texts::kMenuExit, this, &COVAppDlg::OnExit);
    // If no icon exists yet, SetTrayIcon's Add attaches the menu later.
    if (trayIcon_) {
        trayIcon_->setContextMenu(menu_.get());
    }
}

void COVAppDlg::ApplyMenuState() {
    // After the end the settings object may be gone, so a call queued before then does nothing.
    if (!menu_ || ended_) {
        return;
    }
    CConfig* config = GetConfig();
    fullScreenAction_->setChecked(config->full);
    audioAction_->setChecked(config->audio);
    displayAction_->setChecked(config->video);
    // "Optimize" only means something for a screen portion, so it is greyed and unchecked in full
    // screen.
    optimizeAction_->setEnabled(!config->full);
    optimizeAction_->setChecked(!config->full && config->IsVideoOptimized());
}

void COVAppDlg::OnConfigChanged() {
    // Any thread may notify (the streams' rate rule does, on connection threads).
    QMetaObject::invokeMethod(this, &COVAppDlg::ApplyMenuState, Qt::QueuedConnection);
}

void COVAppDlg::SetTrayIcon(IconOp op, bool streaming, const QString& title, const QString& text,
                            bool replaceIcon, const QString& tooltipName) {
    switch (op) {
    case IconOp::Add:
        // Each Add replaces any previous icon object and starts with the idle icon.
        trayIcon_ = std::make_unique<QSystemTrayIcon>(idleIcon_);
        trayIcon_->setToolTip(texts::kTooltip);
        streamingIcon_ = false;
        connect(trayIcon_.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // Only a double click opens the options; a single click is left to the tray.
                    if (reason == QSystemTrayIcon::DoubleClick) {
                        OnOptions();
                    }
                });
        connect(trayIcon_.get(), &QSystemTrayIcon::messageClicked, this, &COVAppDlg::OnOptions);
        if (menu_) {
            trayIcon_->setContextMenu(menu_.get());
        }
        trayIcon_->show();
        return;
    case IconOp::Delete:
        if (trayIcon_) {
            trayIcon_->hide();
            trayIcon_.reset();
        }
        return;
    case IconOp::Change:
        // With replaceIcon false, the icon and tooltip stay as they are and only a balloon
        // appears, if there is text.
        if (replaceIcon && trayIcon_) {
            streamingIcon_ = streaming;
            trayIcon_->setIcon(streaming ? streamingIconImage_ : idleIcon_);
            trayIcon_->setToolTip(
                (tooltipName.isEmpty() ? QString(texts::kTooltip)
                                       : QString(texts::kTooltipConnected).arg(tooltipName)) +
                (playingOn_.isEmpty() ? QString()
                                      : QString(texts::kTooltipPlayingOn).arg(playingOn_)));
        }
        if (!text.isEmpty()) {
            // A balloon goes without an icon only for the high-resolution warning when the icon
            // itself is not being replaced.
            const bool withIcon = replaceIcon || title != texts::kHighResolutionTitle;
            if (trayIcon_) {
                // Title and text are cut to 63 and 255 characters.
                trayIcon_->showMessage(
                    title.left(63), text.left(255),
                    withIcon ? QSystemTrayIcon::Information : QSystemTrayIcon::NoIcon, kBalloonMs);
            }
            DebugOutputF("Balloon: %s: %s\n", title.toUtf8().constData(),
                         text.toUtf8().constData());
            // balloonShown is emitted even without a tray icon, so listeners see every notice.
            emit balloonShown(title, text);
        }
        return;
    }
}

void COVAppDlg::ShowBalloon(const QString& title, const QString& text) {
    // replaceIcon stays false, so the icon and tooltip are left as they are.
    SetTrayIcon(IconOp::Change, streamingIcon_, title, text);
}

void COVAppDlg::OnClientConnected(const char* clientAddress, const char* profileName,
                                  uint32_t threadId) {
    // A connection thread: copy, and let the UI thread do the rest.
    const QString address = QString::fromUtf8(clientAddress);
    const QString profile = QString::fromUtf8(profileName);
    QMetaObject::invokeMethod(
        this, [this, threadId, address, profile] { ClientConnected(threadId, address, profile); },
        Qt::QueuedConnection);
}

void COVAppDlg::OnClientDisconnected(uint32_t threadId) {
    QMetaObject::invokeMethod(
        this, [this, threadId] { ClientDisconnected(threadId); }, Qt::QueuedConnection);
}

void COVAppDlg::ClientConnected(uint32_t id, const QString& address, const QString& profile) {
    if (ended_) {
        return;
    }
    // Keyed by thread id: a second connection from the same renderer adds an entry but, with the
    // address unchanged, brings no notice.
    renderers_[id] = {address, profile};
    // clientcount_ counts open connections, not distinct renderers.
    clientcount_ = static_cast<int>(renderers_.size());
    if (address != clientaddress_) {
        // The newest renderer is the one the icon names; the previous one gets no notice.
        clientaddress_ = address;
        if (selector_) {
            selector_->SetIdle(false);
        }
        if (sheet_) {
            sheet_->page()->UpdateButtons();
        }
        clientname_ = profile;
        const QString text = profile + (GetConfig()->IsVideoOptimized() ? texts::kVideoMode
                                                                        : texts::kPresentationMode);
        // The icon turns to streaming, the tooltip names the renderer, and a balloon gives its
        // profile and mode.
        SetTrayIcon(IconOp::Change, true, texts::kDeviceConnected, text, true, clientname_);
    }
    if (stopStreamingAction_) {
        stopStreamingAction_->setEnabled(true);
    }
}

void COVAppDlg::ClientDisconnected(uint32_t id) {
    const auto gone = renderers_.find(id);
    // Unknown ids, such as one already removed or one arriving after the end, are ignored.
    if (ended_ || gone == renderers_.end()) {
        return;
    }
    const QString goneName = gone->second.profile;
    renderers_.erase(gone);
    clientcount_ = static_cast<int>(renderers_.size());
    if (!renderers_.empty()) {
        // Someone still watches: no notice. When the renderer the icon named has left, the
        // icon names the newest of those still watching.
        const bool named = std::any_of(renderers_.begin(), renderers_.end(), [this](const auto& r) {
            return r.second.address == clientaddress_;
        });
        if (!named) {
            // The entry with the highest thread id is taken as the newest.
            const Renderer& newest = renderers_.rbegin()->second;
            clientaddress_ = newest.address;
            clientname_ = newest.profile;
            // An empty title and text change the icon and tooltip without a balloon.
            SetTrayIcon(IconOp::Change, true, {}, {}, true, clientname_);
        }
        return;
    }
    // clientname_ keeps the leaving renderer's name for the balloon text; no tooltipName is
    // passed, so the tooltip goes back to the plain one.
    clientname_ = goneName;
    SetTrayIcon(IconOp::Change, false, texts::kDeviceDisconnected, clientname_, true);
    clientaddress_.clear();
    if (selector_) {
        selector_->SetIdle(true);
    }
    if (sheet_) {
        sheet_->page()->UpdateButtons();
    }
    if (stopStreamingAction_) {
        stopStreamingAction_->setEnabled(false);
    }
}

void COVAppDlg::ShowSelector(bool show, bool applyaspect, bool videomode) {
    CConfig* config = GetConfig();
    // `full` is the inverse of showing the frame.
    config->full = !show;
    if (selector_) {
        if (applyaspect) {
            selector_->ApplyAspect();
        }
        selector_->SetVideoMode(videomode);
    }
    config->NotifyChanged(); // the frame shows or hides itself with `full`
}

void COVAppDlg::StopStreaming() {
    OnStopStreaming();
}

void COVAppDlg::ExitProgram() {
    OnExit();
}

void COVAppDlg::OnOptions() {
    if (ended_) {
        return;
    }
    // An open sheet is only brought forward, so there is at most one.
    if (sheet_) {
        sheet_->show();
        sheet_->raise();
        sheet_->activateWindow();
        return;
    }
    sheet_ = new COVPropSheet(this, options_.plainstart);
    sheet_->AddDevicesPage(*gate_);
    // The sheet deletes itself when closed; the next OnOptions builds a new one.
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    if (!selectorWhy_.isEmpty()) {
        sheet_->page()->SetPortionUnavailable(selectorWhy_);
    }
    connect(sheet_, &QDialog::finished, this, [this] {
        // Queued, so SheetClosed runs after the dialog has finished closing.
        QMetaObject::invokeMethod(this, &COVAppDlg::SheetClosed, Qt::QueuedConnection);
    });
    sheet_->show();
    sheet_->raise();
    sheet_->activateWindow();
}

void COVAppDlg::SheetClosed() {
    if (ended_) {
        return;
    }
    if (!running_) {
        OnExit(); // started for the options only, and sharing was not started
        return;
    }
    // When the options stand in for a missing tray, closing them leaves nothing visible, so the
    // user chooses between keeping sharing and exiting.
    if (trayMissing_ && !QSystemTrayIcon::isSystemTrayAvailable()) {
        QMessageBox box(QMessageBox::Question, texts::kProgram, texts::kNoTrayQuestion);
        QPushButton* keep = box.addButton(texts::kKeepSharing, QMessageBox::AcceptRole);
        box.addButton(texts::kExitProgram, QMessageBox::RejectRole);
        box.setDefaultButton(keep);
        box.exec();
        if (box.clickedButton() != keep) {
            OnExit();
        }
    }
}

void COVAppDlg::OnFullScreen() {
    CConfig* config = GetConfig();
    config->full = !config->full;
    config->NotifyChanged();
}

void COVAppDlg::OnOptimizeForVideo() {
    CConfig* config = GetConfig();
    // Toggles from IsVideoOptimized rather than from tv, so a click always flips what the menu's
    // check mark shows.
    config->tv = !config->IsVideoOptimized();
    config->NotifyChanged();
}

void COVAppDlg::OnUseAudio() {
    CConfig* config = GetConfig();
    config->audio = !config->audio;
    config->NotifyChanged();
}

void COVAppDlg::OnUseDisplay() {
    CConfig* config = GetConfig();
    config->video = !config->video;
    config->NotifyChanged();
}

void COVAppDlg::OnStopStreaming() {
    if (!running_) {
        return;
    }
    // Every stream ends; renderers whose connections end in order are announced as gone.
    if (!services_->RestartServer()) {
        // Restarting needs the same port again; failing that, the error names it.
        options_.showError(
            QString("Orvella could not listen again on port %1.").arg(services_->Port()));
    }
}

void COVAppDlg::HandOverFile(const QString& path) {
    pendingFiles_.append(path);
    // Each hand-over schedules one ShareFile call that takes one path, so files that arrive close
    // together are shared one by one, in order.
    QTimer::singleShot(1, this, &COVAppDlg::ShareFile);
}

void COVAppDlg::ShareFile() {
    // A call after the end, or with nothing left to share, does nothing.
    if (ended_ || pendingFiles_.isEmpty()) {
        return;
    }
    const std::string path = pendingFiles_.takeFirst().toStdString();
    switch (services_->ShareFile(path)) {
    case CSharingServices::ShareResult::AlreadyShared:
        ShowBalloon(texts::kSharedFileTitle, texts::kAlreadyShared);
        break;
    case CSharingServices::ShareResult::Announced:
        ShowBalloon(texts::kSharedFileTitle, texts::kFileAvailable);
        break;
    case CSharingServices::ShareResult::NotAnnounced:
        DebugOutput("The shared file is served but not announced\n");
        break;
    }
}

void COVAppDlg::OnExit() {
    if (ended_) {
        return;
    }
    // ended_ is set first: the aboutToQuit, signal and session connections may call OnExit again,
    // and those calls return above.
    ended_ = true;
    CConfig* config = GetConfig();
    if (listening_) {
        config->RemoveListener(kListenerName);
        listening_ = false;
    }
    // Exit must not stop on a dialog (a signal or the session's end may be what ends us):
    // a failed save is reported on standard error and the debug channel.
    if (config->IsLoaded() && !config->Save()) {
        std::fprintf(stderr, "orvella: %s: %s\n", CConfig::kSaveFailedText,
                     config->SaveError().c_str());
        DebugOutputF("%s\n", CConfig::kSaveFailedText);
    }
    // The sheet is closed before Shutdown, which destroys the settings its page listens to.
    CloseSheet();
    Shutdown();
    // Status 0, which RunTray returns as the exit status.
    emit finished(0);
}

void COVAppDlg::FatalError(const QString& text, bool end, int code) {
    // The error is shown even when the program goes on or has already ended.
    options_.showError(text);
    if (!end || ended_) {
        return;
    }
    ended_ = true;
    if (listening_) {
        GetConfig()->RemoveListener(kListenerName);
        listening_ = false;
    }
    CloseSheet();
    Shutdown();
    emit finished(code);
}

void COVAppDlg::CloseSheet() {
    if (sheet_) {
        // The sheet may be what called us (its buttons): it goes once the call returns,
        // and leaves the settings' listeners now, before the settings object goes.
        sheet_->page()->Detach();
        sheet_->reject();
        sheet_->deleteLater();
    }
}

void COVAppDlg::Shutdown() {
    try {
        rendererMenu_.reset(); // leaves the renderers' listeners before they stop
        if (running_) {
            services_->Stop(); // byebye first, then every connection ends
            SetTrayIcon(IconOp::Delete, false);
            running_ = false;
        } else {
            services_->Stop(); // a failed start may have left the HTTP server running
        }
        // The frame leaves the settings' listeners before the settings object goes.
        selector_.reset();
        // Last, because everything that reads the settings is gone by now.
        DestroyConfig();
    } catch (...) {
        DebugOutput("Shutdown failed\n");
    }
}

void COVAppDlg::StartRendererMenu() {
    IRendererControl* control = services_->Renderers();
    // Without a renderer control or a menu there is no renderer submenu, and "play on the last TV"
    // is not tried.
    if (control == nullptr || !menu_) {
        return;
    }
    rendererMenu_ = std::make_unique<CRendererMenu>(*control);
    // The renderer items go just before "Stop streaming".
    rendererMenu_->AddTo(menu_.get(), stopStreamingAction_);
    rendererMenu_->SetPlayOnLast(GetConfig()->playonlast);
    connect(rendererMenu_.get(), &CRendererMenu::balloon, this, &COVAppDlg::ShowBalloon);
    connect(rendererMenu_.get(), &CRendererMenu::playingOnChanged, this,
            [this](const QString& name) {
                playingOn_ = name;
                if (trayIcon_) {
                    trayIcon_->setToolTip(Tooltip());
                }
            });
    connect(rendererMenu_.get(), &CRendererMenu::playedOn, this, [](const QString& udn) {
        GetConfig()->SetLastTv(udn.toStdString()); // saved with the other choices at exit
    });
    connect(rendererMenu_.get(), &CRendererMenu::playOnLastToggled, this,
            [](bool on) { GetConfig()->playonlast = on; });
    if (GetConfig()->playonlast) {
        PlayOnLastTv();
    }
}

// The last TV is looked for a while: at login the network and the TV may still be waking.
void COVAppDlg::PlayOnLastTv() {
    const QString udn = QString::fromStdString(GetConfig()->GetLastTv());
    // No last TV is recorded, so there is nothing to wait for.
    if (udn.isEmpty()) {
        return;
    }
    auto* timer = new QTimer(this);
    auto waited = std::make_shared<QElapsedTimer>();
    waited->start();
    connect(timer, &QTimer::timeout, this, [this, timer, waited, udn] {
        // PlayOn returns an empty string on success and a non-empty one means keep trying; a
        // missing submenu also ends the wait.
        const bool done = !rendererMenu_ || rendererMenu_->PlayOn(udn).isEmpty();
        // Example: after 30 s of failed tries, about 60 polls, the failure balloon names the udn
        // and the timer goes.
        if (done || waited->elapsed() > kPlayOnLastWaitMs) {
            if (!done) {
                ShowBalloon(texts::kPlayFailedTitle,
                            QString(texts::kPlayFailed).arg(udn, "it did not answer"));
            }
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(kPlayOnLastPollMs);
}

QString COVAppDlg::Tooltip() const {
    // Built the same way as in SetTrayIcon's Change, but the connected form depends on
    // clientaddress_ being set rather than on a passed name.
    const QString base = clientaddress_.isEmpty()
                             ? QString(texts::kTooltip)
                             : QString(texts::kTooltipConnected).arg(clientname_);
    return base +
           (playingOn_.isEmpty() ? QString() : QString(texts::kTooltipPlayingOn).arg(playingOn_));
}
