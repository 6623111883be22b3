/*
 * Shows the "General" settings in controls and writes them back to the global settings object.
 * Values go from the settings into the fields (LoadFromSettings), into the controls
 * (DataToControls), and back through ControlsToData. The portion and aspect radios and "Optimize
 * for Video" write the settings and notify at once. The other check boxes only raise the Apply
 * state until ApplyPage. The page listens for settings changes and reloads itself on the UI
 * thread, keeping check-box edits not yet applied. The sharing buttons call IOVPropertiesEvents
 * and are shown or hidden by UpdateButtons from its sharing and streaming state.
 */
#include "tray/CGeneralPropPage.h"

#include "config/CConfig.h"
#include "tray/TrayTexts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

CGeneralPropPage::CGeneralPropPage(IOVPropertiesEvents* events, bool plainstart, QWidget* parent)
    : QWidget(parent), events_(events), plainstart_(plainstart) {
    setWindowTitle(texts::kGeneralPage);
    // The controls are built before the listener is added and before the settings are loaded,
    // because both paths end in DataToControls, which writes into them.
    BuildControls();
    GetConfig()->AddListener(kListenerName, this);
    listening_ = true;
    LoadFromSettings();
    DataToControls();
    screenGroup_->setVisible(aeroavailable_);
    UpdateButtons();
}

CGeneralPropPage::~CGeneralPropPage() {
    Detach();
}

void CGeneralPropPage::Detach() {
    // listening_ turns a second call, such as the destructor's after CloseSheet has already
    // detached the page, into a no-op.
    if (listening_) {
        listening_ = false;
        GetConfig()->RemoveListener(kListenerName);
    }
}

int CGeneralPropPage::AspectIndex(float aspectratio) {
    // Only an exact 0 selects "None". Examples: 4/3 ≈ 1.333 is not above 1.4 and gives 0, and 16/9
    // ≈ 1.778 gives 1, so each kRatios entry maps back to its own index.
    if (aspectratio == 0.0f) {
        return 2;
    }
    return aspectratio > 1.4f ? 1 : 0;
}

void CGeneralPropPage::BuildControls() {
    auto* stream = new QGroupBox(texts::kStreamGroup, this);
    videoBox_ = new QCheckBox(texts::kUseDisplay, stream);
    audioBox_ = new QCheckBox(texts::kUseAudio, stream);
    fullRadio_ = new QRadioButton(texts::kFullScreen, stream);
    portionRadio_ = new QRadioButton(texts::kSelectPortion, stream);
    // The note stays hidden until SetPortionUnavailable gives it a reason.
    portionNote_ = new QLabel(stream);
    portionNote_->setWordWrap(true);
    portionNote_->hide();
    // The button groups make each set of radios exclusive; their ids are never read back, since
    // ControlsToData asks each radio itself.
    auto* portionGroup = new QButtonGroup(this);
    portionGroup->addButton(fullRadio_, 0);
    portionGroup->addButton(portionRadio_, 1);
    aspectLabel_ = new QLabel(texts::kAspectRatio, stream);
    auto* aspectGroup = new QButtonGroup(this);
    // The order of these texts must match kRatios, since aspect_ indexes both.
    const char* aspectTexts[3] = {texts::kAspect43, texts::kAspect169, texts::kAspectNone};
    for (int i = 0; i < 3; ++i) {
        aspectRadios_[i] = new QRadioButton(aspectTexts[i], stream);
        aspectGroup->addButton(aspectRadios_[i], i);
    }
    scaleBox_ = new QCheckBox(texts::kLetterbox, stream);
    tvBox_ = new QCheckBox(texts::kOptimizeForVideo, stream);

    auto* aspectRow = new QHBoxLayout;
    aspectRow->addWidget(aspectLabel_);
    for (QRadioButton* radio : aspectRadios_) {
        aspectRow->addWidget(radio);
    }
    aspectRow->addStretch();
    auto* streamLayout = new QGridLayout(stream);
    streamLayout->addWidget(videoBox_, 0, 0);
    streamLayout->addWidget(audioBox_, 0, 1);
    streamLayout->addWidget(fullRadio_, 1, 0);
    streamLayout->addWidget(portionRadio_, 1, 1);
    streamLayout->addWidget(portionNote_, 2, 0, 1, 2);
    // The aspect row and "Optimize for Video" are indented 20 pixels under the portion radio;
    // these are the controls EnableAspectControls greys when full screen is chosen.
    auto* portionBox = new QVBoxLayout;
    portionBox->setContentsMargins(20, 0, 0, 0);
    portionBox->addLayout(aspectRow);
    portionBox->addWidget(tvBox_);
    streamLayout->addLayout(portionBox, 3, 0, 1, 2);
    streamLayout->addWidget(scaleBox_, 4, 0, 1, 2);
    auto* soundNote = new QLabel(texts::kSoundItemNote, stream);
    soundNote->setObjectName("soundNote");
    soundNote->setWordWrap(true);
    streamLayout->addWidget(soundNote, 5, 0, 1, 2);

    screenGroup_ = new QGroupBox(texts::kScreenGroup, this);
    aeroBox_ = new QCheckBox(texts::kDisableAero, screenGroup_);
    (new QVBoxLayout(screenGroup_))->addWidget(aeroBox_);

    auto* control = new QGroupBox(texts::kControlGroup, this);
    showOptionsBox_ = new QCheckBox(texts::kShowOptions, control);
    startupBox_ = new QCheckBox(texts::kStartup, control);
    startButton_ = new QPushButton(texts::kStartSharing, control);
    stopStreamingButton_ = new QPushButton(texts::kStopStreaming, control);
    stopSharingButton_ = new QPushButton(texts::kStopSharing, control);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(startButton_);
    buttons->addWidget(stopStreamingButton_);
    buttons->addWidget(stopSharingButton_);
    buttons->addStretch();
    auto* controlLayout = new QVBoxLayout(control);
    controlLayout->addWidget(showOptionsBox_);
    controlLayout->addWidget(startupBox_);
    controlLayout->addLayout(buttons);

    auto* page = new QVBoxLayout(this);
    page->addWidget(stream);
    page->addWidget(screenGroup_);
    page->addWidget(control);
    page->addStretch();

    // After a start the buttons are swapped at once; "Stop streaming" leaves them to the next
    // UpdateButtons call, such as the controller's when the last renderer leaves.
    connect(startButton_, &QPushButton::clicked, this, [this] {
        events_->StartSharing();
        UpdateButtons();
    });
    connect(stopStreamingButton_, &QPushButton::clicked, this,
            [this] { events_->StopStreaming(); });
    // "Stop sharing" ends the whole program through ExitProgram.
    connect(stopSharingButton_, &QPushButton::clicked, this, [this] { events_->ExitProgram(); });
    connect(fullRadio_, &QRadioButton::clicked, this, &CGeneralPropPage::OnPortionClicked);
    connect(portionRadio_, &QRadioButton::clicked, this, &CGeneralPropPage::OnPortionClicked);
    for (QRadioButton* radio : aspectRadios_) {
        connect(radio, &QRadioButton::clicked, this, &CGeneralPropPage::OnAspectClicked);
    }
    connect(tvBox_, &QCheckBox::clicked, this, &CGeneralPropPage::OnOptimizeClicked);
    // These check boxes only mark the page changed; their values reach the settings in ApplyPage.
    for (QCheckBox* box :
         {startupBox_, showOptionsBox_, videoBox_, audioBox_, scaleBox_, aeroBox_}) {
        connect(box, &QCheckBox::clicked, this, [this] { SetChanged(true); });
    }
}

void CGeneralPropPage::LoadFromSettings() {
    CConfig* config = GetConfig();
    showoptions_ = config->showoptions;
    startup_ = config->startup;
    aero_ = config->aero;
    audio_ = config->audio;
    video_ = config->video;
    // full true gives 0 and false gives 1, matching the ids of the full-screen and portion radios.
    portion_ = config->full ? 0 : 1;
    scale_ = config->scale;
    net_ = config->net;
    tv_ = config->tv;
    aspect_ = AspectIndex(config->aspectratio);
}

void CGeneralPropPage::DataToControls() {
    showOptionsBox_->setChecked(showoptions_);
    startupBox_->setChecked(startup_);
    // One check box stands for both `net` and `aero`; bound to `aero` last, it shows it.
    aeroBox_->setChecked(aero_);
    audioBox_->setChecked(audio_);
    videoBox_->setChecked(video_);
    (portion_ == 0 ? fullRadio_ : portionRadio_)->setChecked(true);
    scaleBox_->setChecked(scale_);
    tvBox_->setChecked(tv_);
    // aspect_ comes from AspectIndex or from a checked radio, so it is always 0 to 2.
    aspectRadios_[aspect_]->setChecked(true);
}

void CGeneralPropPage::ControlsToData() {
    showoptions_ = showOptionsBox_->isChecked();
    startup_ = startupBox_->isChecked();
    aero_ = aeroBox_->isChecked();
    net_ = aeroBox_->isChecked();
    audio_ = audioBox_->isChecked();
    video_ = videoBox_->isChecked();
    portion_ = fullRadio_->isChecked() ? 0 : 1;
    scale_ = scaleBox_->isChecked();
    tv_ = tvBox_->isChecked();
    // When no aspect radio is checked, aspect_ keeps its previous value.
    for (int i = 0; i < 3; ++i) {
        if (aspectRadios_[i]->isChecked()) {
            aspect_ = i;
        }
    }
}

void CGeneralPropPage::UpdateButtons() {
    if (events_->IsSharing()) {
        startButton_->hide();
        stopSharingButton_->show();
        // While sharing, "Stop streaming" appears only while something is streaming.
        stopStreamingButton_->setVisible(events_->IsStreaming());
    } else {
        // A program started without an argument has nothing to start by hand.
        startButton_->setVisible(!plainstart_);
        stopSharingButton_->hide();
        stopStreamingButton_->hide();
        audioBox_->setEnabled(true);
    }
    screenGroup_->setVisible(aeroavailable_);
    // The aspect controls follow the portion_ field, not the radio, so portion_ must already hold
    // the current choice.
    EnableAspectControls(portion_ == 1);
}

void CGeneralPropPage::EnableAspectControls(bool enabled) {
    for (QRadioButton* radio : aspectRadios_) {
        radio->setEnabled(enabled);
    }
    aspectLabel_->setEnabled(enabled);
    tvBox_->setEnabled(enabled);
}

void CGeneralPropPage::SetPortionUnavailable(const QString& why) {
    portionAvailable_ = false;
    portionRadio_->setEnabled(false);
    portionRadio_->setToolTip(why);
    // The reason goes both to the radio's tooltip and to the note under the radios.
    portionNote_->setText(why);
    portionNote_->show();
}

void CGeneralPropPage::SetChanged(bool changed) {
    // The signal is emitted only on a real change, so several check-box clicks in a row send a
    // single one.
    if (changed_ != changed) {
        changed_ = changed;
        emit changedStateChanged(changed);
    }
}

void CGeneralPropPage::OnPortionClicked() {
    // ControlsToData reads every control, but only `full` is written here; unapplied check-box
    // edits stay in the fields.
    ControlsToData();
    GetConfig()->full = (portion_ == 0);
    EnableAspectControls(portion_ == 1);
    GetConfig()->NotifyChanged();
}

void CGeneralPropPage::OnAspectClicked() {
    ControlsToData();
    // Example: the third radio writes kRatios[2] = 0, which AspectIndex maps back to "None".
    GetConfig()->aspectratio = kRatios[aspect_];
    GetConfig()->NotifyChanged();
}

void CGeneralPropPage::OnOptimizeClicked() {
    ControlsToData();
    GetConfig()->tv = tv_;
    GetConfig()->NotifyChanged();
    // Unlike the radios, this also raises the Apply state.
    SetChanged(true);
}

void CGeneralPropPage::ApplyPage() {
    ControlsToData();
    CConfig* config = GetConfig();
    config->showoptions = showoptions_;
    config->startup = startup_;
    config->aero = aero_;
    config->audio = audio_;
    config->video = video_;
    config->full = (portion_ == 0);
    config->aspectratio = kRatios[aspect_];
    config->scale = scale_;
    config->net = net_;
    config->tv = tv_;
    // No desktop composition switch exists here (aeroavailable_ is false): nothing to switch.
    SetChanged(false);
    // changed_ is cleared before notifying, so the reload this notification queues takes the
    // just-written settings instead of keeping edits.
    config->NotifyChanged();
}

void CGeneralPropPage::OnConfigChanged() {
    // Any thread may notify; the controls belong to the UI thread.
    QMetaObject::invokeMethod(this, &CGeneralPropPage::ReloadFromSettings, Qt::QueuedConnection);
}

void CGeneralPropPage::ReloadFromSettings() {
    // Notifications also come from the streams' rate rule at any moment: they must not undo
    // check boxes the user has changed but not yet applied.
    const bool keepEdits = changed_;
    ControlsToData();
    // Only the check-box values are set aside, because portion, aspect and tv are already in the
    // settings when clicked. Example: audio unchecked but not applied, then a rate-rule notice
    // arrives: changed_ is true, so audio_ stays false while the rest reload.
    const bool showoptions = showoptions_, startup = startup_, aero = aero_, net = net_;
    const bool audio = audio_, video = video_, scale = scale_;
    LoadFromSettings();
    if (keepEdits) {
        showoptions_ = showoptions;
        startup_ = startup;
        aero_ = aero;
        net_ = net;
        audio_ = audio;
        video_ = video;
        scale_ = scale;
    }
    // UpdateButtons runs after the load so that EnableAspectControls follows the reloaded
    // portion_.
    UpdateButtons();
    DataToControls();
}
