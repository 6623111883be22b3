/*
 * Starts the tray program from the command line. ParseArguments picks the mode: --help and
 * --version end at once, while --play-on, --stop-on and --share are sent over the session bus to
 * the copy holding the service name, and end with its answer. Any other start builds a
 * QApplication and tries to claim that name. A second copy asks the first to show its options and
 * ends. The first copy loads the settings and runs the tray controller until it emits finished; it
 * exports its D-Bus object only when it owns the name. Stop signals, the session's end and
 * quitting all lead to the controller's exit.
 */
#include "tray/COVAppApp.h"

#include "hosting/CSharingServices.h"
#include "platform/DebugOutput.h"
#include "platform/x11/X11DesktopInfo.h"
#include "tray/COVAppDlg.h"
#include "tray/COVAppService.h"
#include "tray/CSessionWatch.h"
#include "tray/CSharedWindowDlg.h"
#include "tray/QtApartment.h"
#include "tray/TrayTexts.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Exit status for bad usage and for requests the running copy refuses or cannot receive.
constexpr int kExitUsage = 2;
constexpr int kCallTimeoutMs = 5000;
// A copy that has just claimed the name may not have its object on the bus yet.
constexpr int kShowOptionsTries = 20;
// 20 tries with 100 ms between them give the first copy about two seconds of sleeping, plus each
// call's own wait of up to 5 s.
constexpr unsigned long kShowOptionsRetryMs = 100;

// The read end [0] is watched by a QSocketNotifier and the write end [1] is written by the signal
// handler; both stay -1 unless InstallStopSignals succeeds.
int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
    // The handler does a single write(), which may be called inside a signal handler; the real
    // exit runs later on the UI thread when the notifier sees the byte.
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
}

void PrintHelp() {
    std::printf("Usage: orvella [--share FILE | --play-on NAME|UDN | --stop-on NAME|UDN |\n"
                "                --options]\n"
                "Shares this screen and its sound with TVs and media players on the home\n"
                "network (UPnP AV / DLNA). Runs in the system tray.\n\n"
                "  --share FILE  hand FILE to the running Orvella, which lists it for renderers\n"
                "  --play-on NAME|UDN  ask the running Orvella to play on that TV\n"
                "  --stop-on NAME|UDN  ask the running Orvella to stop playing on that TV\n"
                "  --options     open only the options, without sharing (any other argument\n"
                "                does the same)\n"
                "  --help        show this text\n"
                "  --version     show the version\n");
}

QDBusMessage CallRunningCopy(QDBusConnection& bus, const QString& method,
                             const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        COVAppService::kService, COVAppService::kPath, COVAppService::kInterface, method);
    call.setArguments(arguments);
    // The call blocks until the reply or the 5-second timeout; a timeout comes back as an error
    // message.
    return bus.call(call, QDBus::Block, kCallTimeoutMs);
}

// `orvella --share FILE`: hands FILE to the running copy.
int ShareWithRunningCopy(const char* argument) {
    // Made absolute because the running copy would otherwise resolve a relative path against its
    // own working directory.
    const QString path = QFileInfo(QString::fromLocal8Bit(argument)).absoluteFilePath();
    // An empty string means the path can be shared; anything else is the reason printed.
    const QString why = COVAppService::CheckShareablePath(path);
    if (!why.isEmpty()) {
        std::fprintf(stderr, "orvella: cannot share %s\n", why.toLocal8Bit().constData());
        return kExitUsage;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Checking for the name first gives a plain message instead of a D-Bus error.
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(COVAppService::kService)) {
        std::fprintf(stderr, "orvella: Orvella is not running; start it first, then share\n");
        return kExitUsage;
    }
    QDBusMessage reply = CallRunningCopy(bus, "ShareFile", {path});
    if (reply.type() == QDBusMessage::ErrorMessage) {
        std::fprintf(stderr, "orvella: the running Orvella refused the file: %s\n",
                     reply.errorMessage().toLocal8Bit().constData());
        return kExitUsage;
    }
    return 0;
}

// `orvella --play-on NAME` / `--stop-on NAME`: hands the request to the running copy.
int AskRunningCopyToPlay(const char* method, const char* name) {
    const QString wanted = QString::fromLocal8Bit(name);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()->isServiceRegistered(COVAppService::kService)) {
        std::fprintf(stderr, "orvella: Orvella is not running; start it first\n");
        return kExitUsage;
    }
    // method is "PlayOn" or "StopOn", as ParseArguments set it.
    QDBusMessage reply = CallRunningCopy(bus, method, {wanted});
    if (reply.type() == QDBusMessage::ErrorMessage) {
        std::fprintf(stderr, "orvella: %s\n", reply.errorMessage().toLocal8Bit().constData());
        return kExitUsage;
    }
    return 0;
}

// A copy already runs: it shows its options; this one ends.
int AskRunningCopy(QDBusConnection& bus) {
    for (int i = 0; i < kShowOptionsTries; ++i) {
        QDBusMessage reply = CallRunningCopy(bus, "ShowOptions");
        // Any non-error reply ends the loop; after all tries this copy still exits with 0, having
        // only logged the failure.
        if (reply.type() != QDBusMessage::ErrorMessage) {
            return 0;
        }
        QThread::msleep(kShowOptionsRetryMs);
    }
    DebugOutput("The running copy did not answer\n");
    return 0;
}

void InstallStopSignals(COVAppDlg& controller) {
    // SOCK_CLOEXEC keeps both ends out of child processes. If the pair cannot be made, no handler
    // is installed and the three signals keep their default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopPipe) != 0) {
        return;
    }
    // Parented to the controller, the notifier is destroyed with it.
    auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &controller);
    QObject::connect(notifier, &QSocketNotifier::activated, &controller, [&controller] {
        char byte = 0;
        // One byte is read per activation; bytes from further signals fire again, but OnExit
        // returns at once after its first run.
        [[maybe_unused]] ssize_t n = ::read(stopPipe[0], &byte, 1);
        controller.OnExit();
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by one of these signals resume instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

// What the command line asks for.
struct Arguments {
    bool plainstart = true;           // false: the options only
    const char* shareFile = nullptr;  // --share
    const char* playMethod = nullptr; // "PlayOn" or "StopOn"
    const char* playName = nullptr;   // the TV for playMethod
};

// Reads the command line; an exit status when the program ends here (--help, --version, an
// option without its value).
std::optional<int> ParseArguments(int argc, char** argv, Arguments& args) {
    // Arguments are read left to right. --help or --version ends parsing where it appears, and a
    // repeated --share, --play-on or --stop-on keeps the last one. Every unknown argument,
    // "--options" included, only clears plainstart.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("orvella %s\n", OV_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--share") == 0) {
            // --share only requires that a value follows; --play-on and --stop-on also refuse an
            // empty one.
            if (i + 1 >= argc) {
                std::fprintf(stderr, "orvella: --share needs a file\n");
                return kExitUsage;
            }
            // ++i steps over the value so it is not read as an option.
            args.shareFile = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--play-on") == 0 || std::strcmp(argv[i], "--stop-on") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr, "orvella: %s needs a TV's name or UDN\n", argv[i]);
                return kExitUsage;
            }
            args.playMethod = std::strcmp(argv[i], "--play-on") == 0 ? "PlayOn" : "StopOn";
            args.playName = argv[++i];
            continue;
        }
        args.plainstart = false; // any other argument: the options only
    }
    return std::nullopt;
}

// Claims the one-copy name on the session bus: false when another copy holds it. Without a
// bus the check is skipped and `ownsName` stays false.
bool ClaimTheName(QDBusConnection& bus, bool& ownsName) {
    ownsName = false;
    if (!bus.isConnected()) {
        DebugOutput("No session bus: the single-instance check is skipped\n");
        return true;
    }
    // DontQueueService makes the call fail at once instead of waiting in line for the name, and
    // DontAllowReplacement keeps a later copy from taking it over.
    const auto claimed = bus.interface()->registerService(
        COVAppService::kService, QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    // Any answer but ServiceRegistered counts as another copy holding the name.
    if (claimed.value() != QDBusConnectionInterface::ServiceRegistered) {
        return false;
    }
    ownsName = true;
    return true;
}

// Settings that cannot be read end the start: said on standard error and in a dialog.
bool LoadSettingsOrTell() {
    std::string loadError;
    if (CSharingServices::LoadSettings(loadError)) {
        return true;
    }
    // The reason goes both to standard error and to a dialog, so starts from a terminal and from a
    // menu both show it.
    std::fprintf(stderr, "orvella: %s\n", loadError.c_str());
    QMessageBox::critical(nullptr, texts::kProgram,
                          QString(texts::kStartFailed) + "\n\n" +
                              QString::fromStdString(loadError));
    return false;
}

// The end of the desktop session, a stop signal and the application's quitting all save and
// withdraw like "Exit".
void EndWithTheSession(QApplication& app, COVAppDlg& controller, CSessionWatch& session) {
    // Each of these paths calls OnExit, which returns at once after its first run, so several
    // firing together save and stop only once.
    QObject::connect(&session, &CSessionWatch::sessionEnded, &controller, &COVAppDlg::OnExit);
    session.Start();
    InstallStopSignals(controller);
    // commitDataRequest comes when the session manager asks the program to save its state before
    // the session ends.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &controller,
                     [&controller] { controller.OnExit(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &controller,
                     [&controller] { controller.OnExit(); });
}

// The screen-portion frame, created after the settings and before sharing starts.
void AttachSelector(COVAppDlg& controller) {
    QString selectorWhy;
    // IsAvailable fills selectorWhy when the frame cannot be used; the reason reaches the options
    // page through SetSelector's second argument.
    if (CSharedWindowDlg::IsAvailable(&selectorWhy)) {
        auto frame = std::make_unique<CSharedWindowDlg>();
        frame->Create();
        controller.SetSelector(std::move(frame));
    } else {
        controller.SetSelector(nullptr, selectorWhy);
    }
}

// The first copy: the tray controller runs until it ends; its status is the exit status.
int RunTray(QApplication& app, QDBusConnection& bus, bool ownsName, bool plainstart) {
    QtApartment apartment;
    COVAppDlg::Options options;
    options.plainstart = plainstart;
    // Locals are destroyed in reverse order (session, service, controller, then apartment), so the
    // apartment outlives everything built on it.
    COVAppDlg controller(apartment, options);
    int status = 0;
    // finished carries the controller's exit status; the lambda keeps it for the return value and
    // ends the event loop.
    QObject::connect(&controller, &COVAppDlg::finished, &app, [&status](int code) {
        status = code;
        QCoreApplication::exit(code);
    });

    COVAppService service(&controller);
    // The object is exported only when this copy owns the name; without a bus the tray runs
    // without the single-copy check or remote requests.
    if (ownsName) {
        bus.registerObject(COVAppService::kPath, &service, QDBusConnection::ExportAllSlots);
    }
    CSessionWatch session;
    EndWithTheSession(app, controller, session);
    AttachSelector(controller);

    controller.Initialize();
    // When Initialize already ended the controller, its QCoreApplication::exit came before any
    // event loop and had no effect, so exec is skipped rather than run with nothing to end it.
    if (!controller.hasEnded()) {
        QApplication::exec();
    }
    // The object and the name are dropped before the service and controller are destroyed, so no
    // bus call reaches a destroyed object.
    if (ownsName) {
        bus.unregisterObject(COVAppService::kPath);
        bus.interface()->unregisterService(COVAppService::kService);
    }
    // Runs after the loop has ended and the bus object is gone; the controller itself is destroyed
    // only when the function returns.
    apartment.Shutdown();
    return status;
}

} // namespace

int RunOrvella(int argc, char** argv) {
    // Called before any Qt application object is built.
    InitX11Threads();
    Arguments args;
    // A value means the run ends here with that status; nullopt means go on.
    if (const std::optional<int> done = ParseArguments(argc, argv, args)) {
        return *done;
    }
    // When both a play request and a file are given, only the play request is sent.
    if (args.playMethod != nullptr) {
        QCoreApplication app(argc, argv); // the running copy does the work
        return AskRunningCopyToPlay(args.playMethod, args.playName);
    }
    if (args.shareFile != nullptr) {
        QCoreApplication app(argc, argv); // no display needed to hand over a file
        return ShareWithRunningCopy(args.shareFile);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("Orvella");
    QApplication::setDesktopFileName("net.quillonet.Orvella");
    QApplication::setWindowIcon(TrayIcon("orvella"));
    // Otherwise, closing the options window when it is the last one visible would end the event
    // loop while the tray keeps sharing.
    QApplication::setQuitOnLastWindowClosed(false);

    QDBusConnection bus = QDBusConnection::sessionBus();
    bool ownsName = false;
    // ClaimTheName returns false only when a bus exists and another copy holds the name.
    if (!ClaimTheName(bus, ownsName)) {
        return AskRunningCopy(bus);
    }
    if (!LoadSettingsOrTell()) {
        // A failed settings load exits with the same start-failure id that FatalError uses for a
        // failed start.
        return texts::kStartFailedId;
    }
    return RunTray(app, bus, ownsName, args.plainstart);
}
