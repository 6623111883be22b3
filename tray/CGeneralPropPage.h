#pragma once

#include "config/IConfigEvents.h"
#include "tray/IOVPropertiesEvents.h"

#include <QWidget>

class QAbstractButton;
class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;

// The "General" page of the options sheet: the user's choices, and the buttons that
// start, interrupt and end sharing. The radios and "Optimize for Video" change the
// settings at once; the check boxes wait for ApplyPage (OK or Apply).
//
// Threads: UI thread; OnConfigChanged may come from any thread and is handed to it.
class CGeneralPropPage : public QWidget, public IConfigEvents {
    Q_OBJECT
public:
    static constexpr const char* kListenerName = "CGeneralPropPage";
    static constexpr float kRatios[3] = {4.0f / 3.0f, 16.0f / 9.0f, 0.0f};

    // Registers as settings listener and loads the settings into the controls.
    CGeneralPropPage(IOVPropertiesEvents* events, bool plainstart, QWidget* parent = nullptr);
    ~CGeneralPropPage() override;
    // Leaves the settings' listeners (OK, Cancel and the program's end); the page is then
    // never notified again. Safe to call twice.
    void Detach();

    // The aspect radio that shows `aspectratio`: 2 ("None") for 0, 1 ("16:9") above 1.4,
    // else 0 ("4:3").
    static int AspectIndex(float aspectratio);

    void LoadFromSettings();
    void UpdateButtons();
    void EnableAspectControls(bool enabled);
    // Reads the controls and writes every choice into the settings, then NotifyChanged.
    void ApplyPage();
    void OnConfigChanged() override;
    // "Select Screen Portion" cannot work on this desktop: greyed, with the reason shown.
    void SetPortionUnavailable(const QString& why);
    bool IsChanged() const { return changed_; }

    // The controls, for the sheet and for tests.
    QCheckBox* showOptionsBox() const { return showOptionsBox_; }
    QCheckBox* startupBox() const { return startupBox_; }
    QCheckBox* aeroBox() const { return aeroBox_; }
    QCheckBox* audioBox() const { return audioBox_; }
    QCheckBox* videoBox() const { return videoBox_; }
    QRadioButton* fullRadio() const { return fullRadio_; }
    QRadioButton* portionRadio() const { return portionRadio_; }
    QRadioButton* aspectRadio(int index) const { return aspectRadios_[index]; }
    QLabel* aspectLabel() const { return aspectLabel_; }
    QCheckBox* scaleBox() const { return scaleBox_; }
    QCheckBox* tvBox() const { return tvBox_; }
    QGroupBox* screenGroup() const { return screenGroup_; }
    QPushButton* startButton() const { return startButton_; }
    QPushButton* stopStreamingButton() const { return stopStreamingButton_; }
    QPushButton* stopSharingButton() const { return stopSharingButton_; }

signals:
    // The page's Apply state changed.
    void changedStateChanged(bool changed);

private:
    void BuildControls();
    void DataToControls();
    void ControlsToData();
    void SetChanged(bool changed);
    void OnPortionClicked();
    void OnAspectClicked();
    void OnOptimizeClicked();
    void ReloadFromSettings();

    IOVPropertiesEvents* events_;
    bool plainstart_;
    bool aeroavailable_ = false; // no desktop composition switch on this platform
    bool changed_ = false;
    bool portionAvailable_ = true;
    bool listening_ = false;

    // The fields the controls show.
    bool showoptions_ = false;
    bool startup_ = false;
    bool aero_ = false;
    bool audio_ = false;
    bool video_ = false;
    int portion_ = 0; // 0 full screen, 1 portion
    bool scale_ = false;
    bool net_ = false;
    bool tv_ = false;
    int aspect_ = 0; // index into kRatios

    QCheckBox* showOptionsBox_ = nullptr;
    QCheckBox* startupBox_ = nullptr;
    QCheckBox* aeroBox_ = nullptr;
    QCheckBox* audioBox_ = nullptr;
    QCheckBox* videoBox_ = nullptr;
    QRadioButton* fullRadio_ = nullptr;
    QRadioButton* portionRadio_ = nullptr;
    QRadioButton* aspectRadios_[3] = {};
    QLabel* aspectLabel_ = nullptr;
    QLabel* portionNote_ = nullptr;
    QCheckBox* scaleBox_ = nullptr;
    QCheckBox* tvBox_ = nullptr;
    QGroupBox* screenGroup_ = nullptr;
    QPushButton* startButton_ = nullptr;
    QPushButton* stopStreamingButton_ = nullptr;
    QPushButton* stopSharingButton_ = nullptr;
};
