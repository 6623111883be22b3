/*
 * Makes the running controller reachable over D-Bus. Paths handed over for sharing are checked
 * first and only valid ones reach the controller. Renderer listing and play/stop requests go to
 * the controller's renderer menu when one exists. A refusal becomes a D-Bus error reply only when
 * the call came over the bus; a direct call just returns.
 */
#include "tray/COVAppService.h"

#include "tray/COVAppDlg.h"
#include "tray/CRendererMenu.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

COVAppService::COVAppService(COVAppDlg* controller, QObject* parent)
    : QObject(parent), controller_(controller) {}

QString COVAppService::CheckShareablePath(const QString& path) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) {
        return QString("not an absolute path: %1").arg(path);
    }
    // A NUL inside the UTF-8 bytes would cut the C string that stat and open see, so such a path
    // is refused rather than checked as a shorter one.
    const QByteArray native = path.toUtf8();
    if (native.contains('\0')) {
        return QString("not a valid path: %1").arg(path);
    }
    struct stat info {};
    // stat follows symbolic links, so a link to a readable regular file passes every check.
    if (::stat(native.constData(), &info) != 0) {
        return QString("no such file: %1").arg(path);
    }
    // Directories, devices, sockets and FIFOs stop here.
    if (!S_ISREG(info.st_mode)) {
        return QString("not a regular file: %1").arg(path);
    }
    // Opening proves it readable; O_NONBLOCK keeps a file swapped for a FIFO from blocking.
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return QString("cannot read: %1").arg(path);
    }
    ::close(fd);
    // An empty result means the path can be shared.
    return {};
}

void COVAppService::ShowOptions() {
    controller_->OnOptions();
}

void COVAppService::ShareFile(const QString& path) {
    const QString why = CheckShareablePath(path);
    if (!why.isEmpty()) {
        // Outside a D-Bus call there is no message to answer, so the failure is silent.
        if (calledFromDBus()) {
            sendErrorReply(kInvalidFileError, why);
        }
        return;
    }
    controller_->HandOverFile(path);
}

void COVAppService::Refuse(const QString& why) {
    if (calledFromDBus()) {
        sendErrorReply(kRendererError, why);
    }
}

QStringList COVAppService::ListRenderers() {
    CRendererMenu* menu = controller_->rendererMenu();
    // An empty list while not sharing or without a UPnP side, not an error.
    return menu != nullptr ? menu->List() : QStringList();
}

void COVAppService::PlayOn(const QString& nameOrUdn) {
    CRendererMenu* menu = controller_->rendererMenu();
    // An empty reason from the menu means the request went through; anything else is sent back as
    // a renderer error.
    const QString why = menu != nullptr ? menu->PlayOn(nameOrUdn)
                                        : QString("Orvella is not sharing, or has no UPnP side");
    if (!why.isEmpty()) {
        Refuse(why);
    }
}

void COVAppService::StopOn(const QString& nameOrUdn) {
    CRendererMenu* menu = controller_->rendererMenu();
    const QString why = menu != nullptr ? menu->StopOn(nameOrUdn)
                                        : QString("Orvella is not sharing, or has no UPnP side");
    if (!why.isEmpty()) {
        Refuse(why);
    }
}
