#include "tray/CSharedWindowDlg.h"

#include "config/CConfig.h"
#include "platform/atspi/AccessibleLocator.h"
#include "platform/wayland/WaylandDesktopInfo.h"
#include "platform/x11/DesktopWindows.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QSvgRenderer>
#include <QWindow>

#include <algorithm>
#include <cmath>

// Resources of a static library are registered by hand; Q_INIT_RESOURCE must stand
// outside any namespace.
static void InitSelectorResources() {
    Q_INIT_RESOURCE(selector);
}

namespace {

using selector::Hit;

constexpr int kIconSize = 32;
constexpr int kTitleTop = 5; // the title is drawn in the band from 5 to 50 pixels down
constexpr int kTitleBottom = 50;
constexpr int kPressPollMs = 30; // how often the button is checked during a system move
constexpr int kSettleMs = 200;   // after a system move or size, before the last size rule
constexpr std::chrono::milliseconds kElementBound{1000};

const QColor kLeftColour(255, 200, 0);
const QColor kRightColour(255, 128, 0);

Qt::Edges EdgesOf(Hit hit) {
    switch (hit) {
    case Hit::Left:
        return Qt::LeftEdge;
    case Hit::BottomLeft:
        return Qt::BottomEdge | Qt::LeftEdge;
    case Hit::Bottom:
        return Qt::BottomEdge;
    case Hit::BottomRight:
        return Qt::BottomEdge | Qt::RightEdge;
    case Hit::Right:
        return Qt::RightEdge;
    case Hit::TopRight:
        return Qt::TopEdge | Qt::RightEdge;
    case Hit::Top:
        return Qt::TopEdge;
    case Hit::TopLeft:
        return Qt::TopEdge | Qt::LeftEdge;
    case Hit::Move:
        break;
    }
    return {};
}

Rect ToRect(const QRect& r) {
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

QRect ToQRect(const Rect& r) {
    return QRect(r.left, r.top, r.Width(), r.Height());
}

// Logical to device pixels (what X11 and the screen capture use) and back.
Rect Scaled(const Rect& r, double factor) {
    auto s = [factor](int v) { return static_cast<int32_t>(std::lround(v * factor)); };
    return {s(r.left), s(r.top), s(r.right), s(r.bottom)};
}

QPixmap StreamMark(double dpr) {
    const int side = static_cast<int>(std::lround(kIconSize * dpr));
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QSvgRenderer svg(QStringLiteral(":/selector/orvella-stream-mark.svg"));
    QPainter painter(&pixmap);
    svg.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

} // namespace

CSharedWindowDlg::CSharedWindowDlg()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    InitSelectorResources();
    caption = static_cast<int16_t>(QApplication::style()->pixelMetric(QStyle::PM_TitleBarHeight));
    icon = StreamMark(qApp->devicePixelRatio());
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QString());
    pressWatch_.setInterval(kPressPollMs);
    connect(&pressWatch_, &QTimer::timeout, this, &CSharedWindowDlg::WatchSystemPress);
    settle_.setSingleShot(true);
    settle_.setInterval(kSettleMs);
    connect(&settle_, &QTimer::timeout, this, &CSharedWindowDlg::FinishPress);
}

CSharedWindowDlg::~CSharedWindowDlg() {
    // Waits for a notification in progress on another thread, so none reaches a half
    // destroyed object; posted invocations die with the QObject.
    if (created_) {
        GetConfig()->RemoveListener(kListenerName);
    }
}

bool CSharedWindowDlg::IsAvailable(QString* why) {
    const QString platform = QGuiApplication::platformName();
    // In a Wayland session the screen comes from the desktop's portal, even when Qt itself
    // runs on XWayland, whose windows and coordinates are not the monitor's.
    const bool wayland = IsWaylandSession();
    if (platform == QLatin1String("xcb") && !wayland) {
        return true;
    }
    if (why != nullptr) {
        *why = wayland || platform.startsWith(QLatin1String("wayland"))
                   ? QStringLiteral("Not available on Wayland yet: needs an X11 session")
                   : QStringLiteral("Needs an X11 session");
    }
    return false;
}

void CSharedWindowDlg::Create() {
    GetConfig()->AddListener(kListenerName, this);
    created_ = true;
    windows_ = CreateX11DesktopWindows();
    setGeometry(0, 0, selector::kInitialSize, selector::kInitialSize);
    winId(); // the native window exists from here on, shown or not
    UpdateRegion(geometry());
    ApplyConfig();
}

void CSharedWindowDlg::OnConfigChanged() {
    QMetaObject::invokeMethod(this, &CSharedWindowDlg::ApplyConfig, Qt::QueuedConnection);
}

void CSharedWindowDlg::ApplyConfig() {
    CConfig* config = GetConfig();
    if (config->aspectratio.load() != aspect) {
        aspect = config->aspectratio;
        ApplySizeRule();
    }
    videomode = config->IsVideoOptimized();
    if (!config->full && !isVisible() && windows_) {
        windows_->KeepOffTaskbar(winId());
    }
    setVisible(!config->full);
    update();
}

void CSharedWindowDlg::SetIdle(bool value) {
    idle = value;
    update();
}

void CSharedWindowDlg::ApplyAspect() {
    aspect = GetConfig()->aspectratio;
    ApplySizeRule();
}

void CSharedWindowDlg::SetVideoMode(bool videoMode) {
    videomode = videoMode;
    if (videomode) {
        if (auto size = selector::VideoModeSize({width(), height()}, aspect)) {
            const selector::Size s = selector::ApplyAspect(*size, aspect, caption);
            resize(s.width, s.height);
        }
    }
    update();
}

void CSharedWindowDlg::ApplySizeRule() {
    const selector::Size now{width(), height()};
    const selector::Size want = selector::ApplyAspect(now, aspect, caption);
    if (want != now) {
        resize(want.width, want.height);
        UpdateRegion(QRect(pos(), QSize(want.width, want.height)));
    }
}

void CSharedWindowDlg::UpdateRegion(const QRect& frame) {
    const Rect hollow = selector::Hollow(frame.width(), frame.height(), caption);
    setMask(QRegion(0, 0, frame.width(), frame.height()) - QRegion(ToQRect(hollow)));
    const double dpr = devicePixelRatioF();
    if (windows_ && testAttribute(Qt::WA_WState_Created)) {
        // Qt's setMask sets only the bounding shape. X already limits input to it, so presses
        // inside reach the windows beneath without more; the input shape is set as well so
        // that the hollow is plain to anything that reads the input shape on its own.
        const int w = frame.width();
        const int h = frame.height();
        const Rect parts[] = {{0, 0, w, hollow.top},
                              {0, hollow.top, hollow.left, hollow.bottom},
                              {hollow.right, hollow.top, w, hollow.bottom},
                              {0, hollow.bottom, w, h}};
        Rect device[4];
        for (int i = 0; i < 4; ++i) {
            device[i] = Scaled(parts[i], dpr);
        }
        windows_->SetShape(winId(), device, 4);
    }
    // The capture reads device pixels.
    const Rect shared = Scaled(selector::SharedPortion(ToRect(frame), caption), dpr);
    GetConfig()->SetSelectRect(shared.left, shared.top, shared.right, shared.bottom);
}

void CSharedWindowDlg::resizeEvent(QResizeEvent*) {
    // While the window manager sizes the frame it may ignore our own size requests, and
    // the toolkit would then believe in a size the window never took: the rule waits for
    // the end of the operation (FinishPress).
    if (!systemSizing_) {
        ApplySizeRule();
    }
    UpdateRegion(geometry());
}

void CSharedWindowDlg::moveEvent(QMoveEvent*) {
    UpdateRegion(geometry());
}

void CSharedWindowDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0, kLeftColour);
    gradient.setColorAt(1, kRightColour);
    painter.fillRect(rect(), gradient);
    painter.setPen(Qt::black);
    const QString title = videomode ? QStringLiteral("Orvella (Video Mode)")
                                    : QStringLiteral("Orvella (Presentation Mode)");
    painter.drawText(QRect(0, kTitleTop, width(), kTitleBottom - kTitleTop),
                     Qt::AlignHCenter | Qt::AlignTop | Qt::TextDontClip, title);
    if (!idle) {
        // Fitted into the band, so the hollow below does not cut it off.
        const int side = std::min(kIconSize, caption + border);
        painter.drawPixmap(QRect(width() - kIconSize, 0, side, side), icon);
    }
}

void CSharedWindowDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        StartPress(event->position().toPoint(), event->globalPosition().toPoint());
    } else if (event->button() == Qt::RightButton) {
        Snap(event->globalPosition().toPoint());
    }
}

void CSharedWindowDlg::StartPress(const QPoint& local, const QPoint& global) {
    lastrect = geometry();
    trackHit_ = selector::HitTest(local.x(), local.y(), width(), height());
    QWindow* window = windowHandle();
    // The window manager moves or sizes the window itself where it offers to; the press
    // ends when the button comes up, which only the pointer's state tells us then.
    const bool system = window != nullptr && windows_ &&
                        (trackHit_ == Hit::Move ? window->startSystemMove()
                                                : window->startSystemResize(EdgesOf(trackHit_)));
    if (system) {
        systemSizing_ = trackHit_ != Hit::Move;
        pressWatch_.start();
        return;
    }
    tracking_ = true;
    trackStart_ = global;
    grabMouse();
}

void CSharedWindowDlg::WatchSystemPress() {
    if (!windows_ || !windows_->IsLeftButtonDown()) {
        pressWatch_.stop();
        // The window manager may still be finishing the operation and ignores size
        // requests until it has: the size rule has its say a moment later.
        settle_.start();
    }
}

void CSharedWindowDlg::mouseMoveEvent(QMouseEvent* event) {
    if (!tracking_) {
        return;
    }
    const QPoint delta = event->globalPosition().toPoint() - trackStart_;
    const Rect r = selector::DragRect(ToRect(lastrect), trackHit_, delta.x(), delta.y(), caption);
    setGeometry(ToQRect(r));
}

void CSharedWindowDlg::mouseReleaseEvent(QMouseEvent* event) {
    if (tracking_ && event->button() == Qt::LeftButton) {
        tracking_ = false;
        releaseMouse();
        FinishPress();
    }
}

void CSharedWindowDlg::FinishPress() {
    systemSizing_ = false;
    ApplySizeRule();
    // A pure move has reached the settings already; a new size re-initialises the streams
    // (the size rule has written the final rectangle to the settings by now).
    if (size() != lastrect.size()) {
        GetConfig()->NotifyChanged();
    }
}

void CSharedWindowDlg::Snap(const QPoint& global) {
    CConfig* config = GetConfig();
    aspect = 0.0f;
    config->aspectratio = 0.0f;
    if (!windows_) {
        return;
    }
    const double dpr = devicePixelRatioF();
    const int x = static_cast<int>(std::lround(global.x() * dpr));
    const int y = static_cast<int>(std::lround((global.y() + selector::kSnapProbeOffset) * dpr));
    const std::optional<TopWindow> found = windows_->WindowAt(x, y, winId());
    if (!found) {
        return;
    }
    target = found->id;
    Rect r = found->outer;
    if (!accessible_) {
        accessible_ = CreateAtspiAccessibleLocator();
    }
    if (std::optional<Rect> element = accessible_->ElementAt(found->pid, x, y, kElementBound)) {
        const Rect& w = found->outer;
        r = {std::max(element->left, w.left), std::max(element->top, w.top),
             std::min(element->right, w.right), std::min(element->bottom, w.bottom)};
    }
    const Rect desktop = ToRect(screen()->virtualGeometry());
    const std::optional<Rect> frame =
        selector::SnapPlacement(Scaled(r, 1.0 / dpr), desktop, caption);
    if (!frame) {
        return;
    }
    setGeometry(ToQRect(*frame));
    // The settings take the new rectangle now, before the listeners re-read them; the
    // window manager's answer arrives later as a move and a resize.
    UpdateRegion(ToQRect(*frame));
    config->NotifyChanged();
}
