#pragma once

#include "config/AccessPolicy.h"

#include <QWidget>

#include <vector>

class CAccessGate;
class QComboBox;
class QPushButton;
class QTreeWidget;

// The "Devices" page of the options sheet: the policy for new devices, and the devices
// seen or listed, each allowed, blocked or forgotten at a click. Changes are saved at
// once, like the answers to the notices.
class CDevicesPropPage : public QWidget {
    Q_OBJECT
public:
    CDevicesPropPage(CAccessGate& gate, QWidget* parent = nullptr);

    // Reads the gate and the settings again.
    void Refresh();

    QComboBox* policyBox() const { return policy_; }
    QTreeWidget* deviceList() const { return list_; }
    QPushButton* allowButton() const { return allow_; }
    QPushButton* blockButton() const { return block_; }
    QPushButton* forgetButton() const { return forget_; }

private:
    void OnPolicyChosen(int index);
    void OnButton(int action); // 0 allow, 1 block, 2 forget
    void UpdateButtons();

    CAccessGate& gate_;
    QComboBox* policy_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QPushButton* allow_ = nullptr;
    QPushButton* block_ = nullptr;
    QPushButton* forget_ = nullptr;
    std::vector<DeviceIdentity> rows_; // the device of each row
};
