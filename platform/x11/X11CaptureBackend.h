#pragma once

#include "platform/capture/CaptureBackend.h"

#include <memory>

class IScreenGrabber;

// The X11 back end: XDamage on the root window says what changed; only that is grabbed
// (MIT-SHM) into the kept picture. Null when no display can be opened or it lacks a 32-bit
// true-colour visual. Without the DAMAGE extension every Update grabs the whole area.
std::unique_ptr<ICaptureBackend> CreateX11CaptureBackend();
// The same with the grabber given (null: none could be made, and so no back end).
std::unique_ptr<ICaptureBackend> CreateX11CaptureBackend(std::unique_ptr<IScreenGrabber> grabber);
