#pragma once

#include "platform/capture/CaptureBackend.h"

#include <memory>
#include <string>

// The Wayland back end: pictures of one monitor from the process's ScreenCast portal
// session (PortalScreenCast), cropped to the capture area. The compositor sends a picture
// only when the screen changes, so most Updates are Unchanged; NoPicture while the user has
// not answered, after a refusal and after the desktop ended the cast (the next viewer asks
// again). Never null: the session opens in the background.
std::unique_ptr<ICaptureBackend> CreatePortalCaptureBackend();

// The restore token's file in the settings folder: the desktop's permission to share the
// screen again without asking.
inline constexpr const char* kPortalTokenFileName = "ScreenCastToken";

// Where the restore token is kept; set once before the first back end.
void SetPortalTokenFile(const std::string& path);

// A new live stream starts: an ended cast (refused, closed) is forgotten, so the next
// Update opens a new session.
void NotePortalViewer();
