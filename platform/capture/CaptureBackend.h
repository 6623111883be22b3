#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A rectangle in pixels: screen coordinates for a capture area, picture coordinates (origin
// at the area's top-left corner) for damage.
struct CaptureRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const CaptureRect&) const = default;
};

// What one Update found.
enum class CaptureStatus {
    Changed,   // the kept picture changed; `damage` says where
    Unchanged, // nothing changed inside the area since the last Update
    NoPicture, // no picture yet (a stream still starting, a session not granted): placeholder
    Lost,      // the screen went away (connection lost, session closed): the back end is
               // finished, the owner drops it and creates another one later
};

// The pointer as the back end sees it. Pixels are premultiplied alpha, bytes B, G, R, A,
// rows of width × 4 bytes; (xhot, yhot) is the hotspot inside the image. `serial` changes
// whenever the shape does, so a still pointer can be recognised without comparing pixels.
struct CaptureCursor {
    int x = 0; // screen coordinates of the hotspot
    int y = 0;
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int xhot = 0;
    int yhot = 0;
    uint64_t serial = 0;
};

// One source of screen pictures: X11 (polled, XDamage) or the ScreenCast portal (PipeWire
// pushes whole frames, possibly none at all while the screen is still). The back end keeps
// the latest picture of the capture area as BGRX and says, on each Update, which parts of
// it changed; the shared capture above it converts only those parts, draws the pointer on
// its copies and hands the same frame to every pipeline.
//
// Threads: every member is called by one thread at a time (the shared capture's caller,
// under the shared capture's lock). A back end may run threads of its own (PipeWire's loop)
// and hand their frames over under a lock of its own; it never calls back into its owner.
class ICaptureBackend {
public:
    virtual ~ICaptureBackend() = default;

    // Brings the kept picture of `area` (screen coordinates; parts off the screen are black)
    // up to date. On Changed, appends to `damage` the changed rectangles in picture
    // coordinates, each inside the area; one rectangle covering the whole area when all of
    // it is new (first picture, another area, a screen change, too much damage to list).
    // Rectangles need no alignment and may overlap. Never blocks for long: a back end that
    // receives frames asynchronously takes whatever arrived since the last call.
    virtual CaptureStatus Update(const CaptureRect& area, std::vector<CaptureRect>& damage) = 0;

    // The kept picture: area.width × area.height pixels of B, G, R, X bytes, rows Stride()
    // bytes apart. Valid after an Update that returned Changed or Unchanged, until the next
    // Update; null before the first picture.
    virtual const uint8_t* Pixels() const = 0;
    virtual int Stride() const = 0;

    // The pointer's position and shape; false when the pointer is unknown or is already part
    // of the picture (a compositor that embeds it): then nothing is drawn.
    virtual bool GetCursor(CaptureCursor& cursor) = 0;

    // The screen's size in pixels (0 × 0 when not known yet).
    virtual CaptureRect ScreenSize() const = 0;

    // Short name for diagnostics: "x11", "portal".
    virtual const char* Name() const = 0;
};

// Which back end CreateCaptureBackend makes.
enum class CaptureBackendKind { X11, Portal };

// Portal where IsWaylandSession says so (the one rule, platform/wayland), X11 in all other
// sessions; an ORVELLA_CAPTURE it does not know is reported. `getenv` is injectable for tests.
CaptureBackendKind ChooseCaptureBackend(const char* (*getenv)(const char*) = nullptr);

// A back end of the chosen kind; null when it cannot start (no display, no portal). The
// shared capture may hold more than one at a time for a moment (two capture areas while the
// selection is resized), so a portal back end shares one session per process.
std::unique_ptr<ICaptureBackend> CreateCaptureBackend();
std::unique_ptr<ICaptureBackend> CreateCaptureBackend(CaptureBackendKind kind);

// What the back ends need from the program goes through here, so that nothing above
// platform/ names a back end.

// The settings folder (ending in '/'). The portal back end keeps the desktop's permission
// there (its restore token), so the user is not asked at every start; X11 keeps nothing.
// Set before the first back end.
void SetCaptureStateFolder(const std::string& folder);

// A new viewer starts watching: a capture the desktop ended (refused, closed) is asked for
// again at the next Update. Cheap; nothing to do for X11.
void NoteCaptureViewer();

// True when the chosen back end's screen is the desktop's to give (the portal): there is no
// picture until the user answers or after the desktop ended the cast, and the screen's size
// may change while it runs (another monitor chosen, a resize).
bool CaptureWaitsForTheDesktop();
