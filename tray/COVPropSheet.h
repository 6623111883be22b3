#pragma once

#include "tray/IOVPropertiesEvents.h"

#include <QDialog>

class CAccessGate;
class CDevicesPropPage;
class CGeneralPropPage;
class QDialogButtonBox;
class QPushButton;
class QTabWidget;

// The options window "Orvella Properties": one page, "General", with OK, Cancel, Apply and
// Help. OK and Apply write the page into the settings and save the file.
class COVPropSheet : public QDialog {
    Q_OBJECT
public:
    COVPropSheet(IOVPropertiesEvents* events, bool plainstart, QWidget* parent = nullptr);
    ~COVPropSheet() override;

    CGeneralPropPage* page() const { return page_; }
    // The "Devices" page: who may watch. Its changes are saved as they are made.
    void AddDevicesPage(CAccessGate& gate);
    CDevicesPropPage* devicesPage() const { return devices_; }
    QPushButton* applyButton() const;
    // OK and Apply: the page into the settings, then Save; false when saving failed (the
    // user has been told).
    bool Apply();
    // The help page we install; empty when it cannot be found.
    static QString HelpPath();

private:
    void ShowHelp();

    IOVPropertiesEvents* events_;
    QTabWidget* tabs_ = nullptr;
    CGeneralPropPage* page_ = nullptr;
    CDevicesPropPage* devices_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};
