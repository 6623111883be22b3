#pragma once

#include "TestEnv.h"
#include "config/CConfig.h"
#include "config/TempDir.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <functional>

// One QApplication for the test program, on the offscreen platform (no windows appear).
inline QApplication* TrayTestApp() {
    static int argc = 1;
    static char name[] = "tray_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return app;
}

// Runs the Qt loop until `done` holds or `ms` pass; true when it held.
inline bool PumpUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A fresh settings object over a private settings folder (the installed default copied in).
class TraySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TrayTestApp();
        DestroyConfig();
        setenv("XDG_CONFIG_HOME", home_.Path().c_str(), 1);
        ASSERT_TRUE(GetConfig()->IsLoaded()) << GetConfig()->LoadError();
    }
    void TearDown() override { DestroyConfig(); }

    TempDir home_;
};
