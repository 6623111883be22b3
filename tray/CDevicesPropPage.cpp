/*
 * An options page that shows the access policy for new devices and the list of known devices, and
 * writes both through the access gate. Refresh rebuilds everything. It selects the combo entry for
 * the gate's mode, then lists the saved allowed entries, the saved blocked entries and the devices
 * the gate has seen, skipping any device already listed. rows_ holds the DeviceIdentity behind
 * each top-level row in the same order. The policy combo and the Allow, Block and Forget buttons
 * write through the gate, show the settings' save error on failure, and then refresh, so the page
 * shows what the gate now holds.
 */
#include "tray/CDevicesPropPage.h"

#include "config/CConfig.h"
#include "http/CAccessGate.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The order matches the combo items added in the constructor: combo index i stands for kModes[i].
const AccessMode kModes[] = {AccessMode::Ask, AccessMode::Known, AccessMode::Allow};

QString Text(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

CDevicesPropPage::CDevicesPropPage(CAccessGate& gate, QWidget* parent)
    : QWidget(parent), gate_(gate) {
    auto* layout = new QVBoxLayout(this);
    auto* policyRow = new QHBoxLayout;
    policyRow->addWidget(new QLabel(QStringLiteral("New devices:"), this));
    policy_ = new QComboBox(this);
    policy_->setObjectName(QStringLiteral("policy"));
    policy_->addItem(QStringLiteral("Ask me before one watches"));
    policy_->addItem(QStringLiteral("Only the allowed devices may watch"));
    policy_->addItem(QStringLiteral("Anyone on the local network may watch"));
    policyRow->addWidget(policy_, 1);
    layout->addLayout(policyRow);

    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("devices"));
    list_->setRootIsDecorated(false);
    list_->setHeaderLabels({QStringLiteral("Device"), QStringLiteral("Address"),
                            QStringLiteral("Hardware address"), QStringLiteral("May watch")});
    list_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    list_->setMinimumSize(520, 200);
    layout->addWidget(list_, 1);

    auto* buttons = new QHBoxLayout;
    allow_ = new QPushButton(QStringLiteral("&Allow"), this);
    block_ = new QPushButton(QStringLiteral("&Block"), this);
    forget_ = new QPushButton(QStringLiteral("&Forget"), this);
    buttons->addWidget(allow_);
    buttons->addWidget(block_);
    buttons->addWidget(forget_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addWidget(new QLabel(
        QStringLiteral("Devices outside this computer's networks are always refused."), this));

    // activated fires only on the user's choice, not on setCurrentIndex, so the selection that
    // Refresh makes does not loop back into OnPolicyChosen.
    connect(policy_, &QComboBox::activated, this, &CDevicesPropPage::OnPolicyChosen);
    // The action codes 0, 1 and 2 are read by OnButton as allow, block and forget.
    connect(allow_, &QPushButton::clicked, this, [this] { OnButton(0); });
    connect(block_, &QPushButton::clicked, this, [this] { OnButton(1); });
    connect(forget_, &QPushButton::clicked, this, [this] { OnButton(2); });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CDevicesPropPage::UpdateButtons);
    Refresh();
}

void CDevicesPropPage::Refresh() {
    const AccessMode mode = gate_.Mode();
    // If the mode matches none of the three entries, the combo keeps its previous index.
    for (int i = 0; i < 3; ++i) {
        if (kModes[i] == mode) {
            policy_->setCurrentIndex(i);
        }
    }
    const AccessSettings settings = GetConfig()->Access();
    list_->clear();
    rows_.clear();
    auto add = [this](const DeviceIdentity& d, const QString& state) {
        // A device with a hardware address matches by hardware, and one without matches by network
        // address. The first listing wins, so a device that is both allowed and seen shows once,
        // as Allowed.
        for (const DeviceIdentity& r : rows_) {
            if ((!d.hardware.empty() && r.hardware == d.hardware) ||
                (d.hardware.empty() && r.address == d.address)) {
                return; // listed already
            }
        }
        const QString name = Text(!d.name.empty() ? d.name : d.agent);
        auto* item =
            new QTreeWidgetItem(list_, {name.isEmpty() ? QStringLiteral("(unnamed)") : name,
                                        Text(d.address), Text(d.hardware), state});
        item->setToolTip(0, Text(d.agent));
        rows_.push_back(d);
    };
    auto fromEntry = [](const AccessEntry& e) {
        DeviceIdentity d;
        d.hardware = e.hardware;
        d.address = e.address;
        d.name = e.name;
        d.agent = e.agent;
        return d;
    };
    for (const AccessEntry& e : settings.lists.allowed) {
        add(fromEntry(e), QStringLiteral("Allowed"));
    }
    for (const AccessEntry& e : settings.lists.blocked) {
        add(fromEntry(e), QStringLiteral("Blocked"));
    }
    // Seen devices come last, so only those not saved in either list get a policy row.
    for (const CAccessGate::SeenDevice& s : gate_.Seen()) {
        // An Ask verdict shows as waiting, Allow as allowed by policy, and any other verdict as
        // refused by policy.
        add(s.device, s.verdict == AccessVerdict::Ask     ? QStringLiteral("Waiting for you")
                      : s.verdict == AccessVerdict::Allow ? QStringLiteral("Yes (policy)")
                                                          : QStringLiteral("No (policy)"));
    }
    UpdateButtons();
}

void CDevicesPropPage::UpdateButtons() {
    // Both conditions are needed because the current item can remain set after the selection has
    // been cleared.
    const bool any = list_->currentItem() != nullptr && !list_->selectedItems().isEmpty();
    allow_->setEnabled(any);
    block_->setEnabled(any);
    forget_->setEnabled(any);
}

void CDevicesPropPage::OnPolicyChosen(int index) {
    // An out-of-range index, such as -1, writes nothing but still refreshes the page.
    if (index >= 0 && index < 3 && !gate_.SetMode(kModes[index])) {
        QMessageBox::critical(this, QStringLiteral("Orvella"), Text(GetConfig()->SaveError()));
    }
    Refresh();
}

void CDevicesPropPage::OnButton(int action) {
    // Top-level rows were added in the same order as rows_ was filled, so the row index also
    // indexes rows_. No current item gives -1, which the bound check rejects.
    const int row = list_->indexOfTopLevelItem(list_->currentItem());
    if (row < 0 || row >= static_cast<int>(rows_.size())) {
        return;
    }
    const DeviceIdentity device = rows_[static_cast<size_t>(row)];
    // Action 2 forgets the device, and the other codes answer it: 0 allows and 1 blocks.
    const bool saved = action == 2 ? gate_.Forget(device) : gate_.Answer(device, action == 0);
    if (!saved) {
        QMessageBox::critical(this, QStringLiteral("Orvella"), Text(GetConfig()->SaveError()));
    }
    Refresh();
}
