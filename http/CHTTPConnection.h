#pragma once

#include "http/CHTTPBaseSource.h"

#include <functional>
#include <memory>
#include <string>

class CHTTPServer;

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

    const CHTTPServer* server = nullptr; // published files; may be null
    LiveSourceFactory makeLiveSource;

    // Closes and destroys the source (for a live source this stops its pipeline).
    void Reset() {
        if (source) {
            source->Close();
            source.reset();
        }
    }
};
