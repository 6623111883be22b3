#pragma once

#include "tray/IOVPropertiesEvents.h"

#include <QDialog>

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
    QDialogButtonBox* buttons_ = nullptr;
};
