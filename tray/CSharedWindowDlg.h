#pragma once

#include "config/IConfigEvents.h"
#include "tray/ISelectorFrame.h"
#include "tray/SelectorGeometry.h"

#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>

class IAccessibleLocator;
class IDesktopWindows;
class QString;

// The screen-portion frame: a borderless, always-on-top tool window with an orange border
// and title band, hollow inside (neither drawn nor taking clicks there), whose inside is
// the shared part of the screen. Every move and size change is written to the settings
// (SetSelectRect); a left press moves or sizes it, a right press snaps it onto the window
// (or the accessible element) beneath.
//
// Threads: everything runs on the UI thread, except OnConfigChanged, which any thread may
// call (connection threads call NotifyChanged); it only posts the work to the UI thread.
// Lifetime: destroyed before the settings object; the destructor removes the listener.
class CSharedWindowDlg : public QWidget, public IConfigEvents, public ISelectorFrame {
    Q_OBJECT
public:
    static constexpr const char* kListenerName = "0CSharedWindowDlg";

    CSharedWindowDlg();
    ~CSharedWindowDlg() override;

    // Registers as settings listener, creates the window (640 × 640 at 0, 0) and applies
    // the settings, which shows it unless the full screen is shared.
    void Create();
    // Set while no renderer streams; the stream mark shows while it is clear.
    void SetIdle(bool idle) override;
    // Takes `aspectratio` from the settings and re-applies the size rule.
    void ApplyAspect() override;
    void SetVideoMode(bool videoMode) override;
    void OnConfigChanged() override;

    // False when the frame cannot work in this session (it needs X11 and Qt's xcb
    // platform); `why` then gets a short reason to show the user.
    static bool IsAvailable(QString* why = nullptr);

    int Caption() const { return caption; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void ApplyConfig();
    void ApplySizeRule();
    // Shape and `selectrect` for the frame at `frame` (logical screen coordinates).
    void UpdateRegion(const QRect& frame);
    void StartPress(const QPoint& local, const QPoint& global);
    void WatchSystemPress();
    void FinishPress();
    void Snap(const QPoint& global);

    float aspect = 16.0f / 9.0f; // width ÷ height of the inside while sizing; 0 = free
    bool idle = true;
    int16_t border = selector::kBorder;
    int16_t caption = 0; // title band height, from the desktop's style
    bool videomode = false;
    QRect lastrect;      // frame rectangle when the last left press began
    QPixmap icon;        // the stream mark
    uint64_t target = 0; // the window found by the last right press

    std::unique_ptr<IDesktopWindows> windows_;
    std::unique_ptr<IAccessibleLocator> accessible_;
    QTimer pressWatch_;         // polls the button while the window manager moves or sizes us
    QTimer settle_;             // the last word on the size after the window manager's operation
    bool tracking_ = false;     // we move or size the frame ourselves (no window manager help)
    bool systemSizing_ = false; // the window manager sizes the frame until the button is up
    selector::Hit trackHit_ = selector::Hit::Move;
    QPoint trackStart_;
    bool created_ = false;
};
