// orvella: the tray program.
#include "platform/sysinfo/SysInfo.h"
#include "platform/x11/XlibThreads.h"
#include "tray/COVAppApp.h"

int main(int argc, char** argv) {
    SetUpAllocator();
    // The capture threads and the selector frame each keep an Xlib connection.
    InitXlibThreads();
    return RunOrvella(argc, argv);
}
