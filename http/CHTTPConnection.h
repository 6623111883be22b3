#pragma once

#include "http/CAccessGate.h"
#include "http/CHTTPBaseSource.h"
#include "http/ISharedFiles.h"
#include "http/LiveStreamSlots.h"
#include "pipeline/CSoundHub.h"
#include "platform/sysinfo/SysInfo.h"

#include <functional>
#include <memory>
#include <string>

// One connection's state across its requests; owned by the connection's thread.
struct CHTTPConnection {
    // Makes the source of a live-stream response; the server's default builds a
    // CHTTPLiveSource with its own pipeline.
    using LiveSourceFactory = std::function<std::unique_ptr<CHTTPBaseSource>()>;

    std::unique_ptr<CHTTPBaseSource> source; // null when none is attached
    std::string baseFolder;                  // the settings' appdatafolder, ends in '/'
    std::string header;                      // composed response header
    bool headerSent = false;
    std::string profileName; // device profile of the last request's User-Agent
    bool isFile = false;
    bool isHead = false;
    bool isLive = false;     // the response is the live stream (a GET with a live source)
    bool closeAfter = false; // the response ends the connection whatever keep-alive says
    bool chunked = false;    // the body goes out in chunked transfer coding
    int64_t bodyLimit = -1;  // body bytes still to send when the answer has a length; -1: none
    uint32_t warmForm = 0;   // a live HEAD: the packet form whose pipeline may be warmed

    std::string peer;                                // the peer's dotted-decimal address
    const ISharedFiles* sharedFiles = nullptr;       // published files; may be null
    LiveStreamSlots* liveSlots = nullptr;            // live-stream admission; null: unbounded
    std::unique_ptr<LiveStreamSlots::Slot> liveSlot; // held while a live source is attached
    LiveSourceFactory makeLiveSource;
    CAccessGate* accessGate = nullptr; // who may watch; null: everyone
    CSoundHub* soundHub = nullptr;     // the server's; null: no sound item

    // Closes and destroys the source (for a live source this stops its pipeline), then
    // gives its live-stream place back: a new pipeline may start only once this one is gone.
    void Reset() {
        const bool live = liveSlot != nullptr;
        if (source) {
            source->Close();
            source.reset();
        }
        liveSlot.reset();
        if (live) {
            ReleaseFreeMemory();
        }
    }
};
