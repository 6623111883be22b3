/*
 * Builds the tray's renderer entries and keeps them in step with a renderer controller. Listener
 * callbacks come in on another thread and are re-posted as queued calls, so `renderers_` and
 * `status_` are only touched on this object's thread. Every change ends in Rebuild, which
 * regenerates the submenu and sets the stop entry and volume row from `status_`. PlaybackChanged
 * compares the old and new status so that balloons and signals fire only on transitions. PlayOn,
 * StopOn and List answer text requests by asking the controller directly instead of using the
 * cached lists.
 */
#include "tray/CRendererMenu.h"

#include "tray/TrayTexts.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QSignalBlocker>
#include <QSlider>
#include <QWidget>
#include <QWidgetAction>

// The listener is registered last, after every action and widget that a queued callback reaches
// through Rebuild exists.
CRendererMenu::CRendererMenu(IRendererControl& control, QObject* parent)
    : QObject(parent), control_(control), playOn_(std::make_unique<QMenu>(texts::kMenuPlayOn)) {
    // Parented to this object rather than to the submenu, so the clear() in Rebuild does not
    // delete it; each rebuild adds it again.
    playOnLast_ = new QAction(texts::kPlayOnLast, this);
    playOnLast_->setCheckable(true);
    connect(playOnLast_, &QAction::toggled, this, &CRendererMenu::playOnLastToggled);
    stop_ = new QAction(this);
    connect(stop_, &QAction::triggered, this, [this] { control_.Stop(); });

    // Volume: a slider and a mute box in one menu row.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 2, 8, 2);
    layout->addWidget(new QLabel(texts::kMenuVolume, row));
    slider_ = new QSlider(Qt::Horizontal, row);
    slider_->setRange(0, 100);
    slider_->setMinimumWidth(120);
    slider_->setAccessibleName(texts::kMenuVolume);
    layout->addWidget(slider_);
    mute_ = new QCheckBox(texts::kMenuMute, row);
    layout->addWidget(mute_);
    volume_ = new QWidgetAction(this);
    volume_->setDefaultWidget(row); // the action owns the row
    // Every slider step goes to the controller; Rebuild blocks these signals when it writes the
    // controller's values back, so a status update does not echo as a SetVolume or SetMute call.
    connect(slider_, &QSlider::valueChanged, this, [this](int v) { control_.SetVolume(v); });
    connect(mute_, &QCheckBox::toggled, this, [this](bool on) { control_.SetMute(on); });

    Rebuild();
    control_.AddListener(this);
}

CRendererMenu::~CRendererMenu() {
    // No listener call runs or starts after this; calls already queued here die with us.
    control_.RemoveListener(this);
}

void CRendererMenu::SetPlayOnLast(bool on) {
    const QSignalBlocker block(playOnLast_);
    playOnLast_->setChecked(on);
}

void CRendererMenu::AddTo(QMenu* menu, QAction* before) {
    menu->insertMenu(before, playOn_.get());
    menu->insertAction(before, stop_);
    menu->insertAction(before, volume_);
    menu->insertSeparator(before);
}

// The vector is copied into the lambda because the reference need not outlive this call; with
// `this` as context, a queued call still pending when the object is destroyed is dropped.
void CRendererMenu::OnRenderersChanged(const std::vector<RendererInfo>& renderers) {
    QMetaObject::invokeMethod(
        this, [this, renderers] { RenderersChanged(renderers); }, Qt::QueuedConnection);
}

void CRendererMenu::OnPlaybackChanged(const PlaybackStatus& status) {
    QMetaObject::invokeMethod(
        this, [this, status] { PlaybackChanged(status); }, Qt::QueuedConnection);
}

// Only Starting and Playing count as active; Idle, Failed and Ended hide the stop entry and the
// volume row and leave no renderer checked.
bool CRendererMenu::IsActive() const {
    return status_.state == PlaybackState::Starting || status_.state == PlaybackState::Playing;
}

void CRendererMenu::RenderersChanged(std::vector<RendererInfo> renderers) {
    renderers_ = std::move(renderers);
    Rebuild();
}

void CRendererMenu::PlaybackChanged(const PlaybackStatus& status) {
    // The previous status is kept so that transitions can be told apart from repeated reports of
    // the same state.
    const PlaybackStatus before = status_;
    status_ = status;
    const QString name = QString::fromStdString(status.name);
    // A switch of renderer counts even when the state stays the same: Playing on A followed by
    // Playing on B gives a new balloon and playedOn for B.
    const bool stateChanged = before.state != status.state || before.udn != status.udn;
    if (stateChanged) {
        switch (status.state) {
        case PlaybackState::Playing:
            emit balloon(texts::kPlayingTitle, QString(texts::kPlayingOn).arg(name));
            emit playedOn(QString::fromStdString(status.udn));
            break;
        case PlaybackState::Failed:
            emit balloon(
                texts::kPlayFailedTitle,
                QString(texts::kPlayFailed).arg(name, QString::fromStdString(status.error)));
            break;
        case PlaybackState::Ended:
            emit balloon(
                texts::kPlayEndedTitle,
                QString(texts::kPlayEnded).arg(name, QString::fromStdString(status.error)));
            break;
        case PlaybackState::Idle:
        case PlaybackState::Starting:
            break;
        }
        // Starting to Playing on the same renderer is active both times, so no signal; Playing to
        // Ended emits an empty name, meaning playing on none.
        const bool wasActive =
            before.state == PlaybackState::Starting || before.state == PlaybackState::Playing;
        if (IsActive() != wasActive || before.udn != status.udn) {
            emit playingOnChanged(IsActive() ? name : QString());
        }
    }
    // A note is shown once per distinct text and only while active; the same note repeated in
    // later status updates is not shown again.
    if (!status.note.empty() && status.note != before.note && IsActive()) {
        emit balloon(QString(texts::kPlayNoteTitle).arg(name), QString::fromStdString(status.note));
    }
    Rebuild();
}

// clear() deletes the per-renderer actions together with their connections, so nothing from an
// older renderer list survives a rebuild.
void CRendererMenu::Rebuild() {
    playOn_->clear();
    for (const RendererInfo& r : renderers_) {
        QAction* a = playOn_->addAction(QString::fromStdString(r.Label()));
        a->setCheckable(true);
        a->setChecked(IsActive() && r.udn == status_.udn);
        a->setToolTip(QString::fromStdString(r.udn));
        // The udn is copied for the lambda, because `renderers_` is replaced by the next update
        // while the action may still be triggered.
        const std::string udn = r.udn;
        connect(a, &QAction::triggered, this, [this, udn] { control_.PlayOn(udn); });
    }
    if (renderers_.empty()) {
        playOn_->addAction(texts::kMenuNoRenderers)->setEnabled(false);
    }
    playOn_->addSeparator();
    playOn_->addAction(texts::kMenuSearchAgain, this, [this] { control_.SearchAgain(); });
    playOn_->addAction(playOnLast_);

    stop_->setText(QString(texts::kMenuStopOn).arg(QString::fromStdString(status_.name)));
    stop_->setVisible(IsActive());
    volume_->setVisible(IsActive() && status_.volumeAvailable);
    // The blockers keep the controller's own values from being sent back to it as new requests.
    const QSignalBlocker blockSlider(slider_);
    const QSignalBlocker blockMute(mute_);
    slider_->setValue(status_.volume);
    mute_->setChecked(status_.muted);
}

// The limit is in UTF-8 bytes: 100 two-byte characters make 200 bytes and pass, while 129 of them
// make 258 bytes and are refused.
QString CRendererMenu::PlayOn(const QString& nameOrUdn) {
    const QByteArray wanted = nameOrUdn.toUtf8();
    if (wanted.isEmpty() || wanted.size() > kMaxNameLength || wanted.contains('\0')) {
        return QString("not a renderer name: 1 to %1 bytes").arg(kMaxNameLength);
    }
    // The controller's current list is used, not `renderers_`, which can lag behind updates that
    // are still queued.
    const std::vector<RendererInfo> found = control_.Renderers();
    const RendererInfo* r = FindRenderer(found, wanted.toStdString());
    // An unknown name and a start the controller refuses both give the same answer, which lists
    // the renderers found.
    if (r == nullptr || !control_.PlayOn(r->udn)) {
        return QString("no renderer named \"%1\"; renderers found: %2")
            .arg(nameOrUdn, QString::fromStdString(RendererList(found)));
    }
    return {};
}

QString CRendererMenu::StopOn(const QString& nameOrUdn) {
    const QByteArray wanted = nameOrUdn.toUtf8();
    if (wanted.isEmpty() || wanted.size() > kMaxNameLength || wanted.contains('\0')) {
        return QString("not a renderer name: 1 to %1 bytes").arg(kMaxNameLength);
    }
    // The playing renderer is wrapped in a one-element list so that the same name-or-udn matching
    // as in PlayOn decides.
    const PlaybackStatus now = control_.Playback();
    RendererInfo playing;
    playing.udn = now.udn;
    playing.friendlyName = now.name;
    const bool active = now.state == PlaybackState::Starting || now.state == PlaybackState::Playing;
    if (!active || FindRenderer({playing}, wanted.toStdString()) == nullptr) {
        return QString("Orvella does not play on \"%1\"").arg(nameOrUdn);
    }
    control_.Stop();
    return {};
}

QStringList CRendererMenu::List() const {
    QStringList rows;
    // The playing renderer is read once, before the loop, so every row is marked against the same
    // status.
    const PlaybackStatus now = control_.Playback();
    const bool active = now.state == PlaybackState::Starting || now.state == PlaybackState::Playing;
    for (const RendererInfo& r : control_.Renderers()) {
        QString row = QString::fromStdString(r.friendlyName) + '\t' +
                      QString::fromStdString(r.modelName) + '\t' + QString::fromStdString(r.udn) +
                      '\t' + QString::fromStdString(r.address);
        if (active && r.udn == now.udn) {
            row += "\tplaying";
        }
        rows << row;
    }
    return rows;
}
