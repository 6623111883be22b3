// selector-harness: the screen-portion frame on its own, for tests and for trying it out.
// Creates the settings object (from $XDG_CONFIG_HOME) and the frame, and runs the Qt loop.
//
// Standard output, one line each:  ready <window id> <caption> <device pixel ratio>
//                                  rect <left> <top> <right> <bottom>   (selectrect changed)
//                                  notify                                (NotifyChanged ran)
//                                  port <n>                              (with --serve)
// Standard input, one command a line:
//   full 0|1    set `full` and notify, as the options sheet does
//   idle 0|1    a renderer streams (0) or not (1)
//   tv 0|1      set `tv` and notify
//   aspect F    set `aspectratio` and ApplyAspect
//   videomode 0|1
//   notify-thread   NotifyChanged from another thread
//   quit        (also at the end of input)

#include "config/CConfig.h"
#include "http/CHTTPServer.h"
#include "platform/x11/XlibThreads.h"
#include "tray/CSharedWindowDlg.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::mutex gOutMutex;

void Say(const std::string& line) {
    std::lock_guard lock(gOutMutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Reports every NotifyChanged; runs on the thread that called it.
class NotifyPrinter : public IConfigEvents {
public:
    void OnConfigChanged() override { Say("notify"); }
};

void Command(const std::string& line, CSharedWindowDlg& dlg) {
    CConfig* config = GetConfig();
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "full") {
        config->full = arg == "1";
        config->NotifyChanged();
    } else if (verb == "tv") {
        config->tv = arg == "1";
        config->NotifyChanged();
    } else if (verb == "idle") {
        dlg.SetIdle(arg == "1");
    } else if (verb == "aspect") {
        config->aspectratio = std::stof(arg);
        dlg.ApplyAspect();
    } else if (verb == "videomode") {
        dlg.SetVideoMode(arg == "1");
    } else if (verb == "notify-thread") {
        std::jthread([config] { config->NotifyChanged(); });
    } else if (verb == "quit") {
        QApplication::quit();
    } else if (!verb.empty()) {
        std::fprintf(stderr, "selector-harness: unknown command \"%s\"\n", line.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    InitXlibThreads();
    bool serve = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--serve") == 0) {
            serve = true;
        } else {
            std::fprintf(stderr, "Usage: selector-harness [--serve]\n");
            return 2;
        }
    }
    QApplication app(argc, argv);
    QString why;
    if (!CSharedWindowDlg::IsAvailable(&why)) {
        std::fprintf(stderr, "selector-harness: %s\n", why.toUtf8().constData());
        return 3;
    }
    CConfig* config = GetConfig();
    if (!config->IsLoaded()) {
        std::fprintf(stderr, "selector-harness: %s\n", config->LoadError().c_str());
        return 4;
    }

    NotifyPrinter printer;
    config->AddListener("1SelectorHarness", &printer);
    CHTTPServer server;
    if (serve) {
        config->port = 0;
        server.bindAddress = INADDR_LOOPBACK;
        if (!server.Start()) {
            std::fprintf(stderr, "selector-harness: the HTTP server did not start\n");
            return 5;
        }
        Say("port " + std::to_string(server.Port()));
    }
    {
        CSharedWindowDlg dlg;
        dlg.Create();
        Say("ready " + std::to_string(dlg.winId()) + " " + std::to_string(dlg.Caption()) + " " +
            std::to_string(dlg.devicePixelRatioF()));

        Rect last{};
        QTimer rectWatch;
        QObject::connect(&rectWatch, &QTimer::timeout, [&last] {
            const Rect r = GetConfig()->GetSelectRect();
            if (!(r == last)) {
                last = r;
                Say("rect " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                    std::to_string(r.right) + " " + std::to_string(r.bottom));
            }
        });
        rectWatch.start(20);

        std::string pending;
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char buf[512];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) {
                input.setEnabled(false);
                QApplication::quit();
                return;
            }
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                Command(line, dlg);
            }
        });
        QApplication::exec();
    } // the frame goes before the settings, as in the tray program
    server.Stop();
    config->RemoveListener("1SelectorHarness");
    DestroyConfig();
    return 0;
}
