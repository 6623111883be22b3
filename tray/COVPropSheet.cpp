/*
 * A settings dialog holding the general page, plus a devices page once one is added. The page's
 * changed signal drives the Apply button. OK and Apply push the page into the configuration and
 * save it, and OK closes only after a successful save. However the dialog finishes, the page is
 * detached. Help opens an HTML page installed beside the shared data.
 */
#include "tray/COVPropSheet.h"

#include "config/CConfig.h"
#include "platform/fs/Paths.h"
#include "tray/CDevicesPropPage.h"
#include "tray/CGeneralPropPage.h"
#include "tray/COVAppDlg.h"
#include "tray/TrayTexts.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

COVPropSheet::COVPropSheet(IOVPropertiesEvents* events, bool plainstart, QWidget* parent)
    : QDialog(parent), events_(events) {
    setWindowTitle(texts::kSheetCaption);
    setWindowIcon(TrayIcon("orvella"));
    // A window of its own with a taskbar entry, not a child of anything.
    setWindowFlag(Qt::Window);
    tabs_ = new QTabWidget(this);
    page_ = new CGeneralPropPage(events, plainstart, tabs_);
    tabs_->addTab(page_, texts::kGeneralPage);
    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel |
                                        QDialogButtonBox::Apply | QDialogButtonBox::Help,
                                    this);
    // Stays disabled until the page reports unsaved changes through the connection below.
    applyButton()->setEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addWidget(buttons_);

    connect(page_, &CGeneralPropPage::changedStateChanged, applyButton(), &QPushButton::setEnabled);
    // A failed save keeps the dialog open, so the user's edits are not lost.
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] {
        if (Apply()) {
            accept();
        }
    });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(applyButton(), &QPushButton::clicked, this, [this] { Apply(); });
    connect(buttons_, &QDialogButtonBox::helpRequested, this, &COVPropSheet::ShowHelp);
    // finished fires for OK, Cancel and closing alike, so the page is detached in every case.
    connect(this, &QDialog::finished, page_, &CGeneralPropPage::Detach);
}

COVPropSheet::~COVPropSheet() = default;

void COVPropSheet::AddDevicesPage(CAccessGate& gate) {
    // Repeated calls add the devices tab only once.
    if (devices_ == nullptr) {
        devices_ = new CDevicesPropPage(gate, tabs_);
        tabs_->addTab(devices_, QStringLiteral("Devices"));
    }
}

QPushButton* COVPropSheet::applyButton() const {
    return buttons_->button(QDialogButtonBox::Apply);
}

bool COVPropSheet::Apply() {
    // The page writes its values into the configuration first; only then is there anything to
    // save. On failure the user sees the save error and false is returned.
    page_->ApplyPage();
    CConfig* config = GetConfig();
    if (!config->Save()) {
        QMessageBox::critical(this, texts::kProgram,
                              QString::fromUtf8(CConfig::kSaveFailedText) + "\n\n" +
                                  QString::fromStdString(config->SaveError()));
        return false;
    }
    return true;
}

QString COVPropSheet::HelpPath() {
    // <prefix>/share/doc/orvella/, beside <prefix>/share/orvella/.
    const QString path = QString::fromStdString(DataFolder()) + "../doc/orvella/index.html";
    QFileInfo info(path);
    // canonicalFilePath resolves the ".." (giving /usr/share/doc/orvella/index.html in the example
    // above); an empty string means no help page is installed.
    return info.exists() ? info.canonicalFilePath() : QString();
}

void COVPropSheet::ShowHelp() {
    const QString path = HelpPath();
    // Covers both a missing page and a desktop that refuses to open it.
    if (path.isEmpty() || !QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        QMessageBox::information(this, texts::kProgram,
                                 "The help page could not be opened. It is installed as "
                                 "share/doc/orvella/index.html beside the program.");
    }
}
