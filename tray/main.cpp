// orvella: the tray program.
#include "tray/COVAppApp.h"

int main(int argc, char** argv) {
    return RunOrvella(argc, argv);
}
